#include "ui/frmUser.h"

#include "http/Text.h"
#include "ui/Controls.h"
#include "ui/Twips.h"
#include "ui/frmUserLogin.h"
#include "users/Base64.h"
#include "users/ProxyAuthorization.h"
#include "users/UserFile.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <algorithm>

namespace vp {

namespace {

std::string Trimmed(const QString& text)
{
    return std::string(TrimSpaces(Latin1(text)));
}

} // namespace

frmUser::frmUser(UserList& users, DialogFlags& flags, std::string userFilePath, std::string keyText)
    : QWidget(nullptr), UserList_(users), flags_(flags), userFilePath_(std::move(userFilePath)),
      keyText_(std::move(keyText))
{
    setWindowTitle(QStringLiteral("User List"));
    setFont(WindowFont());
    flxUser = new FlexGrid(this);
    Place(flxUser, 0, 0, GridWidth, 4095);
    cmdAdd = MakeButton(this, "&Add...", GridWidth + 90, 90, ButtonColumn - 180, 375);
    cmdEdit = MakeButton(this, "&Edit...", GridWidth + 90, 525, ButtonColumn - 180, 375);
    cmdDelete = MakeButton(this, "&Delete", GridWidth + 90, 960, ButtonColumn - 180, 375);
    cmdAdd->setToolTip(QStringLiteral("Add a user: a name and a password a browser gives the proxy"));
    cmdEdit->setToolTip(QStringLiteral("Change the password of the selected user (a double-click does it too)"));
    cmdDelete->setToolTip(QStringLiteral("Remove the selected user"));
    lblEmpty = new QLabel(QStringLiteral("No users yet.\nPress Add to add the first one: browsers then log in with "
                                         "its name and password while \"Authenticate User\" is ticked."),
                          flxUser->viewport());
    lblEmpty->setWordWrap(true);
    lblEmpty->setAlignment(Qt::AlignCenter);
    lblEmpty->setAttribute(Qt::WA_TransparentForMouseEvents);
    flxUser->viewport()->installEventFilter(this);
    mnuUser = new QMenu(QStringLiteral("User"), this);
    mnuAdd = mnuUser->addAction(QStringLiteral("Add"));
    mnuEdit = mnuUser->addAction(QStringLiteral("Edit"));
    mnuDelete = mnuUser->addAction(QStringLiteral("Delete"));
    connect(mnuAdd, &QAction::triggered, this, [this] { mnuAdd_Click(); });
    connect(mnuEdit, &QAction::triggered, this, [this] { mnuEdit_Click(); });
    connect(mnuDelete, &QAction::triggered, this, [this] { mnuDelete_Click(); });
    connect(flxUser, &FlexGrid::MouseDown, this,
            [this](Qt::MouseButton button, int x, int y) { flxUser_MouseDown(button, x, y); });
    // The commands wait for the user dialog: they run after the click that asked for them.
    connect(cmdAdd, &QPushButton::clicked, this, [this] { mnuAdd_Click(); });
    connect(cmdEdit, &QPushButton::clicked, this, [this] { mnuEdit_Click(); });
    connect(cmdDelete, &QPushButton::clicked, this, [this] { mnuDelete_Click(); });
    connect(
        flxUser, &FlexGrid::DoubleClick, this, [this](int) { mnuEdit_Click(); }, Qt::QueuedConnection);
    connect(flxUser, &FlexGrid::RowSelChanged, this, [this] { UpdateButtons(); });

    // Load.
    SetupGrid();
    FillGrid();
    resize(Px(FormWidth), Px(FormHeight));
    CentreOnScreen(this, FormWidth, FormHeight);
    Form_Resize();
}

frmUser::~frmUser()
{
    FinishDialog();
}

void frmUser::SetupGrid()
{
    flxUser->Clear();
    flxUser->SetRows(1);
    flxUser->SetCols(2);
    flxUser->SetTextMatrix(0, 0, QStringLiteral("No."));
    flxUser->SetTextMatrix(0, 1, QStringLiteral("User"));
    flxUser->SetColAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
}

void frmUser::FillGrid()
{
    for (std::int32_t i = 1; i <= UserList_.Count(); ++i) {
        if (flxUser->Rows() == i)
            flxUser->SetRows(i + 1);
        flxUser->SetTextMatrix(i, 0, QString::number(i));
        flxUser->SetTextMatrix(i, 1, Latin1(UserNameOf(UserList_.Item(i)->Key))); // never the password
    }
    UpdateButtons();
}

void frmUser::UpdateButtons()
{
    const bool selected = flxUser->RowSel() != 0;
    cmdEdit->setEnabled(selected);
    cmdDelete->setEnabled(selected);
    lblEmpty->setVisible(UserList_.Count() == 0);
}

void frmUser::Form_Resize()
{
    // The grid fills the window's inner area left of the buttons (at its outer size it would
    // hang past the frame and hide its own scroll bars).
    const int W = Twips(width());
    SetWidth(flxUser, std::max(0, W - ButtonColumn));
    SetHeight(flxUser, Twips(height()));
    for (QPushButton* button : {cmdAdd, cmdEdit, cmdDelete})
        SetLeft(button, std::max(0, W - ButtonColumn) + 90);
    PlaceEmptyText();
    const std::int64_t g = Geometry(flxUser).Width - 180;
    flxUser->SetColWidth(0, static_cast<int>(RoundHalfEven(g * 300, 2300)));
    flxUser->SetColWidth(1, static_cast<int>(RoundHalfEven(g * 2000, 2300)));
}

void frmUser::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Form_Resize();
}

