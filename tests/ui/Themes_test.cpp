// The windows on a light and on a dark desktop palette: the text of every control reads
// against what it is drawn on (a contrast ratio of at least 4.5 between the rendered text and
// background pixels), the coloured boxes keep their colours with dark text, and each window
// and dialog is written as a screenshot for both palettes.
#include "engine/Transaction.h"
#include "tests/ui/CachingWindow.h"
#include "ui/Controls.h"
#include "ui/frmConfiguration.h"
#include "ui/frmUser.h"
#include "ui/frmUserLogin.h"
#include "users/Base64.h"
#include "users/UserFile.h"

#include <QChartView>
#include <QHeaderView>
#include <QImage>
#include <QStyleFactory>
#include <map>

namespace vp {
namespace {

QPalette DarkPalette()
{
    QPalette p;
    const QColor window(0x2D, 0x2D, 0x30), base(0x1E, 0x1E, 0x1E), text(0xE6, 0xE6, 0xE6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x28));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3C, 0x3C, 0x40));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(0xFF, 0x60, 0x60));
    p.setColor(QPalette::Highlight, QColor(0x2A, 0x5F, 0xB0));
    p.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x9A, 0x9A, 0x9A));
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x55));
    p.setColor(QPalette::Midlight, QColor(0x44, 0x44, 0x48));
    p.setColor(QPalette::Mid, QColor(0x33, 0x33, 0x36));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1A));
    p.setColor(QPalette::Shadow, QColor(0x00, 0x00, 0x00));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return p;
}

struct Drawn {
    QColor background; // the colour most of the area is drawn in
    QColor text;       // the pixel that stands out most from it
    double contrast = 1.0;
};

// What `widget` draws inside its rectangle less `inset` pixels on each side (the frame).
Drawn DrawnText(QWidget* widget, int inset)
{
    const QImage image = widget->grab().toImage();
    std::map<QRgb, int> counts;
    const QRect area = image.rect().adjusted(inset, inset, -inset, -inset);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    Drawn d;
    if (counts.empty())
        return d;
    QRgb most = counts.begin()->first;
    for (const auto& [colour, n] : counts)
        if (n > counts[most])
            most = colour;
    d.background = QColor(most);
    for (const auto& [colour, n] : counts) {
        const double ratio = ContrastRatio(QColor(colour), d.background);
        if (ratio > d.contrast) {
            d.contrast = ratio;
            d.text = QColor(colour);
        }
    }
    return d;
}

// Each control's text against its own background, at least 4.5 : 1.
void ExpectReadable(const std::vector<std::pair<QWidget*, const char*>>& controls, int inset = 3)
{
    for (const auto& [widget, name] : controls) {
        ASSERT_TRUE(widget->isVisible()) << name;
        const Drawn d = DrawnText(widget, inset);
        EXPECT_GE(d.contrast, 4.5) << name << ": text " << d.text.name().toStdString() << " on "
                                   << d.background.name().toStdString();
    }
}

class ThemesTest : public test::CachingWindowTest, public ::testing::WithParamInterface<bool> {
protected:
    static bool Dark() { return GetParam(); }
    static std::string Shot(const std::string& name) { return std::string(Dark() ? "dark_" : "light_") + name; }

    void SetUp() override
    {
        saved_ = QApplication::palette();
        // The style's own light palette, or a dark one, as a desktop theme would set it.
        QApplication::setPalette(Dark() ? DarkPalette() : QApplication::style()->standardPalette());
        test::CachingWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        Fill();
    }
    void TearDown() override
    {
        test::CachingWindowTest::TearDown();
        QApplication::setPalette(saved_);
    }

    // Something in every display: log lines, headers, counters, statistics, requests, the cache.
    void Fill()
    {
        answers["/theme/page.html"] = test::PlannedAnswer{"200 OK", {"Cache-Control: max-age=600"}, "<p>themes</p>"};
        for (int k = 0; k < 2; ++k)
            ASSERT_FALSE(Fetch("/theme/page.html").empty());
        window->ShowCacheStatus("Cache_Resource_Append ... " + Key("/theme/page.html"));
        ASSERT_TRUE(test::RunUntil(
            [&] {
                window->FlushDisplays();
                return window->fraRequests->Model()->Count() == 2;
            },
            3000));
        window->flxStatistic_Click();
    }

    void OnTab(int tab)
    {
        window->tabProxy->SetTab(tab);
        window->FlushDisplays();
        test::RunFor(frmMain::FlushMs * 2);
    }

    QPalette saved_;
};

