// The configuration dialog and its driver: what it opens with, what OK and Cancel do to the
// settings and VKR.INI, the boxes' enabling and colours, the number boxes, the keys, and
// what it refuses.
#include "config/Configuration.h"
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/Controls.h"
#include "ui/Twips.h"
#include "ui/frmConfiguration.h"
#include "ui/frmUser.h"

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

namespace vp {
namespace {

// Drives the configuration dialog the way a user would and checks what is left behind in the
// settings, the flags and VKR.INI. A test prepares context.settings, queues its steps in a Script
// and then calls Edit, which does not return until the dialog has closed; the queued steps run
// meanwhile on the event loop and click, type and check inside the open dialog. So steps must be
// queued before Edit, and one of them has to close the dialog. GoogleTest builds a new fixture for
// each test, but tests that loop over cases carry settings, flags, the folder and the call count
// from one case to the next.
class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Windows open and close throughout these tests; with Qt's default, closing the last
        // visible one would ask the whole application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        context.AppFolder = app.Path();
        // The defaults go in first, because the lines below replace some of the values. The host
        // name is fixed so that texts and file contents can be compared exactly on any machine.
        SetDefaultSettings(context.settings);
        context.settings.LocalHostName = "proxyhost";
        context.settings.CacheEnabled = true;
        context.settings.HeadEnabled = true;
        owner.resize(200, 100);
        owner.show();
    }

    // Opens the dialog through its driver; `script` answers it meanwhile.
    bool Edit(test::Script& script)
    {
        // Blocks until the dialog is done. The last argument counts its calls, which lets a test
        // tell an accepted edit (1) from a cancelled or refused one (0).
        const bool accepted =
            EditConfiguration(&owner, context.settings.UpstreamProxy, context, flags, [this] { ++acceptedCalls; });
        EXPECT_TRUE(script.Finished());
        // Needed beside Finished: on a timeout the script clears its remaining steps, so Finished
        // can be true although the steps never ran.
        EXPECT_FALSE(script.TimedOut());
        EXPECT_FALSE(flags.ConfigWaiting);
        // The owner is disabled while the dialog is open and has to be usable again afterwards,
        // whichever way the dialog was closed.
        EXPECT_TRUE(owner.isEnabled());
        EXPECT_EQ(test::OpenWindow<frmConfiguration>(), nullptr);
        return accepted;
    }
    // The file is compared with its line ends, so the expected texts spell out \r\n.
    std::string Ini() const { return test::ReadFile(app.File("VKR.INI")); }
    bool IniExists() const { return QFile::exists(QString::fromStdString(app.File("VKR.INI"))); }

    // Stands in for the application folder, so VKR.INI does not exist until a test makes the
    // dialog save.
    test::TempFolder app;
    ProxyContext context;
    DialogFlags flags;
    QWidget owner;
    // Not reset between the cases of a loop, so a check for 0 there also covers the cases before
    // it.
    int acceptedCalls = 0;
};

// Replaces the text in code instead of sending keys: the box needs no focus, and no focus change
// follows that would normalise a number box.
void Type(QLineEdit* box, const QString& text)
{
    box->selectAll();
    box->setText(text);
}

