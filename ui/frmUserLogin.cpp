/*
 * Lays out the login box and turns the ways of leaving it into two flags shared through
 * DialogFlags: whether the input was accepted, and whether the opener still has to wait.
 * OpenCommunication fills and shows the window; after that a button, Escape or the title bar ends
 * it. Keys pressed in a child control pass through eventFilter to Form_KeyPress before the control
 * sees them, and keys that reach the dialog itself get the same test in keyPressEvent.
 */
#include "ui/frmUserLogin.h"

#include "ui/Controls.h"
#include "ui/Twips.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>

namespace vp {

namespace {

// Enter moves on as Tab would, except on a button, which it presses.
bool EnterAsTab(QWidget* dialog)
{
    QWidget* focus = dialog->focusWidget();
    // click() runs the connected handler at once, so Enter on Cancel cancels rather than accepts.
    if (auto* button = qobject_cast<QPushButton*>(focus)) {
        button->click();
        return true;
    }
    // The made-up Tab goes back through eventFilter, where Form_KeyPress lets it by, and then
    // moves the focus. sendEvent delivers before it returns, so an event on the stack is enough.
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::sendEvent(focus ? focus : dialog, &tab);
    return true;
}

} // namespace

frmUserLogin::frmUserLogin(DialogFlags& flags) : QDialog(nullptr), flags_(flags)
{
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Domain Login"));
    setFont(WindowFont());
    setFixedSize(Px(FormWidth), Px(FormHeight));

    Label1 = MakeLabel(this, "User Name", 90, 60, 1785, 315);
    txtUserName = MakeText(this, 1890, 30, 2715, 345);
    Label2 = MakeLabel(this, "Password", 90, 450, 1785, 315);
    txtPassword = MakeText(this, 1890, 420, 2715, 345);
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    Label3 = MakeLabel(this, "Domain", 90, 840, 1785, 315);
    txtDomain = MakeText(this, 1890, 810, 2715, 345);
    Command1 = MakeButton(this, "&OK", 2610, 1350, 1005, 375);
    Command2 = MakeButton(this, "&Cancel", 3600, 1350, 1005, 375);
    for (QLabel* label : {Label1, Label2, Label3})
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    connect(Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
    connect(Command2, &QPushButton::clicked, this, [this] { Command2_Click(); });
    // findChildren sees just the controls that exist by now, so this must stay behind the last one
    // made; a later control would miss the Enter and Escape handling.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

void frmUserLogin::OpenCommunication(QWidget* ParentForm, std::uint8_t commtype, const std::vector<std::string>& texts)
{
    // A missing text gives an empty box, so `texts` may hold fewer than three.
    auto text = [&](std::size_t k) { return k < texts.size() ? Latin1(texts[k]) : QString(); };
    txtUserName->setText(text(0));
    txtPassword->setText(text(1));
    txtDomain->setText(text(2));
    if (commtype == EditUser) {
        txtUserName->setEnabled(false);
        SetBoxBackground(txtUserName, ButtonFace());
    }
    txtDomain->setEnabled(false);
    SetBoxBackground(txtDomain, ButtonFace());
    CentreOnScreen(this, FormWidth, FormHeight);
    // The focus is set after showing. When editing it goes to the password, since the disabled
    // name box cannot take it.
    ShowModalOver(this, ParentForm);
    (commtype == EditUser ? txtPassword : txtUserName)->setFocus(Qt::OtherFocusReason);
}

void frmUserLogin::Command1_Click()
{
    // Ends with hide(), not close(): a close would run closeEvent, which sets UserDialogAccepted
    // back to false.
    flags_.UserDialogAccepted = true;
    flags_.UserDialogWaiting = false;
    hide();
}

void frmUserLogin::Command2_Click()
{
    flags_.UserDialogAccepted = false;
    flags_.UserDialogWaiting = false;
    hide();
}

bool frmUserLogin::Form_KeyPress(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return EnterAsTab(this);
    case Qt::Key_Escape:
        flags_.UserDialogAccepted = false;
        flags_.UserDialogWaiting = false;
        hide();
        return true;
    default:
        return false;
    }
}

bool frmUserLogin::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && Form_KeyPress(static_cast<QKeyEvent*>(event)))
        return true;
    // Leaving the name box: user names are kept in lower case.
    if (event->type() == QEvent::FocusOut && watched == txtUserName)
        txtUserName->setText(txtUserName->text().toLower());
    return QDialog::eventFilter(watched, event);
}

void frmUserLogin::keyPressEvent(QKeyEvent* event)
{
    if (!Form_KeyPress(event))
        QDialog::keyPressEvent(event);
}

void frmUserLogin::closeEvent(QCloseEvent* event)
{
    // Closing from the title bar counts as Cancel; with UserDialogWaiting left set, the opener
    // would go on waiting.
    flags_.UserDialogAccepted = false;
    flags_.UserDialogWaiting = false;
    event->accept();
}

} // namespace vp
