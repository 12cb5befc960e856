// The main window: its layout, resizing, counters, clear commands, log menu, statistics
// grid, activity timer, Start/Stop states, and the batched displays.
#include "platform/EventLoop.h"
#include "platform/System.h"
#include "status/ConnectionStats.h"
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/Controls.h"
#include "ui/RequestList.h"
#include "ui/frmConfiguration.h"
#include "ui/frmMain.h"
#include "ui/frmUser.h"
#include "ui/frmUserLogin.h"
#include "users/Base64.h"
#include "users/UserFile.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace vp {
namespace {

using test::RunUntil;

// Drives the proxy's main window the way a user would, by clicks, keys and resizing, and reads the
// results back from its controls. The fixture gives each test a new window on a temporary folder
// and a ProxyContext that window and test share, so a test can change settings, counters or
// statistics and see the window follow. Text sent to the window is queued, so a test runs the
// event loop before it reads a display. Message boxes and dialogs hold up the click that opens
// them, so their answers are put in a test::Script beforehand. Layout figures are in twips, 15 to
// the pixel.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Several tests close the main window and then go on using it or the event loop. With Qt's
        // default setting, closing the last visible window would ask the application to quit in
        // the middle of a test.
        QApplication::setQuitOnLastWindowClosed(false);
        // The folder has to be in the context before the window is built on it, so that whatever
        // the window reads or writes lands in the temporary folder and not beside the test
        // program.
        context.AppFolder = app.Path();
        test::RunOnTestEngineThreadsCores();
        window = std::make_unique<frmMain>(context);
        window->Timer1.stop(); // the tests tick it by hand
    }
    void TearDown() override
    {
        // Some tests end with the proxy still listening, for example those that press Start and
        // check only captions or tooltips. The engine belongs to the window, so it is stopped
        // while the window still exists.
        if (window->Engine().Listening())
            window->Engine().StopProxy();
        window.reset();
    }

    // Runs the event loop until the queued displays have been shown; a change that comes soon
    // after a redraw waits for the busy interval.
    void Flushed() { RunFor(frmMain::BusyFlushMs + frmMain::FlushMs * 2); }
    static void RunFor(int ms) { test::RunFor(ms); }

    // Members are destroyed in reverse order, so the window goes first, then the context, then the
    // folder. Keep this order: the window works on the context, and the context points into the
    // folder.
    test::TempFolder app;
    // Shared with the window, not copied: a port set here after SetUp is the one Start listens on,
    // and the clear buttons change the counters held here.
    ProxyContext context;
    std::unique_ptr<frmMain> window;
};

// Reads the visible text of a control whatever its class, so that one table can hold buttons,
// labels, text boxes and group boxes. qobject_cast gives null for a class that does not fit and
// the next one is tried. A control of some other class gives an empty string, which fails against
// any expected text except an empty one.
QString Caption(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* t = qobject_cast<QLineEdit*>(w))
        return t->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    return {};
}

TEST_F(MainWindowTest, OpensWithItsCaptionCountersAndButtonsReady)
{
    // The version in the caption is built from the same macros as the program's, so a new version
    // number needs no change here.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("veskProxyS - stopped  -  (Ver. %1.%2.%3)")
                                         .arg(VP_VERSION_MAJOR)
                                         .arg(VP_VERSION_MINOR)
                                         .arg(VP_VERSION_REVISION));
    const std::vector<std::pair<QWidget*, const char*>> texts = {
        {window->cmdSwitch, "S&tart"},
        {window->cmdConfiguration, "&Config"},
        {window->cmdClearLog, "Cl&ear"},
        {window->cmdDeleteCache, "C&lear Cache"},
        {window->cmdStoreResource, "&Store Resource"},
        {window->cmdClearReq, "&Req Clear"},
        {window->cmdHit_Clear, "&Hit Clear"},
        {window->Label1, "0"},
        {window->Label2, "0"},
        {window->Label3, "0"},
        {window->Label4, "0"},
        {window->Label5, "IDLE"},
        {window->Label6, "0"},
        {window->lblRequests, "Requests"},
        {window->lblCacheHits, "Cache Hits"},
        {window->lblStatuslb, "Status"},
        {window->lblStatus, ""},
        {window->txtRequests, "0 / 0"},
        {window->txtCache_Hits, "0 / 0"},
        {window->fraLog, "Proxy Logs"},
        {window->fraRequest, "Request Header"},
        {window->fraResponse, "Response Header"},
        {window->fraStat, "Connection Request Statistic"},
    };
    for (const auto& [control, text] : texts)
        EXPECT_EQ(Caption(control), QString::fromLatin1(text)) << control->metaObject()->className();
    for (QWidget* b : {static_cast<QWidget*>(window->cmdSwitch), static_cast<QWidget*>(window->cmdConfiguration),
                       static_cast<QWidget*>(window->cmdDeleteCache), static_cast<QWidget*>(window->cmdStoreResource)})
        EXPECT_TRUE(b->isEnabled());
    EXPECT_FALSE(window->txtResource->text().isEmpty());

    // The tab control opens on "Header"; the other tabs' frames are hidden.
    ASSERT_EQ(window->tabProxy->Tabs(), 6);
    const char* captions[] = {"Log", "Header", "Stat", "Requests", "Cache", "Charts"};
    for (int tab = 0; tab < 6; ++tab)
        EXPECT_EQ(window->tabProxy->TabCaption(tab), QString::fromLatin1(captions[tab]));
    EXPECT_EQ(window->tabProxy->Tab(), frmMain::TabHeader);
    // isVisible is true only when the widget and all its parents are shown, so before this call
    // even the frames of the open tab would count as hidden.
    window->show();
    EXPECT_TRUE(window->fraRequest->isVisible());
    EXPECT_TRUE(window->fraResponse->isVisible());
    EXPECT_FALSE(window->fraLog->isVisible());
    EXPECT_FALSE(window->fraStat->isVisible());
    window->tabProxy->SetTab(frmMain::TabStat);
    EXPECT_TRUE(window->fraStat->isVisible());
    EXPECT_FALSE(window->fraRequest->isVisible());
    // Each tab of our own shows its frame alone.
    const std::pair<int, QWidget*> own[] = {{frmMain::TabRequests, window->fraRequests},
                                            {frmMain::TabCache, window->fraCache},
                                            {frmMain::TabCharts, window->fraCharts}};
    // Goes through the three frames for each of the three tabs, nine checks in all, so a frame
    // left over from the tab before is noticed as well as one that fails to appear.
    for (const auto& [tab, frame] : own) {
        window->tabProxy->SetTab(tab);
        for (const auto& [other, otherFrame] : own)
            EXPECT_EQ(otherFrame->isVisible(), other == tab) << tab << " " << other;
        EXPECT_FALSE(window->fraStat->isVisible()) << tab;
        EXPECT_FALSE(window->fraLog->isVisible()) << tab;
    }

    // The statistics grid: one fixed header row, four columns.
    EXPECT_EQ(window->flxStatistic->Rows(), 1);
    EXPECT_EQ(window->flxStatistic->Cols(), 4);
    const char* headers[] = {"No.", "IP Address", "Host Name", "Connection"};
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(window->flxStatistic->TextMatrix(0, c), QString::fromLatin1(headers[c]));

    // The log menu and the timer.
    EXPECT_EQ(window->mnuLog->title(), QStringLiteral("Log"));
    ASSERT_EQ(window->mnuLog->actions().size(), 1);
    EXPECT_EQ(window->mnuClearLog->text(), QStringLiteral("Clear"));
    EXPECT_EQ(window->Timer1.interval(), 2000);
}

