// The sweep window on the sweep's virtual bench, offscreen: sweeps run to the end and stopped,
// the cursor moved by the mouse, the exports, the three calibration steps and the fit panel.

#include "sweepui/sweep_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <cmath>
#include <fstream>
#include <sstream>

#include "settings/temp_folder.h"
#include "sweep/export.h"
#include "sweepui/readout.h"
#include "sweepui/sweep_chart_view.h"
#include "ui/qt_app.h"

namespace kalvex::sweepui {
namespace {

// Two minutes: the longest a sweep or a calibration step may take before the wait gives up and the
// test fails.
constexpr int kWaitMs = 120000;

// Reads a file into its lines without their newlines; a file that cannot be opened gives an empty
// vector.
std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SweepWindowTest : public testing_support::TempFolderTest {
protected:
    // A shown window on the virtual bench with `network` as the circuit under test, the
    // calibration file in the test's folder and `speed` passed through unchanged.
    std::unique_ptr<SweepWindow> make(const std::string& network, double speed = 0.0) {
        SweepWindowSetup setup;
        setup.network = network;
        setup.calibrationFile = (folder_ / "KalvexSweep.cal").string();
        setup.speed = speed;
        auto w = std::make_unique<SweepWindow>(setup);
        w->resize(1000, 900);
        w->show();
        return w;
    }
    static QString text(SweepWindow& w, const char* label) {
        return w.findChild<QLabel*>(QString::fromLatin1(label))->text();
    }
    static void setPoints(SweepWindow& w, int points) {
        w.findChild<QSpinBox*>(QStringLiteral("points"))->setValue(points);
    }
    // Runs a sweep, or a step when `button` names one, to its end.
    static void run(SweepWindow& w, const char* button = "start") {
        // The spy exists before the click, so a sweepFinished emitted while the click is handled
        // is still counted.
        QSignalSpy finished(&w, &SweepWindow::sweepFinished);
        w.findChild<QPushButton*>(QString::fromLatin1(button))->click();
        // A fatal failure here returns only from run, so callers that go on to check the status
        // still report against it.
        ASSERT_TRUE(finished.wait(kWaitMs)) << text(w, "status").toStdString();
    }
    void calibrate(SweepWindow& w) {
        for (const char* step : {"calShort", "calOpen", "calLoad"}) {
            run(w, step);
            // A status saying "unchanged" means the step did not write the calibration file.
            ASSERT_FALSE(text(w, "status").contains("unchanged")) << step;
        }
        ASSERT_EQ(text(w, "calibrationState").toStdString(),
                  "Calibration: the next sweep reads corrected (open/short/load, " +
                      (folder_ / "KalvexSweep.cal").string() + ")");
    }
};

TEST_F(SweepWindowTest, ASweepRunsToTheEndAndIsReadByTheMouseAndExported) {
    auto w = make("R=1k");
    setPoints(*w, 8);
    run(*w);
    ASSERT_EQ(w->points().size(), 8u);
    for (const sweep::PointResult& p : w->points()) {
        ASSERT_FALSE(p.error) << *p.error;
        // Raw readings are allowed 5 %, against 1 Ω once calibrated in the next test.
        EXPECT_NEAR(p.magnitude, 1000.0, 50.0) << p.frequency;  // raw: the card's gains differ
    }
    EXPECT_TRUE(text(*w, "status").startsWith("8 of 8 points, raw (uncalibrated)"))
        << text(*w, "status").toStdString();
    EXPECT_EQ(text(*w, "latest").toStdString(), "Latest point: " + CursorText(w->points().back()));

    // The mouse over the plot at a point's frequency puts the cursor on that point.
    auto* view = w->findChild<SweepChartView*>(QStringLiteral("plot"));
    // The first, a middle and the last of the 8 points.
    for (std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{7}}) {
        const auto at = view->positionOf(w->points()[i].frequency);
        ASSERT_TRUE(at);
        // The event carries the position in viewport coordinates along with its global position,
        // and it goes to the viewport, where the view receives the mouse.
        QMouseEvent move(QEvent::MouseMove, QPointF(*at),
                         view->viewport()->mapToGlobal(QPointF(*at)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        EXPECT_EQ(text(*w, "cursor").toStdString(), "Cursor: " + CursorText(w->points()[i])) << i;
    }

    // exportTo returns an empty string on success and a message otherwise; the file's extension
    // picks the format, and each file must have more than 100 bytes.
    const std::filesystem::path zma = folder_ / "s.zma", csv = folder_ / "s.csv";
    for (const auto& file : {zma, csv, folder_ / "s.png", folder_ / "s.svg"}) {
        EXPECT_EQ(w->exportTo(QString::fromStdString(file.string())), QString()) << file;
        EXPECT_GT(std::filesystem::file_size(file), 100u) << file;
    }
    const auto zmaLines = Lines(zma);
    // One header line and one line for each of the 8 points.
    ASSERT_EQ(zmaLines.size(), 9u);
    EXPECT_EQ(zmaLines[0], "* Kalvex impedance sweep, raw (uncalibrated)");
    double f = 0, z = 0, theta = 0;
    // A .zma line holds frequency, |Z| and θ, separated by spaces.
    ASSERT_EQ(std::sscanf(zmaLines[1].c_str(), "%lf %lf %lf", &f, &z, &theta), 3);
    EXPECT_NEAR(f, w->points()[0].frequency, 1e-6);
    EXPECT_NEAR(z, w->points()[0].magnitude, 1e-6);
    const auto csvLines = Lines(csv);
    ASSERT_EQ(csvLines.size(), 9u);
    // The file's first data row must equal CsvRow for point 0 with "raw", compared up to the
    // length of the file's row.
    EXPECT_EQ(csvLines[1], sweep::CsvRow(w->points()[0], "raw").substr(0, csvLines[1].size()));

    // A .txt extension is refused with a message containing "not", and a path into the missing
    // folder "no" cannot be written.
    EXPECT_TRUE(w->exportTo(QString::fromStdString((folder_ / "s.txt").string())).contains("not"));
    EXPECT_TRUE(w->exportTo(QString::fromStdString((folder_ / "no/s.zma").string()))
                    .contains("cannot be written"));
}

TEST_F(SweepWindowTest, StopKeepsThePointsMeasuredAndABadNetworkIsSaid) {
    // 60 points at the sound card's pace take long enough for stop to land mid-sweep.
    auto w = make("C=4.7u+ESR=0.3", 1.0);  // at the pace of a sound card
    setPoints(*w, 60);
    QSignalSpy finished(w.get(), &SweepWindow::sweepFinished);
    w->start();
    // Waiting for at least 3 points lets the kept count be checked as strictly between the start
    // and the full 60.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->points().size() >= 3; }, kWaitMs));
    w->stop();
    ASSERT_TRUE(finished.wait(kWaitMs));
    const std::size_t kept = w->points().size();
    EXPECT_GE(kept, 3u);
    EXPECT_LT(kept, 60u);
    EXPECT_TRUE(text(*w, "status").contains(QStringLiteral("%1 of 60 points").arg(kept)));
    EXPECT_TRUE(text(*w, "status").contains("stopped"));
    // Export stays enabled on a partial sweep that has points.
    EXPECT_TRUE(w->findChild<QPushButton*>(QStringLiteral("exportZMA"))->isEnabled());
    EXPECT_FALSE(w->running());

    w->findChild<QLineEdit*>(QStringLiteral("network"))->setText(QStringLiteral("Q=1"));
    run(*w);
    EXPECT_TRUE(w->points().empty());
    // The parse error reaches the status with the part's name lower-cased: "Q=1" reads as "q".
    EXPECT_TRUE(text(*w, "status").contains("unknown part \"q\""))
        << text(*w, "status").toStdString();
    // With no points left, export is disabled.
    EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("exportZMA"))->isEnabled());
}

TEST_F(SweepWindowTest, TheThreeStepsCorrectTheNextSweepOfTheSamePlan) {
    auto w = make("R=1k");
    setPoints(*w, 8);
    EXPECT_EQ(text(*w, "calibrationState"), "Calibration: the next sweep reads raw (uncalibrated)");
    run(*w, "calShort");
    EXPECT_EQ(text(*w, "calibrationState"),
              "Calibration: the next sweep reads raw (uncalibrated: open, load not yet measured)");
    EXPECT_TRUE(text(*w, "status").contains("short step written at 8 points"));
    EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("fit"))->isEnabled());
    calibrate(*w);
    run(*w);
    ASSERT_EQ(w->points().size(), 8u);
    for (const sweep::PointResult& p : w->points()) {
        // Corrected, R=1k reads within 1 Ω and 0.05° at every point, against 50 Ω raw.
        EXPECT_NEAR(p.magnitude, 1000.0, 1.0) << p.frequency;
        EXPECT_NEAR(p.thetaDegrees, 0.0, 0.05) << p.frequency;
    }
    // Another rate does not fit the file: said before any sweep.
    auto* rate = w->findChild<QComboBox*>(QStringLiteral("rate"));
    // The calibration was measured for the 48000 Hz plan, so choosing 96000 marks it as for
    // another plan right away, without a sweep.
    rate->setCurrentIndex(rate->findData(96000));
    EXPECT_TRUE(text(*w, "calibrationState").contains("another plan"))
        << text(*w, "calibrationState").toStdString();
}

