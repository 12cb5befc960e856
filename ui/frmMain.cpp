#include "ui/frmMain.h"

#include "engine/Startup.h"
#include "http/Text.h"
#include "platform/EventLoop.h"
#include "platform/System.h"
#include "ui/Controls.h"
#include "ui/frmConfiguration.h"
#include "ui/frmUser.h"
#include "ui/frmUserLogin.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTextCursor>
#include <algorithm>
#include <cstdlib>
#include <optional>

namespace vp {

namespace {

// A read-only box that shows two counts ("0 / 0").
QLineEdit* MakeCounterText(QWidget* parent, int left, int top)
{
    QLineEdit* text = MakeText(parent, left, top, 1095, 285);
    text->setText(QStringLiteral("0 / 0"));
    text->setAlignment(Qt::AlignCenter);
    text->setReadOnly(true);
    return text;
}

const QColor Green(0x00, 0xFF, 0x00);
const QColor Orange(0xFF, 0x80, 0x00);
const QColor TitleBarText(0xFF, 0xFF, 0xFF); // the caption text colour of the classic desktop
const QColor Olive(0xC0, 0xC0, 0x00);
const QColor Yellow(0xFF, 0xFF, 0x00);
const QColor DarkGreen(0x00, 0xC0, 0x00);
const QColor PaleGreen(0x80, 0xFF, 0x80);

QString CounterText(std::int32_t first, std::int32_t second)
{
    return QString::number(first) + QStringLiteral(" / ") + QString::number(second);
}

// A header box's text for the screen: its CR LF line ends as plain line breaks.
QString ForDisplay(const std::string& text)
{
    QString shown = Latin1(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    return shown;
}

} // namespace

frmMain::frmMain(ProxyContext& context, QWidget* parent) : QWidget(parent), context_(context)
{
    setWindowTitle(QString::fromLatin1(AppTitle));
    setFont(WindowFont());

    cmdSwitch = MakeButton(this, "S&tart", 0, 0, 1035, 405);
    cmdConfiguration = MakeButton(this, "&Config", 1080, 0, 1035, 405);
    cmdClearLog = MakeButton(this, "Cl&ear", 2145, 0, 1035, 405);
    Label1 = MakeBox(this, "0", 3240, 0, 495, 255, Green, true);
    Label2 = MakeBox(this, "0", 3720, 0, 495, 255, Orange, true);
    Label3 = MakeBox(this, "0", 4200, 0, 495, 255, TitleBarText, true);
    Label4 = MakeBox(this, "0", 4680, 0, 495, 255, TitleBarText, true);
    cmdDeleteCache = MakeButton(this, "C&lear Cache", 5220, 60, 1575, 285);

    tabProxy = new TabControl(this, {QStringLiteral("Log"), QStringLiteral("Header"), QStringLiteral("Stat"),
                                     QStringLiteral("Requests"), QStringLiteral("Cache"), QStringLiteral("Charts")});
    Place(tabProxy, 0, 420, 6675, 4995);
    fraLog = MakeFrame(tabProxy, "Proxy Logs", 90, 390, 6435, 4485);
    lstLog = new LogList(fraLog, LogLimit);
    Place(lstLog, 120, 210, 6195, 4155);
    {
        QPalette p = lstLog->palette();
        p.setColor(QPalette::All, QPalette::Base, QColor(0x00, 0x00, 0x00));
        p.setColor(QPalette::All, QPalette::Text, QColor(0xFF, 0xFF, 0xFF));
        lstLog->setPalette(p);
    }
    fraRequest = MakeFrame(tabProxy, "Request Header", 90, 390, 6465, 1905);
    txtRequest = MakeMultiLine(fraRequest, 150, 240, 6195, 1515);
    fraResponse = MakeFrame(tabProxy, "Response Header", 90, 2340, 6465, 1905);
    txtResponse = MakeMultiLine(fraResponse, 150, 270, 6195, 1515);
    fraStat = MakeFrame(tabProxy, "Connection Request Statistic", 90, 390, 6435, 4485);
    flxStatistic = new FlexGrid(fraStat);
    Place(flxStatistic, 120, 240, 6165, 4095);
    tabProxy->AddToTab(TabLog, fraLog);
    tabProxy->AddToTab(TabHeader, fraRequest);
    tabProxy->AddToTab(TabHeader, fraResponse);
    tabProxy->AddToTab(TabStat, fraStat);
    fraRequests = new RequestsFrame(tabProxy);
    Place(fraRequests, 90, 390, 6435, 4485);
    tabProxy->AddToTab(TabRequests, fraRequests);
    fraCharts = new ChartsFrame(tabProxy);
    Place(fraCharts, 90, 390, 6435, 4485);
    tabProxy->AddToTab(TabCharts, fraCharts);
    tabProxy->SetTab(TabHeader);

    txtResource = MakeText(this, 0, 6360, 6735, 285);
    txtResource->setText(QStringLiteral("http://www.example.com/"));
    lblRequests = MakeBox(this, "Requests", 0, 6720, 855, 285, Olive, false);
    txtRequests = MakeCounterText(this, 840, 6720);
    cmdClearReq = MakeButton(this, "&Req Clear", 2040, 6720, 960, 285);
    lblStatuslb = MakeBox(this, "Status", 3000, 6720, 615, 255, Green, false);
    Label5 = MakeBox(this, "IDLE", 3960, 6720, 735, 255, Olive, true);
    Label6 = MakeBox(this, "0", 4680, 6720, 375, 255, Yellow, true);
    cmdStoreResource = MakeButton(this, "&Store Resource", 5085, 6720, 1575, 285);
    lblCacheHits = MakeBox(this, "Cache Hits", 0, 7080, 855, 285, DarkGreen, false);
    txtCache_Hits = MakeCounterText(this, 840, 7080);
    cmdHit_Clear = MakeButton(this, "&Hit Clear", 2040, 7080, 960, 285);
    lblStatus = MakeBox(this, "", 3000, 7080, 3735, 255, PaleGreen, false);
    for (QLabel* box : {lblRequests, lblStatuslb, lblCacheHits, lblStatus})
        box->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    SetToolTips();

    mnuLog = new QMenu(QStringLiteral("Log"), this);
    mnuClearLog = mnuLog->addAction(QStringLiteral("Clear"));

    connect(cmdSwitch, &QPushButton::clicked, this, [this] { cmdSwitch_Click(); });
    connect(cmdConfiguration, &QPushButton::clicked, this, [this] { cmdConfiguration_Click(); });
    connect(cmdClearLog, &QPushButton::clicked, this, [this] { cmdClearLog_Click(); });
    connect(cmdClearReq, &QPushButton::clicked, this, [this] { cmdClearReq_Click(); });
    connect(cmdHit_Clear, &QPushButton::clicked, this, [this] { cmdHit_Clear_Click(); });
    connect(cmdDeleteCache, &QPushButton::clicked, this, &frmMain::cmdDeleteCache_Click);
    connect(cmdStoreResource, &QPushButton::clicked, this, &frmMain::cmdStoreResource_Click);
    connect(mnuClearLog, &QAction::triggered, this, [this] { mnuClearLog_Click(); });
    connect(flxStatistic, &FlexGrid::Click, this, [this] { flxStatistic_Click(); });
    lstLog->viewport()->installEventFilter(this);

    flush_.setSingleShot(true);
    connect(&flush_, &QTimer::timeout, this, [this] { FlushQueued(false); });
    requestsFlush_.setSingleShot(true);
    requestsFlush_.setInterval(RequestsMs);
    connect(&requestsFlush_, &QTimer::timeout, this, [this] { ShowRequests(); });
    Timer1.setInterval(Timer1Interval);
    connect(&Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });

