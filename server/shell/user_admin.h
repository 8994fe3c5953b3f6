// The user commands of the control channel, on one user store: the running server's (through the
// channel, on its window thread) or one loaded from Settings.ini when no server runs. The rules are
// the window's: names up to 31 units, ASCII letter case ignored, the password's digest stored.
#pragma once

#include <string>
#include <vector>

#include "control_protocol.h"

class CINIAuth;

// The window's label for rights (low three bits, tested in a fixed order).
const char* RightsLabelText(std::int32_t iRights);

// Carries out one of the commands "users", "adduser", "passwd", "rights", "deluser" (fields as
// the channel has them, the command first). A change is saved at once; bChanged tells whether
// the store's list changed (also when the save then failed). bLive: the store is a running
// server's, so a failed save leaves the change in effect (to be saved at the next change or at
// shutdown); otherwise a failed save means nothing was changed.
control::Reply RunUserCommand(CINIAuth& auth, const std::vector<std::string>& fields, bool bLive, bool& bChanged);

// True for the commands RunUserCommand takes.
bool IsUserCommand(const std::string& strCommand);
