/*
 * Checks the window from construction on: its first look, each start-up failure, an overflowing
 * constant in the settings file, the first timer ticks with the CPU load text, and the real modal
 * help box. Most tests build a FormFixture, whose recorder collects every message. Counter and
 * start-up faults come in through FormOptions, and ManualService's completeCapture hands a new
 * block to the next tick.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QTimer>
#include <fstream>

#include "app/form_fixture.h"
#include "ui/form_builder.h"
#include "ui/form_layout.h"
#include "ui/widgets.h"

namespace kalvex {
namespace {

QString StatusText(const TForm1& form) {
    // Status panel 0 carries the CPU load text.
    return Control<QLabel>(&form, StatusPanelName(0))->text();
}

TEST(StartupTest, InitialStateShowsTheResistanceScaleAndPlaceholders) {
    FormFixture f;
    TForm1& form = *f.form;
    EXPECT_TRUE(f.recorder.messages.empty());
    EXPECT_EQ(form.mode(), MeasurementMode::R);
    EXPECT_EQ(form.canvas().penWidth(), 2);
    const QImage scale(":/scales/resistance.png");
    EXPECT_EQ(form.canvas().surface().copy(0, 0, 256, 80),
              scale.convertToFormat(QImage::Format_RGB32));
    for (const char* name : {"Panel1", "Panel3"}) {
        const auto* panel = Control<QLabel>(&form, name);
        // Before any pass each panel shows its own name without "anel": "Panel1" reads "P1" and
        // "Panel3" reads "P3".
        EXPECT_EQ(panel->text(), QString(name).replace("anel", ""));
        EXPECT_EQ(panel->palette().color(QPalette::WindowText), QColor(Qt::green));
        EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(Qt::black));
    }
    EXPECT_TRUE(Control<QWidget>(&form, "Button2")->isHidden());
    EXPECT_TRUE(Control<QWidget>(&form, "Panel5")->isHidden());
    EXPECT_EQ(StatusText(form), "CPU: 0% load");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Kalvex 2.16");
}

struct FailureCase {
    const char* name;
    FormFixture::Options options;
    const char* message;
    bool modeApplied;
};

// Each case breaks one start-up step; only the counter check fails before the measurement mode is
// applied.
TEST(StartupTest, EachFailureShowsOnlyItsMessageAndClosesSilently) {
    const auto failMemory = [](bool alloc, bool lock) {
        return [=](AudioEngine& engine) { engine.failAllocationForTest(alloc, lock); };
    };
    const FailureCase cases[] = {
        {"no counter",
         {.counterFrequency = [] { return int64_t{0}; }},
         "CPU is 4x86 or lower",
         false},
        {"allocation",
         {.beforeAudioStart = failMemory(true, false)},
         "Out of memory for buffer",
         true},
        {"lock", {.beforeAudioStart = failMemory(false, true)}, "Failed to lock memory", true},
        {"output open",
         {.faults = FaultPlan{.failOutputOpen = true}},
         "Unable to open output audio device",
         true},
        {"input open",
         {.faults = FaultPlan{.failInputOpen = true}},
         "Unable to open input audio device",
         true},
        {"recording start",
         {.faults = FaultPlan{.failStart = true}},
         "Unable to start audio recording",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FormFixture f(c.options);
        // The recorder holds exactly the one failure text, with no follow-up message.
        EXPECT_EQ(f.recorder.texts(), QStringList{c.message});
        // Without the mode switch the meter stays empty and the reference label keeps "<>".
        EXPECT_EQ(Control<QLabel>(f.form.get(), "Panel5")->text() == "<>", !c.modeApplied);
        // A tick on a window that failed to start leaves the load text at its initial value.
        f.form->Timer1Timer();
        EXPECT_EQ(StatusText(*f.form), "CPU: 0% load");
        f.form->close();
        // Runs the events posted by the close, so that any message queued by it would be recorded;
        // none is.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(f.recorder.texts(), QStringList{c.message});
    }
}

TEST(StartupTest, ConstantBeyondSinglePrecisionLeavesTheConstruction) {
    QTemporaryDir dir;
    const std::string file = QDir(dir.path()).filePath("Kalvex.ini").toStdString();
    // 1e39 exceeds the largest float, about 3.4e38, so reading this constant makes the constructor
    // throw.
    std::ofstream(file) << "[Startup]\nCK_real=1e39\n";
    ManualService service;
    MessageRecorder recorder;
    EXPECT_THROW(TForm1({.service = service, .messages = recorder, .settingsFile = file}),
                 SettingsOverflowError);
}

TEST(LoopTest, FirstTickWorksOnThePrefillBlock) {
    FormFixture f;
    // The first tick finds the pre-fill block, which was queued before streaming began.
    f.form->Timer1Timer();
    // Both channels of the pre-fill are identical, so the impedance is zero.
    EXPECT_EQ(f.form->state().U1.re, f.form->state().V1.re);
    // Equal and nonzero, so a real block was measured.
    EXPECT_NE(f.form->state().U1.re, 0.0);
    EXPECT_NE(Control<QLabel>(f.form.get(), "Panel1")->text(), "P1");
    const auto* memo1 = Control<QPlainTextEdit>(f.form.get(), "Memo1");
    EXPECT_TRUE(memo1->document()->findBlockByNumber(1).text().startsWith("R= "));
    // Memo1 leaves its first line empty and writes the "R= " line on the second.
    EXPECT_TRUE(memo1->document()->findBlockByNumber(0).text().isEmpty());
    EXPECT_TRUE(f.recorder.messages.empty());
}

// A counter of 10^14 ticks per second: the load of one hundredth of a block's duration is
// this many ticks, and the real detection time is lost in the rounding.
constexpr int64_t kFrequency = 100'000'000'000'000;
constexpr int64_t kOnePercent = 462'585'034'014;

TEST(LoopTest, LoadTextWithTheLocalesSeparator) {
    const struct {
        QLocale locale;
        const char* first;
        const char* second;
    } cases[] = {
        {QLocale::c(), "CPU: 0.0% load", "CPU: 1.0% load"},
        {QLocale(QLocale::German, QLocale::Germany), "CPU: 0,0% load", "CPU: 1,0% load"},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(c.locale);
        // Counter readings at the start and the end of each tick with a block: the first
        // pass takes exactly one hundredth of a block's duration.
        const int64_t readings[] = {0, kOnePercent, 2 * kOnePercent, 2 * kOnePercent};
        int next = 0;
        FormFixture f({.counterFrequency = [] { return kFrequency; },
                       .counterNow = [&] { return readings[next++]; }});
        f.form->Timer1Timer();  // the detection time alone: next to nothing
        EXPECT_EQ(StatusText(*f.form), c.first);
        f.form->Timer1Timer();  // no new block: nothing changes
        EXPECT_EQ(StatusText(*f.form), c.first);
        EXPECT_EQ(next, 2);
        f.manual.completeCapture();
        f.form->Timer1Timer();
        EXPECT_EQ(StatusText(*f.form), c.second);
    }
    // Put back so that the locale does not leak into later tests.
    QLocale::setDefault(QLocale::c());
}

TEST(MessageBoxTest, TheRealBoxShowsTheHelpAndIsDismissed) {
    ManualService service;
    ModalMessageBoxes boxes;
    QTemporaryDir dir;
    TForm1 form({.service = service,
                 .messages = boxes,
                 .settingsFile = QDir(dir.path()).filePath("Kalvex.ini").toStdString()});
    QString shownText, shownTitle;
    // Button3Click blocks in the box's own event loop, so this zero-delay timer fires inside it,
    // reads the box and clicks OK, which lets Button3Click return.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                shownText = box->text();
                shownTitle = box->windowTitle();
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    form.Button3Click();
    EXPECT_EQ(shownTitle, "Kalvex 2.16");
    // The same 34-line help text that the recorder receives in the pass tests.
    EXPECT_EQ(shownText.split('\n').size(), 34);
    form.FormClose();
}

}  // namespace
}  // namespace kalvex
