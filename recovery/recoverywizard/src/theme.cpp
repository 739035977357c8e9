#include "recoverywizard/theme.h"

#include "platform/profile.h"
#include "recoverywizard/res_ids.h"
#include "wizard_ui/resources.h"

namespace wizard {

const sys_colour_s sys_colour_table[sys_colour_count] = {
    {u"COLOR_3DDKSHADOW", 21, 0xF4F4F4},
    {u"COLOR_3DFACE", 15, 0xFFFFFF},
    {u"COLOR_3DHIGHLIGHT", 20, 0xFFFFFF},
    {u"COLOR_3DHILIGHT", 20, 0xFFFFFF},
    {u"COLOR_3DLIGHT", 22, 0xC8D0D4},
    {u"COLOR_3DSHADOW", 16, 0x808080},
    {u"COLOR_ACTIVEBORDER", 10, 0xC8D0D4},
    {u"COLOR_ACTIVECAPTION", 2, 0x966E1C},
    {u"COLOR_APPWORKSPACE", 12, 0x808080},
    {u"COLOR_BACKGROUND", 1, 0x7A5F1D},
    {u"COLOR_BTNFACE", 15, 0xFFFFFF},
    {u"COLOR_BTNHIGHLIGHT", 20, 0xFFFFFF},
    {u"COLOR_BTNHILIGHT", 20, 0xFFFFFF},
    {u"COLOR_BTNSHADOW", 16, 0x808080},
    {u"COLOR_BTNTEXT", 18, 0x000000},
    {u"COLOR_CAPTIONTEXT", 9, 0xFFFFFF},
    {u"COLOR_DESKTOP", 1, 0x7A5F1D},
    {u"COLOR_GRADIENTACTIVECAPTION", 27, 0x966E1C},
    {u"COLOR_GRADIENTINACTIVECAPTION", 28, 0x876319},
    {u"COLOR_GRAYTEXT", 17, 0x808080},
    {u"COLOR_HIGHLIGHT", 13, 0x6A240A},
    {u"COLOR_HIGHLIGHTTEXT", 14, 0xFFFFFF},
    {u"COLOR_HOTLIGHT", 26, 0x800000},
    {u"COLOR_INACTIVEBORDER", 11, 0xC0C0C0},
    {u"COLOR_INACTIVECAPTION", 3, 0x876319},
    {u"COLOR_INACTIVECAPTIONTEXT", 19, 0xC8D0D4},
    {u"COLOR_INFOBK", 24, 0xE1FFFF},
    {u"COLOR_INFOTEXT", 23, 0x000000},
    {u"COLOR_MENU", 4, 0xD5D2D0},
    {u"COLOR_MENUHILIGHT", 29, 0x6A240A},
    {u"COLOR_MENUBAR", 30, 0xC8D0D4},
    {u"COLOR_MENUTEXT", 7, 0x000000},
    {u"COLOR_SCROLLBAR", 0, 0x808040},
    {u"COLOR_WINDOW", 5, 0xFFFFFF},
    {u"COLOR_WINDOWFRAME", 6, 0x000000},
    {u"COLOR_WINDOWTEXT", 8, 0x000000},
};

long decimal_value(std::u16string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || (t[i] >= u'\t' && t[i] <= u'\r'))) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) neg = t[i++] == u'-';
  long long v = 0;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
    v = v * 10 + (t[i] - u'0');
    if (v > 0x7FFFFFFFLL) v = 0x80000000LL;  // saturates as strtol does on 32-bit longs
  }
  if (v > 0x7FFFFFFFLL) return neg ? long(-0x7FFFFFFFLL - 1) : long(0x7FFFFFFF);
  return long(neg ? -v : v);
}

std::u16string colour_file_path(const std::u16string& folder) {
  std::u16string p = folder;
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  return p + u"\\BMRClrDefine.ini";
}

ui_theme_s InitUiTheme(const std::u16string& colour_file) {
  ui_theme_s t;
  for (const sys_colour_s& c : sys_colour_table) {
    uint32_t colour = c.colour;
    char16_t buf[260] = {};
    plat::get_private_profile_string(u"SysClrDef", c.key, u"", buf, 260, colour_file.c_str());
    if (buf[0] != 0) colour = uint32_t(decimal_value(buf));
    t.applied.emplace_back(c.index, colour);
  }
  for (const auto& [index, colour] : t.applied) t.sys_colours[index] = colour;
  t.DialogBackColor = t.sys_colours[15];
  if (ui::resources_c* r = ui::current_resources()) t.image_bitmap = r->bitmap(bitmap_image_list);
  return t;
}

std::u16string ui_theme_s::image_name(int position) const {
  if (image_bitmap.empty() || position < 0) return {};
  std::u16string n = image_bitmap + u"#";
  for (char c : std::to_string(position)) n += char16_t(c);
  return n;
}

}  // namespace wizard
