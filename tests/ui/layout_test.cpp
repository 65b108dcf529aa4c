/*
 * Checks the form that BuildForm makes from the layout table against that table and against the
 * fixed values it must show: each control's geometry, visibility and parent, the window's size and
 * title-bar buttons, texts and fonts, the status bar's panels, the controls placed beyond the
 * client area, and the Tab order. Each test gets a fresh form built with an empty handler map, so
 * no click or timer handler is connected; the focus test alone shows the window and drives real
 * Tab keys.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "ui/form_builder.h"
#include "ui/form_layout.h"
#include "ui/qt_app.h"

namespace kalvex {
namespace {

class LayoutTest : public ::testing::Test {
protected:
    // form_ is constructed before this body runs, so the QApplication must already exist by then;
    // kQtApp from qt_app.h makes it before main, and the QtApp() call here returns that same
    // instance.
    LayoutTest() {
        QtApp();
        BuildForm(&form_, {});
    }
    QWidget form_;
};

// Walks the same table BuildForm read. The form is never shown, so isHidden, not isVisible,
// reflects each row's visible flag. Top-level rows have an empty parent name, which matches
// form_'s object name since nothing sets one.
TEST_F(LayoutTest, EveryControlHasItsGeometryAndVisibility) {
    for (const ControlRow& row : FormLayout()) {
        SCOPED_TRACE(row.name.toStdString());
        // Timers have no geometry; the one timer row asks for 50 ms and BuildForm starts it.
        if (row.kind == ControlKind::Timer) {
            const auto* timer = Control<QTimer>(&form_, row.name);
            EXPECT_EQ(timer->interval(), 50);
            EXPECT_TRUE(timer->isActive());
            continue;
        }
        const auto* widget = Control<QWidget>(&form_, row.name);
        EXPECT_EQ(widget->geometry(), row.geometry);
        EXPECT_EQ(widget->isHidden(), !row.visible);
        EXPECT_EQ(widget->parentWidget()->objectName(), row.parent);
    }
}

// Equal minimum and maximum sizes are what setFixedSize leaves behind; the flags must keep the
// minimise button and drop the maximise one.
TEST_F(LayoutTest, WindowIsFixedWithoutMaximise) {
    EXPECT_EQ(form_.windowTitle(), "Kalvex 2.16");
    EXPECT_EQ(form_.minimumSize(), QSize(273, 263));
    EXPECT_EQ(form_.maximumSize(), QSize(273, 263));
    EXPECT_TRUE(form_.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form_.windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(LayoutTest, TextsAsTheFormHoldsThem) {
    EXPECT_EQ(Control<QLabel>(&form_, "Label6")->text(), QString::fromUtf8("└─ ESR ─┘"));
    EXPECT_EQ(Control<QLabel>(&form_, "Panel1")->text(), "P1");
    EXPECT_EQ(Control<QLabel>(&form_, "Panel3")->text(), "P3");
    EXPECT_EQ(Control<QLabel>(&form_, "Panel4")->text(), " Level");
    // Block counts are newlines plus one: Memo1 holds 13 newlines, so 14 blocks; Memo2's 34 blocks
    // mean 33 newlines between the joined help lines.
    EXPECT_EQ(Control<QPlainTextEdit>(&form_, "Memo1")->document()->blockCount(), 14);
    EXPECT_EQ(Control<QPlainTextEdit>(&form_, "Memo2")->document()->blockCount(), 34);
    EXPECT_EQ(Control<QPlainTextEdit>(&form_, "Memo3")->toPlainText(),
              QString::fromUtf8("1 сек\n\n\n\n"));
    // Set from the row's checked flag during building, before any handler could be connected.
    EXPECT_TRUE(Control<QRadioButton>(&form_, "RadioButton1")->isChecked());
}

// Label1 has no font of its own and inherits the form's default style (sans, 11 px, not bold);
// Panel1 takes the 16 px bold readout style; Label6 asks for the terminal face, which must resolve
// to a fixed-pitch font.
TEST_F(LayoutTest, FontsStandInForTheWindowsFaces) {
    const QFontInfo label(Control<QLabel>(&form_, "Label1")->font());
    EXPECT_EQ(label.pixelSize(), 11);
    EXPECT_FALSE(label.fixedPitch());
    const QFontInfo readout(Control<QLabel>(&form_, "Panel1")->font());
    EXPECT_EQ(readout.pixelSize(), 16);
    EXPECT_TRUE(readout.bold());
    const QFontInfo bracket(Control<QLabel>(&form_, "Label6")->font());
    EXPECT_TRUE(bracket.fixedPitch());
    // The bracket fits its label in the monospace face.
    const auto* label6 = Control<QLabel>(&form_, "Label6");
    EXPECT_LE(label6->fontMetrics().horizontalAdvance(label6->text()), label6->width());
}

TEST_F(LayoutTest, StatusBarPanelsAndTheLevelPanelOverPanelOne) {
    // Status panels sit end to end: widths 100, 161 and 50 put them at x 0, 100 and 261.
    int x = 0;
    for (int i = 0; i < 3; ++i) {
        const auto* panel = Control<QLabel>(&form_, StatusPanelName(i));
        EXPECT_EQ(panel->text(), StatusPanels()[i].text);
        EXPECT_EQ(panel->x(), x);
        x += StatusPanels()[i].width;
    }
    const QWidget* bar = Control<QWidget>(&form_, "StatusBar1");
    const QRect panel1 = Control<QWidget>(&form_, StatusPanelName(1))->geometry();
    const QRect level = Control<QWidget>(&form_, "Panel4")->geometry();
    // Panel4 is a child of the form while panel 1 is a child of the bar, so the left edges are
    // compared in form coordinates, 0 + 100; its right edge, 100 + 161, meets panel 1's end at
    // 261.
    EXPECT_EQ(level.left(), bar->x() + panel1.left());
    EXPECT_EQ(level.left() + level.width(), 100 + 161);
    EXPECT_EQ(StatusPanels()[0].text, "CPU: 0% load");
    EXPECT_TRUE(Control<QWidget>(&form_, "Panel4")->autoFillBackground());
    EXPECT_TRUE(bar->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(LayoutTest, ControlsRightOfTheClientAreaStayEnabledAndOutOfView) {
    // All six sit at x 352 or more, right of the 273 px client width, yet they stay enabled and
    // not hidden, so they still take part in the focus chain.
    const QRect client(0, 0, 273, 263);
    for (const char* name : {"Memo1", "Memo3", "Button4", "Button5", "Edit1", "ScrollBar1"}) {
        SCOPED_TRACE(name);
        const auto* widget = Control<QWidget>(&form_, name);
        EXPECT_GE(widget->x(), 304);
        EXPECT_FALSE(client.intersects(widget->geometry()));
        EXPECT_TRUE(widget->isEnabled());
        EXPECT_FALSE(widget->isHidden());
    }
}

TEST_F(LayoutTest, TabOrderFollowsTheTable) {
    // The controls that take the focus, in the order of their Tab positions; Button2 (0)
    // comes first once it is shown, in mode Ref.
    const auto stops = [this](const char* from) {
        QStringList names;
        QWidget* w = Control<QWidget>(&form_, from);
        // Follows Qt's focus chain from `from`, skipping widgets that take no focus (labels,
        // panels, the form itself) and hidden ones (Memo2, and Button2 until shown), until it
        // comes round again; `from` must itself be a stop, or the walk never ends.
        do {
            names << w->objectName();
            do {
                w = w->nextInFocusChain();
            } while (w->focusPolicy() == Qt::NoFocus || w->isHidden());
        } while (w->objectName() != from);
        return names;
    };
    // The tab values in sorted order: Memo1 2, Button1 4, Button3 5, Memo3 6, Button4 7, Button5
    // 8, Button6 9, the radio buttons 11 to 15, ScrollBar1 18, Edit1 19; the panels at 1, 10, 16
    // and 17 are kept out of the chain by BuildForm.
    const QStringList modeR = {"Memo1",        "Button1",      "Button3",      "Memo3",
                               "Button4",      "Button5",      "Button6",      "RadioButton1",
                               "RadioButton2", "RadioButton3", "RadioButton4", "ScrollBar1",
                               "Edit1"};
    EXPECT_EQ(stops("Memo1"), modeR);
    // Button2 was chained first (tab 0) while still hidden, so showing it makes it the first stop
    // without any rebuilding.
    Control<QWidget>(&form_, "Button2")->show();
    EXPECT_EQ(stops("Button2"), QStringList{"Button2"} + modeR);
}

TEST_F(LayoutTest, OnlyTheSelectedRadioButtonIsATabStop) {
    // Real Tab presses need a shown, active window. From Button6 (tab 9) the next stop is the
    // checked RadioButton1; Qt offers only the checked button of an exclusive group to Tab, so the
    // two presses after it must land on no radio button.
    form_.show();
    QApplication::setActiveWindow(&form_);
    Control<QWidget>(&form_, "Button6")->setFocus();
    QStringList visited;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited.mid(0, 1), QStringList{"RadioButton1"});
    EXPECT_FALSE(visited.mid(1).join(' ').contains("RadioButton"))
        << visited.join(' ').toStdString();
}

}  // namespace
}  // namespace kalvex
