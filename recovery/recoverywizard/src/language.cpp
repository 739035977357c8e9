#include "recoverywizard/language.h"

#include <cstdlib>

#include "devinject/dr_log.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace wizard {
namespace {

std::u16string profile_value(const char16_t* section, const std::u16string& key, const std::u16string& file,
                             uint32_t size) {
  std::u16string buf(size, u'\0');
  const uint32_t n = plat::get_private_profile_string(section, key.c_str(), u"", buf.data(), size, file.c_str());
  buf.resize(n);
  return buf;
}

// A library is loaded from the program's folder by its name alone.
bool plain_library_name(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':') return false;
  return true;
}

}  // namespace

std::u16string LanguageConfigPath(const std::string& program_folder) {
  std::string folder = program_folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return plat::utf8_to_utf16(folder + "Language.BMR");
}

std::u16string GetSystemDefaultLocaleName() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = std::getenv(name);
    if (value && *value) break;
  }
  if (!value || !*value) return {};
  std::string locale(value);
  // "de_DE.UTF-8@euro" -> "de-DE"
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.size() > 84) return {};
  for (char& c : locale)
    if (c == '_') c = '-';
  return plat::utf8_to_utf16(locale);
}

std::u16string ResourceLibraryOf(std::u16string locale, const std::u16string& config_path, devinject::CDRLog& log) {
  log.Write(2, 0, u"Load resource according to language [%s]", locale.c_str());
  if (locale.empty()) locale = GetSystemDefaultLocaleName();
  if (locale.empty()) locale = u"en-US";
  const std::u16string library = profile_value(u"Resources", locale, config_path, 260);
  log.Write(2, 0, u"From configure file, should load resource module [%s]", library.c_str());
  if (library.empty()) return english_resource_library;
  if (!plain_library_name(library)) {
    log.Write(0, 0, u"Resource library [%s] of language [%s] is no plain file name", library.c_str(), locale.c_str());
    return english_resource_library;
  }
  return library;
}

std::u16string LanguageDisplayText(const std::u16string& locale, const std::u16string& config_path) {
  return profile_value(u"Languages", locale, config_path, 1024);
}

}  // namespace wizard
