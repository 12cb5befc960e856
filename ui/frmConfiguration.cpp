#include "ui/frmConfiguration.h"

#include "config/Configuration.h"
#include "engine/Startup.h"
#include "http/Text.h"
#include "ui/Controls.h"
#include "ui/Twips.h"
#include "ui/frmUser.h"
#include "users/Scramble.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <memory>

namespace vp {

namespace {

std::int32_t NumberOf(const QString& text)
{
    return LeadingNumber(Latin1(text));
}

std::string FlagValue(bool flag)
{
    return flag ? "1" : "0";
}

} // namespace

std::vector<std::string> SettingValuesOf(const Settings& s, const CProxy& proxy)
{
    return {
        FlagValue(s.UseProxy),
        proxy.Server,
        ToDecimal(proxy.Port),
        ToDecimal(s.MaximumConnection),
        ToDecimal(s.ListeningPort),
        FlagValue(s.ForceReload),
        FlagValue(s.DisableCookie),
        FlagValue(s.HideServer),
        FlagValue(s.HideProxy),
        FlagValue(s.HideUserAgent),
        s.VeskProxyName,
        s.LocalHostName,
        s.UserAgent,
        FlagValue(s.UseAuthentication),
    };
}

// Works on the text, not on a parsed number, so a long entry cannot overflow. "-0080.50" loses its
// sign, splits into "0080" and "50", is trimmed to "80" and "5", and comes back as "80.5".
// Whatever follows the number is dropped.
QString NumberBoxText(const QString& text)
{
    qsizetype k = 0;
    while (k < text.size() && (text[k] == u' ' || text[k] == u'\t'))
        ++k;
    if (k < text.size() && (text[k] == u'-' || text[k] == u'+'))
        ++k;
    QString whole;
    // isDigit also accepts the digits of other scripts; the limit of 128 keeps the result to plain
    // 0 to 9.
    while (k < text.size() && text[k].isDigit() && text[k].unicode() < 128)
        whole += text[k++];
    QString fraction;
    if (k < text.size() && text[k] == u'.') {
        ++k;
        while (k < text.size() && text[k].isDigit() && text[k].unicode() < 128)
            fraction += text[k++];
    }
    // Stops at one character, so "000" becomes "0" and not an empty text.
    while (whole.size() > 1 && whole.front() == u'0')
        whole.remove(0, 1);
    while (!fraction.isEmpty() && fraction.back() == u'0')
        fraction.chop(1);
    if (whole.isEmpty())
        whole = QStringLiteral("0");
    return fraction.isEmpty() ? whole : whole + u'.' + fraction;
}

frmConfiguration::frmConfiguration(ProxyContext& context, DialogFlags& flags)
    : QDialog(nullptr), context_(context), flags_(flags)
{
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Proxy Configuration"));
    setFont(WindowFont());
    setFixedSize(Px(FormWidth), Px(FormHeight));

    fraProxy = MakeFrame(this, "", 0, 30, 5895, 1035);
    Label1 = MakeLabel(fraProxy, "Proxy Server", 150, 300, 1035, 285);
    txtProxySetting[0] = MakeText(fraProxy, 1140, 210, 4665, 345);
    Label2 = MakeLabel(fraProxy, "Proxy Port", 150, 660, 1035, 285);
    txtProxySetting[1] = MakeText(fraProxy, 1140, 570, 1095, 345);
    cmdTestProxy = MakeButton(fraProxy, "&Test", 2295, 570, 675, 345);
    cmdTestProxy->setToolTip(QStringLiteral("Send a HEAD request for the URL beside through this proxy"));
    txtTestUrl = MakeText(fraProxy, 3030, 570, 2775, 345);
    txtTestUrl->setText(QStringLiteral("http://www.example.com/"));
    txtTestUrl->setToolTip(QStringLiteral("The URL the Test button asks the upstream proxy for"));
    // Over the frame's top edge, but not inside it.
    chkUseProxy = MakeCheck(this, "Use Proxy Server", 150, 60, 1575, 165);
    // Only 11 pixels high: a box of the usual size would be cut off. Its own background
    // covers the frame's edge behind the caption.
    chkUseProxy->setStyleSheet(
        QStringLiteral("QCheckBox { spacing: 3px; } QCheckBox::indicator { width: 9px; height: 9px; }"));
    SetBackground(chkUseProxy, palette().color(QPalette::Window));

    chkCache_Enable = MakeCheck(this, "Enable Cache", 0, 1200, 1695, 255);
    SetBackground(chkCache_Enable, QColor(0xC0, 0xC0, 0x00));
    chkHEAD_Enable = MakeCheck(this, "Enable_Head", 1800, 1200, 1575, 255);
    SetBackground(chkHEAD_Enable, QColor(0x00, 0xC0, 0x00));
    chkCache_Enable->setChecked(true);
    chkHEAD_Enable->setChecked(true);
    lblTestResult = MakeLabel(this, "", 3450, 1110, 2445, 540);
    lblTestResult->setWordWrap(true);
    lblTestResult->setFont(SmallFont(6.75));
    lblTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);

