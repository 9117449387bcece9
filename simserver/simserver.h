// What libtiklo-simserver.so exports besides the in-process server entry
// points (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer). Tests find these with dlsym.
#pragma once

#include "platform/clock.h"

extern "C" {
// The clock the simulator reads from now on; null restores the system clock.
// The clock must outlive every use of the server.
using SimServerSetClockFn = void (*)(const Clock* clock);
// Objects of the library alive now, class factories included.
using SimServerLiveObjectsFn = int (*)();
}
