/*
 * Writes sweep results as ZMA and CSV text files. WriteCsv emits CsvHeader and then one CsvRow per
 * point, and WriteZma writes a comment line and then a line per successful point. Both go through
 * finish, which turns any stream failure into ExportError.
 */
#include "sweep/export.h"

#include <cstdio>
#include <fstream>

#include "core/shortest_text.h"

namespace kalvex::sweep {

namespace {

// Flushing first makes buffered write failures show in the stream state; a file that never opened
// also leaves the stream failed, so both cases throw here.
void finish(std::ofstream& out, const std::filesystem::path& file) {
    out.flush();
    if (!out) throw ExportError(file.string() + ": cannot be written");
}

}  // namespace

std::string CsvHeader() {
    return "frequency_hz,r_ohm,x_ohm,z_ohm,theta_deg,ls_h,cs_f,u_r_ohm,u_x_ohm,u_z_ohm,"
           "u_theta_deg,u_ls_cs,correction,error\n";
}

std::string CsvRow(const PointResult& p, const std::string& token) {
    // Frequency, eleven empty value columns, token and message make the header's fourteen columns.
    if (p.error) return ShortestText(p.frequency) + ",,,,,,,,,,,," + token + "," + *p.error + "\n";
    const std::string lsCs = ShortestText(p.lsCs);
    std::string row = ShortestText(p.frequency);
    for (double v : {p.z.re, p.z.im, p.magnitude, p.thetaDegrees}) row += "," + ShortestText(v);
    // The single value lands in ls_h when inductive, otherwise in cs_f.
    row += "," + (p.inductive ? lsCs : std::string()) + "," + (p.inductive ? std::string() : lsCs);
    for (double v : {p.uR, p.uX, p.uMagnitude, p.uTheta, p.uLsCs}) row += "," + ShortestText(v);
    // The trailing comma leaves the error column empty.
    return row + "," + token + ",\n";
}

void WriteZma(const std::filesystem::path& file, const std::vector<PointResult>& points,
              const std::string& correction) {
    std::ofstream out(file, std::ios::trunc);
    out << "* Kalvex impedance sweep, " << correction << "\n";
    char line[96];
    for (const PointResult& p : points) {
        if (p.error) continue;
        std::snprintf(line, sizeof line, "%.6f %.6f %.4f\n", p.frequency, p.magnitude,
                      p.thetaDegrees);
        out << line;
    }
    finish(out, file);
}

void WriteCsv(const std::filesystem::path& file, const std::vector<PointResult>& points,
              const std::string& token) {
    std::ofstream out(file, std::ios::trunc);
    out << CsvHeader();
    for (const PointResult& p : points) out << CsvRow(p, token);
    finish(out, file);
}

}  // namespace kalvex::sweep
