#include "ui/Twips.h"

#include <QRect>
#include <QVariant>
#include <algorithm>

namespace vp {

namespace {

const char* const TwipsProperty = "vpTwips";

void Apply(QWidget* widget, const TwipRect& r)
{
    widget->setProperty(TwipsProperty, QRect(r.Left, r.Top, r.Width, r.Height));
    widget->setGeometry(Px(r.Left), Px(r.Top), std::max(0, Px(r.Width)), std::max(0, Px(r.Height)));
}

} // namespace

void Place(QWidget* widget, int left, int top, int width, int height)
{
    Apply(widget, TwipRect{left, top, width, height});
}

void Place(QWidget* widget, const TwipRect& rect)
{
    Apply(widget, rect);
}

TwipRect Geometry(const QWidget* widget)
{
    const QVariant stored = widget->property(TwipsProperty);
    if (stored.isValid()) {
        const QRect r = stored.toRect();
        return TwipRect{r.x(), r.y(), r.width(), r.height()};
    }
    const QRect g = widget->geometry();
    return TwipRect{Twips(g.x()), Twips(g.y()), Twips(g.width()), Twips(g.height())};
}

void SetLeft(QWidget* widget, int left)
{
    TwipRect r = Geometry(widget);
    r.Left = left;
    Apply(widget, r);
}

void SetTop(QWidget* widget, int top)
{
    TwipRect r = Geometry(widget);
    r.Top = top;
    Apply(widget, r);
}

void SetWidth(QWidget* widget, int width)
{
    TwipRect r = Geometry(widget);
    r.Width = width;
    Apply(widget, r);
}

void SetHeight(QWidget* widget, int height)
{
    TwipRect r = Geometry(widget);
    r.Height = height;
    Apply(widget, r);
}

std::int64_t RoundHalfEven(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    std::int64_t q = numerator / denominator;
    std::int64_t r = numerator % denominator;
    if (r < 0) { // floor division
        q -= 1;
        r += denominator;
    }
    const std::int64_t twice = 2 * r;
    if (twice > denominator || (twice == denominator && q % 2 != 0))
        ++q;
    return q;
}

} // namespace vp
