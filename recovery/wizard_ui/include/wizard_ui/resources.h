// The resource catalogues of the recovery tools' windows: strings, dialog
// layouts and bitmap and icon names by number, one UTF-8 catalogue file per
// language ("recoverywizardRes.ENU.res" stands for the library
// "recoverywizardRes.ENU.dll"):
//
//   # comment
//   STRINGTABLE
//   31 "Recovery Wizard"
//   212 "The thread could not be started (%d)."
//   END
//   DIALOG 30015 "Please wait"
//   static 20075 ""
//   progress 20081
//   button 20090 "Cancel"
//   END
//   BITMAP 342 "imagelist.bmp"
//   ICON 128 "wizard.ico"
//
// Texts are in double quotes with the escapes \" \\ \n \t. Numbers are 0 to
// 65535; a number given twice keeps its first entry. A file over
// max_catalogue_bytes, a line over max_line_chars, or a line that is none of
// these refuses the whole file (the line number is told).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/seam_scope.h"
#include "wizard_ui/control_model.h"

namespace devinject {
class CDRLog;
}

namespace ui {

inline constexpr size_t max_catalogue_bytes = 4u << 20;
inline constexpr size_t max_line_chars = 8192;
inline constexpr size_t max_dialog_controls = 512;

struct dialog_item_s {
  control_kind_e kind;
  int id;
  std::u16string text;
};
struct dialog_layout_s {
  std::u16string caption;
  std::vector<dialog_item_s> items;  // tab order
};

class resources_c {
 public:
  // The catalogue's text; false with *why (line and reason) when refused.
  bool parse(std::string_view text, std::string* why);
  // A host file; false when it cannot be read or is refused.
  bool load_file(const std::string& host_path, std::string* why);

  // Empty for a number not in the catalogue, with a level-0 line on the log
  // when one is given.
  std::u16string string(int id) const;
  const dialog_layout_s* dialog(int id) const;
  std::u16string bitmap(int id) const;
  std::u16string icon(int id) const;
  bool has_string(int id) const { return _strings.count(id) != 0; }
  // A model with the dialog's controls (empty for a missing number, logged).
  control_model_c dialog_model(int id) const;

  // Where missing numbers are reported (not owned; null: nowhere).
  void set_log(devinject::CDRLog* log) { _log = log; }
  const std::string& name() const { return _name; }
  void set_name(std::string name) { _name = std::move(name); }

 private:
  void _missing(const char16_t* what, int id) const;
  std::map<int, std::u16string> _strings, _bitmaps, _icons;
  std::map<int, dialog_layout_s> _dialogs;
  devinject::CDRLog* _log = nullptr;
  std::string _name;
};

// The current resource module of the windows (the chosen language's): null
// until one is installed.
resources_c* current_resources();
class resources_scope_c : public plat::seam_scope_ct<resources_c> {
 public:
  explicit resources_scope_c(resources_c& r);
};

// The catalogue file that stands for a resource library's name: ".dll" (any
// case) replaced by ".res", another name with ".res" appended.
std::string catalogue_file_name(std::string_view library_name);

}  // namespace ui