// Checks the window as it opens, before any resizing by the test. The tables are split by what
// stays fixed: whole rectangles for controls that keep both place and size, corners for those
// whose size follows the window, and sizes for those that are only moved.
TEST_F(MainWindowTest, ControlsSitWhereTheLayoutPutsThemAndLookAsDrawn)
{
    // Controls the resize rules never move, and the sizes of the ones they only move.
    struct Case {
        QWidget* control;
        TwipRect rect;
    };
    const Case cases[] = {
        {window->cmdSwitch, {0, 0, 1035, 405}},      {window->cmdConfiguration, {1080, 0, 1035, 405}},
        {window->cmdClearLog, {2145, 0, 1035, 405}}, {window->Label1, {3240, 0, 495, 255}},
        {window->Label2, {3720, 0, 495, 255}},       {window->Label3, {4200, 0, 495, 255}},
        {window->Label4, {4680, 0, 495, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Geometry(c.control), c.rect) << Caption(c.control).toStdString();
        // Checks the pixels as well as the twips: cmdSwitch is 1035 x 405 twips, which is 69 x 27
        // pixels at 15 twips each.
        EXPECT_EQ(c.control->geometry(), QRect(Px(c.rect.Left), Px(c.rect.Top), Px(c.rect.Width), Px(c.rect.Height)));
    }
    struct Corner {
        QWidget* control;
        int left, top;
    };
    // The left and top values hold for the opening size. Those of the two bottom rows and of
    // fraResponse depend on the window height: 6330 is 7380 - 1050, 6680 is 7380 - 700, and 2897
    // is 390 plus the 2507 height of the frame above it.
    const Corner corners[] = {
        {window->tabProxy, 0, 420},         {window->fraLog, 90, 390},          {window->lstLog, 120, 210},
        {window->fraRequest, 90, 390},      {window->txtRequest, 150, 240},     {window->fraResponse, 90, 2897},
        {window->txtResponse, 150, 270},    {window->fraStat, 90, 390},         {window->flxStatistic, 120, 240},
        {window->lblRequests, 0, 6330},     {window->txtRequests, 840, 6330},   {window->cmdClearReq, 2040, 6330},
        {window->lblCacheHits, 0, 6680},    {window->txtCache_Hits, 840, 6680}, {window->cmdHit_Clear, 2040, 6680},
        {window->cmdDeleteCache, 5130, 60},
    };
    for (const Corner& c : corners) {
        EXPECT_EQ(Geometry(c.control).Left, c.left) << c.control->metaObject()->className();
        EXPECT_EQ(Geometry(c.control).Top, c.top) << c.control->metaObject()->className();
    }
    struct Size {
        QWidget* control;
        int width, height;
    };
    const Size sizes[] = {
        {window->cmdDeleteCache, 1575, 285}, {window->cmdStoreResource, 1575, 285},
        {window->lblRequests, 855, 285},     {window->txtRequests, 1095, 285},
        {window->cmdClearReq, 960, 285},     {window->lblStatuslb, 615, 255},
        {window->Label5, 735, 255},          {window->Label6, 375, 255},
        {window->lblCacheHits, 855, 285},    {window->txtCache_Hits, 1095, 285},
        {window->cmdHit_Clear, 960, 285},    {window->txtResource, 6705, 285},
    };
    for (const Size& s : sizes) {
        EXPECT_EQ(Geometry(s.control).Width, s.width) << s.control->metaObject()->className();
        EXPECT_EQ(Geometry(s.control).Height, s.height) << s.control->metaObject()->className();
    }

    // It opens at its design size: 6825 x 7380 twips with the frame.
    EXPECT_EQ(Twips(window->width()) + frmMain::FrameWidth, 6825);
    EXPECT_EQ(Twips(window->height()) + frmMain::FrameHeight, 7380);

    struct Look {
        QWidget* control;
        QColor background;
        bool centred;
    };
    const Look looks[] = {
        {window->Label1, QColor(0x00, 0xFF, 0x00), true},        {window->Label2, QColor(0xFF, 0x80, 0x00), true},
        {window->Label5, QColor(0xC0, 0xC0, 0x00), true},        {window->Label6, QColor(0xFF, 0xFF, 0x00), true},
        {window->lblRequests, QColor(0xC0, 0xC0, 0x00), false},  {window->lblStatuslb, QColor(0x00, 0xFF, 0x00), false},
        {window->lblCacheHits, QColor(0x00, 0xC0, 0x00), false}, {window->lblStatus, QColor(0x80, 0xFF, 0x80), false},
    };
    for (const Look& l : looks) {
        // The table holds plain QWidget pointers, so the cast both reaches the label's own
        // properties and checks the class. A null result has to end the test, since the following
        // lines use the pointer.
        auto* box = qobject_cast<QLabel*>(l.control);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(test::DrawnBackground(box), l.background) << Caption(box).toStdString();
        EXPECT_NE(box->frameShape(), QFrame::NoFrame);
        // alignment() combines horizontal and vertical flags, so the horizontal one is picked out
        // before comparing; a label that is also centred vertically still passes.
        EXPECT_EQ((box->alignment() & Qt::AlignHCenter) != 0, l.centred) << Caption(box).toStdString();
    }
    // These two are compared with each other rather than with a fixed colour, so the check holds
    // whatever background they are drawn on.
    EXPECT_EQ(test::DrawnBackground(window->Label3), test::DrawnBackground(window->Label4));
    // A scrolling list paints its lines on its viewport, so the black background has to be looked
    // for there and not on the list itself.
    EXPECT_EQ(test::DrawnBackground(window->lstLog->viewport()), QColor(0, 0, 0));
    EXPECT_EQ(window->lstLog->palette().color(QPalette::Text), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_TRUE(window->txtRequests->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(window->txtCache_Hits->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(window->txtRequest->isReadOnly());
    EXPECT_EQ(window->txtRequest->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(window->txtResponse->isReadOnly());
}

// Expected geometry after the resize rules, worked out by hand for one window size.
struct ResizeCase {
    const char* name;
    int W, H, SW, SH;
    // The tab is as wide as SW and SH - 375 - 1100 high. For the opening size that is 6990 - 1475
    // = 5515.
    int tabWidth, tabHeight;
    // The frame is 200 narrower and 500 lower than the tab: 6705 - 200 = 6505 and 5515 - 500 =
    // 5015.
    int frameWidth, frameHeight;           // fraLog and fraStat
    // The list is 200 narrower and 240 lower than its frame, giving 6305 and 4775. The grid has
    // the same width but is 320 lower than the frame, giving 4695.
    int listWidth, listHeight, gridHeight; // lstLog (its width is also the grid's), flxStatistic
    // Each header frame takes half the frame height, and an odd half loses its fraction: 5015 / 2
    // gives 2507, and 11525 / 2 gives 5762. The text box inside is 400 lower and 300 narrower, and
    // the response frame starts where the request frame ends, at 390 + 2507 = 2897.
    int headerFrameHeight, headerBoxHeight, headerBoxWidth, responseTop;
    // The list width less 100 is shared out 1 : 2 : 4 : 2, each column rounded to the nearest
    // twip. For 6305 that is 6205 / 9 = 689.4, so the columns are 689, 1379, 2758 and 1379.
    int columns[4];
    // The vertical places count from H: the resource box is at H - 1400, the first row at H - 1050
    // and the second at H - 700. The resource box is as wide as SW.
    int resourceTop, resourceWidth, row1Top, row2Top;
    // The store button ends at the right edge, at SW - 1575. The status column starts at the
    // middle, and for an odd width the left part takes the extra twip: 6705 splits into 3353 and
    // 3352. Label5 follows 615 further right and Label6 another 735 after that.
    int storeLeft, statusLeft, statusWidth, label5Left, label6Left;
};

// The last row is chosen so that the columns divide evenly: 4600 - 100 = 4500, and a ninth of it
// is exactly 500. The other two rows make the rounding of the columns show.
const ResizeCase resizeCases[] = {
    {"opening size",          6825, 7380, 6705, 6990, 6705, 5515, 6505, 5015, 6305, 4775, 4695, 2507, 2107, 6205, 2897,
     {689, 1379, 2758, 1379}, 5980, 6705, 6330, 6680, 5130, 3353, 3352, 3968, 4703},
    {"large",
     18120,
     13890,
     18000,
     13500,
     18000,
     12025,
     17800,
     11525,
     17600,
     11285,
     11205,
     5762,
     5362,
     17500,
     6152,
     {1944, 3889, 7778, 3889},
     12490,
     18000,
     12840,
     13190,
     16425,
     9000,
     9000,
     9615,
     10350},
    {"grid 4600 wide",        5120, 7380, 5000, 6990, 5000, 5515, 4800, 5015, 4600, 4775, 4695, 2507, 2107, 4500, 2897,
     {500, 1000, 2000, 1000}, 5980, 5000, 6330, 6680, 3425, 2500, 2500, 3115, 3850},
};

TEST_F(MainWindowTest, ResizeRulesPlaceEveryControlForSeveralWindowSizes)
{
    for (const ResizeCase& c : resizeCases) {
        SCOPED_TRACE(c.name);
        // Calls the rules directly with twips, so the result does not depend on the real window
        // size, the window manager or the minimum size. The same window is used for every row, so
        // each row also shows that nothing is left over from the size before it.
        window->ResizeLayout(c.W, c.H, c.SW, c.SH);
        EXPECT_EQ(Geometry(window->tabProxy).Width, c.tabWidth);
        EXPECT_EQ(Geometry(window->tabProxy).Height, c.tabHeight);
        // The frames of all the tabs but the header one share a place and size, including those
        // that are hidden at the moment. A new tab with a single frame belongs in this list.
        for (QWidget* f : {static_cast<QWidget*>(window->fraLog), static_cast<QWidget*>(window->fraStat),
                           static_cast<QWidget*>(window->fraRequests), static_cast<QWidget*>(window->fraCache),
                           static_cast<QWidget*>(window->fraCharts)}) {
            EXPECT_EQ(Geometry(f).Left, 90);
            EXPECT_EQ(Geometry(f).Top, 390);
            EXPECT_EQ(Geometry(f).Width, c.frameWidth);
            EXPECT_EQ(Geometry(f).Height, c.frameHeight);
        }
        EXPECT_EQ(Geometry(window->lstLog).Width, c.listWidth);
        EXPECT_EQ(Geometry(window->lstLog).Height, c.listHeight);
        EXPECT_EQ(Geometry(window->flxStatistic).Width, c.listWidth);
        EXPECT_EQ(Geometry(window->flxStatistic).Height, c.gridHeight);
        for (QWidget* f : {static_cast<QWidget*>(window->fraRequest), static_cast<QWidget*>(window->fraResponse)}) {
            EXPECT_EQ(Geometry(f).Width, c.frameWidth);
            EXPECT_EQ(Geometry(f).Height, c.headerFrameHeight);
        }
        for (QWidget* t : {static_cast<QWidget*>(window->txtRequest), static_cast<QWidget*>(window->txtResponse)}) {
            EXPECT_EQ(Geometry(t).Width, c.headerBoxWidth);
            EXPECT_EQ(Geometry(t).Height, c.headerBoxHeight);
        }
        EXPECT_EQ(Geometry(window->fraRequest).Top, 390);
        EXPECT_EQ(Geometry(window->fraResponse).Top, c.responseTop);
        for (int col = 0; col < 4; ++col) {
            EXPECT_EQ(window->flxStatistic->ColWidth(col), c.columns[col]) << "column " << col;
            // ColWidth answers in twips and columnWidth in the pixels Qt really uses, so both are
            // compared; setting one without the other would show here.
            EXPECT_EQ(window->flxStatistic->columnWidth(col), Px(c.columns[col])) << "column " << col;
        }
        EXPECT_EQ(Geometry(window->txtResource).Top, c.resourceTop);
        EXPECT_EQ(Geometry(window->txtResource).Width, c.resourceWidth);
        // The casts are needed because the list mixes labels, text boxes and buttons, and a braced
        // list in a range-for must have one element type.
        for (QWidget* w : {static_cast<QWidget*>(window->lblRequests), static_cast<QWidget*>(window->txtRequests),
                           static_cast<QWidget*>(window->cmdClearReq), static_cast<QWidget*>(window->cmdStoreResource),
                           static_cast<QWidget*>(window->lblStatuslb), static_cast<QWidget*>(window->Label5),
                           static_cast<QWidget*>(window->Label6)})
            EXPECT_EQ(Geometry(w).Top, c.row1Top) << w->metaObject()->className() << " " << Caption(w).toStdString();
        for (QWidget* w : {static_cast<QWidget*>(window->lblCacheHits), static_cast<QWidget*>(window->txtCache_Hits),
                           static_cast<QWidget*>(window->cmdHit_Clear), static_cast<QWidget*>(window->lblStatus)})
            EXPECT_EQ(Geometry(w).Top, c.row2Top) << Caption(w).toStdString();
        EXPECT_EQ(Geometry(window->cmdStoreResource).Left, c.storeLeft);
        // Both cache buttons are 1575 wide and keep to the right edge, so they share a left
        // position although one stands at the top of the window and the other in the bottom row.
        EXPECT_EQ(Geometry(window->cmdDeleteCache).Left, c.storeLeft);
        EXPECT_EQ(Geometry(window->cmdDeleteCache).Top, 60);
        EXPECT_EQ(Geometry(window->lblStatus).Left, c.statusLeft);
        EXPECT_EQ(Geometry(window->lblStatus).Width, c.statusWidth);
        EXPECT_EQ(Geometry(window->lblStatuslb).Left, c.statusLeft);
        EXPECT_EQ(Geometry(window->Label5).Left, c.label5Left);
        EXPECT_EQ(Geometry(window->Label6).Left, c.label6Left);
    }
}

// A resize rule is skipped when its result would not be positive, and the control then keeps the
// size it had. The test first sets a good size, so that a kept height can be told from a newly
// worked out one.
TEST_F(MainWindowTest, TabKeepsItsHeightWhenTheWindowIsTooLowForIt)
{
    window->ResizeLayout(6825, 7380, 6705, 6990);
    ASSERT_EQ(Geometry(window->tabProxy).Height, 5515);
    // Inner heights from just above the button height - 30 up to that plus 1100 would give
    // the tab 0 or less; heights at or below it skip the rule.
    for (int SH : {376, 1200, 1475, 375, 0}) {
        SCOPED_TRACE(SH);
        window->ResizeLayout(4620, SH + 390, 4500, SH);
        EXPECT_EQ(Geometry(window->tabProxy).Height, 5515);
        // The width has its own rule, so it follows the new size even though the height is kept.
        EXPECT_EQ(Geometry(window->tabProxy).Width, 4500);
    }
    // The smallest height that counts: 1476 - 375 - 1100 = 1.
    window->ResizeLayout(4620, 1476 + 390, 4500, 1476);
    EXPECT_EQ(Geometry(window->tabProxy).Height, 1);
    // Below the frame guards the frames keep their sizes too.
    EXPECT_EQ(Geometry(window->fraLog).Height, 5015);
}

TEST_F(MainWindowTest, ResizingTheRealWindowRunsTheRules)
{
    window->show();
    // In pixels: 600 x 500 is 9000 x 7500 twips, the inner size from which the values below are
    // worked out.
    window->resize(600, 500);
    // The resize event may arrive only after the event loop has run, so the test waits for its
    // effect. The result of the wait is not checked here because the next line makes the same
    // comparison and shows the value on failure.
    RunUntil([&] { return Geometry(window->tabProxy).Width == 9000; }, 2000);
    EXPECT_EQ(Geometry(window->tabProxy).Width, 9000);
    EXPECT_EQ(Geometry(window->tabProxy).Height, 7500 - 375 - 1100);
    EXPECT_EQ(Geometry(window->txtResource).Top, 7500 + 390 - 1400);
    EXPECT_EQ(window->tabProxy->width(), 600);
}

// Each clear button resets one pair of counters, in the shared context as well as on screen, and
// leaves the other pair alone.
TEST_F(MainWindowTest, CountersShowAfterTheBatchAndClearSeparately)
{
    struct Case {
        const char* name;
        // A pointer to a member of frmMain, not to a button: the table names which button to
        // press, and the button itself is looked up in the test's own window at the click.
        QPushButton* frmMain::*button;
        const char* requests;
        const char* hits;
        Counters after;
    };
    const Case cases[] = {
        {"Req Clear", &frmMain::cmdClearReq, "0 / 0", "5 / 3", Counters{0, 0, 5, 3}},
        {"Hit Clear", &frmMain::cmdHit_Clear, "7 / 2", "0 / 0", Counters{7, 2, 0, 0}},
    };
    window->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the click in the case before has reset one pair.
        // Starting from four different values makes it plain which pair a button touches.
        context.counters = Counters{7, 2, 5, 3};
        window->CountersChanged(context.counters);
        Flushed();
        EXPECT_EQ(window->txtRequests->text(), QStringLiteral("7 / 2"));
        EXPECT_EQ(window->txtCache_Hits->text(), QStringLiteral("5 / 3"));
        QTest::mouseClick(window.get()->*c.button, Qt::LeftButton);
        // No Flushed() after the click: a clear command has to show its result at once, unlike the
        // counts that arrive from the engine.
        EXPECT_EQ(window->txtRequests->text(), QString::fromLatin1(c.requests));
        EXPECT_EQ(window->txtCache_Hits->text(), QString::fromLatin1(c.hits));
        EXPECT_EQ(context.counters.RequestCount, c.after.RequestCount);
        EXPECT_EQ(context.counters.HeadRequestCount, c.after.HeadRequestCount);
        EXPECT_EQ(context.counters.CacheFoundCount, c.after.CacheFoundCount);
        EXPECT_EQ(context.counters.CacheHitCount, c.after.CacheHitCount);
    }
}

// The engine calls these display methods while it works, so they only store what to show, and a
// later pass of the event loop puts it into the controls. The test reads the controls before and
// after that pass.
TEST_F(MainWindowTest, DisplaysAreBatchedAndTheLogKeepsItsLastLines)
{
    window->show();
    window->WriteLog("first");
    window->ShowRequestHeader("Socket 1 :\r\nGET http://a/ HTTP/1.1\r\n");
    window->ShowResource("http://a/");
    window->ShowCacheStatus("stored");
    EXPECT_EQ(window->lstLog->count(), 0); // nothing shown inside the engine's call
    EXPECT_TRUE(window->txtRequest->toPlainText().isEmpty());
    ASSERT_TRUE(RunUntil([&] { return window->lstLog->count() == 1; }, 1000));
    EXPECT_EQ(window->lstLog->Line(0), QStringLiteral("first"));
    // The box's plain text has single line feeds where the text sent had CR LF, so the expected
    // text is written with \n.
    EXPECT_TRUE(window->txtRequest->toPlainText().startsWith(QStringLiteral("Socket 1 :\nGET http://a/ HTTP/1.1")));
    EXPECT_EQ(window->txtResource->text(), QStringLiteral("http://a/"));
    EXPECT_EQ(window->lblStatus->text(), QStringLiteral("stored"));

    for (int k = 0; k < frmMain::LogLimit + 500; ++k)
        window->WriteLog("line " + std::to_string(k));
    Flushed();
    ASSERT_EQ(window->lstLog->count(), frmMain::LogLimit);
    EXPECT_EQ(window->lstLog->Line(0), QStringLiteral("line 500"));
    EXPECT_EQ(window->lstLog->Line(frmMain::LogLimit - 1), QStringLiteral("line 1499"));
}

TEST_F(MainWindowTest, HeaderBoxesEmptyThemselvesBeforeGrowingPast16384Characters)
{
    // The length the box already holds decides, not the length it would reach. After the first
    // text it holds 10002 characters, so the second is added and makes 20004; that is past 16384,
    // so the third text empties the box first and then stands alone.
    const std::string a(10000, 'a'), b(10000, 'b'), c(100, 'c');
    window->SendResponseHeader(a);
    window->SendResponseHeader(b);
    Flushed();
    EXPECT_EQ(window->txtResponse->toPlainText().size(), 20002); // both, each with its line end
    window->SendResponseHeader(c);
    Flushed();
    EXPECT_EQ(window->txtResponse->toPlainText(), QString::fromStdString(c + "\n"));
    // The stored text keeps CR LF while the text box shows a single line feed, so the same content
    // counts one character more per line here than in toPlainText.
    EXPECT_EQ(window->ResponseBox().Text(), c + "\r\n");
    EXPECT_TRUE(window->txtRequest->toPlainText().isEmpty());
}

// The two commands differ in reach: the button empties the log, both header boxes and the resource
// line, while the menu entry empties the log alone.
TEST_F(MainWindowTest, ClearCommandsEmptyWhatTheyName)
{
    // Fills all four displays and checks that the fill worked, so that an empty control afterwards
    // is the work of the command. The log must hold exactly one line, which on the second call
    // also shows that the first clear left nothing behind.
    auto fill = [&] {
        window->WriteLog("a log line");
        window->ShowRequestHeader("request");
        window->SendResponseHeader("response");
        window->ShowResource("http://resource/");
        Flushed();
        ASSERT_EQ(window->lstLog->count(), 1);
        ASSERT_FALSE(window->txtRequest->toPlainText().isEmpty());
    };
    window->show();
    fill();
    QTest::mouseClick(window->cmdClearLog, Qt::LeftButton);
    EXPECT_EQ(window->lstLog->count(), 0);
    EXPECT_TRUE(window->txtRequest->toPlainText().isEmpty());
    EXPECT_TRUE(window->txtResponse->toPlainText().isEmpty());
    EXPECT_TRUE(window->txtResource->text().isEmpty());
    // Looks at the stored text too. If only the control were emptied, the next header would bring
    // the old ones back.
    EXPECT_TRUE(window->RequestBox().Text().empty());

    fill();
    window->mnuClearLog->trigger();
    EXPECT_EQ(window->lstLog->count(), 0);
    EXPECT_FALSE(window->txtRequest->toPlainText().isEmpty());
    EXPECT_FALSE(window->txtResponse->toPlainText().isEmpty());
    EXPECT_EQ(window->txtResource->text(), QStringLiteral("http://resource/"));
}

TEST_F(MainWindowTest, TheLogShowsTimesAndColoursFiltersAndKeepsTheChatterBehindDetails)
{
    window->show();
    window->tabProxy->SetTab(frmMain::TabLog);
    // WriteLog is given the text alone, so the window must tell the kinds apart by the wording. A
    // changed message in the program may therefore also change its colour or whether it is hidden;
    // the samples here follow the messages' real shape.
    const std::vector<std::pair<std::string, LogKind>> lines = {
        {"Listening on port 8080", LogKind::StartStop},
        {"Initialize Socket 0", LogKind::Chatter},
        {"Accept connection request from client 127.0.0.1:4000", LogKind::Chatter},
        {"Request from 203.0.113.9 refused: not admitted", LogKind::Refusal},
        {"Sending data to 93.184.216.34:80 Size:120", LogKind::Chatter},
        {"No response from example.org: connection refused", LogKind::Failure},
        {"The cache index veskProxyS.mdb was missing: made it empty", LogKind::Info},
    };
    for (const auto& [line, kind] : lines)
        window->WriteLog(line);
    Flushed();
    LogList* log = window->lstLog;
    // count() covers the stored lines and ShownCount() those that pass the filter and the details
    // box. Hidden chatter is still stored, which is why it can be brought back further down.
    EXPECT_EQ(log->count(), 7); // every line is kept
    EXPECT_FALSE(log->chkDetails->isChecked());
    auto shown = [log] {
        std::vector<std::string> texts;
        // The time takes 8 characters and two spaces follow, so the message starts at position 10.
        for (int k = 0; k < log->ShownCount(); ++k)
            texts.push_back(log->ShownLine(k).mid(10).toStdString()); // after "HH:mm:ss  "
        return texts;
    };
    EXPECT_EQ(shown(),
              (std::vector<std::string>{"Listening on port 8080", "Request from 203.0.113.9 refused: not admitted",
                                        "No response from example.org: connection refused",
                                        "The cache index veskProxyS.mdb was missing: made it empty"}));
    // Each with the local time it arrived.
    EXPECT_TRUE(log->ShownLine(0).contains(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  Listening"))))
        << log->ShownLine(0).toStdString();
    const QTime stamped = QTime::fromString(log->ShownLine(0).left(8), QStringLiteral("HH:mm:ss"));
    ASSERT_TRUE(stamped.isValid());
    // Allows two minutes, also across midnight. A line stamped 23:59:59 and read at 00:00:01 is
    // 86398 seconds apart by the clock, and 86398 % 86280 = 118 passes, while a plain difference
    // would fail.
    EXPECT_LE(std::abs(stamped.secsTo(QTime::currentTime())) % (24 * 3600 - 120), 120);
    // Refusals, failures and start/stop lines in colours of their own, each readable on black.
    const QColor black(0, 0, 0);
    std::set<QRgb> colours;
    for (int k = 0; k < log->ShownCount(); ++k) {
        colours.insert(log->ShownColour(k).rgb());
        EXPECT_GE(ContrastRatio(log->ShownColour(k), black), 7.0) << k;
    }
    // One line of each of the four kinds is shown, so four different colours mean that no two
    // kinds look alike.
    EXPECT_EQ(colours.size(), 4u);
    test::SaveScreenshot(window.get(), "frmMain_Log_Kinds");

    // Details brings the chatter back; the filter narrows to the lines that hold its text.
    log->chkDetails->setChecked(true);
    EXPECT_EQ(log->ShownCount(), 7);
    EXPECT_GE(ContrastRatio(LogModel::ColourOf(LogKind::Chatter), black), 4.5);
    // Typed in capitals although the lines have it in small letters, so the filter must ignore
    // case. The details box is still ticked here, so chatter would be listed too if it held the
    // word.
    QTest::keyClicks(log->txtFilter, QStringLiteral("REFUSED"));
    EXPECT_EQ(shown(), (std::vector<std::string>{"Request from 203.0.113.9 refused: not admitted",
                                                 "No response from example.org: connection refused"}));
    // The two conditions work together: a line must hold the filter's text and, if it is chatter,
    // the details box must be ticked.
    log->chkDetails->setChecked(false);
    log->txtFilter->setText(QStringLiteral("socket"));
    EXPECT_EQ(log->ShownCount(), 0); // the only such line is chatter
    log->txtFilter->clear();
    // An empty filter lets every line through, which leaves the 4 lines that are not chatter out
    // of 7.
    EXPECT_EQ(log->ShownCount(), 4);
    // Lines that arrive go through the same filter.
    log->txtFilter->setText(QStringLiteral("stopped"));
    window->WriteLog("Disconnecting all connection");
    window->WriteLog("Proxy server stopped");
    Flushed();
    EXPECT_EQ(shown(), (std::vector<std::string>{"Proxy server stopped"}));
}

TEST_F(MainWindowTest, RightClickOnTheLogOpensItsMenuBesideThePointer)
{
    window->show();
    window->tabProxy->SetTab(frmMain::TabLog);
    window->WriteLog("one");
    Flushed();
    QWidget* list = window->lstLog->viewport();

    // The left button is tried first, with the menu closed, to show that it is the right button
    // that opens it and not just any click on the list.
    QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(30, 40));
    EXPECT_FALSE(window->mnuLog->isVisible());

    QTest::mouseClick(list, Qt::RightButton, {}, QPoint(30, 40));
    ASSERT_TRUE(window->mnuLog->isVisible());
    const QPoint inList = list->mapTo(window->lstLog, QPoint(30, 40));
    // The menu opens 240 twips to the right of and 1060 below the pointer's place in the list,
    // taken as a place in the window. With no border round the viewport, x = 30 is 450 twips, and
    // 450 + 240 = 690 gives 46 pixels. The sum is made in twips before converting, so that
    // rounding falls in the same place.
    const QPoint expected = window->mapToGlobal(QPoint(Px(Twips(inList.x()) + 240), Px(Twips(inList.y()) + 1060)));
    EXPECT_EQ(window->mnuLog->pos(), expected);

    // Its command also reacts to the right button.
    const QPoint item = window->mnuLog->actionGeometry(window->mnuClearLog).center();
    QTest::mouseClick(window->mnuLog, Qt::RightButton, {}, item);
    EXPECT_EQ(window->lstLog->count(), 0);
    // An open menu would hold the mouse and keyboard, so none is left behind for the next test.
    window->mnuLog->hide();
}

TEST_F(MainWindowTest, TimerTicksTheHeartbeatAndEveryFifthTickTheFileActivity)
{
    std::vector<FileActivity> reports = {{0, 0, 0}, {2, 2, 3}, {1, 1, 0}};
    std::size_t calls = 0;
    // Hands out the reports one by one and then repeats the last, while calls counts how often it
    // was asked. The first report is all zero, so the display at tick 5 does not change although
    // the watchdog ran.
    window->onFileWatchdog = [&] { return reports[std::min(calls++, reports.size() - 1)]; };
    struct Tick {
        int tick;
        const char* heartbeat;
        const char* open;
        const char* activity;
        const char* stall;
        std::size_t watchdogCalls;
    };
    // The heartbeat is a small o on odd ticks and a capital O on even ones. The watchdog is asked
    // on ticks 5, 10 and 15, and its numbers stay on screen in between: tick 14 still shows what
    // tick 10 brought.
    const Tick ticks[] = {
        {1, "o", "0", "IDLE", "0", 0},     {2, "O", "0", "IDLE", "0", 0},     {3, "o", "0", "IDLE", "0", 0},
        {4, "O", "0", "IDLE", "0", 0},     {5, "o", "0", "IDLE", "0", 1},     {6, "O", "0", "IDLE", "0", 1},
        {9, "o", "0", "IDLE", "0", 1},     {10, "O", "2", "WAIT(2)", "3", 2}, {14, "O", "2", "WAIT(2)", "3", 2},
        {15, "o", "1", "WAIT(1)", "0", 3},
    };
    int done = 0;
    for (const Tick& t : ticks) {
        // The ticks in the table are counted from the start and some are left out, so the loop
        // catches up: from row 6 to row 9 it runs the handler three times.
        while (done < t.tick) {
            window->Timer1_Timer();
            ++done;
        }
        SCOPED_TRACE(t.tick);
        EXPECT_EQ(window->Label1->text(), QString::fromLatin1(t.heartbeat));
        EXPECT_EQ(window->Label2->text(), QString::fromLatin1(t.heartbeat));
        EXPECT_EQ(window->Label4->text(), QString::fromLatin1(t.open));
        EXPECT_EQ(window->Label5->text(), QString::fromLatin1(t.activity));
        EXPECT_EQ(window->Label6->text(), QString::fromLatin1(t.stall));
        EXPECT_EQ(calls, t.watchdogCalls);
        // Label3 is checked at every step because no tick may change it; its tooltip says it is
        // always 0.
        EXPECT_EQ(window->Label3->text(), QStringLiteral("0"));
    }
}

TEST_F(MainWindowTest, TimerRunsOnItsOwnFromStartUp)
{
    // A second window, because SetUp has stopped the timer of the fixture's own.
    frmMain fresh(context);
    EXPECT_TRUE(fresh.Timer1.isActive());
    EXPECT_EQ(fresh.Label1->text(), QStringLiteral("0"));
    // The first tick comes after 2000 ms and shows "o", the second after 4000 ms would turn it
    // into "O". Waiting up to 3500 ms leaves room for a slow machine and still ends before the
    // second.
    EXPECT_TRUE(RunUntil([&] { return fresh.Label1->text() == QStringLiteral("o"); }, 3500));
    EXPECT_EQ(fresh.Label2->text(), QStringLiteral("o"));
}

TEST_F(MainWindowTest, StatisticsGridIsRefreshedOnlyByAClick)
{
    window->show();
    window->tabProxy->SetTab(frmMain::TabStat);
    FlexGrid* grid = window->flxStatistic;
    auto click = [&] { QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(4, 4)); };

    // A click with no clients recorded must leave the header row alone and not add an empty row.
    click(); // nothing to show
    EXPECT_EQ(grid->Rows(), 1);

    context.ConnectionStats.RecordConnection("10.0.0.1", "one.lan");
    context.ConnectionStats.RecordConnection("10.0.0.2", "two.lan");
    context.ConnectionStats.RecordConnection("10.0.0.3", "three.lan");
    EXPECT_EQ(grid->Rows(), 1); // not before the click
    click();
    ASSERT_EQ(grid->Rows(), 4);
    const char* rows[][4] = {
        {"1", "10.0.0.1", "one.lan", "1"}, {"2", "10.0.0.2", "two.lan", "1"}, {"3", "10.0.0.3", "three.lan", "1"}};
    for (int r = 1; r <= 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(grid->TextMatrix(r, c), QString::fromLatin1(rows[r - 1][c])) << r << "," << c;
    // The vertical part of the alignment is masked out, so only the left alignment of the number
    // column is checked.
    EXPECT_EQ(grid->CellAlignment(1, 0) & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

    // One more connection of the second client, under another name: only its count changes.
    context.ConnectionStats.RecordConnection("10.0.0.2", "renamed.lan");
    click();
    ASSERT_EQ(grid->Rows(), 4);
    EXPECT_EQ(grid->TextMatrix(2, 3), QStringLiteral("2"));
    EXPECT_EQ(grid->TextMatrix(2, 2), QStringLiteral("two.lan"));
    EXPECT_EQ(grid->TextMatrix(1, 2), QStringLiteral("one.lan"));
    EXPECT_EQ(grid->TextMatrix(1, 3), QStringLiteral("1"));
    EXPECT_EQ(grid->TextMatrix(3, 3), QStringLiteral("1"));
}

// The refresh lets other events run while it fills the grid, so the statistics can grow underneath
// it. It settles the number of rows before that and reads each count afterwards, so a new client
// must wait for the next click while a new count may show at once.
TEST_F(MainWindowTest, RecordsArrivingDuringARefreshShowAtTheNextClick)
{
    window->show();
    window->tabProxy->SetTab(frmMain::TabStat);
    context.ConnectionStats.RecordConnection("10.0.0.1", "one.lan");
    context.ConnectionStats.RecordConnection("10.0.0.2", "two.lan");
    bool added = false;
    // Runs inside the refresh's first yield, as a connection event would.
    platform::Defer([&] {
        context.ConnectionStats.RecordConnection("10.0.0.9", "late.lan");
        context.ConnectionStats.RecordConnection("10.0.0.1", "one.lan");
        added = true;
    });
    // The handler is called directly instead of through a click, so no event loop runs before it
    // starts; the deferred work can run only inside it, which the check on added confirms.
    window->flxStatistic_Click();
    ASSERT_TRUE(added);
    EXPECT_EQ(window->flxStatistic->Rows(), 3);
    EXPECT_EQ(window->flxStatistic->TextMatrix(1, 3), QStringLiteral("2")); // read after the yield
    window->flxStatistic_Click();
    ASSERT_EQ(window->flxStatistic->Rows(), 4);
    EXPECT_EQ(window->flxStatistic->TextMatrix(3, 1), QStringLiteral("10.0.0.9"));
}

// The same button starts and stops, so four clicks in a row go through the table. The second round
// shows that the proxy can listen on the same port again and that the states repeat.
TEST_F(MainWindowTest, StartAndStopSetTheButtonsAsTheStatesTableSays)
{
    context.settings.ListeningPort = test::FreePort();
    window->show();
    struct State {
        const char* after;
        const char* caption;
        // The three flags are whether the engine listens, whether Config can be pressed, and
        // whether the two cache buttons can. Config is available only while stopped; the cache
        // buttons go off with the first Start and do not return with Stop.
        bool listening, config, cacheButtons;
    };
    const State states[] = {
        {"Start", "S&top", true, false, false},
        {"Stop", "S&tart", false, true, false}, // the cache buttons stay off until a restart
        {"Start again", "S&top", true, false, false},
        {"Stop again", "S&tart", false, true, false},
    };
    const QString version = QStringLiteral("  -  (Ver. %1)").arg(QString::fromStdString(platform::VersionText()));
    const QString listening =
        QStringLiteral("veskProxyS - listening on 0.0.0.0:%1").arg(context.settings.ListeningPort) + version;
    for (const State& s : states) {
        SCOPED_TRACE(s.after);
        QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
        // The window's caption says what the proxy is doing.
        EXPECT_EQ(window->windowTitle(), s.listening ? listening : QStringLiteral("veskProxyS - stopped") + version);
        EXPECT_EQ(window->cmdSwitch->text(), QString::fromLatin1(s.caption));
        EXPECT_TRUE(window->cmdSwitch->isEnabled());
        EXPECT_EQ(window->Engine().Listening(), s.listening);
        EXPECT_EQ(window->cmdConfiguration->isEnabled(), s.config);
        EXPECT_EQ(window->cmdDeleteCache->isEnabled(), s.cacheButtons);
        EXPECT_EQ(window->cmdStoreResource->isEnabled(), s.cacheButtons);
    }
}

TEST_F(MainWindowTest, StartOnABusyPortStaysStoppedAndSaysWhyInAMessageBox)
{
    QTcpServer taken;
    // Port 0 lets the system choose a free port, and this server then keeps it, so the Start below
    // is sure to find it taken.
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    context.settings.ListeningPort = taken.serverPort();
    window->show();
    test::Script script;
    // Must be set up before the click: the message box opens inside it, and the click returns only
    // after the box has been answered.
    script.AnswerMessage(QMessageBox::Ok);
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
    EXPECT_TRUE(script.Finished());
    ASSERT_EQ(script.messages.size(), 1u);
    const test::SeenMessage& m = script.messages[0];
    EXPECT_EQ(m.title, QStringLiteral("veskProxyS"));
    EXPECT_EQ(m.icon, QMessageBox::Critical);
    // The address, the port and the reason.
    EXPECT_TRUE(m.text.startsWith(QStringLiteral("The proxy cannot listen on 0.0.0.0:%1: ").arg(taken.serverPort())))
        << m.text.toStdString();
    EXPECT_TRUE(m.text.contains(QString::fromStdString(window->Engine().ListenError()))) << m.text.toStdString();
    EXPECT_FALSE(window->Engine().ListenError().empty());
    EXPECT_EQ(window->cmdSwitch->text(), QStringLiteral("S&tart"));
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("veskProxyS - stopped")));
    EXPECT_TRUE(window->cmdConfiguration->isEnabled());
    // A Start that failed does not count as a run, so the cache buttons stay available, unlike
    // after a real Start and Stop.
    EXPECT_TRUE(window->cmdDeleteCache->isEnabled());
    // The log is a batched display, so the line about the failure is there only after a flush,
    // whereas the caption and buttons were already right.
    Flushed();
    bool said = false;
    for (int k = 0; k < window->lstLog->count(); ++k)
        said = said || window->lstLog->Line(k).contains(QStringLiteral("failed"));
    EXPECT_TRUE(said);
}

TEST_F(MainWindowTest, ClosingWhileClientsAreConnectedAsksFirst)
{
    context.settings.ListeningPort = test::FreePort();
    window->show();
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
    ASSERT_TRUE(window->Engine().Listening());
    std::vector<std::unique_ptr<test::TestClient>> clients;
    // Adds clients until there are n and keeps those already there, so the third case reuses the
    // two of the second. It waits twice: a client can be connected on its own side before the
    // engine has counted it, and the question's number comes from the engine.
    auto connect = [&](int n) {
        while (static_cast<int>(clients.size()) < n) {
            clients.push_back(std::make_unique<test::TestClient>(context.settings.ListeningPort));
            ASSERT_TRUE(clients.back()->WaitConnected());
        }
        ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == n; }, 3000));
    };
    struct Case {
        int clients;
        QMessageBox::StandardButton answer;
        const char* question; // empty: none asked
        bool closed;
    } cases[] = {
        {1, QMessageBox::No, "1 client is connected. Stop the proxy and quit?", false},
        {2, QMessageBox::No, "2 clients are connected. Stop the proxy and quit?", false},
        {2, QMessageBox::Yes, "2 clients are connected. Stop the proxy and quit?", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        // An ASSERT inside a lambda leaves only the lambda. This wrapper makes a failed connection
        // end the test as well, before it closes a window with the wrong number of clients.
        ASSERT_NO_FATAL_FAILURE(connect(c.clients));
        test::Script script;
        script.AnswerMessage(c.answer);
        window->close();
        EXPECT_TRUE(script.Finished());
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].text, QString::fromLatin1(c.question));
        EXPECT_EQ(script.messages[0].icon, QMessageBox::Question);
        // No keeps the window open and the proxy listening, so the next case can go on from there;
        // Yes both closes the window and stops the proxy. The case with Yes therefore has to be
        // last.
        EXPECT_EQ(window->isVisible(), !c.closed);
        EXPECT_EQ(window->Engine().Listening(), !c.closed);
    }
}

