// The flags that tie a modal window to the routine that opened it. The opener sets them,
// shows the window and yields to the event loop until the waiting flag is cleared (by OK,
// Cancel, Escape or closing the window), then reads the window and unloads it. Meanwhile
// the proxy goes on serving.
#pragma once

namespace vp {

struct DialogFlags {
    bool ConfigWaiting = false;      // the configuration dialog is open, its result not yet known
    bool ConfigAccepted = false;     // it was closed with OK
    bool UserListOpen = false;       // the user list window opened from it is on screen
    bool UserDialogWaiting = false;  // the user dialog is open, its result not yet known
    bool UserDialogAccepted = false; // it was closed with OK
    bool RestartOffered = false;     // OK's message about a restart was shown
    bool RestartAsked = false;       // and its "Restart now" was pressed
};

// Yields to the event loop, blocking for the next event, while `flag` holds.
void WaitWhile(const bool& flag);

} // namespace vp
