/*
 * Builds the widgets the windows are made of and gives them a shared font, palette and placement;
 * the other helpers convert Latin-1 text, format sizes, copy table rows and put windows on screen.
 * The Make functions create a child of the given parent, set it up and pass its position in twips
 * to Place. Colours go through the palette: SetBackground pairs a background with the text colour
 * that TextOn picks by contrast, while SetBoxBackground changes only the Base role, which
 * BoxBackground reads back. ShowModalOver and ShowMessage create the native window first, because
 * the link to an owner needs it.
 */
#include "ui/Controls.h"

#include "ui/Twips.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace vp {

QString Latin1(const std::string& text)
{
    // The length is passed along, so a NUL byte inside the text is kept instead of ending it.
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Latin1(const QString& text)
{
    // Characters above U+00FF have no Latin-1 byte and are lost or replaced here; only Latin-1
    // text survives the round trip.
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QColor ButtonFace()
{
    // Naming the Active group keeps the colour the same when the asking window is inactive or the
    // control is disabled.
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Button);
}

QColor BoxBase()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Base);
}

namespace {

double Luminance(const QColor& colour)
{
    // Undoes the sRGB curve for a channel in the range 0 to 1: linear near black, a power above
    // that. The weights below add up to 1, so black gives 0 and white gives 1.
    auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // Putting the lighter colour on top makes the argument order irrelevant. Black and white give
    // (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor TextOn(const QColor& background)
{
    const QColor black(0x00, 0x00, 0x00);
    const QColor white(0xFF, 0xFF, 0xFF);
    // A tie goes to black. Grey 0x80 has a luminance of about 0.216, so black scores 0.266 / 0.05
    // = 5.3 and white 1.05 / 0.266 = 3.9, and black is chosen.
    return ContrastRatio(background, black) >= ContrastRatio(background, white) ? black : white;
}

QFont WindowFont()
{
    // The layouts were drawn for a narrow 8-point sans serif: Arial's metrics, or DejaVu's
    // condensed cut where only DejaVu is installed.
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

QFont SmallFont(qreal points)
{
    QFont font = WindowFont();
    // Replaces the family list from WindowFont, with Arial now ahead of Liberation Sans; the style
    // hint carries over.
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setPointSizeF(points);
    return font;
}

void SetBackground(QWidget* widget, const QColor& colour)
{
    const QColor text = TextOn(colour);
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, colour);
    // The disabled group keeps the text colours it had, so a disabled control can still be told
    // apart.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(group, role, text);
    widget->setPalette(p);
    widget->setAutoFillBackground(true);
    // The style paints check boxes over their filled background; a style sheet rule is
    // what gives them a colour of their own.
    if (qobject_cast<QCheckBox*>(widget))
        widget->setStyleSheet(
            widget->styleSheet() +
            QStringLiteral(" QCheckBox { background-color: %1; color: %2; }").arg(colour.name(), text.name()));
}

void SetBoxBackground(QWidget* box, const QColor& colour)
{
    QPalette p = box->palette();
    // Covers the disabled group too, so the box holds this colour until the next call, whether it
    // is enabled or not.
    p.setColor(QPalette::All, QPalette::Base, colour);
    box->setPalette(p);
}

QColor BoxBackground(const QWidget* box)
{
    // Picks the group the box is drawn with; isEnabled() is also false when a parent is disabled.
    const QPalette::ColorGroup group = box->isEnabled() ? QPalette::Active : QPalette::Disabled;
    return box->palette().color(group, QPalette::Base);
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, int top, int width, int height)
{
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    // Buttons in a QDialog start as auto-default, which can let Enter press one from another
    // control.
    b->setAutoDefault(false);
    Place(b, left, top, width, height);
    return b;
}

QLabel* MakeBox(QWidget* parent, const char* caption, int left, int top, int width, int height,
                const QColor& background, bool centred)
{
    auto* l = new QLabel(QString::fromLatin1(caption), parent);
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    l->setLineWidth(1);
    l->setAlignment(centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop));
    l->setMargin(0);
    SetBackground(l, background);
    Place(l, left, top, width, height);
    return l;
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top, int width, int height)
{
    auto* l = new QLabel(QString::fromLatin1(caption), parent);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Place(l, left, top, width, height);
    return l;
}

QGroupBox* MakeFrame(QWidget* parent, const char* caption, int left, int top, int width, int height)
{
    auto* f = new QGroupBox(QString::fromLatin1(caption), parent);
    Place(f, left, top, width, height);
    return f;
}

QCheckBox* MakeCheck(QWidget* parent, const char* caption, int left, int top, int width, int height)
{
    auto* c = new QCheckBox(QString::fromLatin1(caption), parent);
    Place(c, left, top, width, height);
    return c;
}

QLineEdit* MakeText(QWidget* parent, int left, int top, int width, int height)
{
    auto* t = new QLineEdit(parent);
    SetBoxBackground(t, BoxBase());
    Place(t, left, top, width, height);
    return t;
}

QPlainTextEdit* MakeMultiLine(QWidget* parent, int left, int top, int width, int height)
{
    auto* t = new QPlainTextEdit(parent);
    t->setReadOnly(true);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks between words where possible and inside a word otherwise, so a long unbroken string
    // still fits the width.
    t->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    SetBoxBackground(t, BoxBase());
    Place(t, left, top, width, height);
    return t;
}

QString SizeText(std::int64_t bytes)
{
    constexpr double KiB = 1024.0;
    const auto value = static_cast<double>(bytes);
    // Negative counts also end here and are shown as plain bytes. Above this the unit grows by
    // 1024: 2621440 bytes is 2621440 / 1048576, shown as "2.5 MiB".
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (value < KiB * KiB)
        return QString::number(value / KiB, 'f', 1) + QStringLiteral(" KiB");
    if (value < KiB * KiB * KiB)
        return QString::number(value / (KiB * KiB), 'f', 1) + QStringLiteral(" MiB");
    return QString::number(value / (KiB * KiB * KiB), 'f', 2) + QStringLiteral(" GiB");
}

QString ExactBytes(std::int64_t bytes)
{
    return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
}

QString RowsText(const QAbstractItemView* table, bool withHeader)
{
    const QAbstractItemModel* model = table->model();
    if (!model)
        return {};
    // A view without a selection model yields no rows. selectedRows() reports only rows selected
    // across all their columns.
    QModelIndexList rows = table->selectionModel() ? table->selectionModel()->selectedRows() : QModelIndexList();
    // The selection model promises no order, so the rows are sorted into the table's own.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    // Builds one line from a function that gives a column's text, shared by the header and the
    // rows. Tabs and line feeds inside a cell become spaces, since they would otherwise split it
    // into extra columns or lines.
    auto cells = [&](auto text) {
        QStringList row;
        for (int c = 0; c < model->columnCount(); ++c)
            row << text(c).replace(u'\t', u' ').replace(u'\n', u' ');
        lines << row.join(u'\t');
    };
    if (withHeader)
        cells([&](int c) { return model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(); });
    for (const QModelIndex& r : rows)
        cells([&](int c) { return model->index(r.row(), c).data(Qt::DisplayRole).toString(); });
    // The last line ends with a line feed too, but with no lines at all the result stays empty.
    return lines.join(u'\n') + (lines.isEmpty() ? QString() : QStringLiteral("\n"));
}

void CentreOnScreen(QWidget* window, int outerWidth, int outerHeight)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The area's origin is added because a second screen or a panel can move it away from 0. On an
    // area starting at x = 1920 and 1280 wide, a window of 800 pixels goes to 1920 + 480 / 2 =
    // 2160.
    window->move(area.x() + (area.width() - Px(outerWidth)) / 2, area.y() + (area.height() - Px(outerHeight)) / 2);
}