    // Load: the caption with the version, the statistics grid, the users and settings.
    ShowCaption();
    InitStatisticGrid();
    for (const std::string& problem : LoadProgramState(context_)) {
        WriteLog(problem);
        if (!context_.cache && problem.rfind("The cache database ", 0) == 0)
            cacheProblem_ = problem;
    }
    engine_ = std::make_unique<EngineGroup>(context_, *this, context_.settings.EngineThreads);
    // The cache tab works on the cache start-up opened, if any.
    fraCache = new CacheFrame(tabProxy, context_.cache.get(), context_.settings);
    Place(fraCache, 90, 390, 6435, 4485);
    tabProxy->AddToTab(TabCache, fraCache);
    connect(tabProxy, &TabControl::TabChanged, this, [this](int tab) {
        if (tab == TabHeader) {
            request_.ShowIn(txtRequest);
            response_.ShowIn(txtResponse);
        }
        if (tab == TabRequests)
            ShowRequests();
        ShowNewTabs(true);
    });
    // "Show in Cache": the Cache tab with the request's copy selected, or a word that it has none.
    connect(fraRequests, &RequestsFrame::ShowInCache, this, [this](const std::string& url) {
        tabProxy->SetTab(TabCache);
        fraCache->Refresh();
        const std::string key = url.rfind("http://", 0) == 0 ? url.substr(7) : url;
        const int row = fraCache->ShownRowOf(key);
        fraCache->SelectRow(row); // -1: none
        if (row < 0)
            fraCache->lblVerdict->setText(Latin1("No copy of " + url + " is in the cache."));
    });
    sampler_.setInterval(SampleMs);
    connect(&sampler_, &QTimer::timeout, this, [this] { Sample_Tick(); });
    sampler_.start();
    // The cache's buttons and the watchdog's figures; the watchdog itself runs in the engine.
    onClearCache = [this] { engine_->ClearCache(); };
    onStoreResource = [this](const std::string& resource) {
        const StoreOutcome outcome = engine_->StoreResource(resource);
        ShowCacheStatus(outcome.Stored ? "Stored " + resource : outcome.Reason);
    };
    onFileWatchdog = [this] {
        return FileActivity{engine_->OpenCacheFileCount(), engine_->BusyFileCount(), engine_->StallCounter()};
    };
    ExplainDisabled();
    Timer1.start();
    setMinimumSize(Px(MinimumWidth), Px(MinimumHeight));
    resize(Px(DesignWidth - FrameWidth), Px(DesignHeight - FrameHeight));
    CentreOnScreen(this, DesignWidth, DesignHeight);
    RestoreWindowState();
    Form_Resize();

