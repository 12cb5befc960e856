// The user list window and the user dialog: the grid, its pop-up menu, add, update, edit,
// delete, the "<hidden>" password, lower-cased names and the save on closing.
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/Controls.h"
#include "ui/Twips.h"
#include "ui/frmUser.h"
#include "ui/frmUserLogin.h"
#include "users/Base64.h"
#include "users/ProxyAuthorization.h"
#include "users/Scramble.h"
#include "users/UserFile.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace vp {
namespace {

using Users = std::vector<std::pair<std::string, std::string>>;

// Each test starts with a fresh list holding alice and bob, an open window over that list, and a
// temporary folder for the user file. The window works on the fixture's own list and flags, so a
// test can read the effect of a menu action straight from them.
class UserWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests close and reopen windows in one process; without this, closing the last visible
        // window would ask the application to quit while later tests still need it.
        QApplication::setQuitOnLastWindowClosed(false);
        // An entry is the Base64 text of "name:password", the form in which the list keeps its
        // keys.
        for (const char* entry : {"alice:one", "bob:two"})
            AddUserEntry(list, Base64Encode(entry));
        Open();
    }
    // Can be called again to get a window whose grid is built from the present list. The new
    // window is constructed before the assignment destroys the old one.
    void Open()
    {
        window = std::make_unique<frmUser>(list, flags, path, BuiltInUserFileKey());
        // Set by hand so that ClosingWritesTheUserFileEvenWhenNothingChanged can see that closing
        // the window clears it.
        flags.UserListOpen = true;
        window->show();
    }
    // Decodes the list itself, not the grid, so tests can compare the stored users and their order
    // with what GridNames() finds on screen.
    Users Listed() const
    {
        Users users;
        for (const UserEntry& entry : list)
            users.emplace_back(UserNameOf(entry.Key), PasswordOf(entry.Key));
        return users;
    }
    // Row 0 holds the headings, so users start at row 1. Each call also checks the numbering:
    // after alice is deleted, bob has to be shown as number 1.
    std::vector<std::string> GridNames() const
    {
        std::vector<std::string> names;
        for (int r = 1; r < window->flxUser->Rows(); ++r) {
            EXPECT_EQ(window->flxUser->TextMatrix(r, 0), QString::number(r));
            names.push_back(window->flxUser->TextMatrix(r, 1).toStdString());
        }
        return names;
    }
    // Takes a grid row, so 1 is the first user. The position is in viewport coordinates, which is
    // why the click goes to the viewport and not to the grid. A failed ASSERT here leaves only
    // this helper; the calling test runs on.
    void Select(int row)
    {
        FlexGrid* grid = window->flxUser;
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualItemRect(grid->item(row, 1)).center());
        ASSERT_EQ(grid->RowSel(), row);
    }
    // Fills the user dialog when it opens, and ends it with `finish`.
    static void Answer(test::Script& script, const QString& name, const QString& password,
                       std::function<void(frmUserLogin*)> finish)
    {
        // Captured by value, because the function runs when the dialog opens, after Answer() has
        // returned and its parameters are gone.
        script.WhenOpen<frmUserLogin>([=](frmUserLogin* d) {
            // The name box is disabled while an existing user is edited. setText() would work on a
            // disabled box all the same, so without this check an edit would get a changed name.
            if (d->txtUserName->isEnabled())
                d->txtUserName->setText(name);
            d->txtPassword->setText(password);
            finish(d);
        });
    }
    static void Ok(frmUserLogin* d) { d->Command1->click(); }

    // Declaration order matters: path is made from app, and window comes last so that it is
    // destroyed before the list and flags it works on.
    test::TempFolder app;
    UserList list;
    DialogFlags flags;
    std::string path = app.File("UserList.txt");
    std::unique_ptr<frmUser> window;
};