TEST_F(ConfigurationTest, OpensWithTheSettingsAndItsLayout)
{
    // The values differ from the defaults where possible, so a box that was left unfilled or
    // filled from the wrong setting shows up.
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = CProxy{"upstream.lan", 3128};
    context.settings.ForceReload = true;
    context.settings.HideServer = true;
    context.settings.VeskProxyName = "Own/1.0";
    context.settings.UserAgent = "Agent/2";
    context.settings.UseAuthentication = true;
    // SetUp turned both cache switches on; clearing just this one shows that the two check boxes
    // are not mixed up.
    context.settings.HeadEnabled = false;
    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
        EXPECT_FALSE(owner.isEnabled());
        EXPECT_TRUE(flags.ConfigWaiting);
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Proxy Configuration"));
        EXPECT_EQ(Twips(d->width()), frmConfiguration::FormWidth);
        EXPECT_EQ(Twips(d->height()), frmConfiguration::FormHeight);
        // By index: proxy server, proxy port, maximum connections, listening port, proxy name,
        // local host name, user agent. 10000 and 8080 come from the defaults and proxyhost from
        // SetUp.
        const char* texts[] = {"upstream.lan", "3128", "10000", "8080", "Own/1.0", "proxyhost", "Agent/2"};
        for (std::size_t k = 0; k < 7; ++k)
            EXPECT_EQ(d->txtProxySetting[k]->text(), QString::fromLatin1(texts[k])) << "box " << k;
        // Beside the editable text, the box keeps the port the dialog opened with in its Tag
        // property.
        EXPECT_EQ(d->txtProxySetting[3]->property("Tag").toString(), QStringLiteral("8080"));
        EXPECT_TRUE(d->chkUseProxy->isChecked());
        // By index: ForceReload, DisableCookie, HideServer, HideProxy, HideUserAgent,
        // UseAuthentication. The three ticked ones are those set above.
        const bool ticks[] = {true, false, true, false, false, true};
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_EQ(d->chkConfig[k]->isChecked(), ticks[k]) << "check box " << k;
        EXPECT_TRUE(d->chkCache_Enable->isChecked());
        EXPECT_FALSE(d->chkHEAD_Enable->isChecked());
        // Use Proxy ticked: the proxy boxes are open and white.
        for (std::size_t k : {0u, 1u}) {
            EXPECT_TRUE(d->txtProxySetting[k]->isEnabled());
            EXPECT_EQ(BoxBackground(d->txtProxySetting[k]), BoxBase());
        }
        // Each text box after a Hide/Replace check box is open exactly when it is ticked.
        EXPECT_TRUE(d->txtProxySetting[4]->isEnabled());
        // HideProxy is off, so the box is closed, yet it still shows the stored name, as the loop
        // over the texts checked.
        EXPECT_FALSE(d->txtProxySetting[5]->isEnabled());
        EXPECT_EQ(BoxBackground(d->txtProxySetting[5]), ButtonFace());
        EXPECT_FALSE(d->txtProxySetting[6]->isEnabled());
        EXPECT_TRUE(d->cmdUserList->isEnabled());
        // A few of the places and looks.
        EXPECT_EQ(Geometry(d->chkUseProxy), (TwipRect{150, 60, 1575, 165}));
        EXPECT_EQ(d->chkUseProxy->parentWidget(), d); // over the frame, not in it
        // The frame ends at 1680 + 2955 = 4635 twips, 75 above the buttons at 4710. The sizes are
        // multiples of 15, the number of twips in a pixel at 96 dpi, so they convert to whole
        // pixels there.
        EXPECT_EQ(Geometry(d->fraConfiguration), (TwipRect{0, 1680, 5895, 2955}));
        EXPECT_EQ(d->txtProxySetting[6]->parentWidget(), d->fraConfiguration);
        EXPECT_EQ(Geometry(d->cmdOk), (TwipRect{3780, 4710, 1005, 375}));
        // OK ends at 3780 + 1005 = 4785, which leaves a gap of 45 twips before Cancel at 4830.
        EXPECT_EQ(Geometry(d->cmdCancel), (TwipRect{4830, 4710, 1005, 375}));
        EXPECT_EQ(d->cmdOk->text(), QStringLiteral("&OK"));
        EXPECT_EQ(d->cmdCancel->text(), QStringLiteral("&Cancel"));
        // Compares a pixel that was really drawn, taken 3 in from the bottom right corner, so a
        // colour that is set but not painted would fail.
        EXPECT_EQ(test::DrawnBackground(d->chkCache_Enable), QColor(0xC0, 0xC0, 0x00));
        EXPECT_EQ(test::DrawnBackground(d->chkHEAD_Enable), QColor(0x00, 0xC0, 0x00));
        // Right to left puts the tick square to the right of its text.
        EXPECT_EQ(d->chkConfig[0]->layoutDirection(), Qt::RightToLeft);
        EXPECT_DOUBLE_EQ(d->Label8->font().pointSizeF(), 6.75);
        // Every control fits inside the dialog.
        for (QWidget* w : d->findChildren<QWidget*>()) {
            // findChildren also returns widgets inside the frames. Their geometry is relative to
            // the frame, so only direct children can be compared with the dialog's own rectangle.
            if (w->parentWidget() == d) {
                EXPECT_TRUE(d->rect().contains(w->geometry())) << w->metaObject()->className();
            }
        }
        test::SaveScreenshot(d, "frmConfiguration");
        // Without this click the dialog would stay open until the script's deadline closes it and
        // Edit reports the timeout.
        QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
    });
    EXPECT_FALSE(Edit(script));
}

