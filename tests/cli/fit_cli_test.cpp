// kalvex-cli fit and sweep --fit through the binary: the calibrated virtual loudspeaker comes
// back within 1 %, its mass and Vas from a second sweep within 3 %, and bad input is one line
// with status 2.

// GCC 12 at -O2 with the sanitizers warns that std::regex's own std::function members may be
// used uninitialized, inside the library's headers (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <regex>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

// A parameter's "value" from fit's JSON.
double JsonParameter(const std::string& json, const std::string& name) {
    std::smatch m;
    // The name and value keys must be adjacent with no white space, as fit's JSON writes them; the
    // class stops at the first character that cannot be in a number, so
    // "\"name\":\"Re\",\"value\":6.19}" gives 6.19.
    const std::regex pattern("\"name\":\"" + name + "\",\"value\":([-0-9.eE+]+)");
    if (!std::regex_search(json, m, pattern)) {
        ADD_FAILURE() << name << " not in " << json;
        // Returning 0 lets the test go on, and the caller's EXPECT_NEAR then fails too for any
        // nonzero expected value.
        return 0.0;
    }
    return std::stod(m[1]);
}

TEST(FitCli, TheCalibratedVirtualLoudspeakerFitsWithinOnePercentAndItsMassWithinThree) {
    WorkFolder folder;
    const std::string plan = "--from 10 --to 20000 ";
    for (const char* step : {"short", "open", "load"}) {
        // For the load step the virtual network is a 100 ohm resistor to match --load 100; the
        // short and open steps use their own name as the network.
        const std::string network = std::string(step) == "load" ? "R=100" : step;
        std::string args = "sweep --virtual " + network + " --calibrate " + step;
        args += " --load 100 " + plan;
        const CliRun cal = folder.cli(args);
        ASSERT_EQ(cal.status, 0) << cal.err;
    }
    // Mms 20 g over Sd 130 cm^2: Vas 14.85 L (rho 1.18 kg/m^3, c 345 m/s).
    const std::string speaker = "speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5,sd=130,mms=20";
    // The speaker text lacks its closing ')' so that later sweeps can append ",added=10" or
    // ",box=20" before closing it.
    const CliRun sweep =
        folder.cli("sweep --virtual '" + speaker + ")' --json --zma s.zma --fit speaker " + plan);
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    // The fit result is expected on the last line of the output; the checks below look for keys
    // inside that one line.
    const std::string fitLine = Split(sweep.out, '\n').back();
    EXPECT_NE(fitLine.find("\"weighting\":\"uncertainty\""), std::string::npos) << fitLine;
    EXPECT_NE(fitLine.find("\"warning\":null"), std::string::npos) << fitLine;
    const struct {
        const char* name;
        double set;
    } kSet[] = {{"Re", 6.2}, {"Le", 0.5e-3}, {"fs", 45}, {"Qms", 4}, {"Qes", 0.5}};
    for (const auto& p : kSet) {
        // The tolerance is 1 % of each set value, e.g. Le 0.5e-3 H must come back within 0.5e-5 H.
        EXPECT_NEAR(JsonParameter(fitLine, p.name), p.set, 0.01 * p.set) << p.name;
    }

    // The ZMA written by the same sweep, Re as a multimeter gave it.
    const CliRun fromFile = folder.cli("fit s.zma --model speaker --re 6.2");
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_NE(fromFile.out.find("relative to |Z|"), std::string::npos) << fromFile.out;
    // Both newlines are part of the pattern, so the row must be a whole line that is not the first
    // of the output.
    EXPECT_TRUE(std::regex_search(fromFile.out, std::regex("\nRe +6\\.2 +ohm given\n")))
        << fromFile.out;
    // The integer part may be 44 or 45, so this accepts fs from 44.0 to just under 46 Hz, looser
    // than the 1 % check above.
    EXPECT_TRUE(std::regex_search(fromFile.out,
                                  std::regex("\nfs +4[45]\\.[0-9]+ \\+- [0-9.e-]+ +Hz fitted\n")))
        << fromFile.out;
    EXPECT_EQ(fromFile.out.find("warning"), std::string::npos) << fromFile.out;

    // Swept again with 10 g on the cone (Re given to sweep --fit as to fit) and in a 20 L box.
    const CliRun massSweep = folder.cli("sweep --virtual '" + speaker +
                                        ",added=10)' --zma m.zma --fit speaker --re 6.2 " + plan);
    ASSERT_EQ(massSweep.status, 0) << massSweep.err;
    EXPECT_TRUE(std::regex_search(massSweep.out, std::regex("\nRe +6\\.2 +ohm given\n")))
        << massSweep.out;
    const CliRun boxSweep =
        folder.cli("sweep --virtual '" + speaker + ",box=20)' --zma b.zma " + plan);
    ASSERT_EQ(boxSweep.status, 0) << boxSweep.err;
    // Each second file is paired with the change it was swept with; either must give Mms 20 g
    // within 0.6 g and Vas 14.845 L within about 0.45 L.
    for (const char* load : {"--second m.zma --added-mass 10", "--second b.zma --box-litres 20"}) {
        const CliRun fit =
            folder.cli(std::string("fit s.zma --model speaker --sd 130 --json ") + load);
        ASSERT_EQ(fit.status, 0) << fit.err;
        EXPECT_NEAR(JsonParameter(fit.out, "Mms"), 20.0, 0.03 * 20.0) << load;
        EXPECT_NEAR(JsonParameter(fit.out, "Vas"), 14.845, 0.03 * 14.845) << load;
        // Vas is expected in litres and marked as derived.
        EXPECT_NE(fit.out.find("\"unit\":\"L\",\"source\":\"derived\""), std::string::npos)
            << fit.out;
    }
    // With the files given the other way round the loaded sweep comes first, which fit must reject
    // with status 2 and a message naming both files.
    const CliRun swapped = folder.cli("fit m.zma --model speaker --second s.zma --added-mass 10");
    EXPECT_EQ(swapped.status, 2);
    EXPECT_NE(swapped.err.find("m.zma and s.zma: the resonance with the mass added"),
              std::string::npos)
        << swapped.err;
}

