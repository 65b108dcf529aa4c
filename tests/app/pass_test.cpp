/*
 * Drives the window's measurement pass directly with made-up phasor sums and checks what it shows:
 * the needle, the scales, the panels, the level bar, the log memo, the clipboard and the error
 * boxes. SumsFor builds the sums for a known impedance against a fixed 100-ohm reference.
 * Resistor, Capacitor and Inductor turn a component value into such an impedance at both tones.
 * PassTest wraps a FormFixture, so each test runs on a ManualService window whose messages go to a
 * recorder and whose settings file lives in a fresh folder.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/form_fixture.h"
#include "ui/form_builder.h"
#include "ui/widgets.h"

namespace kalvex {
namespace {

// Used as the high tone's angular factor in the reactances below; the low tone's reactance is
// taken as ten times it for a capacitor and a tenth of it for an inductor.
constexpr double kOmegaHigh = 69272.1179325;

// The sums of a block in which the component has impedance z1 at the high tone and z2 at
// the low tone, for K = 1, R = 100 and a parallel impedance too large to matter.
PhasorSums SumsFor(Complex z1, Complex z2) {
    const auto left = [](Complex z) {
        const Complex v{1e6 + 0.1, 0.1};
        // The left channel is the right one times 1 + z/R with R = 100. For Resistor(1) the factor
        // is 1.01, so u = (1010000.101, 0.101), and rounding after taking off 0.1 gives (1010000,
        // 0).
        const Complex u = v * Complex{1.0 + z.re / 100.0, z.im / 100.0};
        return std::pair{static_cast<int32_t>(std::lround(u.re - 0.1)),
                         static_cast<int32_t>(std::lround(u.im - 0.1))};
    };
    const auto [hr, hi] = left(z1);
    const auto [lr, li] = left(z2);
    // High tone left re and im, then right re and im, then the same for the low tone; the right
    // channel is (1000000, 0) at both tones.
    return {hr, hi, 1000000, 0, lr, li, 1000000, 0};
}

PhasorSums Resistor(double ohm) { return SumsFor({ohm, 0}, {ohm, 0}); }
PhasorSums Capacitor(double microfarad) {
    // The value is in microfarads, hence the 1e6. In these sums the capacitor's reactance is
    // positive and the inductor's negative.
    const double x1 = 1e6 / (kOmegaHigh * microfarad);
    return SumsFor({0, x1}, {0, x1 * 10});
}
PhasorSums Inductor(double henry) {
    const double x1 = -kOmegaHigh * henry;
    return SumsFor({0, x1}, {0, x1 / 10});
}

class PassTest : public ::testing::Test {
protected:
    // Set before any pass, so every expected value below comes from the series model of SumsFor
    // alone.
    PassTest() {
        form().state().constants.CZ = {1e12, 0};
        form().state().constants.CCZ = {1e12, 0};
    }
    TForm1& form() { return *f_.form; }
    template <class T>
    T* control(const char* name) {
        return Control<T>(f_.form.get(), name);
    }
    void selectMode(int radio) {
        control<QRadioButton>(qPrintable(QString("RadioButton%1").arg(radio)))->setChecked(true);
    }
    QStringList logLines() {
        // The memo starts with a five-line heading (the copy test shows "1 сек" and four empty
        // lines), so mid(5) leaves only the logged values.
        return control<QPlainTextEdit>("Memo3")->toPlainText().split('\n').mid(5);
    }

    FormFixture f_;
};

struct NeedleCase {
    int radio;
    PhasorSums sums;
    float position;
};

// Modes 1 and 4 read resistance, 2 inductance and 3 capacitance; each case switches mode first and
// then runs one pass.
TEST_F(PassTest, ValuesPutTheNeedleOnTheirMarks) {
    const NeedleCase cases[] = {
        {1, Resistor(1.0), 3.0f},   {1, Resistor(1000.0), 6.0f}, {3, Capacitor(1.0), 4.0f},
        {3, Capacitor(0.01), 6.0f}, {2, Inductor(1.0), 8.0f},    {4, Resistor(100.0), 5.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        selectMode(c.radio);
        const float previous = form().state().NeedlePosition;
        ASSERT_TRUE(form().RunPass(c.sums));
        EXPECT_NEAR(form().state().NeedlePosition, c.position, 0.01);
        const Point end = NeedleEndPoint(form().state().NeedlePosition);
        EXPECT_EQ(form().canvas().pixel({end.x, end.y}), QColor(Qt::red));
        // Only a jump of more than half a mark is checked, so that the new needle cannot cover the
        // old end pixel.
        if (std::abs(previous - c.position) > 0.5f) {
            // The mode switch wiped the old needle; erasing it again leaves black.
            const Point old = NeedleEndPoint(previous);
            EXPECT_EQ(form().canvas().pixel({old.x, old.y}), QColor(Qt::black));
        }
    }
}

TEST_F(PassTest, CapacitorInModeCShowsValueAndEsrInLime) {
    selectMode(3);
    // 4.7 uF with 0.3 ohm in series, using the same reactance formula as Capacitor; in mode C the
    // value goes to Panel1 and the series resistance to Panel3.
    ASSERT_TRUE(
        form().RunPass(SumsFor({0.3, 1e6 / (kOmegaHigh * 4.7)}, {0.3, 1e7 / (kOmegaHigh * 4.7)})));
    const auto* panel1 = control<QLabel>("Panel1");
    EXPECT_EQ(panel1->text(), "4.700 uF");
    EXPECT_EQ(panel1->palette().color(QPalette::WindowText), QColor(Qt::green));
    EXPECT_TRUE(control<QLabel>("Panel3")->text().endsWith(" om"));
}

TEST_F(PassTest, LevelBarAndOverloadMark) {
    // 334228500 in the left sum gives level 32767, a 118-pixel bar and no mark. 10200 more gives
    // level 32768, which widens the bar by one pixel and shows a two-pixel overload mark.
    const struct {
        int32_t left;  // high-tone left sum giving the level
        int bar;
        int mark;
    } cases[] = {
        {334228500, 118, 0},  // level 32767
        {334238700, 119, 2},  // level 32768
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bar);
        // Right equals left on the high tone and the low tone is all zero. The zero case checks
        // that both widths drop back after the overload.
        ASSERT_TRUE(form().RunPass({c.left, 0, c.left, 0, 0, 0, 0, 0}));
        EXPECT_EQ(control<QWidget>("Shape1")->width(), c.bar);
        EXPECT_EQ(control<QWidget>("Shape2")->width(), c.mark);
        EXPECT_EQ(control<QWidget>("Shape1")->height(), 2);
    }
}

TEST_F(PassTest, ModesSwitchScaleAndReferenceControls) {
    const struct {
        int radio;
        const char* scale;
        bool reference;
    } cases[] = {
        {4, ":/scales/resistance.png", true},   {2, ":/scales/inductance.png", false},
        {3, ":/scales/capacitance.png", false}, {4, ":/scales/resistance.png", true},
        {1, ":/scales/resistance.png", false},
    };
    // A pass first, so each switch has a needle to wipe; mode 4 comes twice, so switching back
    // into it is checked too.
    ASSERT_TRUE(form().RunPass(Resistor(10)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radio);
        selectMode(c.radio);
        const QImage& surface = form().canvas().surface();
        EXPECT_EQ(surface.copy(0, 0, 256, 80), QImage(c.scale).convertToFormat(surface.format()));
        // The needle is gone until the next pass.
        const QImage below = surface.copy(0, 80, 256, 26);
        QImage black(below.size(), below.format());
        black.fill(Qt::black);
        EXPECT_EQ(below, black);
        EXPECT_EQ(control<QWidget>("Button2")->isHidden(), !c.reference);
        EXPECT_EQ(control<QWidget>("Panel5")->isHidden(), !c.reference);
        // Panel5 shows the 100-ohm reference in every mode, hidden or not.
        EXPECT_EQ(control<QLabel>("Panel5")->text(), "<100.00 om>");
    }
}

// Here messages go to the recorder, so the help is one text rather than a modal box. A shift-press
// on Panel5 with each of three mouse buttons gives one settings notice each, four texts in all.
TEST_F(PassTest, HelpAndSettingsNotice) {
    form().Button3Click();
    selectMode(4);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        QTest::mousePress(control<QWidget>("Panel5"), button, Qt::ShiftModifier, QPoint(3, 3));
    }
    const QStringList texts = f_.recorder.texts();
    ASSERT_EQ(texts.size(), 4);
    const QStringList help = texts[0].split('\n');
    EXPECT_EQ(help.size(), 34);
    EXPECT_TRUE(help.contains("     C = 1 pF ... 10 000  uF"));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(texts[i], "This value is set in file *.ini");
}

TEST_F(PassTest, LogLinesOnEverySecondPassUntilStop) {
    auto* button4 = control<QPushButton>("Button4");
    button4->click();
    EXPECT_EQ(button4->text(), "Stop");
    // After Start a line is added on every second pass, so six passes give three lines; after
    // Stop, four more passes add none.
    const int expected[] = {0, 1, 1, 2, 2, 3};
    for (int n : expected) {
        ASSERT_TRUE(form().RunPass(Resistor(12.34)));
        EXPECT_EQ(logLines().size(), n);
    }
    EXPECT_EQ(logLines().back(),
              control<QLabel>("Panel1")->text() + " " + control<QLabel>("Panel3")->text());
    EXPECT_TRUE(logLines().back().startsWith("12.340 om L= "));
    button4->click();
    EXPECT_EQ(button4->text(), "Start");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(form().RunPass(Resistor(12.34)));
    EXPECT_EQ(logLines().size(), 3);
}

TEST_F(PassTest, ModeSwitchChangesOnlyLaterLogLines) {
    control<QPushButton>("Button4")->click();
    // 4.7 mH with 0.32 ohm in series. Two passes per mode give one log line each, so the first
    // line keeps the R mode's format and only the second shows the inductance.
    const PhasorSums sums = SumsFor({0.32, -kOmegaHigh * 4.7e-3}, {0.32, -kOmegaHigh * 4.7e-4});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(form().RunPass(sums));
    selectMode(2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(form().RunPass(sums));
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(" om L= ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("4.700 mH ")) << lines[1].toStdString();
}

TEST_F(PassTest, CopyAllWithoutLoggingCopiesTheHeading) {
    // Nothing has been logged, so the memo holds only the heading; Copy All selects the whole memo
    // and puts it on the clipboard.
    control<QPushButton>("Button5")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("1 сек\n\n\n\n"));
    EXPECT_EQ(control<QPlainTextEdit>("Memo3")->textCursor().selectedText().size(),
              control<QPlainTextEdit>("Memo3")->toPlainText().size());
}

TEST_F(PassTest, ArithmeticErrorStopsThePassAndShowsOneBoxAtATime) {
    ASSERT_TRUE(form().RunPass(Resistor(10)));
    const QString panel1 = control<QLabel>("Panel1")->text();
    const int counter = form().state().blockCounter;
    // After one good pass, a zero CK makes every later pass divide by zero.
    form().state().constants.CK = {0, 0};
    // While the error box waits or is open the timer goes on; a failing pass then shows
    // nothing more.
    int nested = 0;
    // show runs while the error box would be open; a pass failing then must add no second message.
    // The counter keeps this hook from recursing.
    f_.recorder.onShow = [&] {
        if (nested++ == 0) {
            EXPECT_FALSE(form().RunPass(Resistor(10)));
        }
    };
    // Two failures before the event loop runs still give only one queued box.
    EXPECT_FALSE(form().RunPass(Resistor(100)));
    EXPECT_FALSE(form().RunPass(Resistor(100)));
    EXPECT_TRUE(f_.recorder.messages.empty());  // the box opens from the event loop
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(f_.recorder.messages.size(), 1u);
    EXPECT_EQ(f_.recorder.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(f_.recorder.messages[0].text, "Floating point division by zero");
    // A failed pass leaves the panel and the block counter as the good pass left them.
    EXPECT_EQ(control<QLabel>("Panel1")->text(), panel1);
    EXPECT_EQ(form().state().blockCounter, counter);
    // Once the box is closed the next failure shows again.
    EXPECT_FALSE(form().RunPass(Resistor(100)));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f_.recorder.messages.size(), 2u);
}

TEST_F(PassTest, CalibrationWithoutABlockReportsTheErrorAndKeepsTheConstants) {
    const CalibrationConstants before = form().state().constants;
    // No pass has run, so there is no block. Each calibration button reports its error through the
    // event loop, hence the sendPostedEvents after each click.
    for (auto click : {&TForm1::Button1Click, &TForm1::Button6Click, &TForm1::Button2Click}) {
        (form().*click)();
        QCoreApplication::sendPostedEvents();
    }
    ASSERT_EQ(f_.recorder.messages.size(), 3u);
    for (const auto& m : f_.recorder.messages) EXPECT_EQ(m.kind, MessageKind::Error);
    EXPECT_EQ(form().state().constants.CK, before.CK);
    EXPECT_EQ(form().state().constants.CR, before.CR);
    // Nothing was saved, so the settings file, which the fixture only names, is never created.
    EXPECT_FALSE(std::filesystem::exists(f_.settingsFile()));
}

// A calibration whose file cannot be written says so in the message box, names what it could
// not save, and measures on with the new constants; the file stays as it was.
TEST_F(PassTest, CalibrationThatCannotBeSavedSaysSo) {
    ASSERT_TRUE(form().RunPass(Resistor(10)));
    const std::string old = "[Startup]\nCE_real=47\n";
    std::ofstream(f_.settingsFile()) << old;
    // Read-only for everyone, so the calibration's write fails with "Permission denied".
    std::filesystem::permissions(f_.settingsFile(), std::filesystem::perms(0444));
    form().Button1Click();
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(f_.recorder.messages.size(), 1u);
    EXPECT_EQ(f_.recorder.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(f_.recorder.messages[0].text.toStdString(),
              "could not save CK, CCK to " + f_.settingsFile().string() +
                  " (Permission denied); the new constants are in use until the program ends");
    // The new CK is in use though unsaved: it differs from the default.
    EXPECT_NE(form().state().constants.CK, CalibrationConstants{}.CK);
    std::ifstream in(f_.settingsFile());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
}

}  // namespace
}  // namespace kalvex
