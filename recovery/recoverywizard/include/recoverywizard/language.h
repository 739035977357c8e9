// The language configuration file "Language.BMR" beside the program: the
// display text of each language (section "Languages") and the resource
// library of each locale name (section "Resources"):
//
//   [Languages]
//   de-DE=Deutsch
//   [Resources]
//   de-DE=recoverywizardRes.GRM.dll
#pragma once
#include <string>

namespace devinject {
class CDRLog;
}

namespace wizard {

inline constexpr const char16_t* english_resource_library = u"recoverywizardRes.ENU.dll";

// The file beside the program (host folder); the caller keeps it.
std::u16string LanguageConfigPath(const std::string& program_folder);
// The system's locale as a locale name ("de-DE" for LANG=de_DE.UTF-8, from
// LC_ALL, LC_MESSAGES or LANG, the first set); empty for "C", "POSIX" or none.
std::u16string GetSystemDefaultLocaleName();
// The resource library's file name for a locale name (empty: the system's,
// then "en-US"): the configured one when it is a plain file name, else the
// English library.
std::u16string ResourceLibraryOf(std::u16string locale, const std::u16string& config_path, devinject::CDRLog& log);
// The display text of a language; empty when the file has none.
std::u16string LanguageDisplayText(const std::u16string& locale, const std::u16string& config_path);

}  // namespace wizard
