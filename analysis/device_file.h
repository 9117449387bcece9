// The per-device output files: naming and opening, shared by the Stat and
// step-over files.
#pragma once

#include <string>

#include "platform/output_file.h"

// Device names come from the device server. Blanks become '_', and so does
// every character that would change the path or cannot stand in a file name
// ('/', '\\', <>:"|?* and control characters). Nothing else changes. The
// result is cut to 511 characters.
std::string SafeFileName(const std::string& name);

// Opens `fileName` in the working directory for appending, writing by others
// denied. On failure reports "Can't open file '%s' with err=%d !!!\n" on the
// debug output and returns false.
bool OpenDeviceFile(OutputFile& file, const std::string& fileName);
