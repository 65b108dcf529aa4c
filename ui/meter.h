#pragma once
// The needle on the meter's drawing surface and the widths of the level bar's shapes.

#include <QImage>

#include "measure/measurement.h"

class QWidget;

namespace kalvex {

class ImageCanvas;

// Draws over the needle at `position` in the colour of the surface's pixel (0, 0), the
// background of every scale. Window thread.
void EraseNeedle(ImageCanvas& canvas, float position);

// Draws the needle at `position` in red from the pivot. Window thread.
void DrawNeedle(ImageCanvas& canvas, float position);

// Wipes the surface black and draws `scale` at its top-left corner. Window thread.
void ShowScale(ImageCanvas& canvas, const QImage& scale);

// Sets the widths of the level bar and the overload mark, keeping their heights.
void ApplyLevel(QWidget& bar, QWidget& mark, const LevelWidths& level);

}  // namespace kalvex
