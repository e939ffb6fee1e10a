#include "OstrelUI/Controls/OstrelUISheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "OstrelUI/Controls/OstrelUIAppearance.h"
#include "OstrelUI/Controls/OstrelUIGuard.h"
#include "OstrelUI/Controls/OstrelUIModalScope.h"
#include "OstrelUI/Controls/OstrelUITintedButton.h"
#include "OstrelUI/Controls/PelgraveUIColors.h"

namespace ostrelui {

namespace {

/// Room around the sheet's panel (left, right, below) for its shadow.
constexpr int kShadow = 8;
constexpr int kCornerRadius = 8;
constexpr int kIconSize = 48;
/// Space between the panel's edges and its parts, as in the opt-in dialog.
constexpr int kSideMargin = 28;
constexpr int kEndMargin = 24;

/// Where a sheet of `window` is drawn: a main window's content, or the
/// window itself.
QWidget* hostOf(QWidget* window) {
    if (!window) return nullptr;
    QWidget* top = window->window();
    if (auto* main = qobject_cast<QMainWindow*>(top); main && main->centralWidget())
        return main->centralWidget();
    return top;
}

QStyle::StandardPixmap iconOf(OstrelUISheet::Style style) {
    switch (style) {
        case OstrelUISheet::Style::Critical:
            return QStyle::SP_MessageBoxCritical;
        case OstrelUISheet::Style::Informational:
            return QStyle::SP_MessageBoxInformation;
        case OstrelUISheet::Style::Warning:
            break;
    }
    return QStyle::SP_MessageBoxWarning;
}

}  // namespace

OstrelUISheet::OstrelUISheet(QWidget* window) : QDialog(hostOf(window)) {
    setObjectName(QStringLiteral("OstrelUISheet"));
    setAttribute(Qt::WA_QuitOnClose, false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, colorWithDeviceHex(0x333333));
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    iconView = new QLabel(this);
    iconView->setObjectName(QStringLiteral("iconView"));
    iconView->setFixedSize(kIconSize, kIconSize);
    titleText = new QLabel(this);
    titleText->setObjectName(QStringLiteral("titleText"));
    titleText->setFont(dialogHeadingFont(titleText->font()));
    titleText->setTextFormat(Qt::PlainText);
    titleText->setWordWrap(true);
    titleText->setAlignment(Qt::AlignCenter);
    messageText = new QLabel(this);
    messageText->setObjectName(QStringLiteral("messageText"));
    messageText->setTextFormat(Qt::PlainText);
    messageText->setWordWrap(true);
    messageText->setAlignment(Qt::AlignCenter);
    layout->addWidget(iconView, 0, Qt::AlignHCenter);
    layout->addWidget(titleText);
    layout->addWidget(messageText);
    layout->addSpacing(8);
    buttonRow_ = new QHBoxLayout;
    buttonRow_->setSpacing(12);
    buttonRow_->addStretch(1);
    buttonRow_->addStretch(1);
    layout->addLayout(buttonRow_);
    setAlertStyle(Style::Warning);
    setHostWindow(window);
}

OstrelUISheet::~OstrelUISheet() = default;

void OstrelUISheet::setHostWindow(QWidget* window) {
    QWidget* host = hostOf(window);
    if (host) {
        if (isWindow() || parentWidget() != host) {
            setParent(host, Qt::Widget);
            hide();
        }
        ModalScope::attach(this, host)->setCovered(host);
    } else if (!isWindow()) {
        setParent(nullptr, Qt::Dialog);
    }
    setAutoFillBackground(!host);
    const int side = kSideMargin + (host ? kShadow : 0);
    layout()->setContentsMargins(side, kEndMargin, side, kEndMargin + (host ? kShadow : 0));
    setFixedWidth(kWidth + (host ? 2 * kShadow : 0));
}

ModalScope* OstrelUISheet::scope() const { return isWindow() ? nullptr : ModalScope::of(this); }

void OstrelUISheet::setAlertStyle(Style style) {
    style_ = style;
    iconView->setPixmap(QApplication::style()->standardIcon(iconOf(style)).pixmap(kIconSize));
}

QString OstrelUISheet::title() const { return titleText->text(); }
void OstrelUISheet::setTitle(const QString& title) { titleText->setText(title); }
QString OstrelUISheet::message() const { return messageText->text(); }
void OstrelUISheet::setMessage(const QString& message) {
    messageText->setText(message);
    messageText->setVisible(!message.isEmpty());
}

QPushButton* OstrelUISheet::addButton(const QString& title, int code) {
    OstrelUITintedButton* button = OstrelUITintedButton::dialogButton(title, this);
    button->setAutoDefault(false);
    button->setDefault(buttons_.empty());
    // Before the closing stretch: the row stays centred.
    buttonRow_->insertWidget(buttonRow_->count() - 1, button);
    buttons_.push_back(button);
    OstrelUITintedButton::matchWidths(buttons_);
    connect(button, &QPushButton::clicked, this, guarded([this, code] { done(code); }));
    return button;
}

void OstrelUISheet::place() {
    if (isWindow()) {
        adjustSize();
        return;
    }
    QWidget* host = parentWidget();
    layout()->activate();
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : sizeHint().height();
    resize(width(), height);
    QRect area(QPoint(0, 0), host->size());
    if (anchorArea_ && anchorArea_->window() == window())
        area = QRect(anchorArea_->mapTo(host, QPoint(0, 0)), anchorArea_->size());
    int y = 0;
    if (anchorBelow_ && anchorBelow_->window() == window()) {
        y = anchorBelow_->mapTo(host, QPoint(0, 0)).y() + anchorBelow_->height() + kAnchorGap;
        y = std::max(0, std::min(y, area.bottom() + 1 - height));
    }
    move(area.x() + (area.width() - width()) / 2, y);
}

void OstrelUISheet::setAnchor(QWidget* area, QWidget* below) {
    anchorArea_ = area;
    anchorBelow_ = below;
    if (isVisible()) place();
}

void OstrelUISheet::showEvent(QShowEvent* event) {
    if (isWindow()) {
        QDialog::showEvent(event);
        return;
    }
    // Drawn in its window: placed there, above everything the window shows.
    place();
    raise();
}

void OstrelUISheet::paintEvent(QPaintEvent* event) {
    if (isWindow()) {
        QDialog::paintEvent(event);
        return;
    }
    guarded([&] {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Hanging from the top edge: square above, rounded below; lower
        // down, rounded all round.
        const QRectF panel =
            QRectF(rect()).adjusted(kShadow, y() == 0 ? -kCornerRadius : 0, -kShadow, -kShadow);
        auto outline = [](const QRectF& r) {
            QPainterPath path;
            path.addRoundedRect(r, kCornerRadius, kCornerRadius);
            return path;
        };
        painter.setPen(Qt::NoPen);
        for (int i = kShadow; i >= 1; --i) {
            painter.setBrush(QColor(0, 0, 0, 4 + 2 * (kShadow - i)));
            painter.drawPath(outline(panel.adjusted(-i / 2.0, 0, i / 2.0, i)));
        }
        painter.setBrush(palette().color(QPalette::Window));
        painter.setPen(QPen(colorWithDeviceHex(0xc4c4c4), 1));
        painter.drawPath(outline(panel.adjusted(0.5, 0, -0.5, -0.5)));
    })();
}

void OstrelUISheet::keyPressEvent(QKeyEvent* event) {
    guarded([&] {
        if (event->matches(QKeySequence::Cancel) && escapeButton_ && escapeButton_->isVisible()) {
            escapeButton_->click();
            return;
        }
        QDialog::keyPressEvent(event);
    })();
}

bool OstrelUISheet::event(QEvent* event) {
    // Return and Escape belong to the sheet, not to a shortcut of its window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int code = key->key();
        if ((code == Qt::Key_Escape || code == Qt::Key_Return || code == Qt::Key_Enter) &&
            !(key->modifiers() & ~Qt::KeypadModifier)) {
            event->accept();
            return true;
        }
    }
    return QDialog::event(event);
}

}  // namespace ostrelui