    // Ctrl+Tab and Ctrl+PgDown go to the next tab, Ctrl+Shift+Tab and Ctrl+PgUp to the one before.
    const std::pair<QKeySequence, int> steps[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1},
    };
    for (const auto& [keys, step] : steps) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, step = step] { StepTab(step); });
    }
}

void frmMain::StepTab(int step)
{
    const int tabs = tabProxy->Tabs();
    tabProxy->SetTab(((tabProxy->Tab() + step) % tabs + tabs) % tabs);
}

std::string frmMain::WindowSettingsPath() const
{
    return context_.AppFolder + "/" + WindowSettingsName;
}

void frmMain::RestoreWindowState()
{
    if (context_.AppFolder.empty())
        return;
    QSettings kept(QString::fromStdString(WindowSettingsPath()), QSettings::IniFormat);
    if (const QByteArray geometry = kept.value(QStringLiteral("Window/Geometry")).toByteArray(); !geometry.isEmpty())
        restoreGeometry(geometry);
    bool ok = false;
    const int tab = kept.value(QStringLiteral("Window/Tab")).toInt(&ok);
    if (ok && tab >= 0 && tab < tabProxy->Tabs())
        tabProxy->SetTab(tab);
}

void frmMain::SaveWindowState()
{
    if (context_.AppFolder.empty())
        return;
    QSettings kept(QString::fromStdString(WindowSettingsPath()), QSettings::IniFormat);
    kept.setValue(QStringLiteral("Window/Geometry"), saveGeometry());
    kept.setValue(QStringLiteral("Window/Tab"), tabProxy->Tab());
    kept.sync();
}

frmMain::~frmMain()
{
    // The timer handlers use engine_ without a check, so none of them may fire once it is gone.
    Timer1.stop();
    flush_.stop();
    requestsFlush_.stop();
    sampler_.stop();
    engine_.reset();
}

// --- the displays ---------------------------------------------------------------------

void frmMain::SetToolTips()
{
    const std::pair<QWidget*, const char*> tips[] = {
        {Label1, "Heartbeat of the window: turns between o and O every 2 seconds while the program runs"},
        {Label2, "Heartbeat of the window: turns between o and O every 2 seconds while the program runs"},
        {Label3, "Not in use: always 0"},
        {Label4, "Cache files open for writing (counted every 10 seconds)"},
        {Label5, "Files the program holds open: IDLE when none, WAIT(n) with n open (every 10 seconds)"},
        {Label6, "File watchdog: 10-second periods in a row with cache files open; it closes a stalled cache "
                 "file once this is more than 6 above the files held open"},
        {lblRequests, "Requests forwarded / HEAD requests among them"},
        {txtRequests, "Requests forwarded to an origin or the upstream proxy / HEAD requests among them (those "
                      "counted while the cache is on); Req Clear sets both to 0"},
        {lblCacheHits, "Requests found in the cache / answered from it"},
        {txtCache_Hits, "Requests whose resource was found in the cache index / requests answered from the cache; "
                        "Hit Clear sets both to 0"},
        {lblStatuslb, "The cache's last message, and the file activity"},
        {lblStatus, "The cache's last message"},
        {txtResource, "The URL of the last request; Store Resource stores its answer in the cache"},
        {cmdClearLog, "Empties the log, the header boxes, the resource line and the Requests tab"},
        {flxStatistic, "Connections per client; click to bring the counts up to date"},
    };
    for (const auto& [control, tip] : tips)
        control->setToolTip(QString::fromLatin1(tip));
}

// A timer already running is left alone, so all the reports that come in before it fires share one
// redraw.
void frmMain::ScheduleFlush()
{
    // A lone request shows at once; under load the boxes are redrawn a few times a second,
    // which is all a reader can follow, and the drawing stays a small part of the loop's time.
    if (!flush_.isActive()) {
        const std::int64_t sinceLast = platform::MonotonicMs() - lastFlushMs_;
        // Long after the last flush the difference is negative and FlushMs wins. Right after one,
        // the wait is what remains of BusyFlushMs.
        flush_.start(static_cast<int>(std::max<std::int64_t>(FlushMs, BusyFlushMs - sinceLast)));
    }
}

// Refusals are counted here, as the line arrives, so clearing or trimming the queue does not
// change the charts.
void frmMain::WriteLog(const std::string& line)
{
    if (TrafficStats::IsRefusalLine(line))
        traffic_.RecordRefusal(platform::UtcNowMs());
    pendingLog_.push_back(line);
    // The queue may grow to twice the limit before it is cut back, so the costly erase at the
    // front runs once in many lines. With a LogLimit of 100, the 201st line cuts it to the newest
    // 100.
    if (pendingLog_.size() > 2 * static_cast<std::size_t>(LogLimit))
        pendingLog_.erase(pendingLog_.begin(), pendingLog_.end() - LogLimit);
    ScheduleFlush();
}

