#include "OstrelUI/Controls/OstrelUIModalScope.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "OstrelUI/Controls/OstrelUIAnimation.h"
#include "OstrelUI/Controls/OstrelUIGuard.h"
#include "OstrelUI/Controls/XTextFieldWithLinks.h"

namespace ostrelui {

namespace {

constexpr const char* kScopeName = "_ostreluiModalScope";

/// The active scopes, the latest last.
std::vector<QPointer<ModalScope>>& activeStack() {
    static std::vector<QPointer<ModalScope>> stack;
    return stack;
}

bool holds(const QWidget* ancestor, const QWidget* w) {
    return ancestor && w && (ancestor == w || ancestor->isAncestorOf(w));
}

/// Where `w` stands among the active scopes: inside the panel of `owner`
/// (the latest scope whose panel holds it), or held back by `held`; both
/// null when no active scope covers it.
void place(const QWidget* w, ModalScope** owner, ModalScope** held) {
    *owner = *held = nullptr;
    if (!w) return;
    const auto& stack = activeStack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        ModalScope* scope = *it;
        if (!scope) continue;
        if (holds(scope->panel(), w)) {
            *owner = scope;
            return;
        }
        if (holds(scope->covered(), w)) {
            *held = scope;
            return;
        }
    }
}

/// The widget an event for `object` acts on: itself, or for a shortcut the
/// widget it belongs to. Null for the menus' actions, which stay usable.
QWidget* widgetOf(QObject* object) {
    if (qobject_cast<QAction*>(object)) return nullptr;
    for (; object; object = object->parent())
        if (auto* w = qobject_cast<QWidget*>(object)) return w;
    return nullptr;
}

/// How long after a panel went away by itself (its step ended, nobody
/// pressed anything in it) the keys that press a button stay held back from
/// what it covered: a Return meant for the panel's button would otherwise
/// press the button of the screen that came up under it.
constexpr int kGraceMilliseconds = 600;

/// The part a panel covered until it went away by itself, and until when the
/// pressing keys stay held back from it.
struct Grace {
    QPointer<QWidget> covered;
    QDeadlineTimer until;
};

Grace& grace() {
    static Grace g;
    return g;
}

bool isPressingKey(const QKeyEvent* key) {
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            return true;
        default:
            return false;
    }
}

bool isTab(const QKeyEvent* key) {
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
    return !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

}  // namespace

/// The application's event filter while any scope is active: it holds the
/// covered widgets back and keeps Tab inside the panels.
class ModalScopeGuard : public QObject {
  public:
    static void ensure() {
        if (!instance() && qApp) {
            instance() = new ModalScopeGuard;
            qApp->installEventFilter(instance());
        }
    }
    static void release() {
        if (ModalScopeGuard* guard = instance()) {
            instance() = nullptr;
            if (qApp) qApp->removeEventFilter(guard);
            delete guard;
        }
    }

    /// Keeps the filter for the grace after the last panel went away by
    /// itself, then lets it go unless a panel shows again.
    static void releaseAfter(int milliseconds) {
        QTimer::singleShot(milliseconds, qApp, [] {
            if (activeStack().empty()) release();
        });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return guarded([&] { return filter(watched, event); })();
    }

  private:
    static bool inGrace(const QWidget* w) {
        const Grace& g = grace();
        return g.covered && !g.until.hasExpired() && holds(g.covered, w);
    }

    static ModalScopeGuard*& instance() {
        static ModalScopeGuard* guard = nullptr;
        return guard;
    }

