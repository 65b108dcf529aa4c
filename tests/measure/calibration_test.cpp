/*
 * Exercises the three calibration procedures on a MeasurementState: Button1Click with shorted
 * probes, Button6Click with open probes and Button2Click with the standard resistor. Each test
 * fills the state's phasors U, V and P (and sometimes constants) by hand or through ProcessBlock,
 * clicks, and checks the constants, the returned WrittenKey list and the settings file. A fixture
 * gives every test its own temporary directory, so file checks never see another test's output.
 * Failure cases require a thrown error that leaves both the constants and the file untouched.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

// Fixed order of the seven constants, so two states compare in one EXPECT_EQ or position by
// position; the loop bound 7 further down relies on this count.
std::array<Complex, 7> all(const CalibrationConstants& c) {
    return {c.CR, c.CCR, c.CK, c.CCK, c.CZ, c.CCZ, c.CE};
}

// Tolerance 0 demands exact equality of both parts.
void expectNear(const Complex& actual, const Complex& expected, double tolerance) {
    EXPECT_NEAR(actual.re, expected.re, tolerance);
    EXPECT_NEAR(actual.im, expected.im, tolerance);
}

// A phasor magnitude that is a test signal at both tones (about 10 sample units).
constexpr double kLoud = 130000;

class CalibrationTest : public testing::Test {
protected:
    // The directory joins the process id and the test name. Parameterised names such as "Cases/0"
    // hold a '/', replaced so the name stays a single path component.
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::temp_directory_path() /
               ("kalvex-cal-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "Kalvex.ini";
    }
    // Removes the whole directory, including the Kalvex.ini a click may have written.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Both tones get the probe ratio P / (U - P) = ratio, with P = V (CK = CCK = 1) well
    // above the signal floor on both inputs.
    void setProbeRatio(double ratio) {
        // Example: ratio 0.0001 gives U = kLoud * 10001, so P / (U - P) = kLoud / (kLoud * 10000)
        // = 0.0001.
        state_.P1 = state_.P2 = state_.V1 = state_.V2 = {kLoud, 0};
        state_.U1 = state_.U2 = {kLoud * (1 + 1 / ratio), 0};
    }

    // Collects the text before the first '=' on each line, in file order; lines without '=' are
    // skipped.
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
    const PhasorSums sums{120000, -30000, 100000, -20000, 500000, 70000, 400000, 90000};
    // One pass fills the state's phasors from the sums before the click reads them.
    ProcessBlock(state_, sums, MeasurementMode::R);
    const auto written = Button1Click(state_, file_);

    // Tolerance 0: CK must be exactly the block's U1 / V1 ratio.
    expectNear(state_.constants.CK, state_.U1 / state_.V1, 0);
    EXPECT_EQ(written[0].key, "CK_real");
    EXPECT_EQ(written[3].key, "CCK_imag");

    // With the new balance, the same sums must now give an impedance of zero in all four results.
    const PassResult next = ProcessBlock(state_, sums, MeasurementMode::R);
    ASSERT_FALSE(next.error) << *next.error;
    for (float v : *next.impedance) EXPECT_NEAR(v, 0, 1e-9);

    // A second click on the same block finds the same balance.
    const CalibrationConstants first = state_.constants;
    Button1Click(state_, file_);
    EXPECT_EQ(all(state_.constants), all(first));
}

TEST_F(CalibrationTest, EqualInputsGiveUnitBalanceWrittenAsPlainNumbers) {
    // No pass has run; the phasors are set directly. U1 = V1 gives CK = 1, and (4 + 2j) / (2 + 1j)
    // = 2 exactly gives CCK = 2.
    state_.U1 = state_.V1 = {kLoud, kLoud};
    state_.U2 = {4 * kLoud, 2 * kLoud};
    state_.V2 = {2 * kLoud, kLoud};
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
    // The constants are left as a fresh state has them before the open-probe click.
    setProbeRatio(0.0001);
    Button6Click(state_, file_);

    for (const Complex& z : {state_.constants.CZ, state_.constants.CCZ}) {
        // CZ = CR / ratio in the expected values: 99.994 / 0.0001 = 999940 and -0.008 / 0.0001 =
        // -80.
        expectNear(z, {999940, -80}, 1e-4);
    }
    for (const Complex& r : {state_.constants.CR, state_.constants.CCR}) {
        expectNear(r, {99.994, -0.008}, 1e-9);
    }
    // The open-probe procedure must leave CK at 1 + 0j.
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
    // CZ and CCZ start at 1 MΩ, so only the ratio differs between the cases.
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
    // A second click on the state the first one produced must give back the same seven constants
    // to 1e-6.
    for (std::size_t i = 0; i < 7; ++i) expectNear(all(state_.constants)[i], all(first)[i], 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardResistorTest,
                         testing::Values(ResistorCase{1.0001, 100, 1000000},
                                         ResistorCase{1.0101, 101, 1010000}));

struct FailureCase {
    const char* name;
    // Runs on a fresh state with no pass yet, then click runs one procedure.
    std::function<void(MeasurementState&)> setUp;  // on top of a state with no pass yet
    std::function<void(MeasurementState&, const std::filesystem::path&)> click;
    const char* text;  // the start of the error's text
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CalibrationFailureTest : public CalibrationTest,
                               public testing::WithParamInterface<FailureCase> {};

TEST_P(CalibrationFailureTest, ChangesNeitherConstantsNorFile) {
    const FailureCase& c = GetParam();
    // before is taken after setUp, so constants set by setUp count as the starting point.
    c.setUp(state_);
    const CalibrationConstants before = state_.constants;

    try {
        c.click(state_, file_);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        // Only the start of the message is compared, so cases can leave out the variable tail.
        EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << e.what();
    }
    EXPECT_EQ(all(state_.constants), all(before));
    // The file must not exist, so the procedure has to fail before writing any key.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

// A silent block, as the pass leaves it: every phasor 0.1 + 0.1j.
void silent(MeasurementState& s) { ProcessBlock(s, PhasorSums{}, MeasurementMode::R); }
// The left input at a test signal's level, the right one silent (open probes or its lead off).
void rightSilent(MeasurementState& s) {
    // Only U changes; V stays at the silent level the pass left.
    silent(s);
    s.U1 = s.U2 = {kLoud, 0};
}
void loud(MeasurementState& s) {
    // With P = V = kLoud and U = 2 * kLoud the probe ratio is 1.
    s.U1 = s.U2 = {2 * kLoud, 0};
    s.P1 = s.P2 = s.V1 = s.V2 = {kLoud, 0};
}
void zeroToneLowReference(MeasurementState& s) {
    loud(s);
    s.constants.CCR = {0, 0};
}
// The standard resistor reads exactly as the open probes did: CR and CZ would become 0.
void resistorReadsAsOpen(MeasurementState& s) {
    loud(s);
    s.constants.CR = s.constants.CCR = {1, 0};
    s.constants.CZ = s.constants.CCZ = {1, 0};
}
// Returns a setUp that makes the state loud and sets the standard resistor CE to re + im j.
auto standard(double re, double im = 0) {
    return [re, im](MeasurementState& s) {
        loud(s);
        s.constants.CE = {re, im};
    };
}

constexpr const char* kBothSilent =
    "no test signal on the left and right inputs: check the wiring and the volumes";
// A prefix of the longer messages that name the offending CE part.
constexpr const char* kStandard = "the standard resistor is not a positive finite resistance";

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationFailureTest,
    testing::Values(
        FailureCase{"ShortedBeforeAnyPass", [](MeasurementState&) {}, Button1Click, kBothSilent},
        FailureCase{"ShortedSilent", silent, Button1Click, kBothSilent},
        FailureCase{"OpenSilent", silent, Button6Click, kBothSilent},
        FailureCase{"ResistorSilent", silent, Button2Click, kBothSilent},
        FailureCase{"ShortedRightSilent", rightSilent, Button1Click,
                    "no test signal on the right input: check the wiring and the volumes"},
        FailureCase{"ResistorRightSilent", rightSilent, Button2Click,
                    "no test signal on the right input"},
        FailureCase{"OpenZeroStandard", standard(0), Button6Click,
                    "the standard resistor is not a positive finite resistance (CE_real = 0): "
                    "set CE_real in "},
        FailureCase{"ResistorZeroStandard", standard(0), Button2Click, kStandard},
        FailureCase{"ResistorNegativeStandard", standard(-5), Button2Click,
                    "the standard resistor is not a positive finite resistance (CE_real = -5)"},
        FailureCase{"OpenInfiniteStandard", standard(INFINITY), Button6Click, kStandard},
        FailureCase{"ResistorInfiniteImaginaryStandard", standard(100, -INFINITY), Button2Click,
                    "the standard resistor is not a positive finite resistance (CE_imag = -inf)"},
        FailureCase{"ResistorReadsAsOpen", resistorReadsAsOpen, Button2Click,
                    "the new CZ (CZ_real, CZ_imag) would be 0"},
        // Fails after the ToneHigh parallel impedance was already computed.
        FailureCase{"ResistorWithZeroToneLowReference", zeroToneLowReference, Button2Click,
                    "Floating point division by zero"}),
    [](const auto& info) { return info.param.name; });

// Open probes leave the right input next to silent: Cal.^ asks only the left one.
TEST_F(CalibrationTest, OpenProbesNeedTheSignalOnTheLeftInputOnly) {
    rightSilent(state_);
    // U1 and U2 lie at kLoud + kLoud j. The click must succeed, shown by the file being written.
    state_.U1 = state_.U2 = {kLoud, kLoud};
    Button6Click(state_, file_);
    EXPECT_TRUE(std::filesystem::exists(file_));
}

// The floor is one sample unit of amplitude at each tone, on the level read-out's scale.
TEST(SignalFloorTest, EachToneOfAnInputMustReachOneSampleUnit) {
    const double high = 10200;                    // amplitude 1 at ToneHigh
    // The same amplitude 1 at ToneLow is scaled down by this factor relative to twice the ToneHigh
    // value.
    const double low = 20400 / 1.57402646463163;  // amplitude 1 at ToneLow
    const struct {
        double highScale, lowScale;
        bool carries;
    } cases[] = {
        {1.001, 1.001, true}, {0.999, 1.001, false}, {1.001, 0.999, false}, {100, 0, false}};
    for (const auto& c : cases) {
        MeasurementState s;
        s.U1 = {high * c.highScale, 0};
        // U2 is set on the imaginary axis, unlike U1 on the real one.
        s.U2 = {0, low * c.lowScale};
        s.V1 = s.V2 = {kLoud, 0};
        const InputSignal signal = SignalOf(s);
        EXPECT_EQ(signal.left, c.carries) << c.highScale << " " << c.lowScale;
        EXPECT_TRUE(signal.right);
        // The no-signal text is empty exactly when the left input carries.
        EXPECT_EQ(NoSignalText(signal).empty(), c.carries);
    }
}

TEST_F(CalibrationTest, EachProcedureWritesOnlyItsKeysInOrder) {
    setProbeRatio(0.0001);
    const auto shorted = Button1Click(state_, file_);
    // The open procedure runs on the constants the shorted one just set, with the same phasors.
    const auto open = Button6Click(state_, file_);

    std::vector<std::string> expected;
    expected.reserve(shorted.size() + open.size());
    for (const WrittenKey& k : shorted) expected.push_back(k.key);
    for (const WrittenKey& k : open) expected.push_back(k.key);
    EXPECT_EQ(expected, (std::vector<std::string>{"CK_real", "CK_imag", "CCK_real", "CCK_imag",
                                                  "CZ_real", "CZ_imag", "CR_real", "CR_imag",
                                                  "CCZ_real", "CCZ_imag", "CCR_real", "CCR_imag"}));
    // The file must hold the same twelve keys in the same order, so the second click keeps the
    // first one's keys ahead of its own.
    EXPECT_EQ(keysInFile(), expected);
}

}  // namespace
}  // namespace kalvex
