// The main window: hosts the engine and shows what it does.
#pragma once

#include "engine/EngineView.h"
#include "engine/ProxyEngine.h"

#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

namespace vp {

class frmMain : public QWidget, public EngineView {
    Q_OBJECT
public:
    static constexpr int LogLimit = 1000; // lines kept in the log list

    explicit frmMain(ProxyContext& context, QWidget* parent = nullptr);
    ~frmMain() override;

    ProxyEngine& Engine() { return *engine_; }

    QPushButton* cmdSwitch;
    QPushButton* cmdConfiguration;
    QPushButton* cmdClearLog;
    QPushButton* cmdDeleteCache;
    QPushButton* cmdStoreResource;
    QListWidget* lstLog;

    // The displays, flushed in batches.
    void WriteLog(const std::string& line) override;
    void ShowRequestHeader(const std::string&) override {}
    void SendResponseHeader(const std::string&) override {}
    void ShowResource(const std::string&) override {}
    void ShowCacheStatus(const std::string&) override {}
    void CountersChanged(const Counters&) override {}
    void EngineStateChanged(bool) override {}

    // Shows what is queued for the displays now.
    void FlushDisplays();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void cmdSwitch_Click();

    ProxyContext& context_;
    std::unique_ptr<ProxyEngine> engine_;
    std::vector<std::string> pendingLog_;
    QTimer flush_;
};

// Twips to pixels: 15 twips make one pixel.
constexpr int Px(int twips)
{
    return twips / 15;
}

} // namespace vp
