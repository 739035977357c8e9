// Requests to the Exchange 2007 helper program: one command line in the
// command file, the answer in the error file or the command file, the
// hand-over through two named events, one request at a time.
#include "exchange/ex2k7_stub.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mtk/mix.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/win_wait.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/line_reader.h"
#include "utl/program_dirs.h"

namespace {

std::atomic<ex2k7_stub_c::ex2k7_comm_c*> ex2k7_channel{nullptr};

constexpr uint32_t ex2k7_restart_stop_timeout_ms = 1800000;
constexpr uint32_t ex2k7_restart_pause_ms = 50;
constexpr int64_t ex2k7_signal_pause_ms = 500;
constexpr int64_t ex2k7_bring_up_pause_ms = 30000;
constexpr int ex2k7_bring_up_tests = 9;
// The wait for the answer looks at the clock seam this often (real time).
constexpr uint32_t ex2k7_answer_slice_ms = 100;

// A name as it may enter the helper's command line: no quote, no control character.
bool ex2k7_plain_name(const char* name) {
  if (!name) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (*p < 0x20 || *p == 0x7F || *p == '"') return false;
  return true;
}

// A server's name goes on the helper's command line unquoted: one word of a
// host name's characters that cannot be read as a switch.
bool ex2k7_host_word(const char* name) {
  if (!name || !*name) return true;
  if (*name == '-') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (!std::isalnum(*p) && *p != '-' && *p != '.' && *p != '_') return false;
  return true;
}

// "/a/b/" and "/a/b" alike, without the trailing separator.
std::string ex2k7_dir_path(const char* dir) {
  std::string d = dir ? dir : "";
  for (char& c : d)
    if (c == '\\') c = '/';
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The whole of text into path: a new owner-only file beside it, renamed over it.
bool ex2k7_write_file(const std::string& path, const char* text) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t left = std::strlen(text);
  const char* p = text;
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool ex2k7_file_exists(const char* path) {
  struct stat st{};
  return ::lstat(path, &st) == 0;
}

}  // namespace

// ---- the channel ---------------------------------------------------------------

ex2k7_stub_c::ex2k7_comm_c::ex2k7_comm_c() {
  ZKTR_ENTRY("ex2k7_comm_c::ex2k7_comm_c");
  // Opened if another process made them, else made; owner-only either way.
  if (!_request_event.open(request_event_name, plat::event_reset_e::manual))
    ZKTR_PRINT(TR_ERROR, "Unable to open request event\n");
  if (!_answer_event.open(answer_event_name, plat::event_reset_e::automatic))
    ZKTR_PRINT(TR_ERROR, "Unable to open answer event\n");
  if (!_call_mutex.open(call_mutex_name)) ZKTR_PRINT(TR_ERROR, "Unable to open call mutex\n");
  if (!_spare_mutex.open(spare_mutex_name)) ZKTR_PRINT(TR_ERROR, "Unable to open spare mutex\n");
  ex2k7_comm_c* none = nullptr;
  ex2k7_channel.compare_exchange_strong(none, this);
}

ex2k7_stub_c::ex2k7_comm_c::~ex2k7_comm_c() {
  ex2k7_comm_c* self = this;
  ex2k7_channel.compare_exchange_strong(self, nullptr);
  _spare_mutex.close();
  _request_event.close();
  _answer_event.close();
  _call_mutex.close();
}

bool ex2k7_stub_c::ex2k7_comm_c::is_helper_running() {
  plat::named_mutex_c probe;
  if (probe.open_existing(running_mutex_name)) return true;
  _request_event.reset();
  return false;
}

bool ex2k7_stub_c::ex2k7_comm_c::_bring_helper_up() {
  ZKTR_ENTRY("ex2k7_comm_c::_bring_helper_up");
  service_mng_c scm;
  utl_stream_c err;
  int state = 0;
  if (!scm.get_service_state(helper_service, &state, err)) {
    ZKTR_PRINT(TR_ERROR, "Service %s is not available: %s\n", helper_service, err.c_str());
    return false;
  }
  bool failed = false;
  if (!scm.is_started(helper_service, &failed, err) && !scm.start_service(helper_service, err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to start %s: %s\n", helper_service, err.c_str());
    return false;
  }
  if (is_helper_running()) return true;
  for (int i = 0; i < ex2k7_bring_up_tests; ++i) {
    plat::sleep_for_ms(ex2k7_bring_up_pause_ms);
    if (is_helper_running()) return true;
  }
  return false;
}

bool ex2k7_stub_c::ex2k7_comm_c::lock() {
  _threads.lock();
  if (!is_helper_running() && !_bring_helper_up()) {
    _threads.unlock();
    return false;
  }
  const uint32_t r = _call_mutex.wait(plat::INFINITE_WAIT);
  if (r != plat::WAIT_OBJECT_0 && r != plat::WAIT_ABANDONED) {
    _threads.unlock();
    return false;
  }
  return true;
}

void ex2k7_stub_c::ex2k7_comm_c::unlock() {
  _call_mutex.release();
  _threads.unlock();
}

bool ex2k7_stub_c::ex2k7_comm_c::signal_request() {
  if (!_request_event.set()) return false;
  plat::sleep_for_ms(ex2k7_signal_pause_ms);
  return true;
}

bool ex2k7_stub_c::ex2k7_comm_c::wait_for_answer(uint32_t timeout_ms) {
  plat::clock_c& clock = plat::clock();
  const int64_t deadline = clock.mono_ms() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - clock.mono_ms();
    const uint32_t slice = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, ex2k7_answer_slice_ms));
    if (_answer_event.wait(slice) == plat::WAIT_OBJECT_0) return true;
    if (clock.mono_ms() >= deadline) return false;
  }
}