    fraConfiguration = MakeFrame(this, "Proxy Configuration", 0, 1680, 5895, 2955);
    QGroupBox* f = fraConfiguration;
    Label6 = MakeLabel(f, "Maximum Connection", 150, 300, 1905, 285);
    txtProxySetting[2] = MakeText(f, 2130, 240, 1755, 345);
    Label7 = MakeLabel(f, "Local Port", 150, 660, 1905, 285);
    txtProxySetting[3] = MakeText(f, 2130, 600, 1755, 345);
    chkConfig[0] = MakeCheck(f, "Force Reload", 4290, 240, 1455, 285);
    chkConfig[1] = MakeCheck(f, "Disable Cookie", 4290, 630, 1455, 285);
    chkConfig[0]->setLayoutDirection(Qt::RightToLeft); // caption left of the box
    chkConfig[1]->setLayoutDirection(Qt::RightToLeft);
    chkConfig[2] = MakeCheck(f, "Hide Actual Server", 150, 990, 2055, 285);
    txtProxySetting[4] = MakeText(f, 2130, 960, 3615, 345);
    chkConfig[3] = MakeCheck(f, "Hide Actual Proxy", 150, 1350, 2055, 285);
    txtProxySetting[5] = MakeText(f, 2130, 1320, 3615, 345);
    chkConfig[4] = MakeCheck(f, "Replace User Agent", 150, 1710, 2055, 285);
    txtProxySetting[6] = MakeText(f, 2130, 1680, 3615, 345);
    chkConfig[5] = MakeCheck(f, "Authenticate User", 150, 2070, 1845, 285);
    cmdUserList = MakeButton(f, "User List", 2130, 2040, 1000, 315);
    Label8 = MakeLabel(f, "Notes : Authentication required client browser that support basic authentication such as",
                       180, 2490, 5625, 255);
    Label9 = MakeLabel(f, "Internet Explorer 3 or later. (Does not apply to local machine)", 690, 2670, 4665, 255);
    Label8->setFont(SmallFont(6.75));
    Label9->setFont(SmallFont(6.75));

    cmdOk = MakeButton(this, "&OK", 3780, 4710, 1005, 375);
    cmdCancel = MakeButton(this, "&Cancel", 4830, 4710, 1005, 375);