TEST_F(UserWindowTest, ShowsTheUsersNumberedAndNeverTheirPasswords)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("User List"));
    EXPECT_EQ(window->flxUser->Cols(), 2);
    EXPECT_EQ(window->flxUser->TextMatrix(0, 0), QStringLiteral("No."));
    EXPECT_EQ(window->flxUser->TextMatrix(0, 1), QStringLiteral("User"));
    EXPECT_EQ(GridNames(), (std::vector<std::string>{"alice", "bob"}));
    for (int r = 0; r < window->flxUser->Rows(); ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_FALSE(window->flxUser->TextMatrix(r, c).contains(QStringLiteral("one")));
    EXPECT_EQ(window->flxUser->CellAlignment(1, 0) & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_EQ(window->flxUser->RowSel(), 0);
    EXPECT_EQ(Twips(window->width()), frmUser::FormWidth);
    EXPECT_EQ(Twips(window->height()), frmUser::FormHeight);

    // The grid fills the window left of the buttons' column; its columns share the width
    // less 180 twips as 3 : 20.
    EXPECT_EQ(Geometry(window->flxUser), (TwipRect{0, 0, frmUser::GridWidth, frmUser::FormHeight}));
    window->resize(500, 300);
    QTest::qWait(20);
    EXPECT_EQ(Geometry(window->flxUser), (TwipRect{0, 0, 7500 - frmUser::ButtonColumn, 4500}));
    EXPECT_EQ(window->flxUser->ColWidth(0), 790);
    EXPECT_EQ(window->flxUser->ColWidth(1), 5270);
    for (QPushButton* button : {window->cmdAdd, window->cmdEdit, window->cmdDelete}) {
        EXPECT_TRUE(button->isVisible());
        EXPECT_GE(button->x(), window->flxUser->geometry().right());
        EXPECT_LE(button->geometry().right(), window->width());
    }
    window->resize(Px(frmUser::FormWidth), Px(frmUser::FormHeight));
    QTest::qWait(20);
    test::SaveScreenshot(window.get(), "frmUser");
}

TEST_F(UserWindowTest, RightClickOpensTheUserMenuAndALeftClickDoesNot)
{
    FlexGrid* grid = window->flxUser;
    const QPoint at = grid->visualItemRect(grid->item(1, 1)).center();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(window->mnuUser->isVisible());
    // The click returns while the menu is still open, so the menu must not be run as a blocking
    // call; otherwise the checks below would wait until someone closed it.
    QTest::mouseClick(grid->viewport(), Qt::RightButton, {}, at);
    ASSERT_TRUE(window->mnuUser->isVisible());
    QStringList items;
    for (QAction* a : window->mnuUser->actions())
        items << a->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Add"), QStringLiteral("Edit"), QStringLiteral("Delete")}));
    EXPECT_EQ(window->mnuUser->title(), QStringLiteral("User"));
    // An open pop-up goes on taking mouse and keyboard input, so it is put away before the test
    // ends.
    window->mnuUser->hide();
}

TEST_F(UserWindowTest, AddAppendsANewUserThroughTheUserDialog)
{
    test::Script script;
    // The answer has to be registered before the action is triggered, because trigger() returns
    // only when the dialog is over. That also makes capturing by reference fine: the function runs
    // while this test's locals still exist.
    script.WhenOpen<frmUserLogin>([&](frmUserLogin* d) {
        // The list window stays disabled while the dialog is open, so no second menu action can
        // change the list underneath it.
        EXPECT_FALSE(window->isEnabled());
        EXPECT_TRUE(flags.UserDialogWaiting);
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Domain Login"));
        EXPECT_EQ(Twips(d->width()), frmUserLogin::FormWidth);
        EXPECT_EQ(Twips(d->height()), frmUserLogin::FormHeight);
        EXPECT_TRUE(d->txtUserName->text().isEmpty());
        EXPECT_TRUE(d->txtUserName->isEnabled());
        EXPECT_TRUE(d->txtPassword->text().isEmpty());
        EXPECT_EQ(d->txtPassword->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d->txtDomain->text(), QStringLiteral("Hollin Proxy Server"));
        EXPECT_FALSE(d->txtDomain->isEnabled());
        EXPECT_EQ(BoxBackground(d->txtDomain), ButtonFace());
        EXPECT_EQ(Geometry(d->Command1), (TwipRect{2610, 1350, 1005, 375}));
        EXPECT_EQ(d->Command1->text(), QStringLiteral("&OK"));
        EXPECT_EQ(d->Command2->text(), QStringLiteral("&Cancel"));
        // The blanks around both texts must be trimmed: the list is expected to hold "carol" and
        // "secret".
        d->txtUserName->setText(QStringLiteral("  carol "));
        d->txtPassword->setText(QStringLiteral(" secret "));
        test::SaveScreenshot(d, "frmUserLogin");
        QTest::mouseClick(d->Command1, Qt::LeftButton);
    });
    window->mnuAdd->trigger();
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(window->isEnabled());
    EXPECT_EQ(window->UserDialog(), nullptr);
    EXPECT_EQ(Listed(), (Users{{"alice", "one"}, {"bob", "two"}, {"carol", "secret"}}));
    EXPECT_EQ(GridNames(), (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(UserWindowTest, AddingANameThatDiffersOnlyInCaseAsksBeforeReplacing)
{
    struct Case {
        QMessageBox::StandardButton answer;
        Users after;
    };
    // An entry written by hand with capitals; the dialog's name is lower-cased when it closes.
    const Case cases[] = {
        {QMessageBox::No, {{"Alice", "one"}, {"bob", "two"}}},
        {QMessageBox::Yes, {{"bob", "two"}, {"alice", "new"}}}, // the replacement stands at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer == QMessageBox::Yes ? "Yes" : "No");
        // Assigns into the same list object, so the open window goes on working with it. It is not
        // reopened here, as adding does not depend on the selected row.
        list = UserList{};
        AddUserEntry(list, Base64Encode("Alice:one"));
        AddUserEntry(list, Base64Encode("bob:two"));
        test::Script script;
        // "ALICE" has to be recognised as the stored "Alice". After No the old entry keeps its
        // capital and its password; after Yes it is removed and "alice" is appended.
        Answer(script, QStringLiteral("ALICE"), QStringLiteral("new"), Ok);
        // Queued behind the dialog's answer, since the question comes only once the dialog has
        // been accepted.
        script.AnswerMessage(c.answer);
        window->mnuAdd_Click();
        EXPECT_TRUE(script.Finished());
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].text, QStringLiteral("Do you want to update this user ?"));
        EXPECT_EQ(script.messages[0].title, QStringLiteral("veskProxyS"));
        EXPECT_EQ(Listed(), c.after);
        // The heading and two users in both cases: a replacement must not leave the old row
        // behind.
        EXPECT_EQ(window->flxUser->Rows(), 3);
        EXPECT_TRUE(window->isEnabled());
    }
}

TEST_F(UserWindowTest, AddThatEndsWithoutAUserChangesNothing)
{
    struct Case {
        const char* name;
        const char* userName;
        std::function<void(frmUserLogin*)> finish;
        // Expected value of UserDialogAccepted. OK with a blank name still counts as accepted, so
        // the flag alone does not tell whether a user was added; the name has to be looked at as
        // well.
        bool accepted;
    };
    const Case cases[] = {
        {"empty name", "", Ok, true},
        {"only spaces", "    ", Ok, true},
        {"Cancel", "dave", [](frmUserLogin* d) { d->Command2->click(); }, false},
        {"Escape", "dave", [](frmUserLogin* d) { QTest::keyClick(d->txtPassword, Qt::Key_Escape); }, false},
        {"closed by its frame", "dave", [](frmUserLogin* d) { d->close(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Script script;
        Answer(script, QString::fromLatin1(c.userName), QStringLiteral("pw"), c.finish);
        window->mnuAdd_Click();
        EXPECT_TRUE(script.Finished());
        // Each way out, the window frame included, has to clear the waiting flag and enable the
        // list window again; otherwise the window would stay locked.
        EXPECT_FALSE(flags.UserDialogWaiting);
        EXPECT_EQ(flags.UserDialogAccepted, c.accepted);
        EXPECT_EQ(Listed(), (Users{{"alice", "one"}, {"bob", "two"}}));
        EXPECT_TRUE(window->isEnabled());
        EXPECT_EQ(test::OpenWindow<frmUserLogin>(), nullptr);
    }
}

TEST_F(UserWindowTest, AddWithThePasswordTypedAsHiddenGivesAnEmptyPassword)
{
    test::Script script;
    // "<hidden>" is what the dialog shows in place of an existing password when editing. A new
    // user has no old password to keep, so the marker must not be stored as if it were one.
    Answer(script, QStringLiteral("erin"), QStringLiteral("<hidden>"), Ok);
    window->mnuAdd_Click();
    EXPECT_EQ(Listed().back(), (std::pair<std::string, std::string>{"erin", ""}));
}

TEST_F(UserWindowTest, EditKeepsOrReplacesThePasswordAndMovesTheUserToTheEnd)
{
    struct Case {
        const char* name;
        // What the user does to the password box before OK. Leaving "<hidden>" in place keeps the
        // old password, while clearing the box is a real change.
        std::function<void(frmUserLogin*)> typing;
        std::string password;
    };
    const Case cases[] = {
        {"password box untouched", [](frmUserLogin*) {}, "one"},
        {"password box cleared", [](frmUserLogin* d) { d->txtPassword->clear(); }, ""},
        {"new password", [](frmUserLogin* d) { d->txtPassword->setText(QStringLiteral(" fresh ")); }, "fresh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list = UserList{};
        AddUserEntry(list, Base64Encode("alice:one"));
        AddUserEntry(list, Base64Encode("bob:two"));
        // The previous case left bob in row 1. Reopening builds the grid from the reset list, so
        // that Select(1) picks alice again.
        window->close();
        Open();
        Select(1);
        test::Script script;
        script.WhenOpen<frmUserLogin>([&](frmUserLogin* d) {
            EXPECT_EQ(d->txtUserName->text(), QStringLiteral("alice"));
            EXPECT_FALSE(d->txtUserName->isEnabled());
            EXPECT_EQ(BoxBackground(d->txtUserName), ButtonFace());
            EXPECT_EQ(d->txtPassword->text(), QStringLiteral("<hidden>"));
            c.typing(d);
            d->Command1->click();
        });
        window->mnuEdit_Click();
        EXPECT_TRUE(script.Finished());
        // An edit takes the old entry out and appends the new one, so alice moves behind bob even
        // when her password stays the same.
        EXPECT_EQ(Listed(), (Users{{"bob", "two"}, {"alice", c.password}}));
        EXPECT_EQ(GridNames(), (std::vector<std::string>{"bob", "alice"}));
    }
}

TEST_F(UserWindowTest, EditCancelledKeepsTheUserWhereItWas)
{
    Select(1);
    test::Script script;
    // The name passed here is not used, because the name box is disabled during an edit. Cancel
    // must leave both password and position alone, so the old entry may not be removed before the
    // dialog is accepted.
    Answer(script, QString(), QStringLiteral("changed"), [](frmUserLogin* d) { d->Command2->click(); });
    window->mnuEdit_Click();
    EXPECT_EQ(Listed(), (Users{{"alice", "one"}, {"bob", "two"}}));
}

TEST_F(UserWindowTest, EditAndDeleteWithoutASelectedUserDoNothing)
{
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty list" : "nothing selected");
        if (empty) {
            list = UserList{};
            window->close();
            Open();
        }
        ASSERT_EQ(window->flxUser->RowSel(), 0);
        test::Script script(300);
        // Keeps an answer ready that should go unused: if Delete did ask, the question would be
        // answered and turn up in script.messages.
        script.AnswerMessage(QMessageBox::Yes);
        window->mnuEdit_Click();
        EXPECT_EQ(test::OpenWindow<frmUserLogin>(), nullptr);
        window->mnuDelete_Click();
        // Gives a message box that might open late the time to appear before its absence is
        // checked.
        test::RunFor(50);
        EXPECT_TRUE(script.messages.empty());
        EXPECT_EQ(list.Count(), empty ? 0 : 2);
    }
}

TEST_F(UserWindowTest, DeleteAsksAndRemovesOnlyOnYes)
{
    struct Case {
        QMessageBox::StandardButton answer;
        Users after;
    };
    // Both cases work on the same list, so No has to come first: it leaves alice in row 1 for the
    // Yes case to delete.
    for (const Case& c :
         {Case{QMessageBox::No, {{"alice", "one"}, {"bob", "two"}}}, Case{QMessageBox::Yes, {{"bob", "two"}}}}) {
        Select(1);
        test::Script script;
        script.AnswerMessage(c.answer);
        window->mnuDelete_Click();
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].text, QStringLiteral("Delete this user ?"));
        EXPECT_EQ(Listed(), c.after);
    }
    EXPECT_EQ(GridNames(), (std::vector<std::string>{"bob"}));
}

TEST_F(UserWindowTest, NamesAreLowerCasedWhenTheFocusLeavesTheNameBox)
{
    test::Script script;
    script.WhenOpen<frmUserLogin>([](frmUserLogin* d) {
        // Focus changes are delivered only in an active window, and the lower-casing hangs on the
        // name box losing the focus, so the test waits for activation before typing.
        d->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(d));
        d->txtUserName->setFocus();
        QTest::keyClicks(d->txtUserName, QStringLiteral("MiXeD"));
        EXPECT_EQ(d->txtUserName->text(), QStringLiteral("MiXeD"));
        QTest::keyClick(d->txtUserName, Qt::Key_Return); // Enter moves on, as Tab would
        EXPECT_EQ(QApplication::focusWidget(), d->txtPassword);
        EXPECT_EQ(d->txtUserName->text(), QStringLiteral("mixed"));
        // Only the name is lower-cased; the password must arrive as "Pw".
        QTest::keyClicks(d->txtPassword, QStringLiteral("Pw"));
        QTest::mouseClick(d->Command1, Qt::LeftButton);
    });
    window->mnuAdd_Click();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(Listed().back(), (std::pair<std::string, std::string>{"mixed", "Pw"}));
}

TEST_F(UserWindowTest, ClosingWritesTheUserFileEvenWhenNothingChanged)
{
    // Makes sure that the file read back below was written by this close and not earlier.
    ASSERT_FALSE(QFile::exists(QString::fromStdString(path)));
    window->close();
    EXPECT_FALSE(flags.UserListOpen);
    // Closing does not delete the window, which the fixture still owns, so its save result can be
    // read afterwards.
    EXPECT_TRUE(window->SaveError().empty());
    UserList loaded;
    EXPECT_EQ(LoadUserList(loaded, path, BuiltInUserFileKey()), "");
    // Stops here on a wrong count, because the items are dereferenced next. Item() counts from 1.
    ASSERT_EQ(loaded.Count(), 2);
    EXPECT_EQ(loaded.Item(1)->Key, list.Item(1)->Key);
    EXPECT_EQ(loaded.Item(2)->Key, list.Item(2)->Key);
}

TEST_F(UserWindowTest, TheButtonsBesideTheGridAddEditAndDeleteAndTheFileIsSavedAsOnClosing)
{
    list = UserList{};
    window = std::make_unique<frmUser>(list, flags, path, BuiltInUserFileKey());
    window->show();
    // Empty: the grid says how to begin, and only Add can act.
    EXPECT_TRUE(window->lblEmpty->isVisible());
    EXPECT_TRUE(window->lblEmpty->text().contains(QStringLiteral("Add")));
    EXPECT_EQ(window->cmdAdd->text(), QStringLiteral("&Add..."));
    EXPECT_TRUE(window->cmdAdd->isEnabled());
    EXPECT_FALSE(window->cmdEdit->isEnabled());
    EXPECT_FALSE(window->cmdDelete->isEnabled());
    test::SaveScreenshot(window.get(), "frmUser_Empty");

    test::Script add;
    Answer(add, QStringLiteral("erin"), QStringLiteral("first"), Ok);
    QTest::mouseClick(window->cmdAdd, Qt::LeftButton);
    EXPECT_TRUE(add.Finished());
    EXPECT_EQ(Listed(), (Users{{"erin", "first"}}));
    EXPECT_FALSE(window->lblEmpty->isVisible());
    EXPECT_FALSE(window->cmdEdit->isEnabled()); // nothing selected yet

    Select(1);
    EXPECT_TRUE(window->cmdEdit->isEnabled());
    EXPECT_TRUE(window->cmdDelete->isEnabled());
    test::Script edit;
    Answer(edit, QString(), QStringLiteral("second"), Ok);
    QTest::mouseClick(window->cmdEdit, Qt::LeftButton);
    EXPECT_TRUE(edit.Finished());
    EXPECT_EQ(Listed(), (Users{{"erin", "second"}}));

    // A double-click on a user edits it as Edit does.
    test::Script doubleClick;
    Answer(doubleClick, QString(), QStringLiteral("third"), Ok);
    FlexGrid* grid = window->flxUser;
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualItemRect(grid->item(1, 1)).center());
    QTRY_VERIFY_WITH_TIMEOUT(doubleClick.Finished(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(window->UserDialog() == nullptr, 5000);
    EXPECT_EQ(Listed(), (Users{{"erin", "third"}}));

    test::Script add2;
    Answer(add2, QStringLiteral("frank"), QStringLiteral("pw"), Ok);
    QTest::mouseClick(window->cmdAdd, Qt::LeftButton);
    ASSERT_TRUE(add2.Finished());
    Select(1);
    test::Script remove;
    remove.AnswerMessage(QMessageBox::Yes);
    QTest::mouseClick(window->cmdDelete, Qt::LeftButton);
    EXPECT_TRUE(remove.Finished());
    EXPECT_EQ(Listed(), (Users{{"frank", "pw"}}));
    EXPECT_EQ(GridNames(), (std::vector<std::string>{"frank"}));
    test::SaveScreenshot(window.get(), "frmUser_Users");

    // Escape closes the list as its close box does: the file holds what the list holds.
    window->activateWindow();
    QTest::keyClick(window->flxUser, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(flags.UserListOpen);
    UserList loaded;
    EXPECT_EQ(LoadUserList(loaded, path, BuiltInUserFileKey()), "");
    ASSERT_EQ(loaded.Count(), 1);
    EXPECT_EQ(loaded.Item(1)->Key, Base64Encode("frank:pw"));
}

TEST_F(UserWindowTest, AFailedSaveOnClosingIsShown)
{
    // The folders in this path do not exist, so the user file cannot be created there.
    path = app.File("missing/folder/UserList.txt");
    window = std::make_unique<frmUser>(list, flags, path, BuiltInUserFileKey());
    window->show();
    test::Script script;
    // Registered before close(), which brings up the error box; the box needs an answer before the
    // test can go on.
    script.AnswerMessage(QMessageBox::Ok);
    window->close();
    EXPECT_FALSE(window->SaveError().empty());
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].icon, QMessageBox::Critical);
}

} // namespace
} // namespace vp
