// "Unattended.BMR": the answers an administrator leaves in the root of a
// removable drive (log level and output folder, language and keyboard, a
// static network configuration), found once at start-up. The password of the
// log folder is kept only until its one use, never logged.
#pragma once
#include <memory>
#include <string>

namespace devinject {
class CDRLog;
}

namespace wizard {

struct UnattendedSettings {
  int LogLevel = 3;
  std::u16string LogOutputDir, LogOutputDirUser;
  int AllowRunInNormalEnv = 0, BootSysMustRestore = 1, RealRestore = 1, AutoLanguageSel = 0, DHCP = 1;
  std::u16string Language, KeyboardLayout;
  std::u16string ConnectionName, IPAddress, Mask, Gateway, PreferredDNS, AltDNS;

  UnattendedSettings() = default;
  ~UnattendedSettings();
  UnattendedSettings(const UnattendedSettings&) = delete;
  UnattendedSettings& operator=(const UnattendedSettings&) = delete;
  void set_password(std::u16string p);
  bool has_password() const { return !_password.empty(); }
  // The password for its one use (the connect): the kept copy is zeroed.
  std::u16string take_password();

 private:
  std::u16string _password;
};

// The engine path of the first removable drive's "X:\Unattended.BMR", A to
// Z; empty when none has it. Told on log (level 2).
std::u16string find_unattended_file(devinject::CDRLog* log);
// The settings the file holds (defaults for what it lacks).
std::unique_ptr<UnattendedSettings> read_unattended_file(const std::u16string& path);

}  // namespace wizard