// Two ways out without a question: an ordinary close with no client connected, and Quit, which
// asks nothing even though a client is. In both the proxy must have stopped listening by the time
// the window is hidden.
TEST_F(MainWindowTest, ClosingWithoutClientsOrByASignalAsksNothing)
{
    context.settings.ListeningPort = test::FreePort();
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "Quit, as SIGTERM asks, with a client" : "closed, no client");
        // The second round shows the closed window again and starts the proxy once more on the
        // same port, which works because the first close stopped it.
        window->show();
        QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
        ASSERT_TRUE(window->Engine().Listening());
        std::unique_ptr<test::TestClient> client;
        if (signalled) {
            client = std::make_unique<test::TestClient>(context.settings.ListeningPort);
            ASSERT_TRUE(client->WaitConnected());
            ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == 1; }, 3000));
        }
        test::Script script(500);
        script.AnswerMessage(QMessageBox::No); // taken only if a question came
        // Both arms of the conditional must be of type void to fit Quit, so the bool from close()
        // is cast away.
        signalled ? window->Quit() : static_cast<void>(window->close());
        EXPECT_TRUE(script.messages.empty());
        EXPECT_FALSE(window->isVisible());
        EXPECT_FALSE(window->Engine().Listening());
    }
}

// Looks for one telling word or phrase in each tooltip rather than the whole text, so the wording
// around it can be changed freely.
TEST_F(MainWindowTest, EveryIndicatorAndCounterSaysWhatItCounts)
{
    const std::pair<QWidget*, const char*> tips[] = {
        {window->Label1, "Heartbeat"},
        {window->Label2, "Heartbeat"},
        {window->Label3, "always 0"},
        {window->Label4, "Cache files open for writing"},
        {window->Label5, "IDLE"},
        {window->Label6, "watchdog"},
        {window->txtRequests, "HEAD"},
        {window->lblRequests, "Requests forwarded"},
        {window->txtCache_Hits, "answered from the cache"},
        {window->lblCacheHits, "found in the cache"},
        {window->lblStatus, "cache's last message"},
        {window->txtResource, "Store Resource"},
        {window->flxStatistic, "Connections per client"},
    };
    for (const auto& [control, word] : tips)
        EXPECT_TRUE(control->toolTip().contains(QString::fromLatin1(word)))
            << control->objectName().toStdString() << ": " << control->toolTip().toStdString();
}

