// This process's id, as the system lists it.
#pragma once

#include <cstdint>

int64_t ProcessId();
