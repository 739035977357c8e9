// Any bytes as "Language.BMR" beside the program, read by the language
// dialog with two Windows PE languages and two layouts in the registry: the
// lists stay bounded and the choice is one of the listed languages.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/init_dialogs.h"

namespace {
struct quiet_c final : devinject::ILogOutput {
  void Release() override { delete this; }
  void OutputA(int, devinject::DWORD, const char*) override {}
  void OutputW(int, devinject::DWORD, const char16_t*) override {}
};

// A null text makes a bare key, enough for a language; a layout also gets its two text values. If
// the key cannot be created, nothing is written.
void key(const std::u16string& path, const char16_t* text) {
  plat::hkey_t k = nullptr;
  bool created = false;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, &k, &created) != 0) return;
  if (text) {
    const std::u16string t = text;
    // The size is in bytes and includes the terminator: "German" gives (6 + 1) * 2 = 14.
    plat::reg_set_value(k, u"Layout Text", plat::REG_SZ, t.c_str(), uint32_t((t.size() + 1) * 2));
    // The reference has 16 characters, so with its terminator it takes 34 bytes.
    plat::reg_set_value(k, u"Layout Display Name", plat::REG_SZ, u"@input.dll,-5011", 34);
  }
  plat::reg_close_key(k);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_language_file_fuzz");
  plat::set_host_root(root);
  static bool keys = false;
  // The registry keys and the string file do not depend on the input, so they are made once per
  // process; only Language.BMR is rewritten each time.
  if (!keys) {
    keys = true;
    const std::u16string ui = wizard::ui_languages_key, kbl = wizard::keyboard_layouts_key;
    key(ui + u"\\de-DE", nullptr);
    key(ui + u"\\en-US", nullptr);
    key(kbl + u"\\00000407", u"German");
    key(kbl + u"\\00000409", u"US");
    plat::make_dirs(root + "/drives/C/Windows/system32");
    // Id 5011 is the one that the layouts' "@input.dll,-5011" refers to.
    std::ofstream(root + "/drives/C/Windows/system32/input.dll") << "STRINGTABLE\n5011 \"Deutsch\"\nEND\n";
  }
  std::ofstream(root + "/Language.BMR", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  {
    wizard::CDlgLanguageSelection d(plat::utf8_to_utf16(root + "/Language.BMR"), u"C:\\Windows\\system32",
                                    new quiet_c());
    d.OnInitDialog();
    // Two languages and two layouts are registered, so longer lists would hold entries taken from
    // elsewhere or repeated.
    if (d.list_data().size() > 2) std::abort();
    if (d.keyboard_data().size() > 2) std::abort();
    d.OnLanguageChanged();
    d.ChooseLanguage();
    const std::u16string l = d.GetSelectedLanguage();
    // An empty result is accepted as no choice; a name found only in the file is not.
    if (!l.empty() && l != u"de-DE" && l != u"en-US") std::abort();
    if (d.GetSelectedKeyboard().size() > 2048) std::abort();
  }
  // The dialog's block has ended by now, so its destructor still ran with the host root set.
  plat::set_host_root("");
  return 0;
}
