#pragma once

// The colours of the instrument's pictures. The scales and the icon use the classic 16-colour
// look, pure colours only; yellow and lime are the read-outs' colours for the low and the high
// tone. Silver is the ground of the level scale.

#include <QRgb>

namespace kalvex::palette {

constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kYellow = qRgb(255, 255, 0);
constexpr QRgb kLime = qRgb(0, 255, 0);
constexpr QRgb kWhite = qRgb(255, 255, 255);
constexpr QRgb kSilver = qRgb(192, 192, 192);

}  // namespace kalvex::palette