// `box` holds the full text and `appended` only what the screen still lacks. Once `reset` is set
// the whole text will be shown, so nothing more is collected in `appended`.
void frmMain::HeaderDisplay::Append(const std::string& text)
{
    const std::size_t before = box.Text().size();
    box.Append(text);
    // A box of 900 characters that takes 200 more must end up with at least 1100. If it is
    // shorter, the old text was thrown away and the screen needs all of it anew.
    if (box.Text().size() < before + text.size()) { // it emptied itself first
        reset = true;
        appended.clear();
    } else if (!reset) {
        appended += text;
        appended += "\r\n";
    }
}

// With both marks cleared ShowIn has nothing to do, so the caller must empty the text box on
// screen itself.
void frmMain::HeaderDisplay::Clear()
{
    box.Clear();
    appended.clear();
    reset = false;
}

void frmMain::HeaderDisplay::Defer()
{
    // Its text box is not on screen: it gets the whole box once it is.
    if (reset || !appended.empty()) {
        // Dropping the collected part keeps it from growing for as long as another tab is open.
        reset = true;
        appended.clear();
    }
}

void frmMain::HeaderDisplay::ShowIn(QPlainTextEdit* edit)
{
    // Rewrites the whole text only after a reset. Otherwise just the new part is added, which
    // stays cheap however long the text has become.
    if (reset)
        edit->setPlainText(ForDisplay(box.Text()));
    else if (!appended.empty()) {
        // A separate cursor does the insert, so text the user has selected is not replaced.
        QTextCursor end(edit->document());
        end.movePosition(QTextCursor::End);
        end.insertText(ForDisplay(appended));
    } else {
        // Leaves before the scrolling below, so a flush without new text does not pull the reader
        // down to the end.
        return;
    }
    reset = false;
    appended.clear();
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

void frmMain::ShowRequestHeader(const std::string& text)
{
    request_.Append(text);
    ScheduleFlush();
}

void frmMain::SendResponseHeader(const std::string& text)
{
    response_.Append(text);
    ScheduleFlush();
}

void frmMain::ShowResource(const std::string& text)
{
    // Only the last value matters: an earlier one that was not drawn yet is overwritten.
    pendingResource_ = text;
    ScheduleFlush();
}

void frmMain::ShowCacheStatus(const std::string& text)
{
    pendingStatus_ = text;
    ScheduleFlush();
}

void frmMain::CountersChanged(const Counters&)
{
    // The engine counts in context_.counters, which the clear buttons reset: show those.
    countersDirty_ = true;
    ScheduleFlush();
}

void frmMain::EngineStateChanged(bool)
{
    // The buttons follow the Start and Stop presses (cmdSwitch_Click); the caption says it.
    ShowCaption();
}

std::string frmMain::ListenAddress() const
{
    // The listener takes every address of the machine, IPv6 ones too where there are any.
    return "0.0.0.0:" + std::to_string(context_.settings.ListeningPort);
}

void frmMain::ShowCaption()
{
    // "veskProxyS - listening on 0.0.0.0:8080  -  (Ver. 6.0.16)"
    const std::string doing = engine_ && engine_->Listening() ? "listening on " + ListenAddress() : "stopped";
    std::string caption = WindowCaption();
    // Inserts right behind the title, so WindowCaption() has to begin with AppTitle.
    caption.insert(std::string_view(AppTitle).size(), " - " + doing);
    setWindowTitle(Latin1(caption));
}

void frmMain::RequestFinished(Transaction&& t)
{
    traffic_.Record(t.result, t.endMs, t.bytesToClient);
    cacheChanged_ = true;
    pendingRequests_.push_back(std::move(t));
    if (pendingRequests_.size() > 2 * static_cast<std::size_t>(RequestsFrame::Limit))
        pendingRequests_.erase(pendingRequests_.begin(), pendingRequests_.end() - RequestsFrame::Limit);
    // Off screen, the list waits: it takes the last of them when its tab is opened.
    if (!requestsFlush_.isActive() && fraRequests->isVisible())
        requestsFlush_.start();
}

void frmMain::ShowNewTabs(bool now)
{
    // Drawn only while on screen, once a tab is opened and then at most once per SampleMs,
    // or less often when drawing took long (a large cache index): never more than a fortieth
    // of the time goes into it.
    const std::int64_t ms = platform::MonotonicMs();
    auto due = [&](const std::int64_t& last, const std::int64_t& cost) {
        // A refresh that took 500 ms is not repeated for at least 40 * 500 = 20,000 ms. Quick ones
        // are held only to SampleMs. `now` skips the wait, as when a tab is opened.
        return now || ms - last >= std::max<std::int64_t>(SampleMs, 40 * cost);
    };
    if (fraCharts->isVisible() && due(lastChartsMs_, chartsCostMs_)) {
        lastChartsMs_ = ms;
        fraCharts->Show(traffic_, platform::UtcNowMs(), context_.settings.MaximumConnection);
        chartsCostMs_ = platform::MonotonicMs() - ms;
    }
    // Without a request finished since the last refresh, the timer leaves the cache tab alone.
    if (fraCache->isVisible() && (now || cacheChanged_) && due(lastCacheMs_, cacheCostMs_)) {
        // Takes the time again, so that drawing the charts is not charged to the cache tab.
        const std::int64_t started = platform::MonotonicMs();
        lastCacheMs_ = started;
        cacheChanged_ = false;
        fraCache->Refresh();
        cacheCostMs_ = platform::MonotonicMs() - started;
    }
}

void frmMain::Sample_Tick()
{
    // Nothing is sampled while the proxy is stopped, but the tabs are still refreshed.
    if (engine_->Listening())
        traffic_.SampleConnections(platform::UtcNowMs(), engine_->OpenConnections());
    ShowNewTabs(false);
}

void frmMain::FlushDisplays()
{
    FlushQueued(true);
}

// Hands over everything queued and stops the timer, as there is nothing left for it to do.
// RequestFinished starts it again.
void frmMain::ShowRequests()
{
    requestsFlush_.stop();
    if (pendingRequests_.empty())
        return;
    std::vector<Transaction> batch;
    // The queue can hold up to twice what the tab shows. Only the newest Limit entries are moved
    // out, and the older ones are dropped unseen.
    if (pendingRequests_.size() > static_cast<std::size_t>(RequestsFrame::Limit)) {
        batch.assign(std::make_move_iterator(pendingRequests_.end() - RequestsFrame::Limit),
                     std::make_move_iterator(pendingRequests_.end()));
        pendingRequests_.clear();
    } else {
        batch.swap(pendingRequests_);
    }
    fraRequests->Add(std::move(batch));
}

// The timer calls this with false, because the Requests tab has its own timer; true takes that tab
// along as well.
void frmMain::FlushQueued(bool everything)
{
    if (everything)
        ShowRequests();
    flush_.stop();
    // Noted before the drawing, and read by ScheduleFlush to space out the next flush.
    lastFlushMs_ = platform::MonotonicMs();
    if (!pendingLog_.empty()) {
        std::vector<std::string> lines;
        lines.swap(pendingLog_);
        lstLog->AddLines(std::move(lines));
    }
    // The header boxes are written only while their tab is open. Otherwise they are marked for a
    // full rewrite, which the TabChanged handler does.
    if (tabProxy->Tab() == TabHeader) {
        request_.ShowIn(txtRequest);
        response_.ShowIn(txtResponse);
    } else {
        request_.Defer();
        response_.Defer();
    }
    if (countersDirty_) {
        countersDirty_ = false;
        UA_Requests_Display();
        Cache_Hits_Display();
    }
    if (pendingResource_) {
        txtResource->setText(Latin1(*pendingResource_));
        pendingResource_.reset();
    }
    if (pendingStatus_) {
        lblStatus->setText(Latin1(*pendingStatus_));
        pendingStatus_.reset();
    }
}

void frmMain::UA_Requests_Display()
{
    txtRequests->setText(CounterText(context_.counters.RequestCount, context_.counters.HeadRequestCount));
}

void frmMain::Cache_Hits_Display()
{
    txtCache_Hits->setText(CounterText(context_.counters.CacheFoundCount, context_.counters.CacheHitCount));
}

void frmMain::InitStatisticGrid()
{
    flxStatistic->Clear();
    // Row 0 is the heading, so record i belongs in row i. flxStatistic_Click relies on this when
    // it compares Rows() with i.
    flxStatistic->SetRows(1);
    flxStatistic->SetCols(4);
    flxStatistic->SetColAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
    flxStatistic->SetTextMatrix(0, 0, QStringLiteral("No."));
    flxStatistic->SetTextMatrix(0, 1, QStringLiteral("IP Address"));
    flxStatistic->SetTextMatrix(0, 2, QStringLiteral("Host Name"));
    flxStatistic->SetTextMatrix(0, 3, QStringLiteral("Connection"));
}

// --- resizing -------------------------------------------------------------------------

void frmMain::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Form_Resize();
}