TEST(FitCli, BadInputIsOneLineAndStatusTwo) {
    WorkFolder folder;
    // Each line is frequency, |Z| and phase in degrees; the line starting with '*' is a comment.
    WriteText(folder / "c.zma", "* a capacitor\n100 159.15 -89.8\n1000 15.9 -88\n10000 1.6 -70\n");
    WriteText(folder / "bad.zma", "100 10 5\n200 ten 5\n");
    const struct {
        const char* args;
        const char* says;
    } kBad[] = {
        {"fit none.zma --model capacitor", "none.zma: cannot be read"},
        {"fit bad.zma --model capacitor", "bad.zma:2: expected \"frequency |Z| phase-degrees\""},
        {"fit c.zma --model capacitor --fix Re=1", "no parameter \"Re\" in the capacitor model"},
        {"fit c.zma --model capacitor --fix ESL=2x", "--fix: \"2x\" is not a value"},
        {"fit c.zma --model capacitor --fix ESL", "--fix: \"ESL\" is not NAME=VALUE"},
        {"fit c.zma --model capacitor --re 6", "--re and --voice-coil are for --model speaker"},
        {"fit c.zma --model speaker",
         "the fit ran away \\(.*\\): the curve does not show a speaker"},
        {"fit c.zma --model diode", "--model"},
        {"fit c.zma --model speaker --sd 130", "are for a second sweep \\(--second FILE\\)"},
        {"fit c.zma --model capacitor --second c.zma --box-litres 5",
         "--second is for --model speaker"},
        {"fit c.zma --model speaker --second c.zma --added-mass 1 --box-litres 5",
         "--second needs one of --added-mass GRAMS and --box-litres L"},
        {"sweep --virtual R=1 --fix Re=1", "--fix requires --fit"},
    };
    for (const auto& c : kBad) {
        const CliRun run = folder.cli(c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        // Each says is used as a regex, which is why literal parentheses in it are escaped.
        EXPECT_TRUE(std::regex_search(run.err, std::regex(c.says))) << c.args << "\n" << run.err;
        // The error must be a single line, so a trailing newline is not expected to add a second
        // element after Split.
        EXPECT_EQ(Split(run.err, '\n').size(), 1u) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

}  // namespace
}  // namespace kalvex::test
