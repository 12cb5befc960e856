// The user list window: every user of the list in a grid, with Add, Edit and Delete beside it
// and in a pop-up menu; a double-click edits, Escape closes. Changes reach the list at once;
// closing the window writes the user file.
#pragma once

#include "ui/DialogFlags.h"
#include "ui/FlexGrid.h"
#include "users/UserList.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>
#include <string>

namespace vp {

class frmUserLogin;

class frmUser : public QWidget {
    Q_OBJECT
public:
    static constexpr int GridWidth = 6165; // twips, the area the grid fills when it opens
    static constexpr int FormHeight = 4080;
    static constexpr int ButtonColumn = 1260; // the buttons' column right of the grid
    static constexpr int FormWidth = GridWidth + ButtonColumn;
    static constexpr const char* DefaultDomain = "Hollin Proxy Server";
    static constexpr const char* HiddenPassword = "<hidden>";

    // `userFilePath` and `keyText`: where and how the list is written when the window closes.
    frmUser(UserList& users, DialogFlags& flags, std::string userFilePath, std::string keyText);
    ~frmUser() override;

    FlexGrid* flxUser;
    QPushButton* cmdAdd;
    QPushButton* cmdEdit;
    QPushButton* cmdDelete;
    // Over the empty grid: how to add the first user.
    QLabel* lblEmpty;
    QMenu* mnuUser;
    QAction* mnuAdd;
    QAction* mnuEdit;
    QAction* mnuDelete;

    void mnuAdd_Click();
    void mnuEdit_Click();
    void mnuDelete_Click();
    void Form_Resize();

    // The user dialog while an add or edit waits for it; null otherwise.
    frmUserLogin* UserDialog() { return dialog_; }
    // What the last save on closing reported (empty when it worked or did not run yet).
    const std::string& SaveError() const { return saveError_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetupGrid();
    void FillGrid();
    void UpdateButtons();
    void PlaceEmptyText();
    void flxUser_MouseDown(Qt::MouseButton button, int x, int y);
    // Opens the user dialog and waits for it; true when it was closed with OK. The dialog
    // stays for the caller to read until FinishDialog.
    bool RunDialog(std::uint8_t commtype, const std::vector<std::string>& texts);
    void FinishDialog();

    UserList& UserList_;
    DialogFlags& flags_;
    std::string userFilePath_;
    std::string keyText_;
    frmUserLogin* dialog_ = nullptr;
    std::string saveError_;
    bool unloaded_ = false;
};

} // namespace vp