void ex2k7_stub_c::ex2k7_comm_c::restart_helper() {
  ZKTR_ENTRY("ex2k7_comm_c::restart_helper");
  _request_event.reset();
  service_mng_c scm;
  utl_stream_c err;
  if (!scm.restart_service(helper_service, err, ex2k7_restart_stop_timeout_ms, ex2k7_restart_pause_ms))
    ZKTR_PRINT(TR_ERROR, "Unable to restart %s: %s\n", helper_service, err.c_str());
}

// ---- the stub -----------------------------------------------------------------

ex2k7_stub_c::ex2k7_stub_c() {
  ZKTR_ENTRY("ex2k7_stub_c::ex2k7_stub_c");
  char tmp[4096];
  utl_n::get_tmp_dir(tmp);
  _tmp_dir = ex2k7_dir_path(tmp);
  if (!file_manipulation_n::create_directory(_tmp_dir.c_str(), false, false))
    ZKTR_PRINT(TR_ERROR, "Unable to create directory %s\n", _tmp_dir.c_str());
  // The files are the helper's and ours alone.
  ::chmod(_tmp_dir.c_str(), 0700);
  _command_file << _dir_file(command_file_name).c_str();
  _error_file << _dir_file(error_file_name).c_str();
  if (ex2k7_comm_c* channel = ex2k7_channel.load()) {
    const std::string helper = ex2k7_dir_path(mix_n::get_exe_dir()) + "/vq_helper.exe";
    std::snprintf(channel->_helper_path, sizeof channel->_helper_path, "%s", helper.c_str());
    std::snprintf(channel->_helper_args, sizeof channel->_helper_args, "%s", "-svcrun");
  }
  uint32_t minutes = 15;
  if (cfg_value_c* v = cfg_find_value("EX2k7OperationTimeout", nullptr)) minutes = v->as_uint();
  // More minutes than the milliseconds hold wait as long as they can.
  constexpr uint32_t most_minutes = UINT32_MAX / 60000;
  _timeout_ms = (minutes > most_minutes ? most_minutes : minutes) * 60000;
}

void ex2k7_stub_c::restart_helper_service() {
  if (ex2k7_comm_c* channel = ex2k7_channel.load()) channel->restart_helper();
}

std::string ex2k7_stub_c::_dir_file(const char* name) const { return _tmp_dir + name; }

std::string ex2k7_stub_c::after_lead(const char* line) {
  if (!line || std::strlen(line) < 3) return {};
  return line + 3;
}

void ex2k7_stub_c::_clean_error() { ::unlink(_error_file.c_str()); }

void ex2k7_stub_c::read_error_file(const char* path, utl_stream_c& text) {
  ascii_reader_c reader('#');
  if (!reader.open(path)) {
    text << "Unknown error from Exchange 2007 API";
    return;
  }
  if (reader.next_line(true)) text << after_lead(reader.current_line()).c_str();
  reader.close();
}

bool ex2k7_stub_c::read_answer_file(const char* path, const char* yes, utl_stream_c& out) {
  ascii_reader_c reader('#');
  if (!reader.open(path)) return true;
  bool result = false;
  if (reader.next_line(true) && ::strcasecmp(after_lead(reader.current_line()).c_str(), yes) == 0) {
    result = true;
  } else if (reader.next_line(true)) {
    out << reader.current_line();
  }
  reader.close();
  return result;
}