    bool filter(QObject* watched, QEvent* event) {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease: {
                ModalScope *owner = nullptr, *held = nullptr;
                place(qobject_cast<QWidget*>(watched), &owner, &held);
                if (!owner && !held && inGrace(qobject_cast<QWidget*>(watched)) &&
                    isPressingKey(static_cast<QKeyEvent*>(event)))
                    return true;
                if (owner) owner->lastInput_.start();
                if (held) {
                    // The focus was left under the panel (set while its
                    // window was inactive): it goes into the panel, and the
                    // key to nothing.
                    if (event->type() == QEvent::KeyPress)
                        held->takeFocusBack(nullptr, Qt::ActiveWindowFocusReason);
                    return true;
                }
                auto* key = static_cast<QKeyEvent*>(event);
                if (!owner || !isTab(key)) return false;
                if (event->type() == QEvent::KeyPress)
                    owner->step(key->key() == Qt::Key_Tab &&
                                !(key->modifiers() & Qt::ShiftModifier));
                return true;
            }
            case QEvent::FocusIn: {
                auto* w = qobject_cast<QWidget*>(watched);
                ModalScope *owner = nullptr, *held = nullptr;
                place(w, &owner, &held);
                if (owner) owner->lastInside_ = w;
                if (!held) return false;
                held->takeFocusBack(w, static_cast<QFocusEvent*>(event)->reason());
                return true;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease: {
                ModalScope *owner = nullptr, *held = nullptr;
                place(widgetOf(watched), &owner, &held);
                if (owner) owner->lastInput_.start();
                return held != nullptr;
            }
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::Enter:
            case QEvent::HoverEnter:
            case QEvent::HoverMove:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
            case QEvent::Shortcut:
                return ModalScope::holding(widgetOf(watched)) != nullptr;
            default:
                return false;
        }
    }
};

ModalScope::ModalScope(QWidget* panel, QWidget* covered)
    : QObject(panel), panel_(panel), covered_(covered) {
    setObjectName(QString::fromLatin1(kScopeName));
    panel->installEventFilter(this);
}

ModalScope::~ModalScope() { deactivate(false); }

ModalScope* ModalScope::attach(QWidget* panel, QWidget* covered) {
    if (!panel) return nullptr;
    if (ModalScope* scope = of(panel)) return scope;
    auto* scope = new ModalScope(panel, covered ? covered : panel->window());
    if (!panel->isHidden() && panel->isVisibleTo(scope->covered_)) scope->activate();
    return scope;
}

ModalScope* ModalScope::of(const QWidget* panel) {
    if (!panel) return nullptr;
    return panel->findChild<ModalScope*>(QString::fromLatin1(kScopeName),
                                         Qt::FindDirectChildrenOnly);
}

QList<ModalScope*> ModalScope::activeScopes() {
    QList<ModalScope*> out;
    for (const QPointer<ModalScope>& scope : activeStack())
        if (scope) out << scope.data();
    return out;
}

ModalScope* ModalScope::holding(const QWidget* widget) {
    ModalScope *owner = nullptr, *held = nullptr;
    place(widget, &owner, &held);
    return held;
}

bool ModalScope::eventFilter(QObject* watched, QEvent* event) {
    if (watched != panel_) return false;
    guarded([&] {
        switch (event->type()) {
            case QEvent::ShowToParent:
                if (!panel_->isHidden()) activate();
                break;
            case QEvent::Hide:
                // Its own hide, not its window's: the focus goes back before
                // Qt moves it on from the hidden panel.
                if (panel_->isHidden()) deactivate(true);
                break;
            case QEvent::HideToParent:
                deactivate(true);
                break;
            default:
                break;
        }
    })();
    return false;
}

bool ModalScope::usable(const QWidget* w) const {
    return w && holds(panel_, w) && w->isEnabled() && w->isVisibleTo(panel_) &&
           (w->focusPolicy() & Qt::TabFocus);
}

QList<QWidget*> ModalScope::focusChain() const {
    QList<QWidget*> chain;
    if (!panel_) return chain;
    // The window's own chain, in its order: the panel's controls need not
    // follow one another in it (a view moved into an overlay keeps its place).
    QWidget* window = panel_->window();
    for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
        if (chain.contains(w)) break;
        if (w != panel_ && usable(w)) chain << w;
    }
    return chain;
}

