// Draws the instrument's pictures: the three meter scales, the level scale and the icon.
//
//   kalvex-draw-pictures <folder>
//
// writes <folder>/scales/{resistance,inductance,capacitance,level}.png and
// <folder>/icons/kalvex.png, the layout that pictures.qrc embeds, and the same icon at the
// icon theme's sizes in <folder>/icons/hicolor/<size>x<size>/apps/kalvex.png, the layout
// that is installed. The PNGs are committed; run this only to change a picture.
//
// The scales are hard-edged 16-colour pictures (no anti-aliasing) so every pixel is exactly
// black, yellow, lime or white: the meter erases its needle in the colour of pixel (0, 0) and
// must find clean black wherever the needle sweeps.

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "resources/palette.h"

namespace kalvex {
namespace {

using namespace palette;

// The classic 16-colour palette; the scales and the icon are stored with it.
const QVector<QRgb> kPalette16 = {
    qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
    qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
    qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
    qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255),
};

constexpr int kScaleWidth = 256;
constexpr int kScaleHeight = 80;
constexpr double kPivotX = 128;
constexpr double kPivotY = 230;
// The needle (195 px, 2-px pen) reaches about 196.5 px from the pivot; the arc's inner edge
// stays a pixel and a half beyond that so neither the needle nor its erasing touches the scale.
constexpr double kArcInner = 199;
constexpr double kArcOuter = 201;
constexpr double kTickOuter = 206;
// Labels keep a small gap above the tick ends.
constexpr double kLabelClearance = 210;
constexpr int kMarks = 10;

// Direction of needle position p about the pivot, radians from +x with y up.
double markAngle(double position) { return 2.152 - 0.13 * position; }

struct ScaleDesign {
    QString file;
    QStringList labels;  // at needle positions 0 to 9
    QString unit;
    // Ticks and labels take `left` before the mark firstRightLabel and `right` from it on;
    // the arc changes colour at the tick arcSwitch.
    QRgb left;
    QRgb right;
    int firstRightLabel;
    int arcSwitch;

    QRgb markColour(int position) const { return position < firstRightLabel ? left : right; }
};

// Yellow where the value comes from the low tone, lime where it comes from the high tone,
// as on the read-outs.
std::vector<ScaleDesign> scaleDesigns() {
    return {
        {"resistance",
         {"0", "0,01", "0,1", "1", "10", "100", "1k", "10k", "100k", "1M"},
         QStringLiteral("[Ω]"),
         kYellow,
         kYellow,
         kMarks,
         kMarks},
        {"inductance",
         {"0", "100n", QStringLiteral("1µ"), QStringLiteral("10µ"), QStringLiteral("100µ"), "1m",
          "10m", "100m", "1", "10"},
         "[H]",
         kLime,
         kYellow,
         8,
         7},
        {"capacitance",
         {"10 000", "1000", "100", "10", "1", "0,1", "0,01", "1000p", "100p", "0"},
         QStringLiteral("[µF]"),
         kYellow,
         kLime,
         3,
         3},
    };
}

// A text rendered hard-edged: only its lit pixels, cropped to them.
struct Glyphs {
    QImage mask;   // 8-bit grey; at least half lit counts as lit
    int baseline;  // the mask's last row above the baseline; descenders hang below it
    QSize size() const { return mask.size(); }
    bool lit(int x, int y) const { return mask.constScanLine(y)[x] >= 128; }
};

Glyphs renderText(const QString& text) {
    constexpr int kBaseline = 16;
    QFont font("DejaVu Sans");
    font.setPixelSize(9);
    font.setStyleStrategy(QFont::NoAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
    QImage canvas(64, 24, QImage::Format_Grayscale8);
    canvas.fill(0);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::TextAntialiasing, false);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(4, kBaseline, text);
    }
    // Anything the rasteriser still softened is decided by a plain threshold.
    const Glyphs whole{canvas, kBaseline - 1};
    QRect box;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            if (whole.lit(x, y)) box |= QRect(x, y, 1, 1);
        }
    }
    return {canvas.copy(box), kBaseline - 1 - box.top()};
}

void stamp(QImage& image, const Glyphs& glyphs, QPoint topLeft, QRgb colour) {
    for (int y = 0; y < glyphs.mask.height(); ++y) {
        for (int x = 0; x < glyphs.mask.width(); ++x) {
            if (glyphs.lit(x, y)) image.setPixel(topLeft + QPoint(x, y), colour);
        }
    }
}

// The pixel at distance r along the direction of needle position p, shifted sideways by
// `across` pixels (clockwise positive).
QPoint alongMark(double position, double r, double across) {
    const double a = markAngle(position);
    return {static_cast<int>(std::lround(kPivotX + r * std::cos(a) + across * std::sin(a))),
            static_cast<int>(std::lround(kPivotY - r * std::sin(a) + across * std::cos(a)))};
}

// Places a label above its tick: centred on the tick's direction, kept inside the picture and
// pushed outwards until the nearest point of the text above its baseline is kLabelClearance
// from the pivot and the label keeps a pixel's gap to every label placed before it.
std::optional<QRect> placeLabel(const Glyphs& glyphs, double angle,
                                const std::vector<QRect>& taken) {
    const int width = glyphs.size().width();
    for (double r = kTickOuter;; r += 0.25) {
        const double ax = kPivotX + r * std::cos(angle);
        const double ay = kPivotY - r * std::sin(angle);
        const int left =
            std::clamp(static_cast<int>(std::lround(ax - width / 2.0)), 1, kScaleWidth - 1 - width);
        const int baseline = static_cast<int>(std::lround(ay));
        const QRect box(QPoint(left, baseline - glyphs.baseline), glyphs.size());
        if (box.top() < 0) return std::nullopt;
        const double nx = std::clamp<double>(kPivotX, left, left + width - 1);
        const bool clear = std::hypot(nx - kPivotX, kPivotY - baseline) >= kLabelClearance &&
                           std::none_of(taken.begin(), taken.end(), [&](const QRect& other) {
                               return other.adjusted(-1, -1, 1, 1).intersects(box);
                           });
        if (clear) return box;
    }
}