TEST_F(ConfigurationTest, BoxesFollowTheirCheckBoxesInStateAndColour)
{
    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
        // Use Proxy off: the proxy boxes open disabled with the button face.
        for (std::size_t k : {0u, 1u}) {
            EXPECT_FALSE(d->txtProxySetting[k]->isEnabled());
            EXPECT_EQ(BoxBackground(d->txtProxySetting[k]), ButtonFace());
        }
        // The frame is switched together with the boxes, so both have to be checked.
        EXPECT_FALSE(d->fraProxy->isEnabled());
        d->chkUseProxy->click();
        EXPECT_TRUE(d->fraProxy->isEnabled());
        for (std::size_t k : {0u, 1u}) {
            EXPECT_TRUE(d->txtProxySetting[k]->isEnabled());
            EXPECT_EQ(BoxBackground(d->txtProxySetting[k]), BoxBase());
        }
        EXPECT_TRUE(d->Label1->isEnabled());

        for (std::size_t i : {2u, 3u, 4u}) {
            // Check boxes 2, 3 and 4 govern text boxes 4, 5 and 6, hence the offset of 2. Each is
            // clicked twice, which brings it back to its first state before the next one.
            QLineEdit* box = d->txtProxySetting[i + 2];
            EXPECT_FALSE(box->isEnabled()) << i;
            d->chkConfig[i]->click();
            EXPECT_TRUE(box->isEnabled()) << i;
            EXPECT_EQ(BoxBackground(box), BoxBase()) << i;
            d->chkConfig[i]->click();
            EXPECT_FALSE(box->isEnabled()) << i;
            EXPECT_EQ(BoxBackground(box), ButtonFace()) << i;
        }

        // Authentication off: User List still opens; ticking and clearing the box closes it.
        EXPECT_TRUE(d->cmdUserList->isEnabled());
        d->chkConfig[5]->click();
        EXPECT_TRUE(d->cmdUserList->isEnabled());
        d->chkConfig[5]->click();
        // The button follows clicks on the check box, not the value the dialog opened with, so the
        // same cleared box goes with an enabled button at first and a disabled one now.
        EXPECT_FALSE(d->cmdUserList->isEnabled());
        QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
    });
    EXPECT_FALSE(Edit(script));
}

TEST_F(ConfigurationTest, CancelChangesNothingButTheCacheSwitchesAlreadyClicked)
{
    // A copy taken before the dialog opens, since the dialog works on context.settings itself.
    const Settings before = context.settings;
    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
        Type(d->txtProxySetting[2], QStringLiteral("5"));
        Type(d->txtProxySetting[3], QStringLiteral("9999"));
        d->chkConfig[1]->click();
        d->chkCache_Enable->click();
        // Checked while the dialog is still open: this switch takes effect at once and does not
        // wait for OK.
        EXPECT_FALSE(context.settings.CacheEnabled); // at the click
        d->chkHEAD_Enable->click();
        EXPECT_FALSE(context.settings.HeadEnabled);
        QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
    });
    EXPECT_FALSE(Edit(script));
    EXPECT_EQ(acceptedCalls, 0);
    EXPECT_FALSE(IniExists());
    EXPECT_EQ(context.settings.MaximumConnection, before.MaximumConnection);
    EXPECT_EQ(context.settings.ListeningPort, before.ListeningPort);
    EXPECT_EQ(context.settings.DisableCookie, before.DisableCookie);
    // Cancel does not put the two switches back, although the typed numbers and the cookie check
    // box are dropped.
    EXPECT_FALSE(context.settings.CacheEnabled);
    EXPECT_FALSE(context.settings.HeadEnabled);
}

