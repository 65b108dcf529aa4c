/*
 * Tests the open/short/load Correction against a synthetic probe: a bilinear map from impedance to
 * reading whose coefficients change with frequency. Calibration builds CalibrationData one step at
 * a time with WithStep, and MissingSteps names what is still absent. A Correction is built from
 * complete data and a plan and refuses plans it does not cover. The calibration file must read
 * back bit for bit, and malformed files must raise CalibrationError.
 */
#include "sweep/correction.h"

#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <fstream>

namespace kalvex::sweep {
namespace {

using Cx = std::complex<double>;

Cx toStd(const Complex& c) { return {c.re, c.im}; }
Complex fromStd(const Cx& c) { return {c.real(), c.imag()}; }

// A probe circuit as the correction sees it: any bilinear map from impedance to reading,
// different at each frequency.
Cx readingOf(const Cx& z, double f) {
    // q = (a z + b) / (c z + 1) has three complex unknowns, which the three standards pin down.
    // For example, z = 0 gives q = b.
    const Cx a{0.0102 + 1e-7 * f, -2e-6 * f}, b{-0.03, 0.01 * std::log(f)}, c{1e-7, -3e-9 * f};
    return (a * z + b) / (c * z + 1.0);
}
// As z grows without end, q tends to a / c; the open step stores the inverse, c / a.
Cx openReading(double f) {  // 1 / q of an open: z to infinity
    const Cx a{0.0102 + 1e-7 * f, -2e-6 * f}, c{1e-7, -3e-9 * f};
    return c / a;
}

SweepPlan planOf(int points, int rate = 48000) {
    PlanOptions o;
    o.to = 19000.0;
    o.points = points;
    o.rate = rate;
    return MakePlan(o);
}

// Steps are added in the order short, load, open, so MissingSteps can be checked to name "open"
// before the last step. The empty complex passed with short and open matters only for the load.
CalibrationData calibrated(const SweepPlan& plan, const Cx& load) {
    std::vector<Complex> s, o, l;
    for (const PlanPoint& p : plan.points) {
        s.push_back(fromStd(readingOf(0.0, p.frequency)));
        o.push_back(fromStd(openReading(p.frequency)));
        l.push_back(fromStd(readingOf(load, p.frequency)));
    }
    std::optional<CalibrationData> d;
    d = WithStep(d, plan, Standard::Short, s, {});
    d = WithStep(d, plan, Standard::Load, l, fromStd(load));
    EXPECT_EQ(MissingSteps(*d), "open");
    return WithStep(d, plan, Standard::Open, o, {});
}

TEST(SweepCorrection, RecoversAnyImpedanceThroughABilinearProbe) {
    const SweepPlan plan = planOf(20);
    const Correction correction(calibrated(plan, {100.0, 0.5}), plan);
    // The impedances span from 0.01 ohm to 2 Mohm and must each come back within 1e-9 relative at
    // every point.
    for (const Cx z : {Cx{0.01, 0.0}, Cx{10.0, -3.0}, Cx{1e3, 2e3}, Cx{1e5, -1e4}, Cx{2e6, 0.0}}) {
        for (const PlanPoint& p : plan.points) {
            const Cx got = toStd(correction.apply(p.frequency, fromStd(readingOf(z, p.frequency))));
            EXPECT_LT(std::abs(got - z), 1e-9 * std::abs(z)) << z << " at " << p.frequency;
        }
    }
}

TEST(SweepCorrection, RefusesIncompleteOtherPlansAndFrequenciesOutside) {
    const SweepPlan plan = planOf(20);
    const CalibrationData full = calibrated(plan, {100.0, 0.0});
    CalibrationData partial = full;
    // One standard's readings removed, so the data is incomplete and the Correction must refuse
    // it.
    partial.readings[1].clear();
    EXPECT_THROW(Correction c(partial, plan), CalibrationError);
    // Same points at another sample rate are refused.
    EXPECT_THROW(Correction c(full, planOf(20, 44100)), CalibrationError);
    PlanOptions wider;
    // A plan starting at 15 Hz reaches below the calibrated range.
    wider.from = 15.0;
    EXPECT_THROW(Correction c(full, MakePlan(wider)), CalibrationError);
    // A step of another plan into this file.
    EXPECT_THROW(WithStep(full, planOf(21), Standard::Short, {}, {}), CalibrationError);
    // Inside the range at other frequencies it interpolates.
    EXPECT_NO_THROW(Correction c(full, planOf(37)));
}

class CalibrationFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name includes the run's random seed and the test's name, so tests do not
        // share a folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kalvex-sweep-cal-" +
                   std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        file_ = folder_ / "KalvexSweep.cal";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void write(const std::string& text) { std::ofstream(file_) << text; }

    std::filesystem::path folder_, file_;
};

TEST_F(CalibrationFileTest, ReadsBackExactlyWhatWasWritten) {
    // With no file, reading gives an empty result instead of throwing.
    EXPECT_FALSE(ReadCalibration(file_));
    const SweepPlan plan = planOf(7);
    const CalibrationData d = calibrated(plan, {99.87, -0.01});
    WriteCalibration(d, file_);
    const auto back = ReadCalibration(file_);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rate, d.rate);
    EXPECT_EQ(back->levelDbfs, d.levelDbfs);
    // Exact equality, so the written text must hold every double at full precision.
    EXPECT_EQ(back->frequencies, d.frequencies);
    EXPECT_EQ(*back->loadStandard, *d.loadStandard);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(back->readings[s], d.readings[s]);
    // The writer must leave no ".new" file behind after it finishes.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "KalvexSweep.cal.new"));
}

TEST_F(CalibrationFileTest, CorruptFilesAreRefused) {
    const std::string head = "kalvex-sweep-calibration 1\nrate 48000\nlevel -6\n";
    // Refused in order: empty text, another format version, no rate, no points, falling
    // frequencies, a point missing readings the first point has, a non-number, an overflowing
    // value, load readings without a load standard, too few fields, and a rate line repeated after
    // the header.
    const std::string cases[] = {
        "",
        "kalvex-sweep-calibration 2\nrate 48000\nlevel -6\npoint 20 1 0 - - - -\n",
        "kalvex-sweep-calibration 1\nlevel -6\npoint 20 1 0 - - - -\n",
        head,
        head + "point 20 1 0 - - - -\npoint 10 1 0 - - - -\n",
        head + "point 20 1 0 - - - -\npoint 30 - - - - - -\n",
        head + "point 20 1 x - - - -\n",
        head + "point 20 1 1e999 - - - -\n",
        head + "point 20 1 0 - - 1 0\n",  // load readings without the load standard
        head + "point 20 1 0 - -\n",
        head + "rate 44100\npoint 20 1 0 - - - -\n",
    };
    for (const std::string& text : cases) {
        write(text);
        EXPECT_THROW(ReadCalibration(file_), CalibrationError) << text;
    }
}

}  // namespace
}  // namespace kalvex::sweep
