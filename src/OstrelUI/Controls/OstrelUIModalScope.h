// Keeps the keyboard and the mouse inside one part of a window while that
// part shows: an overlay over a screen, a sheet over the window. Every
// overlay and sheet of the installer goes through it.
//
//   auto* scope = ostrelui::ModalScope::attach(overlay, window->centralWidget());
//   overlay->show();   // the focus moves in; what lies under it is held back
//   overlay->hide();   // the focus goes back to where it was
//
// While the panel shows (explicitly shown, as a child of its window):
//  - the focus moves into it (its initial control, else its default push
//    button, else the first control of its Tab chain, else the panel);
//  - Tab and Shift+Tab cycle through the panel's controls only;
//  - the widgets of the covered part outside the panel take no key, click,
//    wheel, hover or shortcut (mnemonics included); the menu bar's actions
//    are not held back;
//  - focus that code under the panel asks for (a screen revealing its
//    button, a timer) is taken back into the panel at once and remembered:
//    when the panel hides, the focus goes to what was asked for last, or to
//    where it was when the panel showed.
// When a panel goes away by itself (its step ended while nobody pressed
// anything in it), Return, Enter and Space stay held back from what it
// covered for a moment (600 ms at animation scale 1), so that a key meant for
// the panel's button does not press the one of the screen that came up.
// Nothing is disabled: screens that enable their controls meanwhile change
// nothing, and what shows under a see-through panel keeps its look.
// Panels may be stacked (a sheet over an overlay): the latest one shown
// holds everything else of its covered part back, the other panels included.
// Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace ostrelui {

class ModalScope : public QObject {
  public:
    /// The scope of `panel` over `covered` (an ancestor of the panel, usually
    /// its window's content), made on the first call and owned by the panel;
    /// later calls return it. It starts at once when the panel shows.
    static ModalScope* attach(QWidget* panel, QWidget* covered);
    /// The scope attached to `panel`, or null.
    static ModalScope* of(const QWidget* panel);

    ~ModalScope() override;

    QWidget* panel() const { return panel_; }
    QWidget* covered() const { return covered_; }
    /// Changes the covered part (not while the scope is active).
    void setCovered(QWidget* covered) {
        if (!active_) covered_ = covered;
    }
    /// Whether the panel shows and holds its covered part back.
    bool isActive() const { return active_; }

    /// The control the focus goes to when the panel shows (null: the
    /// panel's default push button, else the first control of its chain).
    void setInitialFocus(QWidget* control) { initialFocus_ = control; }
    /// Asked for the control to focus when the panel hides and the one to
    /// go back to is gone (hidden, disabled, deleted, held by another
    /// panel); may answer null.
    void setFallbackFocus(std::function<QWidget*()> fallback) { fallback_ = std::move(fallback); }

    /// The panel's controls in Tab order: shown, enabled, taking Tab.
    QList<QWidget*> focusChain() const;
    /// Where the focus goes back to when the panel hides (null: nowhere yet).
    QWidget* focusToRestore() const { return restore_; }

    /// The active scope that holds `widget` back, or null: the latest scope
    /// whose covered part holds `widget` while its panel does not.
    static ModalScope* holding(const QWidget* widget);
    /// The scopes that are active, the latest last.
    static QList<ModalScope*> activeScopes();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ModalScope(QWidget* panel, QWidget* covered);
    friend class ModalScopeGuard;

    void activate();
    void deactivate(bool restoreFocus);
    /// The control the focus goes to inside the panel: the one that had it
    /// last, else the initial one.
    QWidget* focusInside() const;
    /// Moves the focus into the panel (after `asked`, held back, asked for
    /// it with `reason`).
    void takeFocusBack(QWidget* asked, int reason);
    /// Tab (`next`) or Shift+Tab from the panel's focused control.
    void step(bool next);
    bool usable(const QWidget* w) const;

    QPointer<QWidget> panel_;
    QPointer<QWidget> covered_;
    QPointer<QWidget> initialFocus_;
    QPointer<QWidget> restore_;
    QPointer<QWidget> lastInside_;
    std::function<QWidget*()> fallback_;
    /// When a key or click last reached the panel.
    QElapsedTimer lastInput_;
    bool active_ = false;
};

}  // namespace ostrelui
