// The command side of the control channel: `quorvel /users`, `/adduser:NAME /rights:R`, ... run
// one administration command against the server of a Settings.ini (through its control channel)
// or, for the user commands when no server runs, against the file itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True for every argument of this family (the commands and their modifiers /rights: and
// /json); letter case ignored as for the other arguments.
bool IsAdminArgument(std::string_view strArg);

// Runs the one administration command among args (arguments of other families are ignored)
// for the settings file at strSettingsPath (as the file system takes it). Prints the result on
// stdout and failures on stderr; returns the exit status: 0 on success, 1 otherwise.
int RunAdminCommand(const std::vector<std::string_view>& args, const std::string& strSettingsPath);
