#include "recoverywizard/unattended.h"

#include <strings.h>
#include <sys/stat.h>

#include "devinject/dr_log.h"
#include "platform/profile.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/theme.h"

namespace wizard {

UnattendedSettings::~UnattendedSettings() { wipe(_password); }

void UnattendedSettings::set_password(std::u16string p) {
  wipe(_password);
  _password = std::move(p);
  wipe(p);
}

std::u16string UnattendedSettings::take_password() {
  std::u16string p = _password;
  wipe(_password);
  return p;
}

std::u16string find_unattended_file(devinject::CDRLog* log) {
  // No critical-error dialogs on Linux: an empty drive simply fails the test.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (plat::get_drive_type(root) != plat::DRIVE_REMOVABLE) continue;
    std::string host;
    struct stat st {};
    if (!plat::map_engine_path(root + "Unattended.BMR", &host, false) || ::stat(host.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    std::u16string path = std::u16string(1, char16_t(letter)) + u":\\Unattended.BMR";
    if (log) log->Write(2, 0, u"Found unattened bmr config file [%s]", path);
    return path;
  }
  if (log) log->Write(2, 0, u"Did not find unattened bmr");
  return {};
}

namespace {

constexpr uint32_t text_chars = 1024;
// A key the file lacks reads as this (no text in an INI file holds it).
constexpr char16_t absent[] = u"\x01\x02";

std::u16string text(const std::u16string& file, const char16_t* section, const char16_t* key, const char16_t* def) {
  char16_t buf[text_chars] = {};
  plat::get_private_profile_string(section, key, def, buf, text_chars, file.c_str());
  std::u16string v(buf);
  explicit_bzero(buf, sizeof buf);
  return v;
}

int number(const std::u16string& file, const char16_t* section, const char16_t* key, int def) {
  const std::u16string v = text(file, section, key, absent);
  if (v == absent) return def;
  return int(decimal_value(v));
}

}  // namespace

std::unique_ptr<UnattendedSettings> read_unattended_file(const std::u16string& f) {
  auto s = std::make_unique<UnattendedSettings>();
  s->LogLevel = number(f, u"Log", u"LogLevel", 3);
  s->LogOutputDir = text(f, u"Log", u"LogOutputDir", u"");
  s->LogOutputDirUser = text(f, u"Log", u"LogOutputDir_Username", u"");
  s->set_password(text(f, u"Log", u"LogOutputDir_password", u""));
  s->AllowRunInNormalEnv = number(f, u"RestoreSettings", u"AllowRunInNormalEnv", 0);
  s->BootSysMustRestore = number(f, u"RestoreSettings", u"BootSysMustRestore", 1);
  s->RealRestore = number(f, u"RestoreSettings", u"RealRestore", 1);
  s->AutoLanguageSel = number(f, u"LanguageSettings", u"AutoLanguageSel", 0);
  s->Language = text(f, u"LanguageSettings", u"Language", u"");
  s->KeyboardLayout = text(f, u"LanguageSettings", u"KeyboardLayout", u"");
  s->DHCP = number(f, u"NetworkConnectionSettings", u"DHCP", 1);
  if (s->DHCP == 0) {
    const char16_t* n = u"NetworkConnectionSettings";
    s->ConnectionName = text(f, n, u"ConnectionName", u"Local Area Connection");
    s->IPAddress = text(f, n, u"IPAddress", u"");
    s->Mask = text(f, n, u"Mask", u"255.255.255.0");
    s->Gateway = text(f, n, u"Gateway", u"");
    s->PreferredDNS = text(f, n, u"PreferredDNS", u"");
    s->AltDNS = text(f, n, u"AltDNS", u"");
  }
  return s;
}

}  // namespace wizard