void frmUser::flxUser_MouseDown(Qt::MouseButton button, int x, int y)
{
    if (button != Qt::RightButton)
        return;
    mnuUser->popup(flxUser->mapToGlobal(QPoint(Px(x), Px(y))));
}

// Waits until the dialog clears UserDialogWaiting, and returns true if it was accepted and this
// window was not closed meanwhile. The dialog still exists afterwards, so the caller must call
// FinishDialog whatever the result.
bool frmUser::RunDialog(std::uint8_t commtype, const std::vector<std::string>& texts)
{
    setEnabled(false);
    flags_.UserDialogWaiting = true;
    // Reset so that an earlier acceptance cannot count for this dialog.
    flags_.UserDialogAccepted = false;
    dialog_ = new frmUserLogin(flags_);
    dialog_->OpenCommunication(this, commtype, texts);
    WaitWhile(flags_.UserDialogWaiting);
    return flags_.UserDialogAccepted && !unloaded_;
}

void frmUser::FinishDialog()
{
    // With no dialog there is nothing to delete, so the destructor can call this at any time.
    if (dialog_) {
        dialog_->hide();
        delete dialog_;
        dialog_ = nullptr;
    }
    setEnabled(true);
}

void frmUser::mnuAdd_Click()
{
    if (dialog_)
        return;
    const bool accepted = RunDialog(frmUserLogin::AddUser, {std::string(), std::string(), DefaultDomain});
    const std::string name = Trimmed(dialog_->txtUserName->text());
    if (accepted && !name.empty()) {
        const QString box = dialog_->txtPassword->text();
        // The placeholder text is not taken as a password: left in the box, it gives the new user
        // an empty one.
        const std::string password = box == QLatin1String(HiddenPassword) ? std::string() : Trimmed(box);
        if (name.find(':') != std::string::npos) {
            // The colon ends the user name in the credentials; such a name could never log in.
            ShowMessage(this, QStringLiteral("A user name cannot contain \":\"."), QMessageBox::Warning);
        } else if (const std::int32_t found = FindUser(UserList_, name); found == 0) {
            AddUserEntry(UserList_, Base64Encode(name + ":" + password));
            SetupGrid();
            FillGrid();
        } else if (ShowMessage(this, QStringLiteral("Do you want to update this user ?"), QMessageBox::Question,
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            // Removal goes by key, not name, because the stored key also contains the old
            // password.
            UserList_.Remove(std::string(UserList_.Item(found)->Key));
            AddUserEntry(UserList_, Base64Encode(name + ":" + password));
            SetupGrid();
            FillGrid();
        }
    }
    FinishDialog();
}

void frmUser::mnuEdit_Click()
{
    const int position = flxUser->RowSel();
    if (position == 0 || dialog_)
        return;
    const UserEntry* entry = UserList_.Item(position);
    if (!entry)
        return;
    // Copied before the dialog opens, so nothing after the wait depends on the entry pointer.
    const std::string key = entry->Key;
    const std::string name = UserNameOf(key);
    std::string password = PasswordOf(key);
    if (RunDialog(frmUserLogin::EditUser, {name, HiddenPassword, DefaultDomain})) {
        const QString box = dialog_->txtPassword->text();
        // An untouched placeholder keeps the old password. The name box is not read back, so
        // editing cannot rename a user.
        if (box != QLatin1String(HiddenPassword))
            password = Trimmed(box);
        // The edited user moves to the end of the list.
        UserList_.Remove(key);
        AddUserEntry(UserList_, Base64Encode(name + ":" + password));
        SetupGrid();
        FillGrid();
    }
    FinishDialog();
}

void frmUser::mnuDelete_Click()
{
    const int position = flxUser->RowSel();
    if (position == 0 || dialog_ || !UserList_.Item(position))
        return;
    if (ShowMessage(this, QStringLiteral("Delete this user ?"), QMessageBox::Question,
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // Looked up again because the pointer is not held while the question is open.
    if (const UserEntry* entry = UserList_.Item(position)) {
        UserList_.Remove(std::string(entry->Key));
        SetupGrid();
        FillGrid();
    }
}

void frmUser::PlaceEmptyText()
{
    const QWidget* view = flxUser->viewport();
    const int below = Px(FlexGrid::RowHeight);
    lblEmpty->setGeometry(8, below + 8, std::max(0, view->width() - 16), std::max(0, view->height() - below - 16));
}

bool frmUser::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == flxUser->viewport() && event->type() == QEvent::Resize)
        PlaceEmptyText();
    return QWidget::eventFilter(watched, event);
}

void frmUser::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the list as its close box does (and writes the file).
    if (event->key() == Qt::Key_Escape && !dialog_) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void frmUser::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (unloaded_)
        return;
    // Set before the dialog is closed, so that a waiting RunDialog returns false and Add or Edit
    // leaves the list as it was saved. It also keeps a second close event from saving again.
    unloaded_ = true;
    if (dialog_)
        dialog_->close();
    flags_.UserListOpen = false;
    saveError_ = SaveUserList(UserList_, userFilePath_, keyText_);
    // The close was already accepted, so a failed save is reported but does not keep the window
    // open.
    if (!saveError_.empty())
        ShowMessage(this, Latin1(saveError_), QMessageBox::Critical);
}

} // namespace vp
