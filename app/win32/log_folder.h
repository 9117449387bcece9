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
// there. When Documents\Tiklo cannot be made, the working folder stays as
// it was (the message of the failed open then names it).
void EnterLogFolder();

// The working folder, in UTF-16, for messages.
std::wstring WorkingFolder();