// SW and SH are the inner size. The outer one is reached by adding fixed frame sizes, not by
// measuring the real window frame.
void frmMain::Form_Resize()
{
    const int SW = Twips(width());
    const int SH = Twips(height());
    ResizeLayout(SW + FrameWidth, SH + FrameHeight, SW, SH);
}

// Works from the outside in: the tab control, the frames in it, the lists in those, then the rows
// at the bottom. W and H are the outer size, SW and SH the inner one. Where a part would get no
// room, the guards skip the change and it keeps its last size.
void frmMain::ResizeLayout(int W, int H, int SW, int SH)
{
    // Halving a size drops the remainder throughout.
    SetWidth(tabProxy, SW);
    const int switchHeight = Geometry(cmdSwitch).Height;
    if (switchHeight - 30 < SH) {
        // With a button 405 high and SH 7000 this gives 7000 - 375 - 1100 = 5525, leaving 1100 for
        // the rows at the bottom.
        const int tabHeight = SH - (switchHeight - 30) - 1100;
        if (tabHeight > 0)
            SetHeight(tabProxy, tabHeight);
    }
    // Read back after the change, since the new height may have been skipped.
    const TwipRect tab = Geometry(tabProxy);
    // The tabs of our own follow the rules of the log and statistics frames.
    const std::initializer_list<QWidget*> frames = {fraLog, fraStat, fraRequests, fraCache, fraCharts};
    if (tab.Width > 200)
        for (QWidget* frame : frames)
            SetWidth(frame, tab.Width - 200);
    if (tab.Height > 500)
        for (QWidget* frame : frames)
            SetHeight(frame, tab.Height - 500);
    const TwipRect log = Geometry(fraLog);
    const TwipRect stat = Geometry(fraStat);
    // The log and statistics frames got the same width above, so one check serves both.
    if (log.Width > 200) {
        SetWidth(lstLog, log.Width - 200);
        SetWidth(flxStatistic, stat.Width - 200);
    }
    if (log.Height > 240)
        SetHeight(lstLog, log.Height - 240);
    if (stat.Height > 320)
        SetHeight(flxStatistic, stat.Height - 320);

    SetWidth(fraRequest, log.Width);
    // The two header frames share the height of the log frame: 4485 gives 2242 each. The lower one
    // is then placed directly under the upper.
    SetHeight(fraRequest, log.Height / 2);
    const TwipRect request = Geometry(fraRequest);
    if (request.Height > 400)
        SetHeight(txtRequest, request.Height - 400);
    if (request.Width > 300)
        SetWidth(txtRequest, request.Width - 300);
    SetTop(fraResponse, request.Top + request.Height);
    SetWidth(fraResponse, log.Width);
    SetHeight(fraResponse, log.Height / 2);
    const TwipRect response = Geometry(fraResponse);
    if (response.Height > 400)
        SetHeight(txtResponse, response.Height - 400);
    if (response.Width > 300)
        SetWidth(txtResponse, response.Width - 300);

    // The columns share the width as 500, 1000, 2000 and 1000 parts of 4500. A grid 4600 wide
    // gives g = 4500 and exactly those widths. The 64-bit type keeps the products from
    // overflowing, and the absolute value keeps a grid narrower than 100 from giving negative
    // widths.
    const std::int64_t g = std::abs(static_cast<std::int64_t>(Geometry(flxStatistic).Width) - 100);
    flxStatistic->SetColWidth(0, static_cast<int>(RoundHalfEven(g * 500, 4500)));
    flxStatistic->SetColWidth(1, static_cast<int>(RoundHalfEven(g * 1000, 4500)));
    flxStatistic->SetColWidth(2, static_cast<int>(RoundHalfEven(g * 2000, 4500)));
    flxStatistic->SetColWidth(3, static_cast<int>(RoundHalfEven(g * 1000, 4500)));

    // The bottom rows hang from the outer height: 1400, 1050 and 700 above the lower edge.
    SetTop(txtResource, H - 1400);
    SetWidth(txtResource, W - 120);
    SetTop(lblRequests, H - 1050);
    SetTop(lblCacheHits, H - 700);
    for (QWidget* w :
         std::initializer_list<QWidget*>{txtRequests, cmdClearReq, cmdStoreResource, lblStatuslb, Label5, Label6})
        SetTop(w, Geometry(lblRequests).Top);
    for (QWidget* w : std::initializer_list<QWidget*>{txtCache_Hits, cmdHit_Clear, lblStatus})
        SetTop(w, Geometry(lblCacheHits).Top);
    SetLeft(cmdStoreResource, W - Geometry(cmdStoreResource).Width - 120);
    // The status box takes the right half below the resource line. With W 6800 the line is 6680
    // wide, the box 3340, and its left edge is at 6800 - 3340 - 120 = 3340, so both end at 6680.
    // The small boxes that follow are lined up from there, each using the position of the one
    // before.
    const int resourceWidth = Geometry(txtResource).Width;
    SetWidth(lblStatus, resourceWidth / 2);
    SetLeft(lblStatus, W - resourceWidth / 2 - 120);
    SetLeft(lblStatuslb, Geometry(lblStatus).Left);
    SetLeft(cmdDeleteCache, Geometry(cmdStoreResource).Left);
    SetLeft(Label5, Geometry(lblStatuslb).Left + Geometry(lblStatuslb).Width);
    SetLeft(Label6, Geometry(Label5).Left + Geometry(Label5).Width);
}

