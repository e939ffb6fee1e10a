#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include "OstrelUI/Controls/OstrelUIAnimation.h"
#include "OstrelUI/Controls/OstrelUIModalScope.h"
#include "OstrelUI/Controls/OstrelUISheet.h"
#include "OstrelUI/Controls/OstrelUIWindowUtilities.h"
#include "OstrelUI/Controls/XTextFieldWithLinks.h"
#include "QtTestApp.h"

using namespace ostrelui;
using ostrelui_test::qtApp;

namespace {

/// A window whose content holds a screen with two buttons and, above it, a
/// panel (an overlay) with two buttons, hidden until a test shows it.
struct Scope : ::testing::Test {
    bool app = (qtApp(), true);
    QMainWindow window;
    QWidget* content = new QWidget;
    QPushButton* under = new QPushButton(QStringLiteral("&Under"), content);
    QPushButton* other = new QPushButton(QStringLiteral("Other"), content);
    QWidget* panel = new QWidget(content);
    QPushButton* keep = new QPushButton(QStringLiteral("Keep Going"), panel);
    QPushButton* quit = new QPushButton(QStringLiteral("Quit"), panel);
    ModalScope* scope = nullptr;
    int underClicks = 0, otherClicks = 0;

    void SetUp() override {
        window.setCentralWidget(content);
        window.resize(600, 400);
        under->setGeometry(10, 10, 100, 30);
        other->setGeometry(10, 50, 100, 30);
        panel->setGeometry(200, 0, 400, 400);
        keep->setGeometry(20, 300, 120, 30);
        quit->setGeometry(160, 300, 120, 30);
        for (QPushButton* b : {under, other, keep, quit}) b->setFocusPolicy(Qt::StrongFocus);
        QObject::connect(under, &QPushButton::clicked, [this] { ++underClicks; });
        QObject::connect(other, &QPushButton::clicked, [this] { ++otherClicks; });
        panel->hide();
        scope = ModalScope::attach(panel, content);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        under->setFocus();
    }
    QWidget* focus() const { return window.focusWidget(); }
    /// The widgets the focus visits with `count` presses of `key`.
    QList<QWidget*> visits(Qt::Key key, int count) {
        QList<QWidget*> seen;
        for (int i = 0; i < count; ++i) {
            QTest::keyClick(focus(), key,
                            key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            seen << focus();
        }
        return seen;
    }
};

}  // namespace

TEST_F(Scope, TheFocusMovesInCyclesInsideAndGoesBackWhereItWas) {
    scope->setInitialFocus(keep);
    panel->show();
    EXPECT_TRUE(scope->isActive());
    EXPECT_EQ(focus(), keep);
    EXPECT_EQ(scope->focusChain(), (QList<QWidget*>{keep, quit}));
    EXPECT_EQ(visits(Qt::Key_Tab, 4), (QList<QWidget*>{quit, keep, quit, keep}));
    EXPECT_EQ(visits(Qt::Key_Backtab, 3), (QList<QWidget*>{quit, keep, quit}));
    panel->hide();
    EXPECT_FALSE(scope->isActive());
    EXPECT_EQ(focus(), under);
    // Without an initial control the first of the chain takes the focus.
    scope->setInitialFocus(nullptr);
    panel->show();
    EXPECT_EQ(focus(), keep);
}

TEST_F(Scope, WhatLiesUnderThePanelTakesNoKeyClickOrShortcut) {
    int shortcuts = 0, actions = 0;
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), content);
    QObject::connect(shortcut, &QShortcut::activated, [&] { ++shortcuts; });
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
    action->setShortcutContext(Qt::ApplicationShortcut);
    window.addAction(action);
    QObject::connect(action, &QAction::triggered, [&] { ++actions; });
    panel->show();

    QTest::mouseClick(under, Qt::LeftButton);
    EXPECT_EQ(focus(), keep) << "a click under the panel takes no focus";
    QTest::keyClick(focus(), Qt::Key_U, Qt::AltModifier);  // Under's mnemonic
    QTest::keyClick(focus(), Qt::Key_K, Qt::ControlModifier);
    // Keys sent straight to a control under the panel (the focus left there
    // while the window was inactive) go nowhere and bring the focus back.
    QTest::keyClick(other, Qt::Key_Space);
    EXPECT_EQ(focus(), keep);
    EXPECT_EQ(underClicks + otherClicks + shortcuts, 0);
    // The application's own actions (the menu's Quit) still answer.
    QTest::keyClick(focus(), Qt::Key_J, Qt::ControlModifier);
    EXPECT_EQ(actions, 1);

    panel->hide();
    QTest::mouseClick(other, Qt::LeftButton);
    QTest::keyClick(other, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(otherClicks, 1);
    EXPECT_EQ(shortcuts, 1);
}

TEST_F(Scope, FocusAskedForUnderThePanelWaitsForItToGo) {
    panel->show();
    // A screen under the panel reveals its button and gives it the focus, as
    // a timer might: the panel keeps it, and the button gets it afterwards.
    other->setEnabled(false);
    other->setEnabled(true);
    other->setFocus();
    EXPECT_EQ(focus(), keep);
    EXPECT_EQ(scope->focusToRestore(), other);
    QTest::keyClick(focus(), Qt::Key_Return);
    EXPECT_EQ(otherClicks, 0);
    panel->hide();
    EXPECT_EQ(focus(), other);

    // What it would go back to is gone: the fallback is asked.
    panel->show();
    other->hide();
    scope->setFallbackFocus([this] { return under; });
    panel->hide();
    EXPECT_EQ(focus(), under);
}

