#include "app/wx/app_icon.h"

#include <cstddef>

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

namespace {

struct IconPng {
  int size;
  const unsigned char* data;
  size_t bytes;
};

// kIconPngs: the PNG files rendered from icon.svg at build time.
#include "icon_pngs.inc"

}  // namespace

wxIconBundle TikloIcons() {
  // The PNGs are decoded by wxImage, which knows PNG only once told.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxIconBundle icons;
  for (const IconPng& png : kIconPngs) {
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap::NewFromPNGData(png.data, png.bytes));
    icons.AddIcon(icon);
  }
  return icons;
}
