// The connector's exports. One sender for the process, as the wizard calls
// these one at a time; its connection is reused while it stays up and leads
// to the host and port the call would connect to.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "recoverylink/link_answers.h"
#include "recoverylink/recoverylink.h"
#include "scenario_conf/host_index.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/multi_lang.h"
#include "utl/utl_n.h"

namespace {

constexpr const char* wpeutil_path = "x:\\windows\\system32\\wpeutil.exe";
constexpr const char* default_engine_path = "X:\\Program Files\\QV\\Keldrane TDX\\Engine\\haengine.exe";
constexpr const char* engine_cfg = "tdx/haengine.cfg";  // ".\tdx\haengine.cfg" of the current directory
constexpr uint16_t default_port = 25000;
constexpr int version_attempts = 300;
constexpr int64_t version_retry_ms = 1000;
// route 'P': a management client's command.
constexpr int32_t command_route = 80;

// The sender speaks as a management client: the engine answers a command
// only to a sender it can name.
struct link_s {
  std::unique_ptr<zknet_init_c> network;
  std::unique_ptr<z_sender_c> sender;
  uint32_t ip = 0;
  uint16_t port = 0;
};
link_s& link() {
  static link_s l;
  return l;
}

void make_sender() {
  link_s& l = link();
  if (!l.network) l.network = std::make_unique<zknet_init_c>();
  if (!l.sender) l.sender = std::make_unique<z_sender_c>(host_index_n::manager, z_connect_data_c::prod_management, 0);
}

uint16_t engine_port() {
  cfg_file_c cfg;
  if (!cfg.read_this(engine_cfg, nullptr, true)) return default_port;
  cfg_value_c* v = cfg.find_value("Port", nullptr);
  return v ? static_cast<uint16_t>(v->as_int64() & 0xffff) : default_port;
}

// Connected to host on the configured port; a connection elsewhere is dropped first.
bool connect_to(const char* host) {
  make_sender();
  link_s& l = link();
  if (!host || !utl_n::is_valid_ip_string(host)) return false;
  const uint32_t ip = utl_n::string_to_ip(host);
  const uint16_t port = engine_port();
  z_sender_c& s = *l.sender;
  if (s.duplex() && s.duplex()->is_connected() && ip == l.ip && port == l.port) return true;
  // A fresh sender: the old one's connection and its late answers go with it.
  l.sender = std::make_unique<z_sender_c>(host_index_n::manager, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  if (l.sender->connect(ip, port, cd, nullptr, nullptr, true, true) != zknet_ok) return false;
  l.ip = ip;
  l.port = port;
  return true;
}

// The answer, or null (the connection is dropped, so the next call connects again).
std::unique_ptr<z_command_c> ask(z_command_c& command) {
  ZKTR_ENTRY("recoverylink::ask");
  auto answer = std::make_unique<z_command_c>();
  const int32_t rc = link().sender->send_command_sync(command, answer.get());
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "recoverylink: %s failed: %s\n", z_command_c::name_by_type(command.get_type()),
               zknet_n::status_text(rc));
    link().sender.reset();
    return nullptr;
  }
  return answer;
}

// The host file a Windows PE path names, through the volume table.
bool host_file(const std::string& windows_path, std::string* out) {
  return plat::map_engine_path(windows_path, out, false);
}

std::string narrow(const char16_t* text) {
  size_t units = 0;
  while (text[units]) ++units;
  // Three bytes at most for each UTF-16 unit.
  int size = int(3 * units + 1);
  std::string out(size_t(size), '\0');
  if (!multi_lang_str_n::unicode_to_utf8(text, out.data(), &size)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

extern "C" {

RECOVERYLINK_API bool initialize() {
  make_sender();
  return true;
}

RECOVERYLINK_API bool uninitialize() {
  link_s& l = link();
  // The sender's destructor closes the socket and waits for its receiving side.
  l.sender.reset();
  zknet_thread_pool_c::release();
  l.network.reset();
  return true;
}

RECOVERYLINK_API uint32_t disable_firewall(bool /*show*/, int32_t kill) {
  std::string program;
  if (!host_file(wpeutil_path, &program)) return plat::last_error();
  plat::process_c p;
  if (!p.start({program, "disablefirewall"}, plat::process_options_s{})) return plat::last_error();
  uint32_t rc = 0;
  if (kill > 0 && !p.terminate(0)) rc = plat::last_error();
  p.close();
  return rc;
}

RECOVERYLINK_API uint32_t launch_engine(bool /*show*/, const char16_t* path, recoverylink_process_t* process) {
  if (process) *process = 0;
  std::string program;
  if (!host_file(path ? narrow(path) : std::string(default_engine_path), &program)) return plat::last_error();
  plat::process_c p;
  if (!p.start({program}, plat::process_options_s{})) return plat::last_error();
  const long fd = ::syscall(SYS_pidfd_open, p.pid(), 0);
  if (fd < 0) {
    const uint32_t rc = plat::set_last_error_from_errno();
    p.terminate(0);
    return rc;
  }
  // The child is reaped when it ends; its pidfd stays the caller's handle.
  p.close();
  if (process) *process = recoverylink_process_t(fd);
  return 0;
}

RECOVERYLINK_API uint32_t terminate_engine(recoverylink_process_t process) {
  if (process <= 0) return plat::ERROR_INVALID_HANDLE;
  if (::syscall(SYS_pidfd_send_signal, int(process), SIGKILL, nullptr, 0) != 0)
    return plat::set_last_error_from_errno();
  return 0;
}

RECOVERYLINK_API bool get_tdx_engine_version(int32_t* major, int32_t* minor, int32_t* third, int32_t* fourth,
                                             char16_t* full_version) {
  ZKTR_ENTRY("get_tdx_engine_version");
  bool connected = false;
  for (int attempt = 0; attempt < version_attempts && !connected; ++attempt) {
    connected = connect_to("127.0.0.1");
    if (!connected) plat::sleep_for_ms(version_retry_ms);
  }
  if (!connected) return false;
  z_command_c command(z_cmd::get_host_engine_information, command_route, 0);
  std::unique_ptr<z_command_c> answer = ask(command);
  if (!answer || !answer->data()) return false;
  if (!recoverylink_n::read_version_answer(*answer->data(), major, minor, third, fourth, full_version)) {
    ZKTR_PRINT(TR_ERROR, "recoverylink: the engine refused GetHostEngineInformation\n");
    return false;
  }
  return true;
}

RECOVERYLINK_API bmr_scenario_stats_s* pull_progress_status_ex(const char* host) {
  ZKTR_ENTRY("pull_progress_status_ex");
  if (!connect_to(host)) return nullptr;
  z_command_c command(z_cmd::bmr_get_status, command_route, 0);
  command.data()->add_generic_value("ScenarioID", 0u);
  std::unique_ptr<z_command_c> answer = ask(command);
  if (!answer || !answer->data()) return nullptr;
  utl_stream_c text;
  answer->data()->save_to_stream(text, false);
  bmr_scenario_stats_s* stats = recoverylink_n::read_progress_answer(*answer->data(), text.length());
  if (!stats) ZKTR_PRINT(TR_ERROR, "recoverylink: BmrGetStatus answered: %s\n", text.c_str());
  return stats;
}

RECOVERYLINK_API bmr_scenario_stats_s* pull_progress_status() { return pull_progress_status_ex("127.0.0.1"); }

RECOVERYLINK_API void destroy_scenario_stats(bmr_scenario_stats_s** stats) {
  if (!stats) return;
  recoverylink_n::free_stats(*stats);
  *stats = nullptr;
}
}