void ShowModalOver(QWidget* window, QWidget* owner)
{
    // Must come before show(): changing the modality of a visible window has no effect.
    window->setWindowModality(Qt::ApplicationModal);
    if (owner) {
        window->winId(); // the native window exists from here on
        // The transient parent lets the window system keep the window above its owner. The owner's
        // top-level window may have no native handle yet, and then the link is left out.
        if (QWindow* handle = window->windowHandle(); handle && owner->window()->windowHandle())
            handle->setTransientParent(owner->window()->windowHandle());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons)
{
    // Not a child of `parent`: the window that asks may be disabled while it waits for a
    // dialog, and a child of a disabled widget could not be answered.
    QMessageBox box(icon, QString::fromLatin1(AppTitle), text, buttons);
    box.setFont(WindowFont());
    if (QAbstractButton* restart = box.button(RestartNowButton))
        restart->setText(QStringLiteral("&Restart now"));
    // Ignore is renamed only beside the restart button; in other boxes it keeps its usual caption.
    if (QAbstractButton* later = box.button(LaterButton); later && box.button(RestartNowButton))
        later->setText(QStringLiteral("&Later"));
    box.setWindowModality(Qt::ApplicationModal);
    if (parent) {
        // Without this call windowHandle() could still be null and the box would get no owner.
        box.winId();
        if (QWindow* handle = box.windowHandle(); handle && parent->window()->windowHandle())
            handle->setTransientParent(parent->window()->windowHandle());
    }
    // Runs a nested event loop until the box is answered, so other events may be handled before
    // this returns.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace vp
