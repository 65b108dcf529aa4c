#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/arith.h"
#include "measure/measurement.h"

namespace kalvex {
namespace {

std::array<Complex, 7> all(const CalibrationConstants& c) {
    return {c.CR, c.CCR, c.CK, c.CCK, c.CZ, c.CCZ, c.CE};
}

void expectNear(const Complex& actual, const Complex& expected, double tolerance) {
    EXPECT_NEAR(actual.re, expected.re, tolerance);
    EXPECT_NEAR(actual.im, expected.im, tolerance);
}

class CalibrationTest : public testing::Test {
protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::temp_directory_path() /
               ("kalvex-cal-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "Kalvex.ini";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Both tones get the probe ratio P / (U - P) = ratio, with P = 1.
    void setProbeRatio(double ratio) {
        state_.P1 = state_.P2 = {1, 0};
        state_.U1 = state_.U2 = {1 + 1 / ratio, 0};
    }

    std::vector<std::string> keysInFile() const {
        std::ifstream in(file_);
        std::vector<std::string> keys;
        for (std::string line; std::getline(in, line);) {
            if (const auto eq = line.find('='); eq != std::string::npos) {
                keys.push_back(line.substr(0, eq));
            }
        }
        return keys;
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    MeasurementState state_;
};

TEST_F(CalibrationTest, ShortedProbesBalanceTheInputsForTheNextBlock) {
    const PhasorSums sums{1200, -300, 1000, -200, 5000, 700, 4000, 900};
    ProcessBlock(state_, sums, MeasurementMode::R);
    const auto written = Button1Click(state_, file_);

    expectNear(state_.constants.CK, state_.U1 / state_.V1, 0);
    EXPECT_EQ(written[0].key, "CK_real");
    EXPECT_EQ(written[3].key, "CCK_imag");

    const PassResult next = ProcessBlock(state_, sums, MeasurementMode::R);
    ASSERT_FALSE(next.error) << *next.error;
    for (float v : *next.impedance) EXPECT_NEAR(v, 0, 1e-9);

    // A second click on the same block finds the same balance.
    const CalibrationConstants first = state_.constants;
    Button1Click(state_, file_);
    EXPECT_EQ(all(state_.constants), all(first));
}

TEST_F(CalibrationTest, EqualInputsGiveUnitBalanceWrittenAsPlainNumbers) {
    state_.U1 = state_.V1 = {0.1, 0.1};
    state_.U2 = {4, 2};
    state_.V2 = {2, 1};
    const auto written = Button1Click(state_, file_);

    EXPECT_EQ(state_.constants.CK, (Complex{1, 0}));
    EXPECT_EQ(state_.constants.CCK, (Complex{2, 0}));
    const std::array<WrittenKey, 4> expected{
        {{"CK_real", "1"}, {"CK_imag", "0"}, {"CCK_real", "2"}, {"CCK_imag", "0"}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(written[i].key, expected[i].key);
        EXPECT_EQ(written[i].text, expected[i].text);
    }
}

TEST_F(CalibrationTest, OpenProbesTakeTheResistorRatioFromTheConstants) {
    setProbeRatio(0.0001);
    Button6Click(state_, file_);

    for (const Complex& z : {state_.constants.CZ, state_.constants.CCZ}) {
        expectNear(z, {999940, -80}, 1e-4);
    }
    for (const Complex& r : {state_.constants.CR, state_.constants.CCR}) {
        expectNear(r, {99.994, -0.008}, 1e-9);
    }
    EXPECT_EQ(state_.constants.CK, (Complex{1, 0}));
}

struct ResistorCase {
    double ratio;
    double CR;
    double CZ;
};

void PrintTo(const ResistorCase& c, std::ostream* os) { *os << "ratio " << c.ratio; }

class StandardResistorTest : public CalibrationTest,
                             public testing::WithParamInterface<ResistorCase> {};

TEST_P(StandardResistorTest, ResistorRatioSetsReferenceAndParallelImpedance) {
    const ResistorCase& c = GetParam();
    state_.constants.CZ = state_.constants.CCZ = {1000000, 0};
    setProbeRatio(c.ratio);
    Button2Click(state_, file_);

    for (const Complex& r : {state_.constants.CR, state_.constants.CCR}) {
        expectNear(r, {c.CR, 0}, 1e-9);
    }
    for (const Complex& z : {state_.constants.CZ, state_.constants.CCZ}) {
        expectNear(z, {c.CZ, 0}, 1e-4);
    }

    // The new constants reproduce the ratio they were taken from.
    const CalibrationConstants first = state_.constants;
    Button2Click(state_, file_);
    for (std::size_t i = 0; i < 7; ++i) expectNear(all(state_.constants)[i], all(first)[i], 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardResistorTest,
                         testing::Values(ResistorCase{1.0001, 100, 1000000},
                                         ResistorCase{1.0101, 101, 1010000}));

struct FailureCase {
    const char* name;
    std::function<void(MeasurementState&)> setUp;  // on top of a state with no pass yet
    std::function<void(MeasurementState&, const std::filesystem::path&)> click;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CalibrationFailureTest : public CalibrationTest,
                               public testing::WithParamInterface<FailureCase> {};

TEST_P(CalibrationFailureTest, ChangesNeitherConstantsNorFile) {
    const FailureCase& c = GetParam();
    c.setUp(state_);
    const CalibrationConstants before = state_.constants;

    try {
        c.click(state_, file_);
        FAIL() << "no error";
    } catch (const ArithmeticError& e) {
        EXPECT_STREQ(e.what(), "Floating point division by zero");
    }
    EXPECT_EQ(all(state_.constants), all(before));
    EXPECT_FALSE(std::filesystem::exists(file_));
}

void noPass(MeasurementState&) {}
void zeroToneLowReference(MeasurementState& s) {
    s.U1 = s.U2 = {2, 0};
    s.P1 = s.P2 = {1, 0};
    s.constants.CCR = {0, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationFailureTest,
    testing::Values(FailureCase{"ShortedBeforeAnyPass", noPass, Button1Click},
                    FailureCase{"OpenBeforeAnyPass", noPass, Button6Click},
                    FailureCase{"ResistorBeforeAnyPass", noPass, Button2Click},
                    // Fails after the ToneHigh parallel impedance was already computed.
                    FailureCase{"ResistorWithZeroToneLowReference", zeroToneLowReference,
                                Button2Click}),
    [](const auto& info) { return info.param.name; });

TEST_F(CalibrationTest, EachProcedureWritesOnlyItsKeysInOrder) {
    setProbeRatio(0.0001);
    state_.V1 = state_.V2 = {1, 0};
    const auto shorted = Button1Click(state_, file_);
    const auto open = Button6Click(state_, file_);

    std::vector<std::string> expected;
    expected.reserve(shorted.size() + open.size());
    for (const WrittenKey& k : shorted) expected.push_back(k.key);
    for (const WrittenKey& k : open) expected.push_back(k.key);
    EXPECT_EQ(expected, (std::vector<std::string>{"CK_real", "CK_imag", "CCK_real", "CCK_imag",
                                                  "CZ_real", "CZ_imag", "CR_real", "CR_imag",
                                                  "CCZ_real", "CCZ_imag", "CCR_real", "CCR_imag"}));
    EXPECT_EQ(keysInFile(), expected);
}

}  // namespace
}  // namespace kalvex
