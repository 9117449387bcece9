// Where per-user and system-wide configuration lives (XDG base directories).
#pragma once

#include <string>
#include <vector>

// $XDG_CONFIG_HOME, else $HOME/.config; "" when neither gives an absolute path.
std::string UserConfigDir();
// The absolute directories of $XDG_CONFIG_DIRS in order, else /etc/xdg.
std::vector<std::string> SystemConfigDirs();