TEST_F(Scope, ASheetOverThePanelHoldsItBackUntilItEnds) {
    scope->setInitialFocus(keep);
    panel->show();
    OstrelUISheet sheet(&window);
    sheet.setTitle(QStringLiteral("Log Out Required!"));
    QPushButton* ok = sheet.addButton(QStringLiteral("OK"), 1);
    std::vector<int> codes;
    runModalForWindow(sheet, &window, [&](QWidget*, int code) { codes.push_back(code); });
    ASSERT_TRUE(sheet.isVisible());
    EXPECT_EQ(focus(), ok);
    EXPECT_EQ(ModalScope::holding(keep), sheet.scope());
    EXPECT_EQ(visits(Qt::Key_Tab, 2), (QList<QWidget*>{ok, ok}));
    QTest::mouseClick(keep, Qt::LeftButton);
    EXPECT_TRUE(sheet.isVisible());
    QTest::keyClick(focus(), Qt::Key_Return);
    EXPECT_EQ(codes, std::vector<int>{1});
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(focus(), keep) << "back on the overlay under the sheet";
    panel->hide();
    EXPECT_EQ(focus(), under);
    EXPECT_TRUE(ModalScope::activeScopes().isEmpty());
}

TEST_F(Scope, TabStepsThroughTheLinksOfATextInThePanel) {
    auto* text = new XTextFieldWithLinks(panel);
    text->setGeometry(20, 20, 360, 60);
    ASSERT_TRUE(text->parseAndSetString(
        QStringLiteral("<A action=\"a:\">one</A> and <A action=\"b:\">two</A>")));
    scope->setInitialFocus(keep);
    panel->show();
    QList<int> links;
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(focus(), Qt::Key_Tab);
        links << (focus() == text ? text->focusedLink() : -1);
    }
    // Keep Going, Quit, then the text's two links, then Keep Going again
    // (the window's chain order: the text came last).
    EXPECT_EQ(links, (QList<int>{-1, 0, 1, -1, -1}));
}

TEST(Sheet, IsDrawnAtTheTopOfItsWindowOrIsAWindowWithoutOne) {
    qtApp();
    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.resize(1024, 640);
    window.show();
    OstrelUISheet sheet(&window);
    sheet.setAlertStyle(OstrelUISheet::Style::Critical);
    sheet.setTitle(QStringLiteral("Log Out Required!"));
    sheet.setMessage(QStringLiteral("Please log out from your computer."));
    QPushButton* ok = sheet.addButton(QStringLiteral("OK"), 1);
    QPushButton* later = sheet.addButton(QStringLiteral("Later"), 2);
    std::vector<int> codes;
    runModalForWindow(sheet, &window, [&](QWidget*, int code) { codes.push_back(code); });
    ASSERT_TRUE(sheet.isVisible());
    EXPECT_FALSE(sheet.isWindow());
    EXPECT_EQ(sheet.parentWidget(), window.centralWidget());
    EXPECT_EQ(sheet.y(), 0);
    EXPECT_EQ(sheet.geometry().center().x(), window.centralWidget()->rect().center().x());
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->width(), later->width());
    QTest::keyClick(later, Qt::Key_Escape);  // no escape button: rejected
    EXPECT_EQ(codes, std::vector<int>{0});
    // Return presses the focused button (the default one when it shows).
    runModalForWindow(sheet, &window, [&](QWidget*, int code) { codes.push_back(code); });
    EXPECT_EQ(window.focusWidget(), ok);
    QTest::keyClick(ok, Qt::Key_Return);
    runModalForWindow(sheet, &window, [&](QWidget*, int code) { codes.push_back(code); });
    QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
    QTest::keyClick(window.focusWidget(), Qt::Key_Return);
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2}));

    OstrelUISheet alone(nullptr);
    alone.addButton(QStringLiteral("OK"), 1);
    runModalForWindow(alone, nullptr, nullptr);
    EXPECT_TRUE(alone.isWindow());
    EXPECT_TRUE(alone.isVisible());
    EXPECT_EQ(alone.scope(), nullptr);
    alone.done(1);
}

// A panel that goes away by itself (its step ended) leaves Return and Space
// held back from the screen under it for a moment; one closed by a click in
// it does not.
TEST_F(Scope, AKeyMeantForAPanelThatWentAwayByItselfPressesNothingUnderIt) {
    const double scale = animationScale();
    setAnimationScale(1);
    panel->show();
    panel->hide();  // nobody pressed anything in it
    ASSERT_EQ(focus(), under);
    QTest::keyClick(under, Qt::Key_Return);
    QTest::keyClick(under, Qt::Key_Space);
    EXPECT_EQ(underClicks, 0);
    QTest::keyClick(under, Qt::Key_Tab);  // moving on is not pressing
    EXPECT_EQ(focus(), other);
    QTest::qWait(700);
    QTest::keyClick(other, Qt::Key_Space);
    EXPECT_EQ(otherClicks, 1);

    QObject::connect(keep, &QPushButton::clicked, panel, &QWidget::hide);
    panel->show();
    QTest::mouseClick(keep, Qt::LeftButton);
    ASSERT_FALSE(scope->isActive());
    QTest::keyClick(focus(), Qt::Key_Space);
    EXPECT_EQ(otherClicks, 2);
    setAnimationScale(scale);
}