TEST_F(SweepWindowTest, TheFitPanelFitsTheModelAndWarnsWhenItDoesNotDescribeTheCurve) {
    auto w = make("speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)");
    setPoints(*w, 30);
    calibrate(*w);
    run(*w);
    ASSERT_TRUE(w->findChild<QPushButton*>(QStringLiteral("fit"))->isEnabled());
    w->findChild<QPushButton*>(QStringLiteral("fit"))->click();
    ASSERT_TRUE(w->fitResult());
    const struct {
        const char* name;
        double value;
    } kSet[] = {{"Re", 6.2}, {"Le", 0.5e-3}, {"fs", 45.0}, {"Qms", 4.0}, {"Qes", 0.5}};
    auto* table = w->findChild<QTableWidget*>(QStringLiteral("fitTable"));
    for (const auto& set : kSet) {
        const auto& ps = w->fitResult()->parameters;
        const auto it = std::find_if(ps.begin(), ps.end(),
                                     [&](const fit::FitValue& v) { return v.name == set.name; });
        ASSERT_NE(it, ps.end()) << set.name;
        // Each fitted parameter is within 2 % of the value the network was built with.
        EXPECT_NEAR(it->value / set.value, 1.0, 0.02) << set.name;
        const auto rows = table->findItems(QString::fromLatin1(set.name), Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1) << set.name;
        // Column 1 is the value in Engineering form with the parameter's unit, column 2 its ±
        // spread and column 3 how it was obtained.
        EXPECT_EQ(table->item(rows[0]->row(), 1)->text().toStdString(),
                  Engineering(it->value, it->unit));
        EXPECT_TRUE(table->item(rows[0]->row(), 2)->text().startsWith(QStringLiteral("\u00b1")));
        EXPECT_EQ(table->item(rows[0]->row(), 3)->text(), "fitted");
    }
    EXPECT_EQ(text(*w, "fitWarning"), QString());
    EXPECT_TRUE(text(*w, "fitSummary").contains("RMS residual"));

    // Re given: held at the multimeter's value and said so.
    w->findChild<QRadioButton*>(QStringLiteral("reGiven"))->setChecked(true);
    w->findChild<QDoubleSpinBox*>(QStringLiteral("re"))->setValue(6.2);
    w->fitCurve();
    const auto re = table->findItems(QStringLiteral("Re"), Qt::MatchExactly);
    ASSERT_EQ(re.size(), 1);
    EXPECT_EQ(table->item(re[0]->row(), 3)->text(), "given");

    // A resistor cannot describe a loudspeaker's curve.
    auto* model = w->findChild<QComboBox*>(QStringLiteral("fitModel"));
    model->setCurrentIndex(model->findText(QStringLiteral("Resistor")));
    w->fitCurve();
    // The resistor model's fit must carry a warning; fitSummary is printed if it does not.
    EXPECT_TRUE(text(*w, "fitWarning").startsWith("Warning: "))
        << text(*w, "fitSummary").toStdString();
}

}  // namespace
}  // namespace kalvex::sweepui