TEST_F(ConfigurationTest, OkWithoutChangesWritesAllFourteenKeysWithoutAMessage)
{
    test::Script script;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) { QTest::mouseClick(d->cmdOk, Qt::LeftButton); });
    // No answer is queued for a message box. If one appeared, it would stay open until the
    // deadline and Edit would fail on TimedOut.
    EXPECT_TRUE(Edit(script));
    EXPECT_TRUE(script.messages.empty());
    EXPECT_EQ(acceptedCalls, 1);
    // The whole file is compared, so the order of the keys, the line ends and the absence of the
    // two cache switches count too. The proxy name comes from its function because it is not a
    // fixed text here.
    const std::string expected = "[Configuration]\r\n"
                                 "MaximumConnection=10000\r\n"
                                 "ListeningPort=8080\r\n"
                                 "LocalHostName=proxyhost\r\n"
                                 "UserAgent=Vesk Proxy Server UA\r\n"
                                 "VeskProxyName=" +
                                 DefaultVeskProxyName() +
                                 "\r\n"
                                 "ForceReload=0\r\n"
                                 "DisableCookie=0\r\n"
                                 "HideServer=0\r\n"
                                 "HideProxy=0\r\n"
                                 "HideUserAgent=0\r\n"
                                 "UseProxy=0\r\n"
                                 "ProxyServer=\r\n"
                                 "ProxyPort=0\r\n"
                                 "UseAuthentication=0\r\n";
    EXPECT_EQ(Ini(), expected);
}

TEST_F(ConfigurationTest, ChangingThePortWarnsOfTheRestartAndSavesIt)
{
    test::Script script;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) {
        Type(d->txtProxySetting[3], QStringLiteral("8081"));
        QTest::mouseClick(d->cmdOk, Qt::LeftButton);
    });
    // Has to be queued before Edit, because nothing after Edit runs until the box is answered.
    script.AnswerMessage(QMessageBox::Ok);
    EXPECT_TRUE(Edit(script));
    // ASSERT rather than EXPECT, since the next lines index into the list and must not run when it
    // is empty.
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].title, QStringLiteral("veskProxyS"));
    EXPECT_EQ(script.messages[0].text, QStringLiteral("Changing Listening Port required proxy server to restart"));
    EXPECT_EQ(script.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(context.settings.ListeningPort, 8081);
    EXPECT_NE(Ini().find("ListeningPort=8081\r\n"), std::string::npos);
}

