// Any bytes as the wizard's command line (the first line, words apart) and
// its "Language.BMR" (the rest): the switches stay 0 or 1, the resource
// catalogue chosen for the applied language, or for any language the file
// names, is one plain file name, and only a locale name and a layout pass the
// forms that reach wpeutil.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/profile.h"
#include "platform/utf.h"
#include "recoverywizard/app.h"

namespace {

bool plain_name(const std::u16string& n) {
  if (n.empty() || n == u"." || n == u"..") return false;
  for (char16_t c : n)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':') return false;
  return true;
}

std::u16string value(const char16_t* section, const char16_t* key, const std::u16string& file) {
  char16_t buf[1024] = {};
  return std::u16string(buf, plat::get_private_profile_string(section, key, u"", buf, 1024, file.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_start_values_fuzz");
  plat::set_host_root(root);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string line = text.substr(0, nl);
  std::vector<std::u16string> args;
  for (size_t i = 0; i < line.size();) {
    const size_t sp = line.find(' ', i);
    const std::string w = line.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    if (!w.empty()) args.push_back(plat::utf8_to_utf16(w));
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  wizard::CBMRCmdLine cmd;
  cmd.Parse(args);
  if ((cmd.migonly | cmd.sel_language) & ~1 || cmd.auto_reboot != 1) std::abort();

  std::ofstream(root + "/Language.BMR", std::ios::binary | std::ios::trunc)
      << (nl == std::string::npos ? std::string() : text.substr(nl + 1));
  ui::message_queue_c q;
  wizard::CRecoverywizardApp app(q, ui::terminal_options_s{}, true);
  app.program_folder = root;
  const std::u16string file = app.GetLanguageFilePath();
  std::vector<std::u16string> languages{value(u"Languages", u"Applied", file)};
  char16_t keys[4096] = {};
  const uint32_t n = plat::get_private_profile_string(u"Resources", nullptr, u"", keys, 4096, file.c_str());
  for (const char16_t* k = keys; k < keys + n && *k; k += std::char_traits<char16_t>::length(k) + 1)
    languages.push_back(k);
  for (const auto& l : languages) {
    if (!plain_name(app.GetResourceModuleName(l))) std::abort();
    // What passes the forms holds nothing a command line could split on.
    if (wizard::locale_name_fits(l))
      for (char16_t c : l)
        if (c == u' ' || c == u'"' || c == u';' || c < 0x20) std::abort();
  }
  const std::u16string layout = value(u"KeyboardLayout", u"Applied", file);
  if (wizard::keyboard_layout_fits(layout) && layout.size() != 13) std::abort();
  plat::set_host_root("");
  return 0;
}
