// Where Tiklo.exe writes its log files: the folder it was started in, as on
// every platform, except its installation folder, which standard users
// cannot write to. Started there (by the Start-menu shortcut, or from
// Explorer), it works in the user's Documents\Tiklo instead, created at the
// first start.
#pragma once

#include <string>

// Makes the folder chosen as above the working folder. The installation
// folder is the one the installer's Add/Remove entry names (its
// InstallLocation), so a copy elsewhere, started in its own folder, stays
// there. Returns "", or what a person is told when Documents\Tiklo cannot
// be found, made or entered (EnterFolderIn); the working folder then stays
// as it was and nothing may be logged there.
std::wstring EnterLogFolder();

// Makes `parent`\Tiklo (if it is not there) the working folder. Returns "",
// or what a person is told: "Can't make the log folder <folder>: a file has
// that name" when a file stands where the folder should, else the system's
// message for the failure.
std::wstring EnterFolderIn(const std::wstring& parent);

// The working folder, in UTF-16, for messages.
std::wstring WorkingFolder();