QWidget* ModalScope::focusInside() const {
    if (usable(lastInside_)) return lastInside_;
    if (initialFocus_ && holds(panel_, initialFocus_) && initialFocus_->isEnabled() &&
        initialFocus_->isVisibleTo(panel_))
        return initialFocus_;
    const QList<QWidget*> chain = focusChain();
    for (QWidget* w : chain)
        if (auto* button = qobject_cast<QPushButton*>(w); button && button->isDefault()) return w;
    return chain.value(0);
}

void ModalScope::activate() {
    if (active_ || !panel_ || !covered_) return;
    active_ = true;
    activeStack().push_back(this);
    ModalScopeGuard::ensure();
    QWidget* was = covered_->window()->focusWidget();
    restore_ = was && !holds(panel_, was) ? was : nullptr;
    lastInside_ = nullptr;
    QWidget* to = focusInside();
    (to ? to : panel_.data())->setFocus(Qt::OtherFocusReason);
}

void ModalScope::deactivate(bool restoreFocus) {
    if (!active_) return;
    active_ = false;
    auto& stack = activeStack();
    const auto at = std::find(stack.begin(), stack.end(), this);
    const bool wasLatest = at != stack.end() && at + 1 == stack.end();
    if (at != stack.end()) {
        // A panel above this one that would go back into this one goes back
        // to where this one would.
        for (auto above = at + 1; above != stack.end(); ++above)
            if (*above && (!(*above)->restore_ || holds(panel_, (*above)->restore_)))
                (*above)->restore_ = restore_;
        stack.erase(at);
    }
    stack.erase(std::remove_if(stack.begin(), stack.end(),
                               [](const QPointer<ModalScope>& s) { return s.isNull(); }),
                stack.end());
    // Gone without anything pressed in it a moment ago: its step ended under
    // the user's hands, and a key meant for it must not press what comes up.
    const int graceMs = static_cast<int>(kGraceMilliseconds * animationScale());
    const bool byItself =
        restoreFocus && graceMs > 0 && (!lastInput_.isValid() || lastInput_.elapsed() > graceMs);
    if (byItself) grace() = Grace{covered_, QDeadlineTimer(graceMs)};
    if (stack.empty()) {
        if (byItself)
            ModalScopeGuard::releaseAfter(graceMs);
        else
            ModalScopeGuard::release();
    }
    QPointer<QWidget> back = std::exchange(restore_, nullptr);
    lastInside_ = nullptr;
    if (!restoreFocus || !wasLatest || !panel_) return;
    auto fits = [this](QWidget* w) {
        return w && !holds(panel_, w) && w->isEnabled() && w->isVisibleTo(w->window()) &&
               !holding(w);
    };
    QWidget* to = back.data();
    if (!fits(to)) to = fallback_ ? fallback_() : nullptr;
    if (fits(to)) {
        to->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Nowhere to go back to: the focus leaves the panel rather than move on
    // to whatever follows it.
    if (QWidget* focus = panel_->window()->focusWidget(); focus && holds(panel_, focus))
        focus->clearFocus();
}

void ModalScope::takeFocusBack(QWidget* asked, int reason) {
    // Code that asked for the focus under the panel gets it when the panel
    // goes; the mouse, the Tab key and the window's activation ask nothing.
    if (asked && reason == Qt::OtherFocusReason) restore_ = asked;
    QWidget* to = focusInside();
    (to ? to : panel_.data())->setFocus(Qt::OtherFocusReason);
}

void ModalScope::step(bool next) {
    const QList<QWidget*> chain = focusChain();
    if (chain.isEmpty()) return;
    QWidget* window = panel_->window();
    QWidget* current = window->focusWidget();
    if (auto* field = dynamic_cast<XTextFieldWithLinks*>(current);
        field && chain.contains(field) && field->stepFocusedLink(next))
        return;
    const qsizetype at = chain.indexOf(current);
    const qsizetype count = chain.size();
    const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

}  // namespace ostrelui
