// kalvex-cli sweep --plot and fit --plot through the binary: the files read back as pictures
// of the asked size with the axes' texts, and a name that is no picture is refused before
// the sweep.

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QSet>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

const std::string kSpeaker =
    "sweep --virtual \"speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)\" --points 20 ";

// The SVG's texts, joined: a title may be written as several runs (a glyph from another font).
QString SvgText(const std::filesystem::path& file) {
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly)) return {};
    QXmlStreamReader xml(&in);
    QString text;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::Characters) text += xml.text();
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return text;
}

// A picture, not a blank page: many colours (antialiased curves, markers and text) and a
// fair share of pixels that are not white.
void ExpectPicture(const std::filesystem::path& file) {
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull()) << file;
    EXPECT_EQ(image.size(), QSize(960, 600));
    QSet<QRgb> colours;
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            colours.insert(c);
            inked += qGray(c) < 200;
        }
    }
    EXPECT_GT(colours.size(), 50);
    EXPECT_GT(inked, image.width() * image.height() / 100);
}

TEST(PlotCli, SweepAndFitWritePicturesWithTheirAxes) {
    WorkFolder folder;
    const struct {
        std::string args;
        const char* file;
        bool model;
    } kCases[] = {
        {kSpeaker + "--zma s.zma --plot sweep.svg", "sweep.svg", false},
        {kSpeaker + "--fit speaker --plot fitted.SVG", "fitted.SVG", true},
        {kSpeaker + "--csv --plot sweep.png", "sweep.png", false},
        {"fit s.zma --model speaker --plot fit.png", "fit.png", true},
        {"fit s.zma --model speaker --plot fit.svg", "fit.svg", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        // No display, no platform chosen, no runtime folder: Qt starts offscreen, quietly.
        const CliRun run =
            folder.cli(c.args, "QT_QPA_PLATFORM= DISPLAY= WAYLAND_DISPLAY= XDG_RUNTIME_DIR=");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Split(run.err, '\n').size(), c.args.rfind("sweep", 0) == 0 ? 1u : 0u)
            << run.err;  // the sweep's note only
        const std::filesystem::path file = folder / c.file;
        if (file.extension() == ".png") {
            ExpectPicture(file);
            continue;
        }
        EXPECT_TRUE(QSvgRenderer(QString::fromStdString(file.string())).isValid());
        const QString text = SvgText(file);
        for (const char* want : {"Frequency", "Hz", "|Z|", "Phase", "\u03b8", "measured"}) {
            EXPECT_TRUE(text.contains(QString::fromUtf8(want))) << want;
        }
        // The model's legend entry is there exactly when a model was drawn.
        EXPECT_EQ(text.contains("model"), c.model);
    }
}

TEST(PlotCli, APathThatIsNoPictureIsOneLineAndStatusTwo) {
    WorkFolder folder;
    const CliRun zma = folder.cli(kSpeaker + "--zma s.zma");
    ASSERT_EQ(zma.status, 0) << zma.err;
    const struct {
        std::string args;
        const char* says;
        bool measured;  // the sweep ran and wrote its other outputs
    } kCases[] = {
        {kSpeaker + "--zma t.zma --plot plot.pdf", "plot.pdf: not a .svg or .png", false},
        {kSpeaker + "--plot plot", "plot: not a .svg or .png", false},
        {"fit s.zma --model speaker --plot plot.jpg", "plot.jpg: not a .svg or .png", false},
        {kSpeaker + "--zma t.zma --plot missing/plot.png", "missing/plot.png: cannot be written",
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(folder / "t.zma");
        const CliRun run = folder.cli(c.args);
        EXPECT_EQ(run.status, 2);
        const auto lines = Split(run.err, '\n');
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.says), std::string::npos) << run.err;
        // Refused up front: one line, nothing measured; else the sweep's note and this line.
        EXPECT_EQ(lines.size(), c.measured ? 2u : 1u) << run.err;
        EXPECT_EQ(run.out.empty(), !c.measured);
        if (c.args.find("t.zma") != std::string::npos) {
            EXPECT_EQ(std::filesystem::exists(folder / "t.zma"), c.measured);
        }
    }
}

}  // namespace
}  // namespace kalvex::test
