#include "app/wx/about_box.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "app/wx/app_icon.h"

namespace {

constexpr int IDD_ABOUTBOX = 100;

}  // namespace

CAboutDlg::CAboutDlg()
    : wxDialog(nullptr, IDD_ABOUTBOX, "About Tiklo", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxDIALOG_NO_PARENT) {
  // Laid out in dialog units, as the template gives them.
  const auto at = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
  const auto size = [this](int w, int h) { return ConvertDialogToPixels(wxSize(w, h)); };

  const wxSize iconBox = size(20, 20);
  const wxIcon icon =
      TikloIcons().GetIcon(std::min(iconBox.x, iconBox.y), wxIconBundle::FALLBACK_NEAREST_LARGER);
  new wxStaticBitmap(this, wxID_ANY, icon, at(14, 14), iconBox);
  new wxStaticText(this, wxID_ANY, "Tiklo, Version " TIKLO_VERSION_SHORT, at(42, 14), size(114, 8),
                   wxST_NO_AUTORESIZE);
  new wxStaticText(this, wxID_ANY, "Clocks and frames, side by side.", at(42, 26), size(114, 8),
                   wxST_NO_AUTORESIZE);
  auto* ok = new wxButton(this, wxID_OK, "OK", at(113, 41), size(50, 14));
  ok->SetDefault();
  ok->SetFocus();
  SetClientSize(size(170, 62));
}
