// The impedance chart: axes that frame the data in whole decades, data replaced rather than
// added to, and the file writer's refusals naming the path.

#include "plot/impedance_plot.h"

#include <gtest/gtest.h>

#include <QLineSeries>
#include <QLogValueAxis>
#include <QTemporaryDir>
#include <QValueAxis>
#include <cmath>

#include "ui/qt_app.h"

namespace kalvex::plot {
namespace {

// Z of magnitude `m` at phase `degrees`.
std::complex<double> Polar(double m, double degrees) {
    // Converts degrees to radians with acos(-1) as pi, so Polar(10, 90) is about 10i and Polar(10,
    // -90) about -10i.
    return std::polar(m, degrees * std::acos(-1.0) / 180.0);
}

struct Range {
    double lo, hi;
};

// One chart input, its measured and model points, and the bounds expected of the frequency, |Z|
// and theta axes. The label names the case in SCOPED_TRACE.
struct RangeCase {
    const char* label;
    std::vector<PlotPoint> measured;
    std::vector<PlotPoint> model;
    Range f, z, theta;
};

// The bottom axis is searched among the horizontal axes and the others among the vertical ones.
// The first axis at `alignment` whose cast to Axis succeeds gives its min and max.
template <typename Axis>
Range RangeOf(const QChart& chart, Qt::Alignment alignment) {
    const auto axes = chart.axes(alignment == Qt::AlignBottom ? Qt::Horizontal : Qt::Vertical);
    for (QAbstractAxis* a : axes) {
        if (a->alignment() == alignment) {
            auto* axis = qobject_cast<Axis*>(a);
            if (axis) return {axis->min(), axis->max()};
        }
    }
    // A missing axis records a failure and returns {0, 0}, so the loop goes on to the other cases.
    ADD_FAILURE() << "no axis at " << alignment;
    return {0, 0};
}

TEST(ImpedanceChart, AxesSpanWholeDecadesAroundTheData) {
    // Worked example, the capacitor's sweep: 20 to 20000 Hz gives 10 to 1e5, and |Z| of 0.8 to 800
    // gives 0.1 to 1e3. A lone point at 100 takes 100 as its lower bound and 1e3 as its upper.
    // Theta stays at -90 to 90 unless a phase passes it: 95 gives 120 and -170 gives -180.
    const std::vector<RangeCase> cases = {
        {"nothing yet", {}, {}, {10, 1e5}, {1, 1e3}, {-90, 90}},
        {"a capacitor's sweep",
         {{20, Polar(800, -89)}, {1000, Polar(16, -88)}, {20000, Polar(0.8, -40)}},
         {},
         {10, 1e5},
         {0.1, 1e3},
         {-90, 90}},
        {"one point on a decade", {{100, Polar(100, 0)}}, {}, {100, 1e3}, {100, 1e3}, {-90, 90}},
        {"the model reaches beyond the points",
         {{50, Polar(12, 10)}, {60, Polar(15, 20)}},
         {{20, Polar(6.5, 5)}, {45, Polar(150, 0)}, {2000, Polar(9, 30)}},
         {10, 1e4},
         {1, 1e3},
         {-90, 90}},
        {"noise past +90 widens by one step",
         {{1000, Polar(10, 89)}, {2000, Polar(20, 95)}},
         {},
         {1000, 1e4},
         {10, 100},
         {-90, 120}},
        {"an uncorrected sweep near -180",
         {{1000, Polar(10, -170)}},
         {},
         {1e3, 1e4},
         {10, 100},
         {-180, 90}},
        {"a zero |Z| and a frequency of 0 are left out of the ranges",
         {{0, Polar(1e6, 0)}, {300, {0.0, 0.0}}, {400, Polar(50, 0)}},
         {},
         {100, 1e3},
         {10, 100},
         {-90, 90}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The PlotData is {measured, model, title}, with an empty title here.
        const auto chart = MakeImpedanceChart({c.measured, c.model, ""});
        // The log axes are compared by ratio, so one relative tolerance serves bounds from 0.1 to
        // 1e5.
        for (const auto& [got, want] :
             {std::pair{RangeOf<QLogValueAxis>(*chart, Qt::AlignBottom), c.f},
              std::pair{RangeOf<QLogValueAxis>(*chart, Qt::AlignLeft), c.z}}) {
            EXPECT_NEAR(got.lo / want.lo, 1.0, 1e-6) << got.lo << " for " << want.lo;
            EXPECT_NEAR(got.hi / want.hi, 1.0, 1e-6) << got.hi << " for " << want.hi;
        }
        // The phase bounds are whole numbers, so they are compared exactly.
        const Range theta = RangeOf<QValueAxis>(*chart, Qt::AlignRight);
        EXPECT_EQ(theta.lo, c.theta.lo);
        EXPECT_EQ(theta.hi, c.theta.hi);
    }
}

// The window calls this as points arrive: each call shows exactly the data given, and the
// model's curves (and legend entries) only while there is a model.
TEST(ImpedanceChart, NewDataReplacesTheOld) {
    const PlotData first{{{100, Polar(10, 0)}, {200, Polar(20, 45)}},
                         {{100, Polar(10, 0)}, {150, Polar(15, 20)}, {200, Polar(20, 45)}},
                         "first"};
    const auto chart = MakeImpedanceChart(first);
    const PlotData second{
        {{100, Polar(10, 0)}, {200, Polar(20, 45)}, {400, Polar(40, 60)}}, {}, "second"};
    // The second call with the same data must not add to the first. Three points on two series
    // give 6, not 12.
    SetImpedanceData(*chart, second);
    SetImpedanceData(*chart, second);

    EXPECT_EQ(chart->title(), "second");
    int measuredPoints = 0, modelPoints = 0, shown = 0;
    for (QAbstractSeries* s : chart->series()) {
        const auto* line = qobject_cast<QLineSeries*>(s);
        ASSERT_NE(line, nullptr);
        (line->name().contains("model") ? modelPoints : measuredPoints) += line->count();
        shown += s->isVisible();
    }
    EXPECT_EQ(measuredPoints, 6);  // |Z| and theta of three points
    EXPECT_EQ(modelPoints, 0);
    // With no model, only the measured |Z| and theta curves are visible.
    EXPECT_EQ(shown, 2);

    // Bringing back a model shows four curves, measured and model for both |Z| and theta.
    SetImpedanceData(*chart, first);
    shown = 0;
    for (QAbstractSeries* s : chart->series()) shown += s->isVisible();
    EXPECT_EQ(shown, 4);
}

TEST(ImpedancePlotFile, RefusesWhatItCannotWriteNamingThePath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    const PlotData data{{{100, Polar(10, 0)}, {1000, Polar(20, 45)}}, {}, ""};
    // Each path is refused: an unsupported extension, no extension, a last extension of .txt, a
    // missing directory, and the directory itself. Each message must contain the path.
    for (const std::string& path : {base + "/plot.pdf", base + "/plot", base + "/plot.svg.txt",
                                    base + "/missing/plot.png", base}) {
        SCOPED_TRACE(path);
        try {
            WriteImpedancePlot(data, path);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(IsPlotPath("plot.pdf"));
    // The extension in any case.
    for (const char* name : {"/upper.PNG", "/mixed.Svg"}) {
        EXPECT_TRUE(IsPlotPath(name));
        // The extension matches in any case, and the file written at 200 by 100 is not empty.
        EXPECT_NO_THROW(WriteImpedancePlot(data, base + name, QSize(200, 100)));
        EXPECT_GT(QFileInfo(dir.path() + name).size(), 0);
    }
}

}  // namespace
}  // namespace kalvex::plot