TEST(MainWindowSizes, AreShownInKiBOrMiBWithTheExactCountInTheTooltip)
{
    struct Case {
        std::int64_t bytes;
        const char* shown;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {5 * 1024 * 1024 + 100 * 1024, "5.1 MiB"},
        {3LL * 1024 * 1024 * 1024, "3.00 GiB"},
    };
    RequestModel model(10);
    for (const Case& c : cases) {
        Transaction t;
        t.bytesToClient = c.bytes;
        model.Add({t});
        // Row 0 is read after each Add, since the newest transaction goes to the top.
        const QModelIndex cell = model.index(0, RequestModel::ColBytes);
        EXPECT_EQ(cell.data().toString(), QString::fromLatin1(c.shown));
        // The cell is rounded, so the tooltip carries the exact count. ExactBytes has a singular
        // form, which the last check covers.
        EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), QStringLiteral("%1 bytes sent to the client").arg(c.bytes));
    }
    EXPECT_EQ(ExactBytes(1), QStringLiteral("1 byte"));
}

// Goes through the two ways to end up without an index, a file that cannot be opened and a file
// that could not be made, and through the case where nothing went wrong. It stands outside the
// fixture because each case needs its own folder, prepared before the window is built.
TEST(MainWindowCacheProblem, AnIndexThatCannotBeOpenedOrMadeIsShownInAMessageBox)
{
    QApplication::setQuitOnLastWindowClosed(false);
    struct Case {
        const char* name;
        const char* index; // written as veskProxyS.mdb; null: none
        std::string made;  // what start-up could not make
        const char* shown; // in the message; null: no message
    } cases[] = {
        {"an index that is no database", "not a database", "", "cannot be opened (Cache database "},
        {"no index, and none could be made", nullptr, "The cache index X was missing and cannot be made: disk full",
         "The cache index X was missing and cannot be made: disk full"},
        {"no index, none asked for", nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder app;
        // Null means that no file is written at all, which differs from an empty file and must not
        // be turned into a string.
        if (c.index)
            test::WriteFile(app.File("veskProxyS.mdb"), c.index);
        ProxyContext context;
        context.AppFolder = app.Path();
        test::RunOnTestEngineThreadsCores();
        frmMain window(context);
        window.show();
        test::Script script(c.shown ? 10000 : 300);
        script.AnswerMessage(QMessageBox::Ok);
        // Takes the message from start-up, empty if there was none. A given message is shown as it
        // stands; otherwise the index file's own trouble is reported, if it has any.
        window.ShowCacheProblem(c.made);
        if (!c.shown) {
            EXPECT_TRUE(script.messages.empty());
            continue;
        }
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(script.messages[0].text.contains(QString::fromLatin1(c.shown)))
            << script.messages[0].text.toStdString();
        EXPECT_TRUE(script.messages[0].text.endsWith(QStringLiteral("The proxy runs without a cache.")));
    }
}

// The window does neither job itself: it calls the functions its owner set, and hands the text of
// the resource box over unchanged, blank included.
TEST_F(MainWindowTest, CacheButtonsCallWhatTheOwnerGaveThem)
{
    int cleared = 0;
    std::vector<std::string> stored;
    window->onClearCache = [&] { ++cleared; };
    window->onStoreResource = [&](const std::string& r) { stored.push_back(r); };
    window->show();
    window->txtResource->setText(QStringLiteral("http://host.example/a b"));
    test::Script script;
    script.AnswerMessage(QMessageBox::Yes); // Clear Cache asks first
    QTest::mouseClick(window->cmdDeleteCache, Qt::LeftButton);
    // Shows that the question really came before clearing; without this check the test would also
    // pass if the cache were cleared unasked.
    EXPECT_TRUE(script.Finished());
    QTest::mouseClick(window->cmdStoreResource, Qt::LeftButton);
    EXPECT_EQ(cleared, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], "http://host.example/a b");
}