// --- commands -------------------------------------------------------------------------

void frmMain::cmdSwitch_Click()
{
    if (!engine_->Listening()) {
        if (!engine_->StartProxy(context_.settings.ListeningPort)) {
            // The proxy stays stopped; the log has the line too.
            ShowMessage(this,
                        QStringLiteral("The proxy cannot listen on %1: %2.\n\nIs another program using the port? "
                                       "Another port can be chosen with Config; after OK there, Restart now "
                                       "starts the program again on it.")
                            .arg(Latin1(ListenAddress()), Latin1(engine_->ListenError())),
                        QMessageBox::Critical);
            return;
        }
        cmdSwitch->setText(QStringLiteral("S&top"));
        cmdDeleteCache->setEnabled(false);
        cmdConfiguration->setEnabled(false);
        cmdStoreResource->setEnabled(false);
    } else {
        engine_->StopProxy();
        cmdSwitch->setText(QStringLiteral("S&tart"));
        cmdConfiguration->setEnabled(true);
        // Clear Cache and Store Resource stay off until the program is restarted.
        stoppedOnce_ = true;
    }
    ExplainDisabled();
}

void frmMain::ExplainDisabled()
{
    const QString restart = QStringLiteral("Restart now (offered after OK in Config) or closing and starting veskproxy "
                                           "again brings it back.");
    if (settingsConfirmed_ && !cmdSwitch->isEnabled())
        cmdSwitch->setToolTip(QStringLiteral("Off until the program starts again: the settings confirmed with OK in "
                                             "Config take effect then. ") +
                              restart);
    else
        cmdSwitch->setToolTip(QStringLiteral("Start or stop listening for browsers"));
    const bool listening = engine_->Listening();
    cmdConfiguration->setToolTip(listening ? QStringLiteral("The settings: press Stop first, they can be changed "
                                                            "only while the proxy is stopped")
                                           : QStringLiteral("The settings (while the proxy is stopped)"));
    const QString off = listening ? QStringLiteral("Off while the proxy listens. ")
                                  : QStringLiteral("Off since the proxy was stopped, until the program starts again. ");
    if (cmdDeleteCache->isEnabled())
        cmdDeleteCache->setToolTip(QStringLiteral("Empties the cache index and the cache folder (it asks first)"));
    else
        cmdDeleteCache->setToolTip(off + (listening ? QStringLiteral("Stop, close and start veskproxy again to empty "
                                                                     "the cache; the Cache tab purges single copies.")
                                                    : restart));
    if (cmdStoreResource->isEnabled())
        cmdStoreResource->setToolTip(QStringLiteral("Stores the answer of the URL in the resource line in the cache"));
    else
        cmdStoreResource->setToolTip(off + (listening ? QString() : restart));
}