TEST_F(ConfigurationTest, OkCopiesTheBoxesAsTheirCheckBoxesSay)
{
    struct Case {
        const char* name;
        // Runs on the settings before the dialog opens; edit then acts on the open dialog, and
        // check looks at the settings after OK.
        std::function<void(Settings&)> before;
        std::function<void(frmConfiguration*)> edit;
        std::function<void(const Settings&)> check;
        // Each text ends in \r\n so that it matches a whole value: MaximumConnection=2 would
        // otherwise also be found in MaximumConnection=25.
        std::vector<std::string> inFile;
    };
    const Case cases[] = {
        {"Use Proxy cleared",
         [](Settings& s) {
             s.UseProxy = true;
             s.UpstreamProxy = CProxy{"up.lan", 3128};
         },
         [](frmConfiguration* d) { d->chkUseProxy->click(); },
         [](const Settings& s) {
             // Clearing Use Proxy wipes the stored server and port. The Hide check boxes differ:
             // clearing one keeps the old name, as a later case shows.
             EXPECT_FALSE(s.UseProxy);
             EXPECT_EQ(s.UpstreamProxy.Server, "");
             EXPECT_EQ(s.UpstreamProxy.Port, 0);
         },
         {"UseProxy=0\r\n", "ProxyServer=\r\n", "ProxyPort=0\r\n"}},
        {"Use Proxy ticked with a server",
         [](Settings&) {},
         [](frmConfiguration* d) {
             d->chkUseProxy->click();
             Type(d->txtProxySetting[0], QStringLiteral("squid.lan"));
             // A fraction is accepted and rounded: 3128.4 is stored and saved as 3128. True is
             // written to the file as -1 and false as 0.
             Type(d->txtProxySetting[1], QStringLiteral("3128.4"));
         },
         [](const Settings& s) {
             EXPECT_TRUE(s.UseProxy);
             EXPECT_EQ(s.UpstreamProxy.Server, "squid.lan");
             EXPECT_EQ(s.UpstreamProxy.Port, 3128);
         },
         {"UseProxy=-1\r\n", "ProxyServer=squid.lan\r\n", "ProxyPort=3128\r\n"}},
        {"Hide Actual Server cleared keeps the old name",
         [](Settings& s) {
             s.HideServer = true;
             s.VeskProxyName = "Old/1.0";
         },
         [](frmConfiguration* d) {
             // Typed while the check box is still ticked, then given up by clearing it: the new
             // text is ignored and Old/1.0 stays.
             Type(d->txtProxySetting[4], QStringLiteral("New/2.0"));
             d->chkConfig[2]->click();
         },
         [](const Settings& s) {
             EXPECT_FALSE(s.HideServer);
             EXPECT_EQ(s.VeskProxyName, "Old/1.0");
         },
         {"HideServer=0\r\n", "VeskProxyName=Old/1.0\r\n"}},
        {"ticked boxes take their texts",
         [](Settings&) {},
         [](frmConfiguration* d) {
             // The defaults leave all six off, so one click on each ticks them. This also opens
             // text boxes 4 to 6 for the texts below.
             for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u})
                 d->chkConfig[i]->click();
             Type(d->txtProxySetting[4], QStringLiteral("Name/9"));
             Type(d->txtProxySetting[5], QStringLiteral("via.lan"));
             Type(d->txtProxySetting[6], QStringLiteral("UA/3"));
             Type(d->txtProxySetting[2], QStringLiteral("2.5"));
         },
         [](const Settings& s) {
             EXPECT_TRUE(s.ForceReload && s.DisableCookie && s.HideServer && s.HideProxy && s.HideUserAgent &&
                         s.UseAuthentication);
             EXPECT_EQ(s.VeskProxyName, "Name/9");
             EXPECT_EQ(s.LocalHostName, "via.lan");
             EXPECT_EQ(s.UserAgent, "UA/3");
             EXPECT_EQ(s.MaximumConnection, 2); // halves go to the even neighbour
         },
         {"ForceReload=-1\r\n", "UseAuthentication=-1\r\n", "UserAgent=UA/3\r\n", "MaximumConnection=2\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case saved into the shared context. The upstream proxy is reset
        // explicitly as well, so a case does not depend on the defaults covering it.
        SetDefaultSettings(context.settings);
        context.settings.UseProxy = false;
        context.settings.UpstreamProxy = CProxy{};
        c.before(context.settings);
        test::Script script;
        script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
            c.edit(d);
            QTest::mouseClick(d->cmdOk, Qt::LeftButton);
        });
        EXPECT_TRUE(Edit(script));
        c.check(context.settings);
        const std::string ini = Ini();
        for (const std::string& line : c.inFile)
            EXPECT_NE(ini.find(line), std::string::npos) << line;
    }
}

TEST_F(ConfigurationTest, NumberBoxesAreNormalisedWhenLeft)
{
    const std::pair<const char*, const char*> texts[] = {
        {"-3128", "3128"}, {"80.5", "80.5"},  {"abc", "0"},
        {"", "0"},         {"  0081x", "81"}, {"-0.50", "0.5"},
        {"12.", "12"},     {"+7", "7"},       {"99999999999999999999", "99999999999999999999"},
    };
    // Signs, leading blanks and zeros, and trailing letters or zeros go, and a text without digits
    // becomes 0. The twenty nines do not fit 64 bits and would round to 1 followed by twenty zeros
    // as a double, so getting them back unchanged shows the digits are kept as text.
    for (const auto& [typed, left] : texts)
        EXPECT_EQ(NumberBoxText(QString::fromLatin1(typed)), QString::fromLatin1(left)) << typed;

    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
        d->activateWindow();
        // Focus changes reach the boxes only in an active window. If activation fails, ASSERT
        // leaves just this step; the dialog is then closed at the script's deadline.
        ASSERT_TRUE(QTest::qWaitForWindowActive(d));
        // Opens boxes 0 and 1, since a disabled box cannot take the focus. Box 0 is where the
        // focus goes when another box is left.
        d->chkUseProxy->click();
        // Leaving the Proxy Port box normalises it; leaving a text box keeps what was typed.
        for (std::size_t box : {1u, 4u, 2u}) {
            // Opens box 4. setChecked can be repeated on each of the three passes, where a second
            // click would clear the check box again.
            d->chkConfig[2]->setChecked(true);
            d->txtProxySetting[box]->setFocus();
            Type(d->txtProxySetting[box], QStringLiteral("-3128"));
            // Moving the focus away is what triggers the normalising; Type alone leaves -3128 in
            // the box.
            d->txtProxySetting[0]->setFocus();
            EXPECT_EQ(d->txtProxySetting[box]->text(), box == 4 ? QStringLiteral("-3128") : QStringLiteral("3128"))
                << "box " << box;
        }
        QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
    });
    EXPECT_FALSE(Edit(script));
}

