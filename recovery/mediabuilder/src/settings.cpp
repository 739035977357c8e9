#include "mediabuilder/settings.h"

#include <cstdlib>

#include "mediabuilder/install_info.h"
#include "platform/utf.h"

namespace mediabuilder {

uint16_t system_default_langid() {
  const char* l = std::getenv("LC_ALL");
  if (!l || !*l) l = std::getenv("LANG");
  if (!l || !*l || std::string_view(l) == "C" || std::string_view(l) == "POSIX") return 1033;
  std::string tag(l);
  tag = tag.substr(0, tag.find_first_of(".@"));
  for (char& c : tag)
    if (c == '_') c = '-';
  for (const language_s& r : languages)
    if (plat::utf16_to_utf8(r.tag) == tag) return r.langid;
  return 0;
}

uint32_t local_language_bit(uint16_t langid) {
  for (const language_s& r : languages)
    if (r.langid == langid) return r.bit;
  return 0;
}

const char16_t* language_suffix(uint16_t langid) {
  for (const language_s& r : languages)
    if (r.langid == langid) return r.suffix;
  return u"ENU";
}

void WizardSettings::SetProduct(int v) {
  if (v == PRODUCT_Q5Q || v == PRODUCT_TDX) Product = v;
}

void WizardSettings::SetUseADKAIKVersion(int v) {
  if (v == KIT_AIK || v == KIT_ADK) UseADKAIKVersion = v;
}

std::u16string WizardSettings::GetADKRootPath() {
  if (strADKRootPath.empty()) {
    char16_t b[520] = {};
    if (CInstallInfo().GetKitsRoot(b, 520) == 0) strADKRootPath = b;
  }
  return strADKRootPath;
}

std::u16string WizardSettings::GetAIKRootPath() {
  if (strAIKRootPath.empty()) {
    char16_t b[520] = {};
    if (CInstallInfo().GetAIKRootPath(b, 520) == 0) strAIKRootPath = b;
  }
  return strAIKRootPath;
}

std::u16string WizardSettings::GetQ5QHomePath() {
  if (Q5QHomePath.empty()) CInstallInfo().GetQ5QInstallPath(&Q5QHomePath);
  return Q5QHomePath;
}

}  // namespace mediabuilder