TEST_P(ThemesTest, TheMainWindowReadsOnEveryTabAndKeepsItsColouredBoxes)
{
    frmMain* w = window.get();
    // The indicators and counters below and above the tabs.
    ExpectReadable({{w->Label1, "Label1"},
                    {w->Label2, "Label2"},
                    {w->Label3, "Label3"},
                    {w->Label4, "Label4"},
                    {w->Label5, "Label5"},
                    {w->Label6, "Label6"},
                    {w->lblRequests, "lblRequests"},
                    {w->lblCacheHits, "lblCacheHits"},
                    {w->lblStatuslb, "lblStatuslb"},
                    {w->lblStatus, "lblStatus"},
                    {w->txtRequests, "txtRequests"},
                    {w->txtCache_Hits, "txtCache_Hits"},
                    {w->txtResource, "txtResource"},
                    {w->cmdSwitch, "cmdSwitch"},
                    {w->cmdClearReq, "cmdClearReq"}});
    // The coloured boxes keep their colours, whatever the theme.
    EXPECT_EQ(test::DrawnBackground(w->Label1), QColor(0x00, 0xFF, 0x00));
    EXPECT_EQ(test::DrawnBackground(w->Label6), QColor(0xFF, 0xFF, 0x00));
    EXPECT_EQ(test::DrawnBackground(w->lblStatus), QColor(0x80, 0xFF, 0x80));
    // The rest takes the palette: the text boxes are drawn on its Base colour.
    EXPECT_EQ(DrawnText(w->txtResource, 3).background, QApplication::palette().color(QPalette::Base));

    OnTab(frmMain::TabHeader);
    ExpectReadable({{w->txtRequest->viewport(), "txtRequest"}, {w->txtResponse->viewport(), "txtResponse"}}, 1);
    test::SaveScreenshot(w, Shot("frmMain_Header"));
    OnTab(frmMain::TabLog);
    ExpectReadable({{w->lstLog->viewport(), "lstLog"}}, 1);
    test::SaveScreenshot(w, Shot("frmMain_Log"));
    OnTab(frmMain::TabStat);
    ExpectReadable({{w->flxStatistic->viewport(), "flxStatistic"}}, 1);
    test::SaveScreenshot(w, Shot("frmMain_Stat"));
    OnTab(frmMain::TabRequests);
    // The rows before one is selected: the fill of a selection is no text.
    ExpectReadable({{w->fraRequests->grdRequests->viewport(), "grdRequests"},
                    {w->fraRequests->grdRequests->horizontalHeader(), "grdRequests header"}},
                   1);
    w->fraRequests->SelectRow(0);
    ExpectReadable({{w->fraRequests->lblDecision, "lblDecision"},
                    {w->fraRequests->txtDetails->viewport(), "txtDetails"},
                    {w->fraRequests->lblCount, "lblCount"}},
                   1);
    test::SaveScreenshot(w, Shot("frmMain_Requests"));
    OnTab(frmMain::TabCache);
    w->fraCache->Refresh();
    ASSERT_EQ(w->fraCache->ShownRows(), 1);
    ExpectReadable({{w->fraCache->grdCache->viewport(), "grdCache"}, {w->fraCache->lblTotals, "lblTotals"}}, 1);
    // The verdict line, coloured by its outcome, once a revalidation has said something.
    w->fraCache->SelectRow(0);
    QTest::mouseClick(w->fraCache->cmdRevalidate, Qt::LeftButton);
    ASSERT_TRUE(test::RunUntil([&] { return !w->fraCache->lblVerdict->text().isEmpty(); }, 3000));
    ExpectReadable({{w->fraCache->lblVerdict, "lblVerdict"}}, 1);
    test::SaveScreenshot(w, Shot("frmMain_Cache"));
    EXPECT_EQ(DrawnText(w->fraRequests->lblDecision, 2).background,
              QApplication::palette().color(QPalette::AlternateBase));
    OnTab(frmMain::TabCharts);
    // The charts are drawn on the palette's Base, their titles, legends and labels readable.
    for (QChartView* view : {w->fraCharts->viewCache, w->fraCharts->viewConnections}) {
        EXPECT_EQ(DrawnText(view->viewport(), 1).background, QApplication::palette().color(QPalette::Base));
        ExpectReadable({{view->viewport(), "chart"}}, 1);
    }
    test::SaveScreenshot(w, Shot("frmMain_Charts"));
}

TEST_P(ThemesTest, TheDialogsAndTheirMessagesRead)
{
    AddUserEntry(context.UserList, Base64Encode("alice:one"));
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton); // stopped: Config opens
    test::Script script;
    script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
        ExpectReadable({{d->chkCache_Enable, "chkCache_Enable"},
                        {d->chkHEAD_Enable, "chkHEAD_Enable"},
                        {d->chkUseProxy, "chkUseProxy"},
                        {d->txtProxySetting[3], "ListeningPort box"},
                        {d->cmdOk, "cmdOk"}});
        EXPECT_EQ(test::DrawnBackground(d->chkCache_Enable), QColor(0xC0, 0xC0, 0x00));
        test::SaveScreenshot(d, Shot("frmConfiguration"));
        d->cmdUserList->setEnabled(true);
        d->cmdUserList->click();
    });
    script.WhenOpen<frmUser>([&](frmUser* u) {
        ExpectReadable({{u->flxUser->viewport(), "flxUser"}}, 1);
        test::SaveScreenshot(u, Shot("frmUser"));
        u->mnuAdd->trigger();
    });
    script.WhenOpen<frmUserLogin>([&](frmUserLogin* d) {
        d->txtUserName->setText(QStringLiteral("alice"));
        d->txtPassword->setText(QStringLiteral("two"));
        ExpectReadable({{d->txtUserName, "txtUserName"}, {d->Label1, "Label1"}, {d->Command1, "Command1"}});
        test::SaveScreenshot(d, Shot("frmUserLogin"));
        d->Command1->click(); // asks whether to update alice
    });
    script.When([] { return test::OpenMessageBox() != nullptr; },
                [&] {
                    QMessageBox* box = test::OpenMessageBox();
                    ExpectReadable({{box, "message box"}});
                    test::SaveScreenshot(box, Shot("MessageBox"));
                    box->button(QMessageBox::No)->click();
                });
    script.WhenOpen<frmUser>([](frmUser* u) { u->close(); });
    script.WhenOpen<frmConfiguration>([](frmConfiguration* d) { QTest::mouseClick(d->cmdCancel, Qt::LeftButton); });
    QTest::mouseClick(window->cmdConfiguration, Qt::LeftButton);
    EXPECT_TRUE(script.Finished());
    EXPECT_FALSE(script.TimedOut());
}

INSTANTIATE_TEST_SUITE_P(Palettes, ThemesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& palette) {
                             return palette.param ? "Dark" : "Light";
                         });

} // namespace
} // namespace vp