    connect(chkUseProxy, &QCheckBox::toggled, this, [this](bool ticked) { SetContainerEnabled(fraProxy, ticked); });
    for (int i = 0; i < static_cast<int>(chkConfig.size()); ++i)
        connect(chkConfig[static_cast<std::size_t>(i)], &QCheckBox::toggled, this, [this, i] { chkConfig_Click(i); });
    // The cache switches change at the click, whatever way the dialog is closed later.
    connect(chkCache_Enable, &QCheckBox::toggled, this,
            [this](bool ticked) { context_.settings.CacheEnabled = ticked; });
    connect(chkHEAD_Enable, &QCheckBox::toggled, this, [this](bool ticked) { context_.settings.HeadEnabled = ticked; });
    connect(cmdOk, &QPushButton::clicked, this, [this] { cmdOk_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    connect(cmdUserList, &QPushButton::clicked, this, [this] { cmdUserList_Click(); });
    connect(cmdTestProxy, &QPushButton::clicked, this, [this] { cmdTestProxy_Click(); });
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
    SetToolTips();

    // Load.
    SetContainerEnabled(fraProxy, false);
    chkCache_Enable->setChecked(context_.settings.CacheEnabled);
    chkHEAD_Enable->setChecked(context_.settings.HeadEnabled);
}

frmConfiguration::~frmConfiguration()
{
    // Still set only when the dialog is destroyed with the user list open; deleting null does
    // nothing.
    delete userList_;
}

void frmConfiguration::OpenCommunication(QWidget* ParentForm, std::uint8_t commtype,
                                         const std::vector<std::string>& SettingValues)
{
    if (commtype != 0)
        return;
    // A list that is too short reads as empty texts instead of running past its end. The positions
    // are: 0 for the proxy tick, 1 to 4 for boxes 0 to 3, 5 to 9 for ticks 0 to 4, 10 to 12 for
    // boxes 4 to 6, and 13 for the authentication tick. EditConfiguration builds the list in the
    // same order.
    auto value = [&](std::size_t k) { return k < SettingValues.size() ? SettingValues[k] : std::string(); };
    auto ticked = [&](std::size_t k) { return LeadingNumber(value(k)) != 0; };
    chkUseProxy->setChecked(ticked(0));
    for (std::size_t box = 0; box < 4; ++box)
        txtProxySetting[box]->setText(Latin1(value(box + 1)));
    // Keeps the local port as it was on opening, for cmdOk_Click to compare with what the box
    // holds then.
    txtProxySetting[3]->setProperty("Tag", Latin1(value(4)));
    for (std::size_t i = 0; i < 5; ++i)
        chkConfig[i]->setChecked(ticked(i + 5));
    for (std::size_t box = 4; box < 7; ++box)
        txtProxySetting[box]->setText(Latin1(value(box + 6)));
    chkConfig[5]->setChecked(ticked(13));
    // A box that was unticked and stays so sends no toggled signal, so its text box would remain
    // enabled. Running the handler by hand sets all three to match.
    for (int i : {2, 3, 4})
        chkConfig_Click(i);
    CentreOnScreen(this, FormWidth, FormHeight);
    ShowModalOver(this, ParentForm);
    txtProxySetting[2]->setFocus(Qt::OtherFocusReason);
}

void frmConfiguration::SetToolTips()
{
    // What each field does, its key in VKR.INI and its default.
    const std::pair<QWidget*, const char*> tips[] = {
        {chkUseProxy, "Send every request to an upstream proxy instead of the origin server (UseProxy; default: off)"},
        {txtProxySetting[0], "Host name or address of the upstream proxy (ProxyServer; default: empty)"},
        {txtProxySetting[1], "TCP port of the upstream proxy, 1 to 65535 (ProxyPort; default: 0)"},
        {chkCache_Enable, "Answer from the cache and store what may be stored; applies at once and is not saved "
                          "(default: on when the cache database opened)"},
        {chkHEAD_Enable, "Check every copy with its origin before answering from the cache (a conditional GET); "
                         "applies at once and is not saved (default: on with the cache)"},
        {txtProxySetting[2], "Most browser connections open at once; more get \"Connection limit reached\" "
                             "(MaximumConnection; default: 10000)"},
        {txtProxySetting[3], "The port browsers connect to, 1 to 65535; a new port applies when the program starts "
                             "again (ListeningPort; default: 8080)"},
        {chkConfig[0], "Ask origins for a fresh answer every time: Pragma and Cache-Control no-cache "
                       "(ForceReload; default: off)"},
        {chkConfig[1], "Remove Cookie from requests and Set-Cookie from answers (DisableCookie; default: off)"},
        {chkConfig[2], "Replace the Server field of answers by the name beside (HideServer; default: off)"},
        {txtProxySetting[4], "The name given instead of the server's, also on the proxy's own pages "
                             "(VeskProxyName; default: Vesk Proxy Servers/ and the version)"},
        {chkConfig[3], "Replace the Via field by the host name beside, or remove it when that is empty "
                       "(HideProxy; default: off)"},
        {txtProxySetting[5], "The host name given in Via (LocalHostName; default: this machine's name)"},
        {chkConfig[4], "Replace the browser's User-Agent by the text beside (HideUserAgent; default: off)"},
        {txtProxySetting[6], "The User-Agent sent instead (UserAgent; default: Vesk Proxy Server UA)"},
        {chkConfig[5], "Browsers of other machines must give the name and password of a user of the list "
                       "(UseAuthentication; default: off)"},
        {cmdUserList, "The users that may log in, in UserList.txt"},
        {cmdOk, "Save the settings to VKR.INI (Enter)"},
        {cmdCancel, "Close without saving; the cache boxes have applied already (Escape)"},
    };
    for (const auto& [control, tip] : tips)
        control->setToolTip(QString::fromLatin1(tip));
}

// Disabling goes down into nested frames, while enabling stops at the direct children: the
// controls inside a nested frame keep their own state. Text boxes also change colour, since their
// background is set by hand.
void frmConfiguration::SetContainerEnabled(QGroupBox* frame, bool enabled)
{
    frame->setEnabled(enabled);
    for (QWidget* control : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        control->setEnabled(enabled);
        if (qobject_cast<QLineEdit*>(control))
            SetBoxBackground(control, enabled ? BoxBase() : ButtonFace());
        else if (auto* inner = qobject_cast<QGroupBox*>(control); inner && !enabled)
            SetContainerEnabled(inner, false);
    }
}

// Ticks 2, 3 and 4 govern text boxes 4, 5 and 6, hence the offset of 2 below. Ticks 0 and 1 have
// nothing depending on them.
void frmConfiguration::chkConfig_Click(int index)
{
    const bool ticked = chkConfig[static_cast<std::size_t>(index)]->isChecked();
    if (index >= 2 && index <= 4) {
        QLineEdit* box = txtProxySetting[static_cast<std::size_t>(index + 2)];
        box->setEnabled(ticked);
        SetBoxBackground(box, ticked ? BoxBase() : ButtonFace());
    } else if (index == 5) {
        cmdUserList->setEnabled(ticked);
    }
}

// Stops at the first entry that fails, local port first, and sets *box only then. The upstream
// fields count only while the proxy is ticked, because otherwise they are disabled and
// EditConfiguration clears the server and port anyway.
QString frmConfiguration::Refusal(QLineEdit** box) const
{
    auto isPort = [](std::int32_t n) { return n >= 1 && n <= 65535; };
    if (!isPort(NumberOf(txtProxySetting[3]->text()))) {
        *box = txtProxySetting[3];
        return QStringLiteral("Local Port must be a number from 1 to 65535.");
    }
    if (chkUseProxy->isChecked()) {
        if (txtProxySetting[0]->text().trimmed().isEmpty()) {
            *box = txtProxySetting[0];
            return QStringLiteral("Proxy Server must name the upstream proxy while \"Use Proxy Server\" is ticked.");
        }
        if (!isPort(NumberOf(txtProxySetting[1]->text()))) {
            *box = txtProxySetting[1];
            return QStringLiteral("Proxy Port must be a number from 1 to 65535.");
        }
    }
    return QString();
}

void frmConfiguration::cmdOk_Click()
{
    QLineEdit* wrong = nullptr;
    if (const QString refusal = Refusal(&wrong); !refusal.isEmpty()) {
        ShowMessage(this, refusal, QMessageBox::Warning);
        if (wrong) {
            wrong->setFocus(Qt::OtherFocusReason);
            wrong->selectAll();
        }
        return; // the dialog stays open
    }
    if (NumberOf(txtProxySetting[3]->property("Tag").toString()) != NumberOf(txtProxySetting[3]->text())) {
        flags_.RestartOffered = true;
        flags_.RestartAsked =
            ShowMessage(this, QStringLiteral("Changing Listening Port required proxy server to restart"),
                        QMessageBox::Warning, QMessageBox::Ok | RestartNowButton) == RestartNowButton;
    }
    flags_.ConfigAccepted = true;
    flags_.ConfigWaiting = false;
    hide();
    if (OnAccepted)
        OnAccepted();
}

// Hides the window without destroying it: EditConfiguration owns the dialog and deletes it once
// its wait ends.
void frmConfiguration::cmdCancel_Click()
{
    flags_.ConfigAccepted = false;
    flags_.ConfigWaiting = false;
    hide();
}

// Waits inside the wait of EditConfiguration, so the dialog outlives the user list window.
// UserListOpen must be true before the window shows, or the wait could end at once. The dialog is
// disabled meanwhile and enabled again only after the window is deleted.
void frmConfiguration::cmdUserList_Click()
{
    if (userList_)
        return;
    setEnabled(false);
    flags_.UserListOpen = true;
    const std::string key =
        context_.settings.UserFileKey.empty() ? std::string(BuiltInUserFileKey()) : context_.settings.UserFileKey;
    userList_ = new frmUser(context_.UserList, flags_, UserListPath(context_), key);
    ShowModalOver(userList_, this);
    WaitWhile(flags_.UserListOpen);
    delete userList_;
    userList_ = nullptr;
    setEnabled(true);
}

void frmConfiguration::cmdTestProxy_Click()
{
    // Unticking and ticking "Use Proxy Server" enables the button again in the middle of a test;
    // this check keeps a second one from starting.
    if (probe_.Running())
        return;
    // The test takes what the boxes hold now, which need not be accepted or saved yet.
    const std::string server = Latin1(txtProxySetting[0]->text());
    const std::int32_t port = NumberOf(txtProxySetting[1]->text());
    const std::string url = Latin1(txtTestUrl->text());
    cmdTestProxy->setEnabled(false);
    lblTestResult->setText(QStringLiteral("Testing..."));
    probe_.Start(
        server, port, url,
        [this](const UpstreamProbeResult& result) {
            lblTestResult->setText(Latin1(result.text));
            // The proxy may have been unticked while the test ran; the button then has to stay
            // disabled with the rest of its frame.
            cmdTestProxy->setEnabled(fraProxy->isEnabled());
        },
        TestTimeoutMs);
}

bool frmConfiguration::Form_KeyPress(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // Enter presses the button that has the focus, and otherwise OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
            return true;
        }
        if (QWidget* focus = focusWidget())
            focus->clearFocus(); // a number box is normalised as it is left
        cmdOk->click();
        return true;
    }
    case Qt::Key_Escape:
        cmdCancel_Click();
        return true;
    default:
        return false;
    }
}

