// One service by name: the engine's own installation ("-s install",
// "-s uninstall") and the edit of another service's dependency on it.
// Results are 0 or the Windows error of the first failing call; nothing is
// raised to the user, failures are traced at debug level.
//
//   service_install_c dhcp("Dhcp");
//   const int changed = dhcp._change_dependence_on_me("WinHttpAutoProxySvc", false);
//   ... stop "Dhcp", rename ...
//   if (changed) dhcp._change_dependence_on_me("WinHttpAutoProxySvc", true);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class service_install_c {
 public:
  static constexpr size_t error_text_size = 256;

  explicit service_install_c(const char* service_name, const char* display_name = nullptr,
                             const char* command_line = nullptr);

  // Automatic start, its own process, the local system account.
  uint32_t install_service();
  // Starts it without waiting for it to run.
  uint32_t start_service();
  // Stops it, waiting at most "StopServiceTimeout" (1800 s) while it is stop
  // pending, then deletes it; a service that will not stop answers
  // ERROR_SERVICE_REQUEST_TIMEOUT and stays. report_open: trace a failure to open it.
  uint32_t delete_service(bool report_open);
  // Makes `other` depend (add) or not on this service: 1 when its dependency
  // list changed, 0 when there was nothing to change or the change failed.
  int _change_dependence_on_me(const char* other, bool add);
  // The calling thread's last error as "<text> (0x<code>)" in a buffer of
  // error_text_size bytes (empty when it does not fit).
  static char* _get_last_error_text(char* buffer);

 private:
  std::string _name;
  std::string _display_name;
  std::string _command_line;
};
