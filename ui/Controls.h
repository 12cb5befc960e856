// Small builders for the controls of the windows, each placed in twips, and the few looks
// they share: background colours, bordered boxes, the button-face colour.
#pragma once

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColor>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <string>

namespace vp {

// The application title, the caption of every message box.
inline constexpr const char* AppTitle = "veskProxyS";

// Latin-1 in and out: the program's texts are 8-bit, one byte a character.
QString Latin1(const std::string& text);
std::string Latin1(const QString& text);

// Colours. A control with a background of its own (the coloured boxes, the log) has its text
// colour fixed with it, so that it reads the same on every desktop theme; everything else
// takes the desktop's palette.
//
// The colour of button faces and of disabled text boxes: the palette's.
QColor ButtonFace();
// The background of an enabled text box: the palette's.
QColor BoxBase();
// Black or white, whichever reads better on `background`.
QColor TextOn(const QColor& background);
// The contrast ratio of two colours, 1 to 21, by the relative luminance of sRGB colours
// (WCAG 2: at least 4.5 for text).
double ContrastRatio(const QColor& a, const QColor& b);

// The font the windows are drawn in, and a smaller one of Arial's metrics for notes.
QFont WindowFont();
QFont SmallFont(qreal points);

// A fixed background, and the text colour that goes with it (TextOn).
void SetBackground(QWidget* widget, const QColor& colour);
// The background of a text box (enabled or not).
void SetBoxBackground(QWidget* box, const QColor& colour);
QColor BoxBackground(const QWidget* box);

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, int top, int width, int height);
// A label with an optional background colour and a thin sunken border.
QLabel* MakeBox(QWidget* parent, const char* caption, int left, int top, int width, int height,
                const QColor& background, bool centred);
QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top, int width, int height);
QGroupBox* MakeFrame(QWidget* parent, const char* caption, int left, int top, int width, int height);
QCheckBox* MakeCheck(QWidget* parent, const char* caption, int left, int top, int width, int height);
QLineEdit* MakeText(QWidget* parent, int left, int top, int width, int height);
// Multi-line, read-only, with a vertical scroll bar.
QPlainTextEdit* MakeMultiLine(QWidget* parent, int left, int top, int width, int height);

// A size for the eye, "512 B", "1.5 KiB", "12.3 MiB", "1.20 GiB", and the exact count for its
// tooltip, "1536 bytes".
QString SizeText(std::int64_t bytes);
QString ExactBytes(std::int64_t bytes);

// The selected rows of a table, in the order shown: each row's cells (as displayed) separated
// by tabs, one line each; the header's captions first when `withHeader`.
QString RowsText(const QAbstractItemView* table, bool withHeader = false);

// Centres a window on its screen, `outerWidth` by `outerHeight` twips with its frame.
void CentreOnScreen(QWidget* window, int outerWidth, int outerHeight);
// Makes `window` a modal window kept above `owner` (owner may be null).
void ShowModalOver(QWidget* window, QWidget* owner);

// The "Restart now" button of a message box that offers it (a standard button relabelled, so
// that whoever answers the box finds it by its role).
inline constexpr QMessageBox::StandardButton RestartNowButton = QMessageBox::Retry;
inline constexpr QMessageBox::StandardButton LaterButton = QMessageBox::Ignore; // "Later" beside it

// A message box titled with the application title; returns the button pressed.
QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

} // namespace vp
