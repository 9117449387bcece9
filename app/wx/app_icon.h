// The application icon, drawn in app/icon.svg and built into the program in
// the sizes 16, 24, 32, 48 and 256 pixels.
#pragma once

#include <wx/iconbndl.h>

// Every size; the window and the About box pick theirs from it.
wxIconBundle TikloIcons();
