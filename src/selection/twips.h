#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tombolix {

// Layouts are given in twips (1/1440 inch). At the reference 96 dots per inch a pixel is 15 twips, and
// Qt's device-independent pixels keep that true on high-density screens.
inline constexpr int kTwipsPerPixel = 15;

constexpr int twipsToPixels(int twips) {
    return twips / kTwipsPerPixel;
}

constexpr QPoint twipPoint(int x, int y) {
    return {twipsToPixels(x), twipsToPixels(y)};
}

constexpr QSize twipSize(int width, int height) {
    return {twipsToPixels(width), twipsToPixels(height)};
}

constexpr QRect twipRect(int x, int y, int width, int height) {
    return {twipPoint(x, y), twipSize(width, height)};
}

} // namespace tombolix
