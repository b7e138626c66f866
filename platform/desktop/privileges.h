// Privileged commands. The administrator password never reaches a command
// line, a log or a file: it is written to "sudo -S" on standard input, and the
// sudo stand-in of the tool's shells fetches it over a private channel (a
// socket in a folder only this user can enter, answering only processes of
// this user that descend from the tool, and only while one of its commands
// through sudo runs).
#pragma once
#include <string>

namespace fw {

struct SudoResult {
  int exitCode = -1;
  std::string output;
};

// Runs "sudo -S <command>" through the shell with the password on standard
// input and waits for it. On success the password is kept for the private
// channel.
SudoResult SudoRun(const std::string& password, const std::string& command);

// The privilege refresh: SudoRun(password, "/usr/bin/true").
SudoResult RefreshPrivileges(const std::string& password);

// The private channel: started on demand; the shells learn its path.
std::string PrivilegeChannelPath();
// The folder the channel's own folder is made in (the user's runtime folder,
// else the temporary folder), and whether a name is one that folder gets.
std::string PrivilegeChannelParent();
bool IsPrivilegeChannelFolderName(const std::string& name);
void ForgetPassword();

// A password written with a backslash before every character, as the shell
// command form keeps it, back to the password itself.
std::string Unbackslash(const std::string& escaped);

// The fixed text that a log shows in place of a password.
inline const char* kPasswordMask = "********";

}  // namespace fw
