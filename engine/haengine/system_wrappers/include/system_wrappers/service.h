// Service control: the service manager of this host, one opened service with
// its configuration, description and status, its start, and the list of the
// host's Win32 services. Over the host's service manager (platform/scm).
//
// The sharing counters are plain integers: a manager, its copies and the
// instances made from it belong to one thread at a time. Failures are traced
// and give false, empty texts or a null handle; nothing throws.
//
//   win32::service::manager m;
//   win32::service::instance s(m, u"Spooler", win32::service::SERVICE_ALL_ACCESS);
//   if (!s.is_running() && !s.start()) ...
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scm.h"

namespace win32::service {

using plat::scm::GENERIC_EXECUTE;
using plat::scm::GENERIC_READ;
using plat::scm::GENERIC_WRITE;
using plat::scm::SERVICE_ALL_ACCESS;
using plat::scm::SERVICE_QUERY_CONFIG;
using plat::scm::SERVICE_QUERY_STATUS;
using plat::scm::SERVICE_RUNNING;
using plat::scm::SERVICE_START_PENDING;
using plat::scm::SERVICE_STOPPED;

// An opened manager or service: the name it stands for (empty for the manager).
struct sc_object;
using SC_HANDLE = sc_object*;

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

enum service_state_t : uint32_t { service_running = 0, service_stopped = 1, service_paused = 2 };
// Automatic, manual, disabled; boot and system start give start_other.
enum service_start_t : uint32_t { start_automatic = 0, start_manual = 1, start_disabled = 2, start_other = 3 };

struct service_record_s {
  std::u16string name;
  std::u16string display_name;
  std::u16string description;
  service_state_t state = service_stopped;
  service_start_t start_type = start_other;
  std::u16string logon_account;
  bool can_access = false;
};

// The Windows current state as the list gives it (paused for states it has no word for).
service_state_t state_of(uint32_t current_state);
service_start_t start_of(uint32_t start_type);

class manager {
 public:
  manager();

  SC_HANDLE handle() const { return _handle.get(); }
  int32_t holders() const { return int32_t(_handle.use_count()); }
  // The host's Win32 services sorted by name in code-unit order; empty when
  // the enumeration fails.
  std::vector<service_record_s> enum_services() const;

 private:
  // Shared by the copies; the last one closes it.
  std::shared_ptr<sc_object> _handle;
};

class instance_interface {
 public:
  virtual ~instance_interface() = default;
  virtual std::u16string name() = 0;
  virtual std::u16string display_name() = 0;
  virtual uint32_t service_type() = 0;
  virtual uint32_t start_type() = 0;
  virtual uint32_t error_control() = 0;
};

class instance : public instance_interface {
 public:
  // Ten minutes of one-second polls before start gives up on a pending service.
  static constexpr uint32_t default_max_start_polls = 600;

  instance(manager m, std::u16string name, uint32_t desired_access);
  instance(const instance& o) = default;
  instance& operator=(const instance&) = delete;

  SC_HANDLE handle() const { return _handle.get(); }
  std::u16string name() override { return _name; }
  // From the configuration, read once on first use.
  std::u16string display_name() override;
  uint32_t service_type() override;
  uint32_t start_type() override;
  uint32_t error_control() override;
  std::u16string logon_account();
  void query_config();
  // Read anew on each call; valid while the instance lives (until the next call).
  const char16_t* description();
  // A zeroed status when the query fails.
  SERVICE_STATUS current_status();
  bool start();
  bool is_running() { return current_status().dwCurrentState == SERVICE_RUNNING; }
  bool is_stopped() { return current_status().dwCurrentState == SERVICE_STOPPED; }
  void set_max_start_polls(uint32_t n) { _max_start_polls = n; }

 private:
  struct config_s {
    uint32_t service_type = 0;
    uint32_t start_type = 0;
    uint32_t error_control = 0;
    std::u16string display_name;
    std::u16string logon_account;
  };
  std::shared_ptr<sc_object> _handle;  // null when the service could not be opened
  std::u16string _name;
  bool _config_loaded = false;
  config_s _config;
  std::u16string _description;
  manager _manager;
  uint32_t _max_start_polls = default_max_start_polls;
};

}  // namespace win32::service