TEST_F(ConfigurationTest, EnterPressesOkAndEscapeCancels)
{
    // Both passes share one folder and one set of settings. After Enter the file exists and the
    // maximum is 77, so the Escape checks could not hold if it came second.
    for (bool enter : {false, true}) { // Escape first: Enter saves
        SCOPED_TRACE(enter ? "Enter" : "Escape");
        test::Script script;
        script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
            d->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(d));
            d->txtProxySetting[2]->setFocus();
            Type(d->txtProxySetting[2], QStringLiteral("77.0"));
            // The key goes to the text box, not to the dialog, so this also covers its way from
            // the focused box to the buttons. With Enter, 77.0 is stored as 77.
            QTest::keyClick(d->txtProxySetting[2], enter ? Qt::Key_Return : Qt::Key_Escape);
        });
        EXPECT_EQ(Edit(script), enter);
        EXPECT_EQ(flags.ConfigAccepted, enter);
        EXPECT_EQ(context.settings.MaximumConnection, enter ? 77 : 10000);
        EXPECT_EQ(IniExists(), enter);
    }
}

TEST_F(ConfigurationTest, EveryFieldSaysWhatItDoesItsKeyAndItsDefault)
{
    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
        // Pairs each control with a part of its tool tip: the key in VKR.INI, the default where it
        // is fixed, or the shortcut. The two cache switches say that they are not saved, which
        // agrees with the fourteen keys written on OK.
        const std::pair<QWidget*, const char*> fields[] = {
            {d->chkUseProxy, "UseProxy; default: off"},
            {d->txtProxySetting[0], "ProxyServer"},
            {d->txtProxySetting[1], "ProxyPort"},
            {d->txtProxySetting[2], "MaximumConnection; default: 10000"},
            {d->txtProxySetting[3], "ListeningPort; default: 8080"},
            {d->txtProxySetting[4], "VeskProxyName"},
            {d->txtProxySetting[5], "LocalHostName"},
            {d->txtProxySetting[6], "UserAgent; default: Vesk Proxy Server UA"},
            {d->chkConfig[0], "ForceReload"},
            {d->chkConfig[1], "DisableCookie"},
            {d->chkConfig[2], "HideServer"},
            {d->chkConfig[3], "HideProxy"},
            {d->chkConfig[4], "HideUserAgent"},
            {d->chkConfig[5], "UseAuthentication"},
            {d->chkCache_Enable, "not saved"},
            {d->chkHEAD_Enable, "not saved"},
            {d->cmdOk, "Enter"},
            {d->cmdCancel, "Escape"},
        };
        for (const auto& [field, words] : fields)
            EXPECT_TRUE(field->toolTip().contains(QString::fromLatin1(words)))
                << words << ": " << field->toolTip().toStdString();
        d->cmdCancel->click();
    });
    Edit(script);
}

TEST_F(ConfigurationTest, ClosingTheDialogByItsFrameIsACancel)
{
    test::Script script;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) {
        Type(d->txtProxySetting[3], QStringLiteral("1234"));
        // Changes the port first, so a close treated as OK would show in the settings, the file
        // and an unanswered restart warning.
        d->close();
    });
    EXPECT_FALSE(Edit(script));
    EXPECT_EQ(context.settings.ListeningPort, 8080);
    EXPECT_FALSE(IniExists());
}