// The click on Config returns only after the dialog has closed, so everything to be seen meanwhile
// is noted by the script: first the state of the window, then a change of the heartbeat, and only
// then OK.
TEST_F(MainWindowTest, ConfigButtonDisablesTheWindowWhileTheDialogIsOpenAndTheTimerGoesOn)
{
    window->show();
    // The normal 2000 ms would make the test wait for a tick; 20 ms lets the heartbeat change soon
    // after the dialog opens.
    window->Timer1.setInterval(20);
    window->Timer1.start();
    bool disabledMeanwhile = false, waiting = false;
    QString heartbeatSeen;
    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration*) {
        disabledMeanwhile = !window->isEnabled();
        waiting = window->Flags().ConfigWaiting;
        heartbeatSeen = window->Label1->text();
    });
    // The step has nothing to do when its condition comes true; it is there to hold back the OK
    // click until the timer has ticked with the dialog open.
    script.When([&] { return window->Label1->text() != heartbeatSeen; }, [] {});
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) { QTest::mouseClick(d->cmdOk, Qt::LeftButton); });
    QTest::mouseClick(window->cmdConfiguration, Qt::LeftButton); // returns once the dialog is closed
    EXPECT_TRUE(script.Finished());
    EXPECT_FALSE(script.TimedOut());
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(window->isEnabled());
    EXPECT_FALSE(window->Flags().ConfigWaiting);
    // OK: the new settings need a restart, so Start is off for this run.
    EXPECT_FALSE(window->cmdSwitch->isEnabled());
    EXPECT_TRUE(window->cmdConfiguration->isEnabled());
    // The context began with no file, so OK must have written one, here with the port left as the
    // dialog showed it.
    EXPECT_TRUE(test::ReadFile(app.File("VKR.INI")).find("ListeningPort=8080") != std::string::npos);
}

