// The user dialog: one user's name and password, for adding or editing an entry of the
// user list. Its opener sets the flags, calls OpenCommunication and waits while
// UserDialogWaiting holds; then it reads the boxes and deletes the dialog.
#pragma once

#include "ui/DialogFlags.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdint>
#include <string>
#include <vector>

namespace vp {

class frmUserLogin : public QDialog {
    Q_OBJECT
public:
    static constexpr int FormWidth = 4680; // twips, the area the controls are laid out in
    static constexpr int FormHeight = 1890;
    static constexpr std::uint8_t AddUser = 0;
    static constexpr std::uint8_t EditUser = 1;

    explicit frmUserLogin(DialogFlags& flags);

    // Fills the boxes from `texts` (user name, password, domain) and shows the dialog
    // modally over `ParentForm`. For `commtype` EditUser the name cannot be changed.
    void OpenCommunication(QWidget* ParentForm, std::uint8_t commtype, const std::vector<std::string>& texts);

    QLabel* Label1;
    QLineEdit* txtUserName;
    QLabel* Label2;
    QLineEdit* txtPassword;
    QLabel* Label3;
    QLineEdit* txtDomain;
    QPushButton* Command1;
    QPushButton* Command2;

    void Command1_Click();
    void Command2_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The form's key preview: true when the key was taken.
    bool Form_KeyPress(QKeyEvent* event);

    DialogFlags& flags_;
};

} // namespace vp