bool ex2k7_stub_c::_ret_status(utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::_ret_status");
  if (!ex2k7_file_exists(_error_file.c_str())) return true;
  utl_stream_c text;
  read_error_file(_error_file.c_str(), text);
  err << text;
  ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
  _clean_error();
  return false;
}

bool ex2k7_stub_c::_request(const request_s& r, utl_stream_c& err, bool* locked) {
  ZKTR_ENTRY("ex2k7_stub_c::_request");
  if (locked) *locked = false;
  ex2k7_comm_c* channel = ex2k7_channel.load();
  if (!channel || !channel->lock()) {
    if (r.lock_text_to_err) err << r.lock_text;
    ZKTR_PRINT(TR_ERROR, "%s\n", r.lock_text);
    return false;
  }
  if (locked) *locked = true;
  bool result = false;
  if (!ex2k7_write_file(_command_file.c_str(), r.line.c_str()) ||
      (r.data_file && !ex2k7_write_file(r.data_file, r.data ? r.data : ""))) {
    err << "Unable to write the request for Exchange 2007";
    ZKTR_PRINT(TR_ERROR, "Unable to write %s\n", _command_file.c_str());
    channel->unlock();
    return false;
  }
  _clean_error();
  if (channel->signal_request()) {
    if (channel->wait_for_answer(_timeout_ms)) {
      result = _ret_status(err);
      if (result && r.answer) result = r.answer();
    } else {
      err << r.timeout_text << (_timeout_ms / 60000) << " min";
      ZKTR_PRINT(TR_ERROR, "%s%u min\n", r.timeout_text, _timeout_ms / 60000);
      channel->restart_helper();
    }
  } else {
    ZKTR_PRINT(TR_ERROR, "Unable to signal the request event\n");
  }
  if (!r.keep_command_file) ::unlink(_command_file.c_str());
  channel->unlock();
  return result;
}

namespace {

// A refused name: told, nothing asked.
bool ex2k7_names_ok(utl_stream_c& err, std::initializer_list<const char*> hosts,
                    std::initializer_list<const char*> names = {}) {
  ZKTR_ENTRY("ex2k7_names_ok");
  for (const char* n : hosts) {
    if (!ex2k7_host_word(n)) {
      err << "Invalid name for the Exchange 2007 helper";
      ZKTR_PRINT(TR_ERROR, "A server name that is not one host name's word was refused\n");
      return false;
    }
  }
  for (const char* n : names) {
    if (!ex2k7_plain_name(n)) {
      err << "Invalid name for the Exchange 2007 helper";
      ZKTR_PRINT(TR_ERROR, "A name with a quote or a control character was refused\n");
      return false;
    }
  }
  return true;
}

std::string ex2k7_text(const char* s) { return s ? s : ""; }

}  // namespace

bool ex2k7_stub_c::init_info(const char* server, bool autoconfig, const char* foreign_fqn, bool exclude_public,
                             utl_stream_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::init_info");
  if (!ex2k7_names_ok(err, {server, foreign_fqn})) return false;
  if (cfg_value_c* v = cfg_find_value("CheckPFonRun", nullptr)) {
    const bool check = v->as_bool();
    ZKTR_PRINT(TR_LOG, "CheckPFonRun is set to %s \n", check ? "true" : "false");
    if (!check) exclude_public = true;
  }
  const std::string info = _dir_file(info_file_name);
  request_s r;
  r.line = "-save_xml_info \"" + info + "\"-s " + ex2k7_text(server);
  if (autoconfig) r.line += " -autoconfig";
  if (foreign_fqn) r.line += " -foreign_fqn " + ex2k7_text(foreign_fqn);
  if (exclude_public) r.line += " -exclude_public";
  r.timeout_text = "Unable to retrieve Exchange 2007 information in ";
  const bool ok = _request(r, err);
  if (ok) out << info.c_str();
  return ok;
}

bool ex2k7_stub_c::config_exchange(const char* server, const char* config_xml, utl_stream_c& out,
                                   utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::config_exchange");
  if (!ex2k7_names_ok(err, {server})) return false;
  const std::string config = _dir_file(config_file_name);
  request_s r;
  r.line = "-exch_autoconfig \"" + config + "\"-s " + ex2k7_text(server);
  r.timeout_text = "Unable to config Exchange 2007 in ";
  r.lock_text_to_err = false;
  r.data_file = config.c_str();
  r.data = config_xml;
  const bool ok = _request(r, err);
  if (ok) out << config.c_str();
  return ok;
}

