// The About box: the icon, the program's name and version, a notice line
// and an OK button. It has no behaviour of its own; OK, Enter, Esc and the
// close box end it.
#pragma once

#include <wx/dialog.h>

class CAboutDlg : public wxDialog {
 public:
  // No parent, like the main dialog; run it with ShowModal.
  CAboutDlg();
};
