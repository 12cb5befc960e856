// Window geometry in twips. Every window keeps the left, top, width and height of its
// controls in twips (the unit the layouts and the resize rules are written in) and only
// turns them into pixels, at 15 twips to the pixel, when it places the widget.
#pragma once

#include <QWidget>
#include <cstdint>

namespace vp {

inline constexpr int TwipsPerPixel = 15;

// Twips to pixels: 15 twips make one pixel.
constexpr int Px(int twips)
{
    return twips / TwipsPerPixel;
}

constexpr int Twips(int pixels)
{
    return pixels * TwipsPerPixel;
}

struct TwipRect {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    friend bool operator==(const TwipRect&, const TwipRect&) = default;
};

// Places the widget and remembers the twips it was given.
void Place(QWidget* widget, int left, int top, int width, int height);
void Place(QWidget* widget, const TwipRect& rect);
// The twips last given to the widget (its pixel geometry, converted, when it was never placed).
TwipRect Geometry(const QWidget* widget);
void SetLeft(QWidget* widget, int left);
void SetTop(QWidget* widget, int top);
void SetWidth(QWidget* widget, int width);
void SetHeight(QWidget* widget, int height);

// numerator / denominator rounded to the nearest integer, a half going to the even neighbour.
std::int64_t RoundHalfEven(std::int64_t numerator, std::int64_t denominator);

} // namespace vp
