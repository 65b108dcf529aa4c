/*
 * Tests the two curve readers: ZMA text of frequency, magnitude and phase in degrees, and the
 * sweep's CSV of real and imaginary parts with uncertainties. Both give complex impedance points.
 * Refusals are CurveFileError, whose message starts with the name passed in and, where one line is
 * at fault, that line's number.
 */
#include "fit/curve_file.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalvex::fit {
namespace {

// ZMA lines may end in \r\n. Blank lines and lines starting with '*', even after spaces, are
// skipped. Spaces or tabs separate columns. 10 at 90 degrees gives 0+10j, and 5 at -45 degrees
// gives an imaginary part of -5/sqrt(2).
TEST(CurveFile, ReadsZmaAndTheSweepCsv) {
    const auto zma = ParseZma(
        "* Kalvex impedance sweep, corrected\r\n\r\n  * another comment\n"
        "100.000000 10.000000 90.0000\r\n1000\t5\t-45\n",
        "z.zma");
    ASSERT_EQ(zma.size(), 2u);
    EXPECT_NEAR(zma[0].z.real(), 0.0, 1e-12);
    EXPECT_NEAR(zma[0].z.imag(), 10.0, 1e-12);
    EXPECT_NEAR(zma[1].z.imag(), -5.0 / std::sqrt(2.0), 1e-12);
    // ZMA carries no uncertainty, so uR is 0.
    EXPECT_EQ(zma[1].uR, 0.0);

    // The point the sweep could not measure is left out; uncertainties are kept.
    const auto csv = ParseSweepCsv(
        "frequency_hz,r_ohm,x_ohm,z_ohm,theta_deg,ls_h,cs_f,u_r_ohm,u_x_ohm,u_z_ohm,"
        "u_theta_deg,u_ls_cs,correction,error\n"
        "20,6.5,0.3,6.5,2.6,0.002,,0.01,0.02,0.01,0.1,1e-5,raw,\n"
        "40,,,,,,,,,,,,raw,the level is too low\n"
        "80,7,-1,7.1,-8,,2e-3,0.03,0.04,0.01,0.1,1e-5,raw,\n",
        "s.csv");
    // The 40 Hz row has empty values and an error text, so it is dropped, leaving the 20 and 80 Hz
    // rows.
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[1].frequency, 80.0);
    EXPECT_EQ(csv[1].z, std::complex<double>(7, -1));
    EXPECT_EQ(csv[0].uR, 0.01);
    EXPECT_EQ(csv[0].uX, 0.02);
}

TEST(CurveFile, NamesTheLineOfBadInput) {
    const struct {
        bool csv;
        const char* text;
        const char* message;
    } cases[] = {
        {false, "* only comments\n", "f: no points"},
        {false, "100 10\n", "f:1: expected \"frequency |Z| phase-degrees\""},
        {false, "100 10 5\n200 1O 5\n", "f:2:"},
        {false, "100 10 5 7\n", "f:1:"},
        {true, "f,r,x\n1,2,3\n", "f:1: expected a header with frequency_hz, r_ohm and x_ohm"},
        {true, "frequency_hz,r_ohm,x_ohm\n1,2,abc\n", "f:2: expected numbers"},
        {true, "frequency_hz,r_ohm,x_ohm\n", "f: no points"},
    };
    for (const auto& c : cases) {
        try {
            c.csv ? ParseSweepCsv(c.text, "f") : ParseZma(c.text, "f");
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const CurveFileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace kalvex::fit
