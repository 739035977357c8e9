// The NAT settings tool's shell: the seven "nat." commands over the settings
// file "settings/nat_setting.xml" beside the program, and the request that
// makes the engine running on this host reload it (command 93, action
// "update_setting"). Among the built-ins only "q" acts: it applies, then
// ends the shell.
//
//   relayconf_shell_c shell;   // "relayconf"
//   shell.go();
#pragma once
#include <string>

#include "relayconf/zkshell.h"

class relayconf_shell_c : public shell_c {
 public:
  relayconf_shell_c();
  ~relayconf_shell_c() override;

  bool print_banner() override;
  bool run_builtin(uint32_t index) override;
  const char* builtin_name(uint32_t index) const override { return shell_builtin_name(index); }
  const char* builtin_description(uint32_t index) const override { return shell_builtin_description(index); }
  // "nat.setproxy" lines with the password value as "******".
  std::string shown_line(const std::string& line) const override;
};

namespace relayconf_n {

constexpr const char* password_mask = "******";
constexpr uint32_t default_host_port = 25000;
constexpr uint32_t one_shot_port = 24000;
constexpr uint16_t default_engine_port = 25000;

// Writes "Apply the settings successfully!\n" or "Apply the settings
// failed!\n" to standard output; the outcome.
bool apply_settings();
// The program's one-shot mode ("-l" with "-i" and "-p"): 0, or -1 for an
// address that is no IPv4 address or settings that could not be saved.
int set_nat_host_from_command_line();
// The line with the value that "nat.setproxy" takes as the password masked.
std::string mask_password(const std::string& line);

}  // namespace relayconf_n