bool frmConfiguration::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && Form_KeyPress(static_cast<QKeyEvent*>(event)))
        return true;
    // Tidies the upstream port, the connection limit and the local port as the focus leaves them.
    // The event itself still goes on to the control.
    if (event->type() == QEvent::FocusOut)
        for (std::size_t box : {1u, 2u, 3u})
            if (watched == txtProxySetting[box])
                txtProxySetting[box]->setText(NumberBoxText(txtProxySetting[box]->text()));
    return QDialog::eventFilter(watched, event);
}

void frmConfiguration::keyPressEvent(QKeyEvent* event)
{
    if (!Form_KeyPress(event))
        QDialog::keyPressEvent(event);
}

// The way out through the close box, and the one frmMain::CloseDialogs takes. It counts as Cancel,
// and an open user list is closed first so that its nested wait can end too.
void frmConfiguration::closeEvent(QCloseEvent* event)
{
    probe_.Cancel();
    if (userList_)
        userList_->close();
    flags_.ConfigAccepted = false;
    flags_.ConfigWaiting = false;
    event->accept();
}

bool EditConfiguration(QWidget* ParentForm, CProxy& proxy, ProxyContext& context, DialogFlags& flags,
                       std::function<void()> onAccepted)
{
    Settings& s = context.settings;
    flags.ConfigWaiting = true;
    flags.ConfigAccepted = false;
    flags.RestartOffered = false;
    flags.RestartAsked = false;
    if (ParentForm)
        ParentForm->setEnabled(false);

    const std::vector<std::string> SettingValues = SettingValuesOf(s, proxy);
    auto dialog = std::make_unique<frmConfiguration>(context, flags);
    dialog->OnAccepted = std::move(onAccepted);
    dialog->OpenCommunication(ParentForm, 0, SettingValues);
    WaitWhile(flags.ConfigWaiting);

    const bool accepted = flags.ConfigAccepted;
    if (accepted) {
        const auto& box = dialog->txtProxySetting;
        if (dialog->chkUseProxy->isChecked()) {
            s.UseProxy = true;
            proxy.Server = Latin1(box[0]->text());
            proxy.Port = NumberOf(box[1]->text());
        } else {
            s.UseProxy = false;
            proxy.Server.clear();
            proxy.Port = 0;
        }
        s.MaximumConnection = NumberOf(box[2]->text());
        s.ListeningPort = NumberOf(box[3]->text());
        s.ForceReload = dialog->chkConfig[0]->isChecked();
        s.DisableCookie = dialog->chkConfig[1]->isChecked();
        s.HideServer = dialog->chkConfig[2]->isChecked();
        if (s.HideServer)
            s.VeskProxyName = Latin1(box[4]->text());
        s.HideProxy = dialog->chkConfig[3]->isChecked();
        if (s.HideProxy)
            s.LocalHostName = Latin1(box[5]->text());
        s.HideUserAgent = dialog->chkConfig[4]->isChecked();
        if (s.HideUserAgent)
            s.UserAgent = Latin1(box[6]->text());
        s.UseAuthentication = dialog->chkConfig[5]->isChecked();
        const std::string path = SettingsPath(context);
        if (!SaveSettings(s, path))
            ShowMessage(ParentForm,
                        QStringLiteral("The settings could not be saved to %1. They stay in effect until the "
                                       "program ends.")
                            .arg(Latin1(path)),
                        QMessageBox::Critical);
    }
    dialog.reset();
    if (ParentForm)
        ParentForm->setEnabled(true);
    return accepted;
}

} // namespace vp
