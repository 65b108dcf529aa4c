// kalvex-cli's bench-meter function columns (--function, --tone, --average) through the binary.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

using Row = std::map<std::string, std::string>;

// Turns the CLI's CSV text into one map per data line, keyed by the header's names; every comma
// splits a cell, and the header line itself gives no row.
std::vector<Row> Rows(const std::string& csv) {
    const auto lines = Split(csv, '\n');
    std::vector<Row> rows;
    if (lines.empty()) return rows;
    const auto names = Split(lines.front(), ',');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto cells = Split(lines[i], ',');
        // Pads a short line with empty cells, so that at(name) finds every header column, and
        // drops any cells past the header's width.
        cells.resize(names.size());
        Row row;
        for (std::size_t k = 0; k < names.size(); ++k) row[names[k]] = cells[k];
        rows.push_back(row);
    }
    return rows;
}

// row.at throws if the column is missing. An empty cell fails the test but still returns strtod of
// "", which is 0.
double Number(const Row& row, const std::string& column) {
    const std::string& text = row.at(column);
    EXPECT_FALSE(text.empty()) << column;
    return std::strtod(text.c_str(), nullptr);
}

// Short, open and the 100 ohm standard from recordings of the virtual bench.
void Calibrate(const WorkFolder& folder) {
    // Each standard is simulated into the same cal.wav and then calibrated from it, so each
    // calibrate must directly follow its own simulate. The calibration is kept in the folder for
    // later commands.
    for (const auto& [component, kind] :
         {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"R=100", "ref"}}) {
        ASSERT_EQ(folder.cli(std::string("simulate ") + component + " cal.wav").status, 0);
        const CliRun cal = folder.cli(std::string("calibrate ") + kind + " cal.wav");
        ASSERT_EQ(cal.status, 0) << cal.err;
    }
}

// Angular frequencies of the 1102.5 Hz tone, which is the default the outputs here name, and of
// the 11025 Hz tone. For example, kWLow is about 6927 rad/s.
constexpr double kWLow = 2 * M_PI * 1102.5;
constexpr double kWHigh = 2 * M_PI * 11025;
constexpr double kDegrees = 180 / M_PI;

// One parameterised case: a is checked with a tolerance relative to its value, b with an absolute
// one, since b can be 0 (a resistor's X).
struct FunctionCase {
    const char* name;
    const char* component;
    const char* options;
    double a;
    double aRelative;  // tolerance of a, relative
    double b;
    double bAbsolute;  // tolerance of b, absolute
};

// Lets gtest show a failing case as its component and options instead of raw bytes.
void PrintTo(const FunctionCase& c, std::ostream* os) { *os << c.component << " " << c.options; }

