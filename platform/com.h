// The COM basics that the device server's binary contract is made of:
// GUID, HRESULT and the result codes, IUnknown, IClassFactory and the
// runtime's functions. On Windows they are the system's own; on Linux our
// stand-in. The build names the header for its OS (platform/com_<os>.h).
#pragma once

#include TIKLO_COM_HEADER
