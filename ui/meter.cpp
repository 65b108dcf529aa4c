/*
 * Draws and erases the meter's needle on an image canvas, paints a scale, and resizes the level
 * shapes.
 */
#include "ui/meter.h"

#include <QWidget>

#include "ui/widgets.h"

namespace kalvex {
namespace {

void NeedleLine(ImageCanvas& canvas, float position, const QColor& color) {
    const Point end = NeedleEndPoint(position);
    canvas.drawLine(QPoint(kNeedlePivot.x, kNeedlePivot.y), QPoint(end.x, end.y), color);
}

}  // namespace

void EraseNeedle(ImageCanvas& canvas, float position) {
    // Erasing repaints the same line in the colour at (0, 0), which also overwrites any scale
    // marks the needle lay over.
    NeedleLine(canvas, position, canvas.pixel(QPoint(0, 0)));
}

void DrawNeedle(ImageCanvas& canvas, float position) {
    NeedleLine(canvas, position, ColorFromBgr(kRed));
}

void ShowScale(ImageCanvas& canvas, const QImage& scale) {
    canvas.fill(Qt::black);
    canvas.drawPicture(QPoint(0, 0), scale);
}

void ApplyLevel(QWidget& bar, QWidget& mark, const LevelWidths& level) {
    bar.resize(level.bar, bar.height());
    mark.resize(level.mark, mark.height());
}

}  // namespace kalvex