// A changed port and a changed limit lead to different messages, and each can be answered with or
// without a restart. Restart now closes the window and sets a flag for the caller; the other
// answers leave the window open.
TEST_F(MainWindowTest, OkOffersRestartNowWhichClosesTheWindowForANewStart)
{
    struct Case {
        const char* name;
        std::function<void(frmConfiguration*)> edit;
        QMessageBox::StandardButton answer;
        const char* message; // empty: none is shown
        bool restarted;
    };
    const auto port = [](frmConfiguration* d) { d->txtProxySetting[3]->setText(QStringLiteral("8081")); };
    const auto limit = [](frmConfiguration* d) { d->txtProxySetting[2]->setText(QStringLiteral("55")); };
    const Case cases[] = {
        {"port, Restart now", port, RestartNowButton, "Changing Listening Port required proxy server to restart", true},
        {"port, OK", port, QMessageBox::Ok, "Changing Listening Port required proxy server to restart", false},
        {"limit, Restart now", limit, RestartNowButton, "They take effect when the program starts again", true},
        {"limit, Later", limit, LaterButton, "They take effect when the program starts again", false},
        {"nothing changed", [](frmConfiguration*) {}, QMessageBox::Ok, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        // Known old values, so that 8081 and 55 are real changes and the last case, which edits
        // nothing, is really unchanged.
        test::WriteFile(folder.File("VKR.INI"), "[Configuration]\r\nMaximumConnection=10\r\nListeningPort=8080\r\n");
        ProxyContext fresh;
        fresh.AppFolder = folder.Path();
        // A new window for every case, since pressing OK turns Start off for the rest of a
        // window's run.
        frmMain main(fresh);
        main.show();
        test::Script script(c.message[0] ? 10000 : 1000);
        script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
            c.edit(d);
            QTest::mouseClick(d->cmdOk, Qt::LeftButton);
        });
        script.AnswerMessage(c.answer);
        QTest::mouseClick(main.cmdConfiguration, Qt::LeftButton);
        if (c.message[0]) {
            EXPECT_TRUE(script.Finished());
            ASSERT_EQ(script.messages.size(), 1u);
            EXPECT_TRUE(script.messages[0].text.contains(QString::fromLatin1(c.message)))
                << script.messages[0].text.toStdString();
        } else {
            EXPECT_TRUE(script.messages.empty());
        }
        EXPECT_EQ(main.RestartRequested(), c.restarted);
        EXPECT_EQ(main.isVisible(), !c.restarted);
        // Start stays off for this run and says why and what brings it back.
        EXPECT_FALSE(main.cmdSwitch->isEnabled());
        EXPECT_TRUE(main.cmdSwitch->toolTip().contains(QStringLiteral("Restart now"))) << c.name;
    }
}

