// kalvex --sweep through its binary on a virtual X display (Xvfb, the xcb platform): a sweep on
// the virtual bench run to the end, the cursor read where the mouse points, a fit, and the
// exports written by the window's own code (driven by KALVEX_SWEEP_EXPORT). Skips without
// xvfb-run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Distinct colours in a coarse grid over the picture: a blank picture has one.
int Colours(const QImage& image) {
    std::vector<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            const QRgb c = image.pixel(x, y);
            if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
        }
    }
    return static_cast<int>(seen.size());
}

TEST(SweepWindowXvfb, ASweepRunsToTheEndIsReadByTheCursorAndExported) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kalvex-sweepwin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string command =
        "cd '" + dir.string() +
        "' && QT_QPA_PLATFORM=xcb KALVEX_SWEEP_EXPORT=. KALVEX_SWEEP_POINTS=10 "
        "KALVEX_SWEEP_FIT=resistor timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' '" +
        std::string(KALVEX_BINARY) + "' --sweep --virtual R=1k >log.txt 2>&1";
    const int status = std::system(command.c_str());
    const std::string log = ReadText(dir / "log.txt");
    ASSERT_EQ(status, 0) << log;

    // The cursor read the middle point (the sixth of ten) where the mouse pointed.
    EXPECT_NE(log.find("Cursor: f = "), std::string::npos) << log;
    EXPECT_NE(log.find("|Z| = "), std::string::npos) << log;
    EXPECT_NE(log.find("resistor with "), std::string::npos) << log;  // the fit's summary
    EXPECT_NE(log.find("10 of 10 points, raw (uncalibrated)"), std::string::npos) << log;

    const auto zma = Lines(ReadText(dir / "sweep.zma"));
    ASSERT_EQ(zma.size(), 11u) << log;
    std::vector<double> frequencies;
    for (std::size_t i = 1; i < zma.size(); ++i) {
        double f = 0, z = 0, theta = 0;
        ASSERT_EQ(std::sscanf(zma[i].c_str(), "%lf %lf %lf", &f, &z, &theta), 3) << zma[i];
        EXPECT_NEAR(z, 1000.0, 50.0) << zma[i];
        frequencies.push_back(f);
    }
    EXPECT_NEAR(frequencies.front(), 20.0, 0.1);
    EXPECT_NEAR(frequencies.back(), 20000.0, 10.0);
    char middle[32];
    std::snprintf(middle, sizeof middle, "Cursor: f = %.6g", frequencies[5]);
    EXPECT_NE(log.find(middle), std::string::npos) << middle << "\n" << log;
    EXPECT_EQ(Lines(ReadText(dir / "sweep.csv")).size(), 11u);

    const std::string svg = ReadText(dir / "sweep.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("Hz"), std::string::npos);
    const QImage png(QString::fromStdString((dir / "sweep.png").string()));
    ASSERT_FALSE(png.isNull());
    EXPECT_EQ(png.size(), QSize(960, 600));
    EXPECT_GT(Colours(png), 3);
    const QImage window(QString::fromStdString((dir / "window.png").string()));
    ASSERT_FALSE(window.isNull());
    EXPECT_GT(Colours(window), 3);
    std::filesystem::remove_all(dir);
}

}  // namespace
