// What libtiklo-gstserver.so exports besides the in-process server entry
// points (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer). Tests find it with dlsym.
#pragma once

extern "C" {
// Objects of the library alive now, class factories included.
using GstServerLiveObjectsFn = int (*)();
}
