// The configuration dialog: the settings of VKR.INI and the two cache switches, and the
// way to the user list window. EditConfiguration opens it from the main window, waits for
// it, and on OK copies the boxes into the settings and saves them.
#pragma once

#include "engine/ProxyEngine.h"
#include "engine/UpstreamProbe.h"
#include "ui/DialogFlags.h"

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vp {

class frmUser;

class frmConfiguration : public QDialog {
    Q_OBJECT
public:
    static constexpr int FormWidth = 5910; // twips, the area the controls are laid out in
    static constexpr int FormHeight = 5160;

    // Load: the proxy boxes start disabled, the cache boxes show the two switches.
    frmConfiguration(ProxyContext& context, DialogFlags& flags);
    ~frmConfiguration() override;

    // With `commtype` 0: fills the controls from the fourteen `SettingValues` and shows the
    // dialog modally over `ParentForm`. Any other commtype does nothing.
    void OpenCommunication(QWidget* ParentForm, std::uint8_t commtype, const std::vector<std::string>& SettingValues);

    // Enables or disables a frame together with the controls placed in it.
    void SetContainerEnabled(QGroupBox* frame, bool enabled);

    // Run by OK once the dialog has accepted (the main window disables its Start button).
    std::function<void()> OnAccepted;

    QCheckBox* chkUseProxy;
    QGroupBox* fraProxy;
    QLabel* Label1;
    QLabel* Label2;
    std::array<QLineEdit*, 7> txtProxySetting{};
    // Beside the upstream proxy fields: a HEAD request for the URL through that proxy.
    QPushButton* cmdTestProxy;
    QLineEdit* txtTestUrl;
    QLabel* lblTestResult;
    QCheckBox* chkCache_Enable;
    QCheckBox* chkHEAD_Enable;
    QGroupBox* fraConfiguration;
    QLabel* Label6;
    QLabel* Label7;
    std::array<QCheckBox*, 6> chkConfig{};
    QPushButton* cmdUserList;
    QLabel* Label8;
    QLabel* Label9;
    QPushButton* cmdOk;
    QPushButton* cmdCancel;

    void cmdOk_Click();
    void cmdCancel_Click();
    void cmdUserList_Click();
    // Sends the test request through the proxy the two boxes name; the answer's status line,
    // or what went wrong, shows in lblTestResult. The dialog stays open.
    void cmdTestProxy_Click();
    bool TestRunning() const { return probe_.Running(); }
    std::int64_t TestTimeoutMs = UpstreamProbe::DefaultTimeoutMs;

    // The user list window while it is open; null otherwise.
    frmUser* UserListWindow() { return userList_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool Form_KeyPress(QKeyEvent* event);
    void SetToolTips();
    void chkConfig_Click(int index);
    // Why OK cannot accept what the boxes hold, with the box to fix; empty when it can.
    QString Refusal(QLineEdit** box) const;

    ProxyContext& context_;
    DialogFlags& flags_;
    frmUser* userList_ = nullptr;
    UpstreamProbe probe_;
};

// The text a number box is left with: the absolute value of its leading number, fraction
// kept ("-3128" gives "3128", "80.5" stays, a text without a number gives "0").
QString NumberBoxText(const QString& text);

// The fourteen values the dialog opens with, in the order OpenCommunication takes them.
std::vector<std::string> SettingValuesOf(const Settings& settings, const CProxy& proxy);

// Opens the configuration dialog over `ParentForm` (disabled meanwhile) and waits for it.
// On OK the boxes go into the settings and `proxy`, and the settings are saved to VKR.INI;
// a failed save is reported in a message box. `onAccepted` runs when OK is pressed.
// Returns true when the dialog was closed with OK.
bool EditConfiguration(QWidget* ParentForm, CProxy& proxy, ProxyContext& context, DialogFlags& flags,
                       std::function<void()> onAccepted = {});

} // namespace vp
