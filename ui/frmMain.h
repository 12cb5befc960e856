// The main window: hosts the engine and shows what it does: the log, the last request and
// response headers, per-client statistics, the counters, the status and resource lines and
// the activity boxes. Its buttons start and stop the proxy, open the configuration dialog,
// clear the displays and counters, and work on the cache.
//
// Beside those tabs, three of our own explain what the proxy does: "Requests" (the last
// requests with their headers and the cache's decision in words), "Cache" (the cache index,
// with purge and revalidation) and "Charts" (the cache's effect and the connections over
// the last hour).
//
// The engine's displays arrive through EngineView and are shown in batches: FlushMs after
// a change, and while changes keep coming at most once per BusyFlushMs, so that a busy
// proxy is never slowed down by its window.
#pragma once

#include "engine/EngineGroup.h"
#include "engine/EngineView.h"
#include "ui/CacheList.h"
#include "ui/DialogFlags.h"
#include "ui/FlexGrid.h"
#include "ui/LogList.h"
#include "ui/RequestList.h"
#include "ui/TabControl.h"
#include "ui/TrafficCharts.h"
#include "ui/Twips.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vp {

// What the file watchdog reports to the activity boxes. The engine runs one watchdog step
// per call (every 10 seconds) and returns:
struct FileActivity {
    int openCacheFiles = 0; // cache files open for writing, as counted before the step
    int busy = 0;           // the lowest free file number - 1: the files the program holds open
    int stallCounter = 0;   // the stall counter after the step (0 again once busy is 0)
};

class frmMain : public QWidget, public EngineView {
    Q_OBJECT
public:
    static constexpr int LogLimit = 1000;   // lines kept in the log list
    static constexpr int FlushMs = 50;      // the displays are brought up to date this soon after a change
    static constexpr int BusyFlushMs = 250; // and at most this often while the changes keep coming
    static constexpr int RequestsMs = 500;  // and the list of the "Requests" tab at most this often, while on screen
    static constexpr int Timer1Interval = 2000;
    // The frame a window of this layout was drawn with: 4-pixel borders and an 18-pixel
    // caption. The outer size the resize rules work with is the client size plus this frame,
    // whatever the window manager draws, so the layout is the same on every desktop.
    static constexpr int FrameWidth = 120;   // twips
    static constexpr int FrameHeight = 390;  // twips
    static constexpr int DesignWidth = 6825; // outer size it opens with
    static constexpr int DesignHeight = 7380;
    // The open connections are sampled this often; the charts and the cache table are
    // redrawn at most this often while they are on screen.
    static constexpr int SampleMs = 1000;
    enum Tabs { TabLog = 0, TabHeader = 1, TabStat = 2, TabRequests = 3, TabCache = 4, TabCharts = 5 };

    explicit frmMain(ProxyContext& context, QWidget* parent = nullptr);
    ~frmMain() override;

    EngineGroup& Engine() { return *engine_; }
    DialogFlags& Flags() { return flags_; }

    // Set by the owner: Clear Cache, Store Resource (given the resource line) and the file
    // watchdog step. Unset, the buttons do nothing and the boxes show no file activity.
    std::function<void()> onClearCache;
    std::function<void(const std::string&)> onStoreResource;
    std::function<FileActivity()> onFileWatchdog;

    // Controls.
    QPushButton* cmdSwitch;
    QPushButton* cmdConfiguration;
    QPushButton* cmdClearLog;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QPushButton* cmdDeleteCache;
    TabControl* tabProxy;
    QGroupBox* fraLog;
    LogList* lstLog;
    QGroupBox* fraRequest;
    QPlainTextEdit* txtRequest;
    QGroupBox* fraResponse;
    QPlainTextEdit* txtResponse;
    QGroupBox* fraStat;
    FlexGrid* flxStatistic;
    RequestsFrame* fraRequests;
    CacheFrame* fraCache;
    ChartsFrame* fraCharts;
    QLineEdit* txtResource;
    QLabel* lblRequests;
    QLineEdit* txtRequests;
    QPushButton* cmdClearReq;
    QLabel* lblStatuslb;
    QLabel* Label5;
    QLabel* Label6;
    QPushButton* cmdStoreResource;
    QLabel* lblCacheHits;
    QLineEdit* txtCache_Hits;
    QPushButton* cmdHit_Clear;
    QLabel* lblStatus;
    QMenu* mnuLog;
    QAction* mnuClearLog;
    QTimer Timer1;

    // EngineView: queued, then shown by FlushDisplays.
    void WriteLog(const std::string& line) override;
    void ShowRequestHeader(const std::string& text) override;
    void SendResponseHeader(const std::string& text) override;
    void ShowResource(const std::string& text) override;
    void ShowCacheStatus(const std::string& text) override;
    void CountersChanged(const Counters& counters) override;
    void EngineStateChanged(bool started) override;
    void RequestFinished(Transaction&& t) override;