bool ex2k7_stub_c::adjust_db_name(const char* source, const char* source_name, const char* target,
                                  const char* target_name, uint32_t operation, bool is_public, utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::adjust_db_name");
  if (!ex2k7_names_ok(err, {source, target}, {source_name, target_name})) return false;
  request_s r;
  r.line = std::string("-c ") + (is_public ? "pub" : "mail") + " -num " + std::to_string(operation) + " -s " +
           ex2k7_text(source) + " -sn \"" + ex2k7_text(source_name) + "\" -t " + ex2k7_text(target) + " -tn \"" +
           ex2k7_text(target_name) + "\"";
  r.timeout_text = "Unable to adjust Exchange 2010 databases in ";
  return _request(r, err);
}

namespace {
void ex2k7_group_parts(std::string& line, const char* group, bool exclude_public) {
  if (group) line += " -g \"" + std::string(group) + "\"";
  if (exclude_public) line += " -exclude_public ";
}
}  // namespace

bool ex2k7_stub_c::mount_unmount_dbs(const char* target, bool mount, const char* group, bool exclude_public,
                                     utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::mount_unmount_dbs");
  if (!ex2k7_names_ok(err, {target}, {group})) return false;
  request_s r;
  r.line = std::string("-m ") + (mount ? "mount" : "unmount") + " -t " + ex2k7_text(target);
  ex2k7_group_parts(r.line, group, exclude_public);
  r.timeout_text = "Unable to mount Exchange 2007 databases in ";
  return _request(r, err);
}

bool ex2k7_stub_c::is_ex2k7_dbs_mount(const char* target, const char* group, bool exclude_public,
                                      utl_stream_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::is_ex2k7_dbs_mount");
  if (!ex2k7_names_ok(err, {target}, {group})) return false;
  request_s r;
  r.line = std::string("-mount_status \"") + _command_file.c_str() + "\" -t " + ex2k7_text(target);
  ex2k7_group_parts(r.line, group, exclude_public);
  r.timeout_text = "Unable to detect status of Exchange 2007 databases in ";
  r.lock_text_to_err = false;
  r.answer = [&] { return read_answer_file(_command_file.c_str(), "OK", out); };
  return _request(r, err);
}

bool ex2k7_stub_c::fix_PF_replicas_list(const char* source, const char* target, utl_stream_c& err, bool web_site,
                                        bool second_chance) {
  ZKTR_ENTRY("ex2k7_stub_c::fix_PF_replicas_list");
  if (!ex2k7_names_ok(err, {source, target})) return false;
  request_s r;
  r.line = "-z  -s " + ex2k7_text(source) + " -t " + ex2k7_text(target);
  if (!web_site) r.line += " -S ";
  r.timeout_text = "Unable to update Exchange 2007 public folders replication list in ";
  r.keep_command_file = true;
  bool locked = false;
  if (_request(r, err, &locked)) return true;
  if (!locked || !second_chance) return false;
  err.truncate(0);
  ZKTR_PRINT(TR_LOG, "Restart vq_helper service\n");
  if (ex2k7_comm_c* channel = ex2k7_channel.load()) channel->restart_helper();
  ZKTR_PRINT(TR_LOG, "Update PF properties through native EX2K7 API -- second chance\n");
  return fix_PF_replicas_list(source, target, err, web_site, false);
}

bool ex2k7_stub_c::is_switch_DNS(const char* source, const char* target, utl_stream_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::is_switch_DNS");
  if (!ex2k7_names_ok(err, {source, target})) return false;
  request_s r;
  r.line = std::string("-is_switch_dns \"") + _command_file.c_str() + "\" -s " + ex2k7_text(source) + " -t " +
           ex2k7_text(target);
  r.timeout_text = "Unable to detect status of Exchange 2007 databases in ";
  r.lock_text = "Unable to establish connection with DARiziri for check CAS";
  r.lock_text_to_err = false;
  r.answer = [&] { return read_answer_file(_command_file.c_str(), "YES", out); };
  return _request(r, err);
}

bool ex2k7_stub_c::redirection_url(const char* source, const char* target, utl_stream_c& err) {
  ZKTR_ENTRY("ex2k7_stub_c::redirection_url");
  if (!ex2k7_names_ok(err, {source, target})) return false;
  request_s r;
  r.line = std::string("-redirect_url \"") + _command_file.c_str() + "\" -s " + ex2k7_text(source) + " -t " +
           ex2k7_text(target);
  r.timeout_text = "Unable to redirect url in ";
  r.lock_text = "Unable to establish connection with DARiziri for redirect url";
  r.lock_text_to_err = false;
  return _request(r, err);
}
