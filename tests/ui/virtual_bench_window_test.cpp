#include "ui/virtual_bench_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <vector>

#include "ui/qt_app.h"

namespace kalvex {
namespace {

struct Choice {
    ProbePlacement placement;
    QString text;
};

TEST(VirtualBenchWindowTest, ButtonsAndTypedComponentReachTheChooser) {
    QtApp();
    std::vector<Choice> choices;
    VirtualBenchWindow window("100 ohm", "R=1k", [&](ProbePlacement p, const QString& text) {
        choices.push_back({p, text});
        return text == "C=oops" ? QString("bad component") : QString();
    });
    EXPECT_EQ(window.windowTitle(), "Virtual bench");
    EXPECT_EQ(window.connectedText(), "R=1k");

    const struct {
        const char* button;
        ProbePlacement placement;
        const char* connected;
    } cases[] = {
        {"Short", ProbePlacement::Short, "short"},
        {"Open", ProbePlacement::Open, "open"},
        {"Standard resistor, 100 ohm", ProbePlacement::StandardResistor, "100 ohm"},
    };
    for (const auto& c : cases) {
        for (auto* button : window.findChildren<QPushButton*>()) {
            if (button->text() == c.button) button->click();
        }
        ASSERT_FALSE(choices.empty());
        EXPECT_EQ(choices.back().placement, c.placement);
        EXPECT_EQ(window.connectedText(), c.connected);
    }

    auto* field = window.findChild<QLineEdit*>();
    field->setText("C=4.7u,ESR=0.3");
    emit field->returnPressed();
    EXPECT_EQ(choices.back().placement, ProbePlacement::Component);
    EXPECT_EQ(choices.back().text, "C=4.7u,ESR=0.3");
    EXPECT_EQ(window.connectedText(), "C=4.7u,ESR=0.3");

    EXPECT_EQ(window.choose(ProbePlacement::Component, "C=oops"), "bad component");
    EXPECT_EQ(window.connectedText(), "C=4.7u,ESR=0.3");
}

// A long error wraps to several lines and the window grows to show all of them; it shrinks
// again when the error is gone.
TEST(VirtualBenchWindowTest, ShowsTheWholeErrorText) {
    QtApp();
    const QString longError =
        "Component: bad number in \"C=4.7q\" (expected a number with an optional multiplier p "
        "n u m k M or Meg G, then F, as 4.7u or 4k7); and then some more words so that the "
        "text needs four or five lines in a window of this width, to be read in full";
    VirtualBenchWindow window("100 ohm", "R=1k", [&](ProbePlacement, const QString& text) {
        return text == "bad" ? longError : QString();
    });
    window.show();
    QCoreApplication::processEvents();
    const int plainHeight = window.height();
    ASSERT_EQ(window.choose(ProbePlacement::Component, "bad"), longError);
    QCoreApplication::processEvents();
    QLabel* error = nullptr;
    for (auto* label : window.findChildren<QLabel*>()) {
        if (label->text() == longError) error = label;
    }
    ASSERT_NE(error, nullptr);
    const int lines = error->heightForWidth(error->width()) / error->fontMetrics().lineSpacing();
    EXPECT_GE(lines, 3);
    EXPECT_GE(error->height(), error->heightForWidth(error->width()));
    EXPECT_TRUE(window.rect().contains(error->geometry())) << error->geometry().bottom();

    window.choose(ProbePlacement::Short, "");
    QCoreApplication::processEvents();
    EXPECT_EQ(window.height(), plainHeight);
}

// When the instrument ends the program, the application closes every window; a bench window
// that refused would cancel the quit and keep the process alive. (The window manager's close,
// which only minimises it, is tested through the binary under a window manager.)
TEST(VirtualBenchWindowTest, TheProgramsCloseClosesIt) {
    QtApp();
    VirtualBenchWindow window("100 ohm", "R=1k",
                              [](ProbePlacement, const QString&) { return QString(); });
    window.show();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace kalvex
