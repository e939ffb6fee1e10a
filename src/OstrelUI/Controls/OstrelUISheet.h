// The kit's alert sheet: an alert drawn inside the window it belongs to,
// hanging from the top of the window's content, in the kit's dialog style
// (the style's icon for the alert's kind, a bold heading, the message, a
// centred row of the kit's dialog buttons). While it shows, the window
// under it is held back and the keyboard stays in it (ModalScope); Return
// presses its default button (the first one added), Escape its escape
// button (else it is rejected). Without a window it is a dialog window of
// its own.
//
//   auto* sheet = new ostrelui::OstrelUISheet(mainWindow);
//   sheet->setAlertStyle(ostrelui::OstrelUISheet::Style::Critical);
//   sheet->setTitle(tr("Log Out Required!"));
//   sheet->setMessage(tr("Please log out..."));
//   sheet->addButton(tr("OK"), 1);
//   ostrelui::runModalForWindow(*sheet, mainWindow, nullptr);
#pragma once

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <vector>

class QHBoxLayout;
class QLabel;

namespace ostrelui {

class ModalScope;

class OstrelUISheet : public QDialog {
  public:
    /// The alert styles, with their values.
    enum class Style { Warning = 0, Informational = 1, Critical = 2 };

    /// Width of a sheet, as the opt-in dialog has it.
    static constexpr int kWidth = 460;

    /// A hidden sheet of `window` (its content, for a main window), or a
    /// dialog window of its own when `window` is null.
    explicit OstrelUISheet(QWidget* window);
    ~OstrelUISheet() override;

    // Parts (object names as here).
    QLabel* iconView = nullptr;
    QLabel* titleText = nullptr;
    QLabel* messageText = nullptr;

    Style alertStyle() const { return style_; }
    void setAlertStyle(Style style);
    QString title() const;
    void setTitle(const QString& title);
    /// The message, shown as plain text.
    QString message() const;
    void setMessage(const QString& message);

    /// Adds a dialog button that ends the sheet with `code`; the first one
    /// added is the default button.
    QPushButton* addButton(const QString& title, int code);
    const std::vector<QPushButton*>& buttons() const { return buttons_; }
    QPushButton* defaultButton() const { return buttons_.empty() ? nullptr : buttons_.front(); }
    /// The button Escape presses (null: Escape rejects).
    void setEscapeButton(QPushButton* button) { escapeButton_ = button; }

    /// Whether it is drawn inside a window (not a window of its own).
    bool isInWindow() const { return !isWindow(); }
    /// Moves the sheet into `window` (its content, for a main window).
    void setHostWindow(QWidget* window);
    /// The scope that holds the window back while the sheet shows (null for
    /// a sheet that is a window of its own).
    ModalScope* scope() const;

    /// Where the sheet sits in its window: centred on `area`, its top edge
    /// `kAnchorGap` below `below` (kept inside `area`) so that it covers
    /// nothing the screen says; without an area it hangs from the top of
    /// the window's content, centred on it.
    void setAnchor(QWidget* area, QWidget* below = nullptr);
    static constexpr int kAnchorGap = 24;

    /// Places the sheet: as wide as kWidth, as high as its parts need, where
    /// its anchor says.
    void place();

  protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QHBoxLayout* buttonRow_ = nullptr;
    std::vector<QPushButton*> buttons_;
    QPushButton* escapeButton_ = nullptr;
    Style style_ = Style::Warning;
    QPointer<QWidget> anchorArea_;
    QPointer<QWidget> anchorBelow_;
};

}  // namespace ostrelui
