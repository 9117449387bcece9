// The per-device output files: naming and opening, shared by the Stat,
// step-over and Latency files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/output_file.h"

// What the files of the device named `name` (UTF-8, from the device
// server) hold of its name, the key in "Stat_<key>.csv",
// "Time<N>ms_<key>.csv" and "Latency_<key>.csv". Blanks become '_', and so
// does every character that would change the path or cannot stand in a file
// name ('/', '\\', <>:"|?*, the control characters U+0000 to U+001F and
// U+007F to U+009F, a C1 control becoming one '_') and every byte that is
// not part of a UTF-8 character.
// Nothing else changes. The key is cut to at most 234 bytes, never inside a
// character, so that every file name of the device stays within the 255
// bytes a file system takes.
std::string DeviceFileKey(const std::string& name);

// The device's Stat file, "Stat_<key>.csv", and its step-over file for a
// threshold above 0, "Time<N>ms_<key>.csv", and its Latency file,
// "Latency_<key>.csv".
std::string StatFileName(const std::string& name);
std::string StepOverFileName(int32_t thresholdMs, const std::string& name);
std::string LatencyFileName(const std::string& name);

// Opens `fileName` in the working directory for appending, writing by others
// denied, for the device named `deviceName`. On failure returns false and
// says why on the debug output: "Can't open file '%s' with err=%d !!! (%s)\n"
// with the file name, the errno and its text; but when the file is held by
// another device of this process (both names give one file name), only
// "Devices share the name '%s' in file names: only the first one's files are
// written\n", once per name for the life of the process.
bool OpenDeviceFile(OutputFile& file, const std::string& fileName, const std::string& deviceName);

// Device files of this process that could not be opened.
int DeviceFileFailureCount();