TEST_F(MainWindowTest, RestartNowAsksFirstWhileClientsAreConnected)
{
    context.settings.ListeningPort = test::FreePort();
    window->show();
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
    ASSERT_TRUE(window->Engine().Listening());
    test::TestClient client(context.settings.ListeningPort);
    ASSERT_TRUE(client.WaitConnected());
    ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == 1; }, 3000));
    // No comes first, because it must leave everything as it was for the second round; Yes stops
    // the proxy and ends the connection that the question is about.
    for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
        test::Script script;
        script.AnswerMessage(answer);
        // The result tells the caller whether the restart goes ahead. It must agree with
        // RestartRequested, which stays false after No.
        const bool restarting = window->RestartNow();
        EXPECT_TRUE(script.Finished());
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].text, QStringLiteral("1 client is connected. Stop the proxy and quit?"));
        EXPECT_EQ(restarting, answer == QMessageBox::Yes);
        EXPECT_EQ(window->RestartRequested(), answer == QMessageBox::Yes);
        EXPECT_EQ(window->Engine().Listening(), answer == QMessageBox::No);
    }
}

// The cache buttons go through three tooltips: what they do before the first Start, that they are
// off while the proxy listens, and after Stop that a restart brings them back. Each must be
// replaced when the state changes, or it would give the wrong reason.
TEST_F(MainWindowTest, ButtonsThatStayOffSayWhyAndWhatBringsThemBack)
{
    context.settings.ListeningPort = test::FreePort();
    window->show();
    EXPECT_TRUE(window->cmdDeleteCache->toolTip().contains(QStringLiteral("asks first")));
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
    EXPECT_TRUE(window->cmdConfiguration->toolTip().contains(QStringLiteral("press Stop first")));
    EXPECT_TRUE(window->cmdDeleteCache->toolTip().startsWith(QStringLiteral("Off while the proxy listens")));
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
    for (QPushButton* off : {window->cmdDeleteCache, window->cmdStoreResource}) {
        EXPECT_FALSE(off->isEnabled());
        EXPECT_TRUE(off->toolTip().startsWith(QStringLiteral("Off since the proxy was stopped")))
            << off->toolTip().toStdString();
        EXPECT_TRUE(off->toolTip().contains(QStringLiteral("Restart now")));
    }
}

