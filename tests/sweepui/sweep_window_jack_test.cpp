// The sweep window through the sound card: the JACK server test.sh starts, with the sweep's
// probe client filtering kalvex's output through a network into its inputs. Offscreen.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>

#include "core/shortest_text.h"
#include "probe/probe_process.h"
#include "settings/temp_folder.h"
#include "sweep/network.h"
#include "sweepui/sweep_window.h"
#include "ui/qt_app.h"

namespace kalvex::sweepui {
namespace {

constexpr int kWaitMs = 20000;

class SweepWindowJackTest : public testing_support::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        if (std::string(KALVEX_JACK_SWEEP_PROBE).empty()) GTEST_SKIP() << "no sweep probe";
        if (std::system("[ \"$(jack_wait -c 2>/dev/null)\" = running ]") != 0) {
            GTEST_SKIP() << "no JACK server (JACK_DEFAULT_SERVER)";
        }
        SweepWindowSetup setup;
        setup.device = "jack";
        setup.calibrationFile = (folder_ / "KalvexSweep.cal").string();
        window_ = std::make_unique<SweepWindow>(setup);
        window_->show();
        // The window takes the card's own rate (the server's 44100, not its default 48000)
        // without being told; and a top frequency that rate can play.
        auto* rate = window_->findChild<QComboBox*>(QStringLiteral("rate"));
        for (int waited = 0; rate->currentData().toInt() != 44100 && waited < kWaitMs;
             waited += 20) {
            QTest::qWait(20);
        }
        ASSERT_EQ(rate->currentData().toInt(), 44100);
        window_->findChild<QDoubleSpinBox*>(QStringLiteral("to"))->setValue(18000.0);
        setPoints(8);
    }

    QString status() const { return window_->findChild<QLabel*>(QStringLiteral("status"))->text(); }
    void setPoints(int points) {
        window_->findChild<QSpinBox*>(QStringLiteral("points"))->setValue(points);
    }
    // Clicks `button` and waits for the sweep's end; false when it had not ended in time.
    bool run(const char* button) {
        QSignalSpy finished(window_.get(), &SweepWindow::sweepFinished);
        window_->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        return finished.wait(kWaitMs);
    }
    // `button`'s sweep with the probe on `network`, once more when the audio had gaps (told by
    // the window or by the probe); false when it had them twice.
    bool runWithoutGaps(test::Probe& probe, const std::string& network, const char* button) {
        EXPECT_TRUE(probe.move(network)) << network;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const long long before = probe.gaps();
            EXPECT_TRUE(run(button)) << status().toStdString();
            if (!status().contains(QStringLiteral("gaps")) && probe.gaps() == before) return true;
            std::fprintf(stderr, "gaps: %s\n", qPrintable(status()));
        }
        return false;
    }

    std::unique_ptr<SweepWindow> window_;
};

// Calibrated as a user does it, by the three steps' buttons, then R=1k read within half a
// percent and a third of a degree at every point.
TEST_F(SweepWindowJackTest, CalibratedSweepReadsTheResistor) {
    test::Probe probe("open", KALVEX_JACK_SWEEP_PROBE);
    const std::string load = "R=" + ShortestText(CalibrationConstants{}.CE.re);
    for (const auto& [network, button] :
         {std::pair{"short", "calShort"}, std::pair{"open", "calOpen"},
          std::pair{load.c_str(), "calLoad"}}) {
        if (!runWithoutGaps(probe, network, button)) GTEST_SKIP() << "gaps twice: " << button;
        ASSERT_TRUE(status().contains(QStringLiteral("step written"))) << status().toStdString();
    }
    if (!runWithoutGaps(probe, "R=1k", "start")) GTEST_SKIP() << "gaps twice sweeping R=1k";
    EXPECT_TRUE(status().startsWith(QStringLiteral("8 of 8 points, corrected (open/short/load")))
        << status().toStdString();
    ASSERT_EQ(window_->points().size(), 8u);
    for (const sweep::PointResult& p : window_->points()) {
        ASSERT_FALSE(p.error) << p.frequency << " Hz: " << *p.error;
        EXPECT_NEAR(std::abs(std::complex<double>(p.z.re, p.z.im)) / 1000.0, 1.0, 5e-3)
            << p.frequency << " Hz";
        EXPECT_NEAR(p.thetaDegrees, 0.0, 0.3) << p.frequency << " Hz";
    }
}

// Stop while the card records keeps the points recorded whole; a rate the server does not
// run at is refused in the command line's words, and the window can sweep again after both.
TEST_F(SweepWindowJackTest, StoppedMidStreamOrRefusedARate) {
    test::Probe probe("R=1k", KALVEX_JACK_SWEEP_PROBE);
    ASSERT_TRUE(probe.move("R=1k"));
    setPoints(30);
    QSignalSpy finished(window_.get(), &SweepWindow::sweepFinished);
    window_->findChild<QPushButton*>(QStringLiteral("start"))->click();
    const QRegularExpression recorded(
        QStringLiteral("recording through the sound card "
                       "\"jack\", (\\d+) %$"));
    for (int waited = 0; finished.isEmpty() && waited < kWaitMs; waited += 20) {
        const auto match = recorded.match(status());
        if (match.hasMatch() && match.captured(1).toInt() >= 50) window_->stop();
        QTest::qWait(20);
    }
    ASSERT_EQ(finished.size(), 1) << status().toStdString();
    EXPECT_GT(window_->points().size(), 3u) << status().toStdString();
    EXPECT_LT(window_->points().size(), 30u) << status().toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("; stopped"))) << status().toStdString();

    auto* rate = window_->findChild<QComboBox*>(QStringLiteral("rate"));
    rate->setCurrentIndex(rate->findData(96000));
    ASSERT_TRUE(run("start"));
    EXPECT_TRUE(window_->points().empty());
    EXPECT_TRUE(status().startsWith(
        QStringLiteral("the sound card does not take --rate 96000; it takes 44100 Hz")))
        << status().toStdString();
    EXPECT_TRUE(window_->findChild<QPushButton*>(QStringLiteral("start"))->isEnabled());
}

}  // namespace
}  // namespace kalvex::sweepui