    // Shows what is queued for the displays now, the list of the "Requests" tab included
    // (between calls that list is brought up to date only while it is on screen). The header
    // boxes are brought up to date only while the "Header" tab is the current one, and when
    // it becomes so.
    void FlushDisplays();
    // The header boxes' texts, as the engine wrote them (CR LF line ends).
    const HeaderBox& RequestBox() const { return request_.box; }
    const HeaderBox& ResponseBox() const { return response_.box; }

    // The figures behind the charts.
    const TrafficStats& Traffic() const { return traffic_; }
    // Samples the open connections; redraws the charts and the cache table when on screen.
    void Sample_Tick();

    void UA_Requests_Display();
    void Cache_Hits_Display();
    void InitStatisticGrid();

    // Handlers.
    void Form_Resize();
    // The resize rules, for outer size W x H and inner size SW x SH, all in twips.
    void ResizeLayout(int W, int H, int SW, int SH);
    void cmdSwitch_Click();
    void cmdConfiguration_Click();
    void cmdClearLog_Click();
    void cmdClearReq_Click();
    void cmdHit_Clear_Click();
    void mnuClearLog_Click();
    void lstLog_MouseDown(Qt::MouseButton button, int x, int y);
    void flxStatistic_Click();
    void Timer1_Timer();

    // "0.0.0.0:8080": where Start listens.
    std::string ListenAddress() const;

    // Says in a message box why the cache is off when the program meant to have one: the
    // cache index start-up found cannot be opened, or none could be made (`madeProblem`).
    // Nothing when the cache is open, or when there is no index and no such problem.
    void ShowCacheProblem(const std::string& madeProblem);
    // Closes the window and so ends the program, as a signal asks, without a question.
    void Quit();
    // "Restart now": closes the window as its close box does (asking first when clients are
    // connected) so that the program starts anew on the same folder. False when the operator
    // kept it open.
    bool RestartNow();
    // The window closed for a restart: the program is to start again.
    bool RestartRequested() const { return restartRequested_; }

    // The window's own settings beside VKR.INI: its size, place and tab, kept in the
    // application folder.
    static constexpr const char* WindowSettingsName = "Window.ini";
    std::string WindowSettingsPath() const;
    // The smallest inner size: the design's width (narrower, the top row's boxes and Clear
    // Cache would meet), and room for the tabs' lists.
    static constexpr int MinimumWidth = DesignWidth - FrameWidth; // twips
    static constexpr int MinimumHeight = 4800;

    // The two counters of the activity timer.
    std::int16_t TickCounter() const { return tickCounter_; }

public slots:
    void cmdDeleteCache_Click();
    void cmdStoreResource_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void ScheduleFlush();
    // The caption: the title, what the proxy is doing, the version.
    void ShowCaption();
    void SetToolTips();
    void CloseDialogs();
    void ShowNewTabs(bool now);
    // The queued displays; the list of requests only with `everything` (it has its own pace).
    void FlushQueued(bool everything);
    void ShowRequests();
    void RestoreWindowState();
    void SaveWindowState();
    // Moves `step` tabs on, round the strip.
    void StepTab(int step);

    ProxyContext& context_;
    DialogFlags flags_;
    std::unique_ptr<EngineGroup> engine_;
    std::vector<std::string> pendingLog_;
    // A header box and what its text box still lacks: the texts appended since the last
    // flush, or the whole text when the box emptied itself meanwhile.
    struct HeaderDisplay {
        HeaderBox box;
        std::string appended;
        bool reset = false;
        void Append(const std::string& text);
        void Clear();
        void ShowIn(QPlainTextEdit* edit);
        void Defer();
    };
    HeaderDisplay request_;
    HeaderDisplay response_;
    bool countersDirty_ = false;
    std::optional<std::string> pendingResource_;
    std::optional<std::string> pendingStatus_;
    QTimer flush_;
    std::int64_t lastFlushMs_ = 0;
    std::vector<Transaction> pendingRequests_;
    TrafficStats traffic_;
    bool cacheChanged_ = true;      // requests finished since the cache table was read
    std::int64_t lastChartsMs_ = 0; // when the charts, and the cache table, were last drawn (monotonic)
    std::int64_t lastCacheMs_ = 0;
    std::int64_t chartsCostMs_ = 0; // and how long that took
    std::int64_t cacheCostMs_ = 0;
    QTimer sampler_;
    QTimer requestsFlush_;
    std::int16_t tickCounter_ = 0;
    bool refreshing_ = false;  // a statistics refresh is yielding
    std::string cacheProblem_; // why the cache index found at start-up cannot be opened
    bool quitting_ = false;    // Quit was called: closing asks nothing
    bool restartRequested_ = false;
    // Says on the buttons that stay off why they are off and what brings them back.
    void ExplainDisabled();
    bool settingsConfirmed_ = false; // OK was pressed in the configuration dialog
    bool stoppedOnce_ = false;       // Stop was pressed
};

} // namespace vp
