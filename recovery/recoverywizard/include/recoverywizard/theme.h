// The wizard's own look: the system colours from "BMRClrDefine.ini" beside
// the program (section "SysClrDef", 36 keys, decimal COLORREF values), the
// layout metrics and colours its windows read, and the image list of 16-pixel
// images cut from bitmap 342. Linux has no system colours to set: the 36
// pairs are kept, in table order, for the front end's colour pairs.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wizard {

struct sys_colour_s {
  const char16_t* key;
  int index;
  uint32_t colour;
};
inline constexpr size_t sys_colour_count = 36;
extern const sys_colour_s sys_colour_table[sys_colour_count];

struct ui_theme_s {
  // The 36 (index, colour) pairs in table order, as handed to the system.
  std::vector<std::pair<int, uint32_t>> applied;
  // The system colours after them, by index (0 to 30).
  uint32_t sys_colours[31] = {};
  int HeaderHeight = 80, StatusHeight = 20, ButtonBarHeight = 40, PanelWidth = 250, BandHeight = 80, Margin = 5,
      ButtonHeight = 30;
  uint32_t DialogBackColor = 0xFFFFFF, PanelBackColor = 0xE9E7E6;
  uint32_t ProgressBackColor = 0xFFFFFF, ProgressBarColor = 0x3FC58D, ProgressFrameColor = 0xA4A09B;
  int TextFontHeight = -13, TextFontWeight = 600;
  uint32_t LabelTextColor = 0xE4A81A;
  int TitleFontHeight = -16, TitleFontWeight = 800;
  uint32_t RebootTextColor = 0xC38106;
  // The image list: the bitmap's name and its 16-pixel-wide images by position.
  std::u16string image_bitmap;
  int image_width = 16;
  uint32_t transparent = 0xFF00FF;
  std::u16string image_name(int position) const;
};

// The colour file's Windows path in a folder (the program's).
std::u16string colour_file_path(const std::u16string& folder);
// Reads the colours of the file at that Windows path (a missing file or key:
// the defaults) and fills the rest; the image list's bitmap from the current
// resource module.
ui_theme_s InitUiTheme(const std::u16string& colour_file);
// The value's decimal conversion as the C library's: leading blanks, a sign,
// digits; 0 for text that is no number.
long decimal_value(std::u16string_view text);

}  // namespace wizard