TEST_F(ConfigurationTest, RefusesWhatCouldNeverWorkAndStaysOpen)
{
    struct Case {
        const char* name;
        std::function<void(frmConfiguration*)> edit;
        // Part of the expected message, enough to tell which field was refused. The other field of
        // a proxy case holds a valid value, so just one thing is wrong.
        const char* says;
    };
    const Case cases[] = {
        {"port 0", [](frmConfiguration* d) { Type(d->txtProxySetting[3], QStringLiteral("0")); }, "Local Port"},
        {"port 70000", [](frmConfiguration* d) { Type(d->txtProxySetting[3], QStringLiteral("70000")); }, "Local Port"},
        {"port -80 typed and OK pressed at once",
         [](frmConfiguration* d) { Type(d->txtProxySetting[3], QStringLiteral("-80")); }, "Local Port"},
        {"Use Proxy without a server",
         [](frmConfiguration* d) {
             d->chkUseProxy->click();
             // Blanks alone count as no server.
             Type(d->txtProxySetting[0], QStringLiteral("   "));
             Type(d->txtProxySetting[1], QStringLiteral("3128"));
         },
         "Proxy Server"},
        {"Use Proxy with port 0",
         [](frmConfiguration* d) {
             d->chkUseProxy->click();
             Type(d->txtProxySetting[0], QStringLiteral("up.lan"));
             Type(d->txtProxySetting[1], QStringLiteral("0"));
         },
         "Proxy Port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Script script;
        // Starts false and is set by the last step, so the test also fails when that step does not
        // run.
        bool stayedOpen = false;
        script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
            c.edit(d);
            // click() does not move the focus, so the -80 case reaches OK without being normalised
            // to 80 and must be refused as typed.
            d->cmdOk->click();
        });
        script.AnswerMessage(QMessageBox::Ok);
        // No box is open before OK is pressed either, but the script looks at this condition only
        // after the answering step has begun, so it means that the box has been dismissed.
        script.When([] { return test::OpenMessageBox() == nullptr; },
                    [&] {
                        frmConfiguration* d = test::OpenWindow<frmConfiguration>();
                        // A visible window is not enough: the edit must still be waiting and not
                        // yet accepted. The null check keeps a dialog that closed by mistake a
                        // plain failure instead of a crash.
                        stayedOpen = d && flags.ConfigWaiting && !flags.ConfigAccepted;
                        if (d)
                            d->cmdCancel->click();
                    });
        EXPECT_FALSE(Edit(script));
        EXPECT_TRUE(stayedOpen);
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_TRUE(script.messages[0].text.contains(QString::fromLatin1(c.says)))
            << script.messages[0].text.toStdString();
        EXPECT_EQ(script.messages[0].title, QStringLiteral("veskProxyS"));
        EXPECT_FALSE(IniExists());
        EXPECT_EQ(acceptedCalls, 0);
    }
}

TEST_F(ConfigurationTest, AFailedSaveIsShownAndTheSettingsStillApply)
{
    // The folder does not exist, so VKR.INI cannot be written there.
    context.AppFolder = app.Path() + "/no/such/folder";
    test::Script script;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) {
        Type(d->txtProxySetting[2], QStringLiteral("42"));
        d->cmdOk->click();
    });
    script.AnswerMessage(QMessageBox::Ok);
    // Still counts as accepted: a failed save is reported, but the new values stay in force in
    // memory.
    EXPECT_TRUE(Edit(script));
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains(QStringLiteral("could not be saved")));
    EXPECT_EQ(script.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(context.settings.MaximumConnection, 42);
}

TEST_F(ConfigurationTest, UserListOpensOverTheDialogWhichWaitsDisabled)
{
    test::Script script;
    bool disabledMeanwhile = false;
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) { d->cmdUserList->click(); });
    script.WhenOpen<frmUser>([&](frmUser* u) {
        // The dialog stays visible under the user list, so it is found although it is disabled.
        frmConfiguration* d = test::OpenWindow<frmConfiguration>();
        disabledMeanwhile = d && !d->isEnabled() && flags.UserListOpen;
        u->close();
    });
    // The dialog is enabled again once the user list window is gone.
    script.When(
        [&] {
            // Cancel has to wait for this: click() on a button in a disabled dialog does nothing,
            // so a click made too early would be lost and the dialog would stay open until the
            // deadline. The condition is tried again on each tick, and the null check covers a
            // moment without a visible dialog.
            frmConfiguration* d = test::OpenWindow<frmConfiguration>();
            return !flags.UserListOpen && d && d->isEnabled() && d->UserListWindow() == nullptr;
        },
        [&] { test::OpenWindow<frmConfiguration>()->cmdCancel->click(); });
    EXPECT_FALSE(Edit(script));
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_FALSE(flags.UserListOpen);
}

} // namespace
} // namespace vp