bool frmMain::RestartNow()
{
    restartRequested_ = true;
    close();
    if (isVisible())
        restartRequested_ = false; // kept open: clients are connected and the operator said No
    return restartRequested_;
}

void frmMain::cmdConfiguration_Click()
{
    if (flags_.ConfigWaiting)
        return;
    const std::vector<std::string> before = SettingValuesOf(context_.settings, context_.settings.UpstreamProxy);
    const bool accepted = EditConfiguration(this, context_.settings.UpstreamProxy, context_, flags_, [this] {
        cmdSwitch->setEnabled(false); // the new settings apply after a restart
        settingsConfirmed_ = true;
    });
    // The cache switches and the user list change at once, whatever the dialog's answer: the
    // engine's loops take them now.
    engine_->SettingsChanged();
    ExplainDisabled();
    if (!accepted)
        return;
    bool restart = flags_.RestartAsked;
    if (!flags_.RestartOffered && SettingValuesOf(context_.settings, context_.settings.UpstreamProxy) != before)
        restart = ShowMessage(this,
                              QStringLiteral("The new settings are saved. They take effect when the program starts "
                                             "again: until then Start stays off.\n\nRestart now?"),
                              QMessageBox::Information, RestartNowButton | LaterButton) == RestartNowButton;
    if (restart)
        RestartNow();
}

// Both the queues and the controls are emptied. If a queue were left, the next flush would bring
// back lines the user has just cleared. The request and cache counts have their own buttons and
// stay.
void frmMain::cmdClearLog_Click()
{
    txtResource->clear();
    pendingResource_.reset();
    pendingLog_.clear();
    lstLog->Clear();
    request_.Clear();
    txtRequest->clear();
    response_.Clear();
    txtResponse->clear();
    pendingRequests_.clear();
    requestsFlush_.stop();
    fraRequests->Clear();
}

// The menu clears only the log; headers, resource line and requests stay.
void frmMain::mnuClearLog_Click()
{
    pendingLog_.clear();
    lstLog->Clear();
}

// Resets the shared counters themselves, so the next request counts from 0, and redraws at once
// without waiting for a flush.
void frmMain::cmdClearReq_Click()
{
    context_.counters.RequestCount = 0;
    context_.counters.HeadRequestCount = 0;
    UA_Requests_Display();
}

void frmMain::cmdHit_Clear_Click()
{
    context_.counters.CacheFoundCount = 0;
    context_.counters.CacheHitCount = 0;
    Cache_Hits_Display();
}

void frmMain::cmdDeleteCache_Click()
{
    // Emptying the cache cannot be undone: the operator is told what goes and asked first.
    std::int64_t copies = 0;
    std::int64_t bytes = 0;
    if (context_.cache && context_.cache->IsOpen()) {
        copies = static_cast<std::int64_t>(context_.cache->Cache_Rows().size());
        bytes = context_.cache->StoredBytes();
    }
    const QString what = copies == 1 ? QStringLiteral("1 copy") : QStringLiteral("%1 copies").arg(copies);
    const QString text = QStringLiteral("Empty the cache? This removes %1 (%2 MiB) from the cache index and the "
                                        "cache folder; browsers then fetch them anew.")
                             .arg(what, QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1));
    if (ShowMessage(this, text, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    if (onClearCache)
        onClearCache();
}

void frmMain::cmdStoreResource_Click()
{
    if (onStoreResource)
        onStoreResource(Latin1(txtResource->text()));
}

void frmMain::lstLog_MouseDown(Qt::MouseButton button, int x, int y)
{
    if (button != Qt::RightButton)
        return;
    // x and y are twips inside the list. By the placements in the constructor, the list begins at
    // 90 + 120 = 210 across and 420 + 390 + 210 = 1020 down in the window, so the menu opens 30
    // right of and 40 below the pointer.
    mnuLog->popup(mapToGlobal(QPoint(Px(x + 240), Px(y + 1060))));
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lstLog->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The position is relative to the viewport and is turned into one relative to the list,
        // which lstLog_MouseDown expects. The press is not used up, so the list still gets it.
        const QPoint inList = lstLog->viewport()->mapTo(lstLog, mouse->position().toPoint());
        lstLog_MouseDown(mouse->button(), Twips(inList.x()), Twips(inList.y()));
    }
    return QWidget::eventFilter(watched, event);
}

