#include "settings/calibration_constants.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/profile.h"
#include "temp_folder.h"

namespace kalvex {

// Lets failures show the two parts rather than raw bytes.
void PrintTo(const Complex& c, std::ostream* out) {
    *out << std::setprecision(17) << c.re << (c.im < 0 ? " - j" : " + j") << std::abs(c.im);
}

namespace {

CalibrationConstants with(Complex CalibrationConstants::*field, Complex value) {
    CalibrationConstants c;
    c.*field = value;
    return c;
}

struct LoadCase {
    const char* name;
    std::optional<std::string> content;
    CalibrationConstants expected;
};

class LoadCalibrationTest : public testing_support::TempFolderTest,
                            public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCalibrationTest, ReadsEveryConstant) {
    const LoadCase& c = GetParam();
    if (c.content) writeFile(*c.content);
    // Start far from every default so that each constant must really be replaced.
    CalibrationConstants constants{{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
                                   {-1, -1}, {-1, -1}, {-1, -1}};
    LoadCalibration(constants, file_);
    EXPECT_EQ(constants.CR, c.expected.CR);
    EXPECT_EQ(constants.CCR, c.expected.CCR);
    EXPECT_EQ(constants.CK, c.expected.CK);
    EXPECT_EQ(constants.CCK, c.expected.CCK);
    EXPECT_EQ(constants.CZ, c.expected.CZ);
    EXPECT_EQ(constants.CCZ, c.expected.CCZ);
    EXPECT_EQ(constants.CE, c.expected.CE);
    // Reading never creates the file.
    EXPECT_EQ(std::filesystem::exists(file_), c.content.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadCalibrationTest,
    testing::Values(
        LoadCase{"NoFile", std::nullopt, CalibrationConstants{}},
        LoadCase{"OnlyCE", "[Startup]\nCE_real=47\n", with(&CalibrationConstants::CE, {47.0, 0.0})},
        LoadCase{"EmptyValueIsZero", "[Startup]\nCZ_imag=\n",
                 with(&CalibrationConstants::CZ, {500000.0, 0.0})},
        LoadCase{"LeadingBlanksAndUnit", "[Startup]\nCR_real=  150.5 ohm\n",
                 with(&CalibrationConstants::CR, {150.5, 0.0})},
        LoadCase{"LettersAreZero", "[Startup]\nCR_real=abc\n",
                 with(&CalibrationConstants::CR, {0.0, 0.0})},
        LoadCase{"NoInfNanOrHex", "[Startup]\nCCZ_real=inf\nCCZ_imag=nan\nCCR_real=0x10\n",
                 [] {
                     CalibrationConstants c = with(&CalibrationConstants::CCZ, {0.0, 0.0});
                     c.CCR = {0.0, 0.0};
                     return c;
                 }()},
        // Real parts are held at single precision, imaginary parts at double.
        LoadCase{"RealPartIsSingle", "[Startup]\nCK_real=0.1\nCK_imag=0.1\n",
                 with(&CalibrationConstants::CK, {0.10000000149011612, 0.1})},
        LoadCase{"ValueCutBeforeConversion", "[startup]\ncck_imag=1" + std::string(299, '0') + "\n",
                 with(&CalibrationConstants::CCK, {1.0, 1e254})}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

struct OverflowCase {
    const char* line;
    const char* key;
    const char* precision;
};

class CalibrationOverflowTest : public testing_support::TempFolderTest,
                                public testing::WithParamInterface<OverflowCase> {};

TEST_P(CalibrationOverflowTest, NamesKeyAndFileAndKeepsTheConstants) {
    const OverflowCase& c = GetParam();
    // CK is read first and fine: it must not be taken over when a later key overflows.
    writeFile(std::string("[Startup]\nCK_real=5\n") + c.line + "\n");
    CalibrationConstants constants;
    try {
        LoadCalibration(constants, file_);
        FAIL() << "no error";
    } catch (const SettingsOverflowError& e) {
        EXPECT_EQ(e.kind(), ArithmeticError::Kind::Overflow);
        EXPECT_EQ(e.what(), "Floating point overflow: \"" + std::string(c.key) + "\" in " +
                                file_.string() + " is beyond " + c.precision + " precision");
    }
    EXPECT_EQ(constants.CK, (Complex{1.0, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(Cases, CalibrationOverflowTest,
                         testing::Values(OverflowCase{"CZ_real=3.5e38", "CZ_real", "single"},
                                         OverflowCase{"CCR_real=-1e400", "CCR_real", "single"},
                                         OverflowCase{"CE_imag=1e309", "CE_imag", "double"}));

TEST(CalibrationOverflowTextTest, NamesTheDefaultFileAsWritten) {
    EXPECT_STREQ(SettingsOverflowError("CK_real", kSettingsFile).what(),
                 "Floating point overflow: \"CK_real\" in ./Kalvex.ini is beyond single precision");
}

using KeysReadAsZeroTest = testing_support::TempFolderTest;

// Present keys whose text is no number, in reading order; missing keys and a true 0 are not.
TEST_F(KeysReadAsZeroTest, NamesPresentKeysWithoutANumber) {
    EXPECT_TRUE(KeysReadAsZero(file_).empty());
    writeFile("[Startup]\nCE_real=ohm\nCR_real=100 ohm\nCK_imag=\nCCZ_real=0\nce_imag=x\n");
    EXPECT_EQ(KeysReadAsZero(file_), (std::vector<std::string>{"CK_imag", "CE_real", "CE_imag"}));
}

using SaveCalibrationTest = testing_support::TempFolderTest;

// The calibrations' write order in a fresh file: zero-probe constants first, then the
// open-probe ones appended after them; the standard resistor's keys are never written.
TEST_F(SaveCalibrationTest, WritesKeysInOrderWithShortestTexts) {
    SaveCalibration(std::array{NamedConstant{"CK", {100.0, 0.00001}},
                               NamedConstant{"CCK", {1.0 / 3.0, -0.00000025}}},
                    file_);
    EXPECT_EQ(readFile(),
              "[Startup]\nCK_real=100\nCK_imag=1e-05\nCCK_real=0.3333333333333333\n"
              "CCK_imag=-2.5e-07\n");

    writeFile(readFile() + "CE_real=47\n");
    SaveCalibration(std::array{NamedConstant{"CZ", {500000.0, 1.5e20}},
                               NamedConstant{"CR", {99.5, 0.0}}, NamedConstant{"CCZ", {1e16, -1.0}},
                               NamedConstant{"CCR", {9999999999999998.0, 0.5}},
                               NamedConstant{"CK", {2.0, 0.0}}},
                    file_);
    EXPECT_EQ(readFile(),
              "[Startup]\nCK_real=2\nCK_imag=0\nCCK_real=0.3333333333333333\n"
              "CCK_imag=-2.5e-07\nCE_real=47\nCZ_real=500000\nCZ_imag=1.5e+20\nCR_real=99.5\n"
              "CR_imag=0\nCCZ_real=1e+16\nCCZ_imag=-1\nCCR_real=9999999999999998\n"
              "CCR_imag=0.5\n");

    CalibrationConstants constants;
    LoadCalibration(constants, file_);
    EXPECT_EQ(constants.CCK, (Complex{static_cast<float>(1.0 / 3.0), -0.00000025}));
    EXPECT_EQ(constants.CE, (Complex{47.0, 0.0}));
}

TEST_F(SaveCalibrationTest, AFileThatCannotBeWrittenIsToldAndKept) {
    writeFile("[Startup]\nCZ_real=1\n");
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read);
    try {
        SaveCalibration(std::array{NamedConstant{"CZ", {2.0, 0.0}}}, file_);
        FAIL() << "no error";
    } catch (const SettingsWriteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "could not save CZ to " + file_.string() + " (Permission denied)");
    }
    EXPECT_EQ(readFile(), "[Startup]\nCZ_real=1\n");
}

// The four open-probe constants of one calibration, all with one value.
std::array<NamedConstant, 4> openProbeSet(double value) {
    return {NamedConstant{"CZ", {value, -value}}, NamedConstant{"CR", {value, value}},
            NamedConstant{"CCZ", {value, -value}}, NamedConstant{"CCR", {value, value}}};
}

// The value every constant of the set holds in the file, or nothing for a mix.
std::optional<double> commonValue(const std::filesystem::path& file) {
    CalibrationConstants c;
    LoadCalibration(c, file);
    const double v = c.CZ.re;
    const bool same = c.CZ == Complex{v, -v} && c.CR == Complex{v, v} && c.CCZ == Complex{v, -v} &&
                      c.CCR == Complex{v, v};
    return same ? std::optional(v) : std::nullopt;
}

// Where the file is rewritten: through a new file renamed over it, or in place because the
// folder takes no new file (then the saving process may write the file but not the folder:
// as the superuser it runs as "nobody", who owns the file).
struct KillCase {
    const char* name;
    bool readOnlyFolder;
};

class SaveKillTest : public testing_support::TempFolderTest,
                     public testing::WithParamInterface<KillCase> {};

TEST_P(SaveKillTest, AKilledSaveLeavesTheOldOrTheNewConstants) {
    const bool root = ::geteuid() == 0;
    // Texts of different lengths make the file grow and shrink between the two sets; both
    // values are exact in single precision, as the real parts are read.
    const double values[2] = {3.0, 123456.75};
    SaveCalibration(openProbeSet(values[0]), file_);
    if (GetParam().readOnlyFolder) {
        if (root) {
            ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
            std::filesystem::permissions(folder_, std::filesystem::perms(0755));
        } else {
            std::filesystem::permissions(folder_, std::filesystem::perms(0555));
        }
    }
    std::mt19937 random(17);
    int mixes = 0;
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (GetParam().readOnlyFolder && root &&
                (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(2);
            }
            for (int i = 0;; ++i) {
                try {
                    SaveCalibration(openProbeSet(values[(i + round) % 2]), file_);
                } catch (const SettingsWriteError&) {
                    ::_exit(3);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "the saving process stopped by itself: " << WEXITSTATUS(status);
        const auto value = commonValue(file_);
        if (!value || (*value != values[0] && *value != values[1])) ++mixes;
    }
    std::filesystem::permissions(folder_, std::filesystem::perms(0700));
    EXPECT_EQ(mixes, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveKillTest,
                         testing::Values(KillCase{"NewFile", false}, KillCase{"InPlace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two processes saving different keys of one file at once lose none of each other's keys:
// each reads, changes and writes the file while the other waits.
TEST_F(SaveCalibrationTest, TwoProcessesKeepEachOthersKeys) {
    constexpr int kSaves = 60;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            for (int i = 0; i < kSaves; ++i) {
                const std::string name = std::string(p ? "B" : "A") + std::to_string(i);
                std::array constant{NamedConstant{name.c_str(), {double(i), 0.0}}};
                try {
                    SaveCalibration(constant, file_);
                } catch (const SettingsWriteError&) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int missing = 0;
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kSaves; ++i) {
            const std::string key = std::string(p ? "B" : "A") + std::to_string(i) + "_real";
            if (GetProfileString(file_, kSettingsSection, key, "") != std::to_string(i)) {
                ++missing;
            }
        }
    }
    EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace kalvex