class ReadsFunction : public ::testing::TestWithParam<FunctionCase> {
protected:
    // Runs once for the whole suite, so all cases share one folder and one calibration; folder_ is
    // static and lives on the heap until TearDownTestSuite.
    static void SetUpTestSuite() {
        folder_ = new WorkFolder;
        Calibrate(*folder_);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static WorkFolder* folder_;
};
WorkFolder* ReadsFunction::folder_ = nullptr;

// Calibrated, the last of two rows of four averaged blocks reads the part's model values, with
// an uncertainty that is there and well inside the tolerance.
TEST_P(ReadsFunction, AfterCalibration) {
    const FunctionCase& c = GetParam();
    // Eight blocks averaged four at a time give two rows; the second covers blocks 4 to 7 and
    // carries the last block's number, 7.
    ASSERT_EQ(folder_->cli(std::string("simulate ") + c.component + " dut.wav --blocks 8").status,
              0);
    const CliRun run = folder_->cli(std::string("analyze dut.wav --csv --average 4 ") + c.options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<Row> rows = Rows(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    const Row& row = rows.back();
    EXPECT_EQ(row.at("block"), "7");
    EXPECT_EQ(row.at("error"), "");
    EXPECT_NEAR(Number(row, "a"), c.a, std::fabs(c.a) * c.aRelative) << run.out;
    EXPECT_NEAR(Number(row, "b"), c.b, c.bAbsolute) << run.out;
    EXPECT_GT(Number(row, "a_uncertainty"), 0);
    // The reported uncertainty must be nonzero and under a quarter of the tolerance, so the values
    // also pass by a clear margin.
    EXPECT_LT(Number(row, "a_uncertainty"), std::fabs(c.a) * c.aRelative / 4);
    EXPECT_GT(Number(row, "b_uncertainty"), 0);
    EXPECT_LT(Number(row, "b_uncertainty"), c.bAbsolute / 4);
}

// Reactance of 4.7 uF at 11025 Hz: wC is about 0.3256, so X is about -3.071 ohm. The polar case
// then expects |Z| of about 3.086 ohm at about -84.4 degrees.
const double kCapXHigh = -1 / (kWHigh * 4.7e-6);
// Q of 4.7 mH with 1.2 ohm at 1102.5 Hz: wL is about 32.56 ohm, so Q is about 27.1, and Lp is Ls
// times (1 + 1/736), about 4.706 mH.
const double kIndQLow = kWLow * 4.7e-3 / 1.2;

// The case's name becomes the test's name. Cases without --function rely on the mode's own
// function: mode C reads C and ESR, and no options reads R = 1000 and X = 0. YTR of 1 kohm is G =
// 1e-3 with B = 0.
INSTANTIATE_TEST_SUITE_P(
    VirtualBench, ReadsFunction,
    ::testing::Values(
        FunctionCase{"CapacitorSeries", "C=4.7u,ESR=0.3", "--function CSRS --tone 1102.5", 4.7e-6,
                     2e-3, 0.3, 0.3 * 0.03},
        FunctionCase{"CapacitorByMode", "C=4.7u,ESR=0.3", "--mode C", 4.7e-6, 2e-3, 0.3, 0.009},
        FunctionCase{"CapacitorPolar", "C=4.7u,ESR=0.3", "--function ztd --tone 11025",
                     std::hypot(0.3, kCapXHigh), 2e-3, std::atan2(kCapXHigh, 0.3) * kDegrees, 0.1},
        FunctionCase{"InductorSeries", "L=4.7m,R=1.2", "--function LSRS --tone 11025", 4.7e-3, 2e-3,
                     1.2, 1.2 * 0.03},
        // Lp = Ls (1 + 1/Q^2)
        FunctionCase{"InductorParallelQ", "L=4.7m,R=1.2", "--function LPQ",
                     4.7e-3 * (1 + 1 / (kIndQLow * kIndQLow)), 2e-3, kIndQLow, kIndQLow * 0.03},
        FunctionCase{"Resistor", "R=1k", "", 1000, 1e-3, 0, 0.5},
        FunctionCase{"ResistorAdmittance", "R=1k", "--function YTR", 1e-3, 1e-3, 0, 1e-3},
        FunctionCase{"SmallCapacitorParallel", "C=100n", "--function CPD --tone 11025", 100e-9,
                     2e-3, 0, 1e-3}),
    [](const auto& info) { return std::string(info.param.name); });

// With the function options the instrument's columns stay exactly as they were, block for
// block, and the six new ones follow.
TEST(FunctionColumns, FollowTheUnchangedColumns) {
    WorkFolder folder;
    // Four blocks give a header plus four CSV lines, and four JSON lines, one object per block.
    ASSERT_EQ(folder.cli("simulate C=100n sim.wav --blocks 4").status, 0);
    for (const char* mode : {"R", "C"}) {
        const std::string base = std::string("analyze sim.wav --mode ") + mode;
        const auto csv = Split(folder.cli(base + " --csv").out, '\n');
        const auto json = Split(folder.cli(base + " --json").out, '\n');
        ASSERT_EQ(csv.size(), 5u);
        ASSERT_EQ(json.size(), 4u);
        for (const char* options : {"--function CSRS", "--average 3", "--tone 11025 --average 2"}) {
            const CliRun withCsv = folder.cli(base + " --csv " + options);
            const CliRun withJson = folder.cli(base + " --json " + options);
            ASSERT_EQ(withCsv.status, 0) << withCsv.err;
            const auto csvRows = Split(withCsv.out, '\n');
            const auto jsonRows = Split(withJson.out, '\n');
            ASSERT_EQ(csvRows.front(),
                      csv.front() + ",function,tone,a,b,a_uncertainty,b_uncertainty,blocks");
            ASSERT_EQ(csvRows.size(), jsonRows.size() + 1);
            for (std::size_t i = 0; i < jsonRows.size(); ++i) {
                // The block number is the first cell of the row. It picks that block's line from
                // the plain output, offset by one for the CSV header.
                const int block = std::atoi(csvRows[i + 1].c_str());
                const std::string& oldCsv = csv.at(static_cast<std::size_t>(block) + 1);
                const std::string& oldJson = json.at(static_cast<std::size_t>(block));
                // rfind at position 0 is a prefix test: the plain line, then a comma, must start
                // the new line.
                EXPECT_EQ(csvRows[i + 1].rfind(oldCsv + ",", 0), 0u) << options;
                // Drops the plain JSON object's closing character, so the new fields must follow
                // it after a comma.
                EXPECT_EQ(jsonRows[i].rfind(oldJson.substr(0, oldJson.size() - 1) + ",", 0), 0u)
                    << options;
                // Seven more commas, one for each of the seven names appended to the header above.
                EXPECT_EQ(std::count(csvRows[i + 1].begin(), csvRows[i + 1].end(), ','),
                          std::count(oldCsv.begin(), oldCsv.end(), ',') + 7);
            }
        }
    }
    // --tone alone, with no --function, names the function RX.
    const CliRun json = folder.cli("analyze sim.wav --json --tone 11025");
    EXPECT_NE(json.out.find("\"function\":\"RX\",\"tone\":11025,\"a\":"), std::string::npos)
        << json.out;
    // One block measures no spread: no uncertainty rather than a zero.
    EXPECT_NE(json.out.find(",\"a_uncertainty\":null,\"b_uncertainty\":null,\"blocks\":1}"),
              std::string::npos)
        << json.out;
}

// An empty vector would give 0/0; the callers here always pass four values.
double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Standard deviation of the mean: sample standard deviation over sqrt(n).
double UncertaintyOfMean(const std::vector<double>& v) {
    // Divides by n - 1 and then by n. For 1, 2, 3, 4 the mean is 2.5 and the squares sum to 5, so
    // the result is sqrt(5 / 3 / 4), about 0.645. One value would divide by zero.
    const double m = Mean(v);
    double sum = 0;
    for (double x : v) sum += (x - m) * (x - m);
    const double n = static_cast<double>(v.size());
    return std::sqrt(sum / (n - 1) / n);
}

// R and X are linear in the impedance, so an averaged RX row is exactly the mean of the single
// rows, and its uncertainty the spread of those rows over sqrt(N).
TEST(Average, IsTheMeanAndSpreadOfItsBlocks) {
    WorkFolder folder;
    // Bench noise makes the blocks differ, so their spread, and with it the uncertainty, is above
    // zero.
    ASSERT_EQ(folder.cli("simulate R=470 sim.wav --blocks 8 --bench noise=-70").status, 0);
    const std::vector<Row> single = Rows(folder.cli("analyze sim.wav --csv --function RX").out);
    ASSERT_EQ(single.size(), 8u);
    const std::vector<Row> averaged =
        Rows(folder.cli("analyze sim.wav --csv --function RX --average 4").out);
    ASSERT_EQ(averaged.size(), 2u);
    for (const char* part : {"a", "b"}) {
        std::vector<double> values;
        // Blocks 4 to 7 are the ones the second averaged row is built from.
        for (std::size_t i = 4; i < 8; ++i) {
            values.push_back(Number(single[i], part));
            EXPECT_EQ(single[i].at(std::string(part) + "_uncertainty"), "");
        }
        const Row& row = averaged.back();
        const double u = UncertaintyOfMean(values);
        EXPECT_GT(u, 0) << part;
        // The absolute 1e-12 keeps a tolerance when the mean is near zero, as X of a resistor is.
        EXPECT_NEAR(Number(row, part), Mean(values), 1e-12 * std::fabs(Mean(values)) + 1e-12)
            << part;
        EXPECT_NEAR(Number(row, std::string(part) + "_uncertainty"), u, 1e-6 * u) << part;
        EXPECT_EQ(row.at("blocks"), "4");
    }
    const auto text = Split(folder.cli("analyze sim.wav --function RX --average 4").out, '\n');
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text.back().rfind("block 7: RX at 1102.5 Hz: R = ", 0), 0u) << text.back();
    EXPECT_NE(text.back().find(" ohm +/- "), std::string::npos) << text.back();
    // Eleven characters: a space and "(4 blocks)".
    EXPECT_EQ(text.back().substr(text.back().size() - 11), " (4 blocks)") << text.back();
    const std::string one = folder.cli("analyze sim.wav --function RX").out;
    EXPECT_EQ(one.find("+/-"), std::string::npos) << one;
    EXPECT_EQ(one.find("block"), 0u) << one;
}

// Uncalibrated, a silent block gives a zero impedance and mode C's capacitance divides by zero:
// that pass is left out of the mean and counted, the others still make the row.
TEST(Average, LeavesOutAndCountsStoppedPasses) {
    WorkFolder folder;
    ASSERT_EQ(folder.cli("simulate C=4.7u,ESR=0.3 sim.wav --blocks 3").status, 0);
    {
        // Overwrites the first 20400 stereo frames, 40800 zero samples, which is one block as the
        // silent files here treat it, leaving the other two blocks as simulated.
        SF_INFO info{};
        SNDFILE* sf = sf_open((folder / "sim.wav").c_str(), SFM_RDWR, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        const std::vector<short> silence(20400 * 2, 0);
        sf_seek(sf, 0, SEEK_SET);
        ASSERT_EQ(sf_writef_short(sf, silence.data(), 20400), 20400);
        sf_close(sf);
    }
    // No calibration in this folder, so silence reads as a zero impedance.
    const CliRun single = folder.cli("analyze sim.wav --csv --mode C --function RX");
    const std::vector<Row> rows = Rows(single.out);
    ASSERT_EQ(rows.size(), 3u) << single.out;
    EXPECT_EQ(rows[0].at("error"), "Floating point division by zero");
    EXPECT_EQ(rows[0].at("function"), "RX");
    EXPECT_EQ(rows[0].at("tone"), "1102.5");
    // A stopped pass blanks the instrument's panel as well as the function's columns.
    for (const char* column : {"panel1", "a", "b", "a_uncertainty", "b_uncertainty"}) {
        EXPECT_EQ(rows[0].at(column), "") << column;
    }
    // The silent block is also named as such.
    const std::string silentNote =
        "kalvex-cli: note: block 0: no test signal on the left and right inputs: check the "
        "wiring and the volumes\n";
    EXPECT_EQ(single.err, silentNote);

    // Three blocks averaged three at a time give one row; only the two good blocks enter it, so
    // blocks reads 2.
    const CliRun averaged = folder.cli("analyze sim.wav --csv --mode C --function RX --average 3");
    const std::vector<Row> row = Rows(averaged.out);
    ASSERT_EQ(row.size(), 1u) << averaged.out;
    EXPECT_EQ(row[0].at("block"), "2");
    EXPECT_EQ(row[0].at("error"), "");
    EXPECT_EQ(row[0].at("blocks"), "2");
    EXPECT_NEAR(Number(row[0], "a"), (Number(rows[1], "a") + Number(rows[2], "a")) / 2, 1e-9);
    EXPECT_EQ(averaged.err,
              silentNote +
                  "kalvex-cli: note: block 2: 1 of 3 blocks left out (Floating point division by "
                  "zero)\n");
    const CliRun text = folder.cli("analyze sim.wav --mode C --function RX --average 3");
    EXPECT_NE(text.out.find(" (3 blocks, 1 left out)\n"), std::string::npos) << text.out;
    // A last, shorter row is still written, and said to be shorter.
    const CliRun longer = folder.cli("analyze sim.wav --csv --mode C --average 2");
    const std::vector<Row> longerRows = Rows(longer.out);
    ASSERT_EQ(longerRows.size(), 2u);
    EXPECT_EQ(longerRows[1].at("blocks"), "1");
    EXPECT_EQ(longerRows[1].at("a_uncertainty"), "");
    EXPECT_NE(longer.err.find("the last row averages 1 of 2 blocks"), std::string::npos)
        << longer.err;
    const CliRun longerText = folder.cli("analyze sim.wav --mode C --average 2");
    EXPECT_NE(longerText.out.find(" (1 of 2 blocks)\n"), std::string::npos) << longerText.out;
}

// Uncalibrated, silence reads a zero impedance: a good pass in mode R, but no admittance. The
// function's error takes the error column; the instrument's columns stay filled.
TEST(FunctionColumns, FunctionErrorOnAGoodPass) {
    WorkFolder folder;
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open((folder / "silent.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        const std::vector<short> silence(20400 * 2, 0);
        ASSERT_EQ(sf_writef_short(sf, silence.data(), 20400), 20400);
        sf_close(sf);
    }
    const std::vector<Row> gb = Rows(folder.cli("analyze silent.wav --csv --function GB").out);
    ASSERT_EQ(gb.size(), 1u);
    EXPECT_EQ(gb[0].at("error"), "Floating point division by zero");
    // The instrument still shows its zero reading while the function fails.
    EXPECT_EQ(gb[0].at("panel1"), "0.0000 om");
    EXPECT_EQ(gb[0].at("a"), "");
    const std::vector<Row> rx = Rows(folder.cli("analyze silent.wav --csv --function RX").out);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].at("error"), "");
    EXPECT_EQ(rx[0].at("a"), "0");
    EXPECT_EQ(rx[0].at("b"), "0");
    EXPECT_EQ(folder.cli("analyze silent.wav --function GB").out,
              "block 0: GB at 1102.5 Hz: error: Floating point division by zero\n");
}

// Live on the virtual sound card: --average groups the blocks as they arrive.
TEST(Average, LiveOnTheVirtualBench) {
    WorkFolder folder;
    // A live run needs the same calibration as the recorded ones.
    Calibrate(folder);
    const CliRun run =
        folder.cli("measure --virtual C=4.7u,ESR=0.3 --blocks 4 --average 2 --function CSRS --csv");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Row> rows = Rows(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows[1].at("block"), "3");
    EXPECT_NEAR(Number(rows[1], "a"), 4.7e-6, 4.7e-6 * 2e-3);
    EXPECT_NEAR(Number(rows[1], "b"), 0.3, 0.3 * 0.03);
    EXPECT_GT(Number(rows[1], "a_uncertainty"), 0);
}

}  // namespace
}  // namespace kalvex::test