TEST_F(MainWindowTest, SizePlaceAndTabAreRememberedAcrossTwoStarts)
{
    window->show();
    EXPECT_EQ(window->tabProxy->Tab(), frmMain::TabHeader); // the first start
    window->resize(612, 540);
    window->move(40, 30);
    window->tabProxy->SetTab(frmMain::TabRequests);
    // Taken after the resize and move and before the close, because the window manager may not
    // have placed the window exactly where it was asked to go.
    const QRect before = window->geometry();
    // The close is what saves the size, place and tab, so the second window has to be built after
    // it.
    window->close();
    ASSERT_TRUE(QFile::exists(QString::fromStdString(window->WindowSettingsPath())));
    EXPECT_EQ(test::ReadFile(app.File("VKR.INI")), ""); // VKR.INI is not where they go

    ProxyContext again;
    again.AppFolder = app.Path();
    // The first window still exists but is closed; the second shares nothing with it except the
    // folder, so what it knows it must have read from there.
    frmMain second(again);
    second.show();
    EXPECT_EQ(second.size(), QSize(612, 540));
    EXPECT_EQ(second.geometry(), before);
    EXPECT_EQ(second.tabProxy->Tab(), frmMain::TabRequests);
    // Never below the size at which the controls keep clear of each other.
    second.resize(300, 200);
    // The limits are in twips and width() is in pixels, so the size is converted before it is
    // compared.
    EXPECT_GE(Twips(second.width()), frmMain::MinimumWidth);
    EXPECT_GE(Twips(second.height()), frmMain::MinimumHeight);
}

TEST_F(MainWindowTest, CtrlTabAndCtrlPageKeysStepThroughTheTabs)
{
    window->show();
    window->activateWindow();
    // Qt gives a focus widget only while one of its windows is active, so the keys sent below
    // would not go through the text box without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int tab;
    };
    // Starts on Header, the second of the six tabs: two steps forward reach Requests, four back go
    // past Log to Charts at the other end, and one forward comes round to Log again. Qt reports
    // Shift+Tab as Key_Backtab, hence that key together with Shift.
    const Step steps[] = {
        {Qt::Key_Tab, Qt::ControlModifier, frmMain::TabStat},
        {Qt::Key_PageDown, Qt::ControlModifier, frmMain::TabRequests},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, frmMain::TabStat},
        {Qt::Key_PageUp, Qt::ControlModifier, frmMain::TabHeader},
        {Qt::Key_PageUp, Qt::ControlModifier, frmMain::TabLog},
        {Qt::Key_PageUp, Qt::ControlModifier, frmMain::TabCharts}, // round the strip
        {Qt::Key_Tab, Qt::ControlModifier, frmMain::TabLog},
    };
    window->txtRequest->setFocus(); // also from inside a text box
    for (const Step& step : steps) {
        // Looked up again at each step, since changing the tab hides the text box that had the
        // focus and moves the focus elsewhere.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(focus, step.key, step.modifiers);
        EXPECT_EQ(window->tabProxy->Tab(), step.tab) << step.key;
    }
}

// The counterpart to OK: Cancel writes no settings file, so the running settings still hold and
// Start can stay available.
TEST_F(MainWindowTest, ConfigCancelledKeepsStartAvailable)
{
    window->show();
    test::Script script;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) { QTest::mouseClick(d->cmdCancel, Qt::LeftButton); });
    QTest::mouseClick(window->cmdConfiguration, Qt::LeftButton);
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(window->cmdSwitch->isEnabled());
    EXPECT_TRUE(window->isEnabled());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(app.File("VKR.INI"))));
}

TEST_F(MainWindowTest, ClosingTheWindowAnswersAnOpenDialogAndStopsTheProxy)
{
    context.settings.ListeningPort = test::FreePort();
    window->show();
    test::Script script;
    // Closes the main window from inside the dialog's own event loop, while the click on Config is
    // still waiting. The close has to end the dialog first, or the click below would not return.
    script.WhenOpen<frmConfiguration>([&](frmConfiguration*) { window->close(); });
    QTest::mouseClick(window->cmdConfiguration, Qt::LeftButton);
    EXPECT_TRUE(script.Finished());
    EXPECT_FALSE(script.TimedOut());
    EXPECT_EQ(test::OpenWindow<frmConfiguration>(), nullptr);
    EXPECT_TRUE(window->cmdSwitch->isEnabled()); // closed, not accepted
}

// Builds a chain of waiting windows, the settings, the user list, the login dialog and a question
// on top, and then closes the main window beneath them. Each has to end with its cancelling
// answer, innermost first, before the click on Config can return.
TEST_F(MainWindowTest, ClosingTheWindowUnwindsEveryWindowWaitingOnAnother)
{
    // The entry is stored under the Base64 form of name and password, so an update to the password
    // "two" would show as a different key.
    AddUserEntry(context.UserList, Base64Encode("alice:one"));
    window->show();
    test::Script script;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) { d->cmdUserList->click(); });
    script.WhenOpen<frmUser>([](frmUser* u) { u->mnuAdd->trigger(); });
    script.WhenOpen<frmUserLogin>([](frmUserLogin* d) {
        d->txtUserName->setText(QStringLiteral("alice"));
        d->txtPassword->setText(QStringLiteral("two"));
        d->Command1->click(); // asks whether to update alice
    });
    // Waits for the question itself, so that the close comes when the chain is at its deepest.
    script.When([] { return test::OpenMessageBox() != nullptr; }, [&] { window->close(); });
    QTest::mouseClick(window->cmdConfiguration, Qt::LeftButton);
    EXPECT_TRUE(script.Finished());
    EXPECT_FALSE(script.TimedOut());
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
    const DialogFlags& f = window->Flags();
    // Each flag marks a window that is open, waited for or accepted. One left set would make the
    // main window act as if that window were still there.
    EXPECT_FALSE(f.ConfigWaiting || f.ConfigAccepted || f.UserListOpen || f.UserDialogWaiting);
    // The question got its No; the user list window still wrote the file as it closed.
    ASSERT_EQ(context.UserList.Count(), 1);
    // Items are numbered from 1. The old key shows that closing did not count as agreeing to the
    // update.
    EXPECT_EQ(context.UserList.Item(1)->Key, Base64Encode("alice:one"));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(app.File("UserList.txt"))));
}

} // namespace
} // namespace vp
