// The controller's core: construction and initialisation, reporting through
// the notifier or the agent, the error message table and the
// disks-information file.
#include "full_system/p2v_controller.h"

#include <sys/stat.h>

#include <cstdlib>

#include "net_app/net_app.h"
#include "p2v_text.h"
#include "platform/volumes.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/volume.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace {

bool is_directory(const std::u16string& engine_path) {
  std::string host;
  struct stat st {};
  return plat::map_engine_path(p2v::narrow(engine_path), &host, false) && ::stat(host.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool is_file(const std::u16string& engine_path) {
  std::string host;
  struct stat st {};
  return plat::map_engine_path(p2v::narrow(engine_path), &host, false) && ::stat(host.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

std::u16string backslashes(std::u16string s) {
  for (char16_t& c : s)
    if (c == u'/') c = u'\\';
  return s;
}

struct error_message_s {
  uint32_t code;
  const char* id;
  bool with_detail;
};

constexpr error_message_s error_messages[] = {
    {2, "ER04008", false},  {3, "ER06001", true},   {4, "ER06002", true},   {5, "ER06003", false},
    {6, "ER06004", false},  {7, "ER06005", true},   {8, "ER06006", true},   {9, "ER06007", true},
    {10, "ER06008", true},  {11, "ER06009", true},  {12, "ER06010", true},  {13, "ER06011", false},
    {14, "ER06013", false}, {15, "ER06014", false}, {16, "ER06015", false}, {17, "ER02100", true},
    {18, "ER02100", true},
};

}  // namespace

p2v_controller::p2v_controller(const char* key, uint64_t host_index, const char* working_dir,
                               p2v_platform_info_s* settings, bool skip_load)
    : _key(plat::utf8_to_utf16(key ? key : "")),
      _notification_id(_key),
      _host_index(host_index),
      _caller_settings(settings),
      _notifier(&process_notifier()) {
  _initialize(skip_load, working_dir, settings);
}

p2v_controller::p2v_controller(uint32_t scenario, uint64_t host_index, const char* working_dir,
                               p2v_platform_info_s* settings, bool skip_load)
    : p2v_controller(std::to_string(scenario).c_str(), host_index, working_dir, settings, skip_load) {}

p2v_controller::~p2v_controller() = default;

void p2v_controller::_initialize(bool skip_load, const char* working_dir, p2v_platform_info_s* settings) {
  ZKTR_ENTRY("p2v_controller::_initialize");
  std::vector<uint32_t> addresses;
  if (net_app_n::local_ips(&addresses))
    for (uint32_t a : addresses)
      _local_addresses.push_back(plat::utf8_to_utf16(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) +
                                                     "." + std::to_string((a >> 8) & 0xff) + "." +
                                                     std::to_string(a & 0xff)));
  ZKTR_PRINT(TR_NOTE, "Acquire virtualization platform information.\n");
  if (skip_load) {
    _initialized = true;
    return;
  }
  if (_key.empty() || !working_dir) return;
  ZKTR_PRINT(TR_DEBUG, "Initializing... local_dir=%s.\n", working_dir);
  _initialized = true;
  _working_dir = backslashes(plat::utf8_to_utf16(working_dir));
  if (is_directory(_working_dir) && (_working_dir.empty() || _working_dir.back() != u'\\')) _working_dir += u'\\';
  if (is_directory(_working_dir) && is_file(_working_dir + _key + u".dat")) {
    ZKTR_PRINT(TR_NOTE, "Loading disk information...\n");
    _initialized = load_disks_info(_key, _working_dir, _disks_info);
  }
  if (_initialized && settings) _initialized = set_virtualization_platform(settings);
  if (!_initialized) ZKTR_PRINT(TR_ERROR, "Failed to complete the initialization.\n");
}

std::string p2v_controller::get_error_detail() const { return p2v::narrow(_error_detail); }

void p2v_controller::set_notify_agent(const notify_agent_s& agent) {
  ZKTR_ENTRY("p2v_controller::set_notify_agent");
  _agent = agent;
  ZKTR_PRINT(TR_DEBUG, "Set notify agent for Scenario. ID: %u, Host index: %d, Host name: %s.\n", agent.scenario_id,
             int(agent.host_index), agent.host_name.c_str());
  for (const notifier_c::host_ip_s& a : agent.addresses) {
    const std::string dotted = std::to_string(a.ip >> 24) + "." + std::to_string((a.ip >> 16) & 0xff) + "." +
                               std::to_string((a.ip >> 8) & 0xff) + "." + std::to_string(a.ip & 0xff);
    ZKTR_PRINT(TR_DEBUG, "Notify agent. Local address: %s, %s:%d.\n", a.object_type ? "True" : "False",
               dotted.c_str(), int(a.port));
  }
}

void p2v_controller::notify(const message_c& message) {
  ZKTR_ENTRY("p2v_controller::notify");
  if (!_agent.addresses.empty()) {
    if (_agent.scenario_id != 0)
      notifier_c::send_notify_msg_directly(_agent.addresses, int32_t(_agent.scenario_id), uint64_t(_agent.host_index),
                                           _agent.host_name, message, _agent.sender);
    return;
  }
  if (_agent.scenario_id != 0) {
    _notifier->post(int64_t(_agent.scenario_id), uint64_t(_agent.host_index), message);
    return;
  }
  // The notification id read with the base its prefix gives (0x, 0, decimal).
  const std::string id = p2v::narrow(_notification_id);
  char* end = nullptr;
  const unsigned long long scenario = std::strtoull(id.c_str(), &end, 0);
  if (id.empty() || !end || *end != 0 || scenario == 0 || scenario > 0xffffffffull) return;
  _notifier->post(int64_t(scenario), _host_index, message);
}

void p2v_controller::report(const char* message_id, const std::u16string& text) {
  message_c m(message_id);
  m << p2v::narrow(text).c_str();
  notify(m);
}

void p2v_controller::report_platform_error(const std::u16string& text) {
  if (!text.empty()) report("ER02100", text);
}

std::string p2v_controller::get_error_message() const {
  for (const error_message_s& e : error_messages) {
    if (e.code != _error_code) continue;
    message_c m(e.id);
    if (e.with_detail) m << p2v::narrow(_error_detail).c_str();
    return m.text();
  }
  return {};
}

bool p2v_controller::save_disks_info(const std::u16string& key, const std::u16string& dir, p2v::p2v_disks_info& info) {
  ZKTR_ENTRY("p2v_controller::save_disks_info");
  ZKTR_PRINT(TR_DEBUG, "Save disks information. Version:%d.\n", int(info.version()));
  info._vm_record._vdisks = info._vsys_info.disks;
  return info.save_disks_info(dir + key + u".dat");
}

bool p2v_controller::load_disks_info(const std::u16string& key, const std::u16string& dir, p2v::p2v_disks_info& info) {
  return info.load_disks_info(dir + key + u".dat");
}

std::u16string p2v_controller::get_volume_guid_path(const std::u16string& path) {
  std::u16string p = backslashes(path);
  if (p.empty() || p.back() != u'\\') p += u'\\';
  if (p.find(u"\\\\?\\Volume") != std::u16string::npos) return p;
  return win32::file_system::volume::get_volume_name_for_mount_point(p);
}

std::u16string p2v_controller::get_p2v_config_path(const std::u16string& dir) {
  if (!dir.empty()) return dir + u"p2v_config.dat";
  return win32::get_windows_directory().substr(0, 3) + u"p2v_config.dat";
}