void frmMain::flxStatistic_Click()
{
    // Yields once per record, so the proxy goes on serving; records that arrive meanwhile
    // show at the next click. A click during a refresh is left to the running one.
    if (refreshing_)
        return;
    refreshing_ = true;
    // The count is taken once, so records added during the yields do not lengthen this pass.
    const std::int32_t n = context_.ConnectionStats.Count();
    for (std::int32_t i = 1; i <= n; ++i) {
        platform::Yield();
        const std::optional<Cconnection> record = context_.ConnectionStats.Item(i);
        if (!record)
            break;
        // A row is added only when the grid ends just before it: with the heading and two records,
        // Rows() is 3 and record 3 gets a new row. For rows already there, only the count is
        // written again.
        if (flxStatistic->Rows() == i) {
            flxStatistic->SetRows(i + 1);
            flxStatistic->SetTextMatrix(i, 0, QString::number(i));
            flxStatistic->SetTextMatrix(i, 1, Latin1(record->IPAddress));
            flxStatistic->SetTextMatrix(i, 2, Latin1(record->HostName));
        }
        flxStatistic->SetTextMatrix(i, 3, QString::number(record->Stat_Connect_Count));
    }
    refreshing_ = false;
}

void frmMain::Timer1_Timer()
{
    // The labels begin as "0", which is not "o", so the first tick shows "o".
    const QString next = Label1->text() == QStringLiteral("o") ? QStringLiteral("O") : QStringLiteral("o");
    Label1->setText(next);
    Label2->setText(next);
    ++tickCounter_;
    // The file figures are fetched on every fifth tick only, the heartbeat on each one.
    if (tickCounter_ < 5)
        return;
    tickCounter_ = 0;
    // Without a callback all the figures are taken from an empty FileActivity.
    const FileActivity activity = onFileWatchdog ? onFileWatchdog() : FileActivity{};
    Label4->setText(QString::number(activity.openCacheFiles));
    Label5->setText(activity.busy == 0 ? QStringLiteral("IDLE")
                                       : QStringLiteral("WAIT(") + QString::number(activity.busy) + u')');
    Label6->setText(QString::number(activity.stallCounter));
}

// Stays silent when there is a cache or no reason is known. The problem noted while loading goes
// before the one passed in.
void frmMain::ShowCacheProblem(const std::string& madeProblem)
{
    if (context_.cache)
        return;
    const std::string why = !cacheProblem_.empty() ? cacheProblem_ : madeProblem;
    if (why.empty())
        return;
    ShowMessage(this, Latin1(why) + QStringLiteral("\n\nThe proxy runs without a cache."), QMessageBox::Warning);
}

// --- closing --------------------------------------------------------------------------

void frmMain::Quit()
{
    // Set before close(), so that closeEvent does not ask about connected clients.
    quitting_ = true;
    close();
}

void frmMain::CloseDialogs()
{
    // Innermost first, so that each waiting routine finds its window answered: a question
    // on screen gets its Escape answer (No, or OK).
    const QWidgetList windows = QApplication::topLevelWidgets();
    // The list is a snapshot, and hidden windows are skipped. The configuration and user list
    // windows are deleted by the routines waiting for them, which go on only after this one has
    // returned, so those pointers stay good through the loops.
    for (QWidget* w : windows)
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            box->reject();
    for (QWidget* w : windows)
        if (qobject_cast<frmUserLogin*>(w) && w->isVisible())
            w->close();
    for (QWidget* w : windows)
        if (qobject_cast<frmUser*>(w) && w->isVisible())
            w->close();
    for (QWidget* w : windows)
        if (qobject_cast<frmConfiguration*>(w) && w->isVisible())
            w->close();
}

void frmMain::closeEvent(QCloseEvent* event)
{
    // Closing ends the proxy for every client: with some connected, the operator is asked.
    const int clients = engine_->Listening() ? engine_->OpenConnections() : 0;
    if (!quitting_ && clients > 0) {
        const QString text = clients == 1
                                 ? QStringLiteral("1 client is connected. Stop the proxy and quit?")
                                 : QStringLiteral("%1 clients are connected. Stop the proxy and quit?").arg(clients);
        if (ShowMessage(this, text, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    CloseDialogs();
    SaveWindowState();
    if (engine_->Listening())
        engine_->StopProxy();
    FlushDisplays();
    event->accept();
}

} // namespace vp