QImage drawScale(const ScaleDesign& design) {
    QImage image(kScaleWidth, kScaleHeight, QImage::Format_RGB32);
    image.fill(kBlack);
    const double leftEnd = markAngle(0);
    const double rightEnd = markAngle(kMarks - 1);
    const double switchAngle = markAngle(design.arcSwitch);
    for (int y = 0; y < kScaleHeight; ++y) {
        for (int x = 0; x < kScaleWidth; ++x) {
            const double r = std::hypot(x - kPivotX, kPivotY - y);
            const double angle = std::atan2(kPivotY - y, x - kPivotX);
            if (r >= kArcInner && r < kArcOuter && angle <= leftEnd && angle >= rightEnd) {
                image.setPixel(x, y, angle > switchAngle ? design.left : design.right);
            }
        }
    }
    // Two-pixel ticks stepped out along the needle's own directions, starting on the arc.
    for (int p = 0; p < kMarks; ++p) {
        for (double r = kArcInner + 1; r <= kTickOuter; r += 0.25) {
            for (double across : {-0.5, 0.5}) {
                image.setPixel(alongMark(p, r, across), design.markColour(p));
            }
        }
    }

    const Glyphs unit = renderText(design.unit);
    std::vector<QRect> taken = {
        QRect(QPoint(kScaleWidth - 2 - unit.size().width(), 1), unit.size())};
    stamp(image, unit, taken.front().topLeft(), kWhite);
    for (int p = 0; p < kMarks; ++p) {
        const QString& text = design.labels[p];
        const Glyphs label = renderText(text);
        const std::optional<QRect> box = placeLabel(label, markAngle(p), taken);
        if (!box) {
            std::fprintf(stderr, "%s: no room for \"%s\"\n", qPrintable(design.file),
                         qPrintable(text));
            std::exit(1);
        }
        taken.push_back(*box);
        stamp(image, label, box->topLeft(), design.markColour(p));
    }
    return image;
}

// Silver ground, a black bar with a tick pair every 12 columns above and below it.
QImage drawLevelScale() {
    QImage image(130, 12, QImage::Format_RGB32);
    image.fill(kSilver);
    for (int x = 1; x <= 121; ++x) {
        for (int y = 4; y <= 7; ++y) image.setPixel(x, y, kBlack);
    }
    for (int x = 1; x <= 121; x += 12) {
        for (int y : {1, 2, 9, 10}) image.setPixel(x, y, kBlack);
    }
    return image;
}

// The icon's sizes: the window's own at 32 px and the desktop's usual icon-theme sizes.
constexpr std::array<int, 6> kIconSizes = {16, 32, 48, 64, 128, 256};

// "KX" in blocky lime letters on black: a 10 x 7 grid of square blocks, centred. At 32 px a
// block is 3 pixels; every size keeps that share of the width, in whole pixels, so the
// letters stay hard-edged.
QImage drawIcon(int size) {
    static const std::array<const char*, 7> kLetters = {
        "X..X.X...X",  //
        "X..X.X...X",  //
        "X.X...X.X.",  //
        "XX.....X..",  //
        "X.X...X.X.",  //
        "X..X.X...X",  //
        "X..X.X...X",  //
    };
    constexpr int kColumns = 10;
    constexpr int kRows = static_cast<int>(kLetters.size());
    const int block = size * 3 / 32;
    const int left = (size - kColumns * block) / 2;
    const int top = (size - kRows * block) / 2;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(kBlack);
    QPainter painter(&image);
    for (int row = 0; row < kRows; ++row) {
        for (int col = 0; kLetters[row][col] != '\0'; ++col) {
            if (kLetters[row][col] == 'X') {
                painter.fillRect(left + col * block, top + row * block, block, block,
                                 QColor(kLime));
            }
        }
    }
    return image;
}

bool save(const QImage& image, const QString& path) {
    if (image.save(path, "PNG")) return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

QImage to16Colours(const QImage& image) {
    return image.convertToFormat(QImage::Format_Indexed8, kPalette16, Qt::ThresholdDither);
}

}  // namespace
}  // namespace kalvex

int main(int argc, char** argv) {
    using namespace kalvex;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kalvex-draw-pictures <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath("scales") || !folder.mkpath("icons")) {
        std::fprintf(stderr, "cannot create folders below %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    for (const ScaleDesign& design : scaleDesigns()) {
        ok &=
            save(to16Colours(drawScale(design)), folder.filePath("scales/" + design.file + ".png"));
    }
    ok &= save(drawLevelScale(), folder.filePath("scales/level.png"));
    ok &= save(to16Colours(drawIcon(32)), folder.filePath("icons/kalvex.png"));
    for (const int size : kIconSizes) {
        const QString theme = QStringLiteral("icons/hicolor/%1x%1/apps").arg(size);
        ok &= folder.mkpath(theme) &&
              save(to16Colours(drawIcon(size)), folder.filePath(theme + "/kalvex.png"));
    }
    return ok ? 0 : 1;
}
