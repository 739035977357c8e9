#include "replica_tasks/zkrw_manager.h"

#include <chrono>
#include <cstring>

#include "named_event/named_event.h"
#include "platform/byte_order.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/multi_lang.h"

namespace {

constexpr plat::HRESULT already_running = plat::hresult_from_win32(plat::ERROR_SERVICE_ALREADY_RUNNING);
constexpr plat::HRESULT already_exists = plat::hresult_from_win32(plat::ERROR_ALREADY_EXISTS);
constexpr plat::HRESULT not_found = plat::hresult_from_win32(plat::ERROR_FILE_NOT_FOUND);

// Ids are never reused for the life of the process; the counter has its own lock.
std::mutex g_id_lock;
uint32_t g_next_id = 0;
uint32_t next_subject_id() {
  std::lock_guard<std::mutex> g(g_id_lock);
  return ++g_next_id;
}

// Whether this process loaded the filter.
std::mutex g_loaded_lock;
bool g_loaded = false;
bool loaded() {
  std::lock_guard<std::mutex> g(g_loaded_lock);
  return g_loaded;
}
void set_loaded(bool v) {
  std::lock_guard<std::mutex> g(g_loaded_lock);
  g_loaded = v;
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive_path(const char* p) {
  return std::strlen(p) >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         is_sep(p[2]);
}

std::string backslashed(const char* p) {
  std::string s(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// One path lies inside the other (or is it): equal over the shorter length,
// and the longer goes on with a separator there.
bool overlaps(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || is_sep(longer[shorter.size()]) || is_sep(shorter.back());
}

std::string join(const std::string& dir, const char* name) {
  return dir.empty() || is_sep(dir.back()) ? dir + name : dir + "\\" + name;
}

// Clears the inherited flag of every entry of an ACL in place.
void clear_inherited(std::vector<uint8_t>& acl) {
  if (acl.size() < 8) return;
  const size_t count = le_n::get16(&acl[4]);
  size_t at = 8;
  for (size_t i = 0; i < count && at + 4 <= acl.size(); ++i) {
    acl[at + 1] &= static_cast<uint8_t>(~plat::INHERITED_ACE);
    const size_t size = le_n::get16(&acl[at + 2]);
    if (size < 4) break;
    at += size;
  }
}

// data takes the source's descriptor with nothing marked inherited; when the
// source's cannot be read it keeps its own.
void copy_security(const std::string& source, const std::string& data) {
  ZKTR_ENTRY("zkrw_manager_c::copy_security");
  constexpr uint32_t all = plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION |
                           plat::DACL_SECURITY_INFORMATION | plat::SACL_SECURITY_INFORMATION;
  uint32_t info = all;
  std::vector<uint8_t> sd;
  if (!plat::get_file_security(source, info, &sd)) {
    // The SACL needs a privilege the engine may not hold.
    info = all & ~plat::SACL_SECURITY_INFORMATION;
    if (!plat::get_file_security(source, info, &sd)) return;
  }
  plat::sd_parts_s parts;
  if (!plat::parse_self_relative_sd(sd.data(), sd.size(), &parts)) return;
  clear_inherited(parts.dacl);
  clear_inherited(parts.sacl);
  parts.control &= static_cast<uint16_t>(~(plat::SE_DACL_AUTO_INHERITED | plat::SE_SACL_AUTO_INHERITED));
  const std::vector<uint8_t> out = plat::make_self_relative_sd(parts);
  if (!plat::set_file_security(data, info, out.data(), out.size()))
    ZKTR_PRINT(TR_WARNING, "ZKRW spool data keeps its own security, error: %u.\n", plat::last_error());
}

bool prepare_spool(const std::string& source, const std::string& spool) {
  const std::string data = join(spool, "data"), cm = join(spool, "cm");
  if (!file_manipulation_n::create_directory(spool.c_str(), false, false)) return false;
  if (!file_manipulation_n::remove_path(data.c_str()) || !file_manipulation_n::remove_path(cm.c_str())) return false;
  if (!file_manipulation_n::create_directory(data.c_str(), false, false)) return false;
  copy_security(source, data);
  if (!file_manipulation_n::create_directory(cm.c_str(), false, false)) {
    file_manipulation_n::remove_path(data.c_str());
    return false;
  }
  return true;
}

// The NT volume name of the deepest mount point holding path and the path
// below it; false when no part of the path is a mount point.
bool volume_and_rest(const std::string& path, std::string* volume, std::string* rest) {
  std::string prefix = path;
  size_t cut = std::string::npos;
  for (;;) {
    const std::string mount_point = !prefix.empty() && is_sep(prefix.back()) ? prefix : prefix + "\\";
    std::string name;
    if (plat::get_volume_name_for_volume_mount_point(mount_point, &name) && name.size() > 1) {
      name[1] = '?';
      *volume = name;
      break;
    }
    size_t at = prefix.rfind('\\');
    if (at == std::string::npos) at = prefix.rfind('/');
    if (at == std::string::npos || at == 0) return false;
    prefix.resize(at);
    cut = at;
  }
  *rest = cut == std::string::npos ? "\\" : path.substr(cut);
  if (rest->size() > 1 && is_sep(rest->back())) rest->pop_back();
  return true;
}

bool enable_load_privilege() {
  plat::token_t token = nullptr;
  if (!plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  plat::luid_t luid = 0;
  bool ok = plat::lookup_privilege_value(nullptr, u"SeLoadDriverPrivilege", &luid) &&
            plat::adjust_token_privileges(token, false, {{luid, plat::SE_PRIVILEGE_ENABLED}}) &&
            plat::last_error() != plat::ERROR_NOT_ALL_ASSIGNED;
  plat::close_token(token);
  return ok;
}

}  // namespace

// ---- the request buffer

void rw_serial_data_c::append_u16le(uint16_t v) {
  unsigned char b[2];
  le_n::put16(b, v);
  append(b, 2);
}

void rw_serial_data_c::append_u32le(uint32_t v) {
  unsigned char b[4];
  le_n::put32(b, v);
  append(b, 4);
}

bool rw_serial_data_c::append_wide_item(const std::u16string& text) {
  if (text.size() * 2 > 0xFFFF) return false;
  append_u16le(static_cast<uint16_t>(text.size() * 2));
  for (char16_t c : text) append_u16le(static_cast<uint16_t>(c));
  return true;
}

// ---- a fetch's reply

bool read_zkrw_reply(const void* data, size_t n, zkrw_reply_s* out) {
  *out = zkrw_reply_s{};
  if (!data || n < zkrw_wire::reply_header) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  out->kind = le_n::get32(p);
  out->code = le_n::get32(p + 4);
  size_t length = le_n::get32(p + 8);
  if (out->kind != zkrw_wire::error_message || length == 0) return true;
  const size_t room = n - zkrw_wire::reply_header;
  if (length > room) {
    out->cut = true;
    length = room;
  }
  const char* text = reinterpret_cast<const char*>(p + zkrw_wire::reply_header);
  size_t at = 0;
  while (at < length) {
    const void* nul = std::memchr(text + at, 0, length - at);
    if (!nul) {
      out->cut = true;
      break;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - text);
    out->strings.emplace_back(text + at, end - at);
    at = end + 1;
  }
  return true;
}

// ---- the port

filter_port_c::~filter_port_c() { close(); }

void filter_port_c::set_name(const char16_t* name) {
  std::lock_guard<std::mutex> g(_lock);
  _name = name ? std::u16string(name).substr(0, 4096) : std::u16string();
  _name_set = name != nullptr;
}

bool filter_port_c::connect() {
  std::lock_guard<std::mutex> g(_lock);
  if (!_name_set) return false;
  if (_handle) return true;
  plat::filter_port_t port = nullptr;
  const plat::HRESULT hr = plat::FilterConnectCommunicationPort(_name.c_str(), 0, nullptr, 0, nullptr, &port);
  if (hr < 0) return false;
  _handle = port;
  return true;
}

void filter_port_c::close() {
  std::lock_guard<std::mutex> g(_lock);
  if (_handle) plat::FilterClosePort(_handle);
  _handle = nullptr;
}

bool filter_port_c::is_open() {
  std::lock_guard<std::mutex> g(_lock);
  return _handle != nullptr;
}

plat::HRESULT filter_port_c::send(const void* in, uint32_t in_size, void* out, uint32_t out_size,
                                  uint32_t* returned) {
  std::lock_guard<std::mutex> g(_lock);
  if (returned) *returned = 0;
  if (!_handle) return 1;
  return plat::FilterSendMessage(_handle, in, in_size, out, out_size, returned);
}

// ---- the manager

zkrw_manager_c& zkrw_manager_c::instance() {
  // Never destroyed: subjects may outlive every task that used them.
  static zkrw_manager_c* const manager = new zkrw_manager_c;
  return *manager;
}

zkrw_manager_c::zkrw_manager_c() { _port.set_name(zkrw_wire::port_name); }

// Only a manager of a test's own ends: it leaves the filter as it found it.
zkrw_manager_c::~zkrw_manager_c() {
  _stop_msg_thread();
  _port.close();
  if (loaded()) _unload_driver();
}

void zkrw_manager_c::set_error_callback(error_callback_t callback, void* context) {
  std::lock_guard<std::mutex> g(_callback_lock);
  _error_context = context;
  _error_callback = callback;
}

void zkrw_manager_c::clear_error_callback(void* context) {
  std::lock_guard<std::mutex> g(_callback_lock);
  if (_error_context != context) return;
  _error_context = nullptr;
  _error_callback = nullptr;
}

std::vector<uint32_t> zkrw_manager_c::subject_ids() {
  std::lock_guard<std::mutex> g(_lock);
  std::vector<uint32_t> out;
  for (const auto& s : _subjects) out.push_back(s.first);
  return out;
}

bool zkrw_manager_c::message_thread_running() {
  std::lock_guard<std::mutex> g(_lock);
  std::lock_guard<std::mutex> stop(_stop_lock);
  return _msg_thread != nullptr && !_msg_stop;
}

uint32_t zkrw_manager_c::rw_subject_create(const char* source, const char* spool, uint32_t* id) {
  ZKTR_ENTRY("zkrw_manager_c::rw_subject_create");
  if (!source || !spool || !id) return zkrw_null_argument;
  bool has_callback;
  {
    std::lock_guard<std::mutex> g(_callback_lock);
    has_callback = _error_callback != nullptr;
  }
  if (!has_callback) {
    ZKTR_PRINT(TR_ERROR, "ZKRW error callback is not set\n");
    return zkrw_no_callback;
  }
  std::lock_guard<std::mutex> g(_lock);
  if (!is_drive_path(source) || !is_drive_path(spool)) return zkrw_not_drive_path;
  auto subject = std::make_unique<_rw_subject_s>();
  subject->id = next_subject_id();
  subject->source = backslashed(source);
  subject->spool = backslashed(spool);
  for (const auto& s : _subjects)
    if (overlaps(s.second->source, subject->source)) return zkrw_source_overlaps;
  for (const auto& s : _subjects)
    if (overlaps(s.second->spool, subject->spool)) return zkrw_spool_overlaps;
  if (!prepare_spool(subject->source, subject->spool)) return zkrw_spool_failed;
  *id = subject->id;
  _subjects.emplace(subject->id, std::move(subject));
  return zkrw_ok;
}

uint32_t zkrw_manager_c::rw_subject_destroy(uint32_t id) {
  ZKTR_ENTRY("zkrw_manager_c::rw_subject_destroy");
  std::lock_guard<std::mutex> g(_lock);
  return _destroy_locked(id, true);
}

uint32_t zkrw_manager_c::_destroy_locked(uint32_t id, bool may_join_thread) {
  auto it = _subjects.find(id);
  if (it == _subjects.end()) return zkrw_no_subject;
  const std::unique_ptr<_rw_subject_s> subject = std::move(it->second);
  _subjects.erase(it);
  file_manipulation_n::remove_path(join(subject->spool, "data").c_str());
  file_manipulation_n::remove_path(join(subject->spool, "cm").c_str());
  if (_subjects.empty()) {
    if (may_join_thread) {
      _stop_msg_thread();
    } else {
      std::lock_guard<std::mutex> stop(_stop_lock);
      _msg_stop = true;  // joined by the next start or the manager's end
    }
    _port.close();
    _unload_driver();
  }
  return zkrw_ok;
}

uint32_t zkrw_manager_c::_ensure_connected() {
  if (_port.is_open()) return zkrw_ok;
  if (!load_driver()) return zkrw_load_failed;
  if (!_start_msg_thread()) return zkrw_thread_failed;
  if (!_port.connect()) return zkrw_connect_failed;
  return zkrw_ok;
}

uint32_t zkrw_manager_c::_send(const rw_serial_data_c& request) {
  const plat::HRESULT hr =
      _port.send(request.get_data(), static_cast<uint32_t>(request.get_size()), nullptr, 0, nullptr);
  return hr == 0 ? zkrw_ok : zkrw_send_failed;
}

uint32_t zkrw_manager_c::_subject_request(uint32_t kind, uint32_t id, rw_serial_data_c* request,
                                          const _rw_subject_s** subject) {
  auto it = _subjects.find(id);
  if (it == _subjects.end()) return zkrw_no_subject;
  if (const uint32_t code = _ensure_connected()) return code;
  *subject = it->second.get();
  request->append_u32le(kind);
  request->append_u32le(id);
  return zkrw_ok;
}

uint32_t zkrw_manager_c::rw_subject_start(uint32_t id) {
  ZKTR_ENTRY("zkrw_manager_c::rw_subject_start");
  std::lock_guard<std::mutex> g(_lock);
  const _rw_subject_s* s = nullptr;
  rw_serial_data_c request;
  if (const uint32_t code = _subject_request(zkrw_wire::start_subject, id, &request, &s)) return code;
  for (const std::string* path : {&s->source, &s->spool}) {
    std::string volume, rest;
    if (!volume_and_rest(*path, &volume, &rest)) return zkrw_no_volume;
    if (!request.append_wide_item(plat::utf8_to_utf16(volume)) || !request.append_wide_item(plat::utf8_to_utf16(rest)))
      return zkrw_no_volume;
  }
  if (const uint32_t code = _send(request)) return code;
  ZKTR_PRINT(TR_DEBUG, "ZKRW subject started. Id: %u, Src: %s, Spool: %s\n", id, s->source.c_str(), s->spool.c_str());
  return zkrw_ok;
}

uint32_t zkrw_manager_c::rw_subject_stop(uint32_t id) {
  ZKTR_ENTRY("zkrw_manager_c::rw_subject_stop");
  std::lock_guard<std::mutex> g(_lock);
  return _stop_locked(id);
}

uint32_t zkrw_manager_c::_stop_locked(uint32_t id) {
  ZKTR_ENTRY("zkrw_manager_c::_stop_locked");
  const _rw_subject_s* s = nullptr;
  rw_serial_data_c request;
  if (uint32_t code = _subject_request(zkrw_wire::stop_subject, id, &request, &s); code || (code = _send(request)))
    return code;
  ZKTR_PRINT(TR_DEBUG, "ZKRW subject stopped. Id: %u, Src: %s, Spool: %s\n", id, s->source.c_str(), s->spool.c_str());
  return zkrw_ok;
}

void zkrw_manager_c::keep_stranded(uint32_t id, const std::string& overlay_dir, bool stopped) {
  std::lock_guard<std::mutex> g(_stranded_lock);
  _stranded[id] = stranded_s{overlay_dir, stopped};
}

size_t zkrw_manager_c::_retry_stranded(bool from_message_thread) {
  ZKTR_ENTRY("zkrw_manager_c::_retry_stranded");
  std::map<uint32_t, stranded_s> kept;
  {
    std::lock_guard<std::mutex> g(_stranded_lock);
    kept.swap(_stranded);
  }
  if (!kept.empty()) {
    std::unique_lock<std::mutex> g(_lock, std::defer_lock);
    if (!from_message_thread) g.lock();
    if (g.owns_lock() || g.try_lock()) {
      for (auto it = kept.begin(); it != kept.end();) {
        const uint32_t id = it->first;
        stranded_s& s = it->second;
        uint32_t code = s.stopped ? zkrw_ok : _stop_locked(id);
        if (code == zkrw_ok) {
          s.stopped = true;
          code = _destroy_locked(id, !from_message_thread);
        }
        // A subject no longer listed went another way (the process's end, a test).
        if (code == zkrw_ok || code == zkrw_no_subject) {
          if (code == zkrw_ok) ZKTR_PRINT(TR_NOTE, "ZKRW subject %u taken off after its task\n", id);
          file_manipulation_n::remove_path(s.dir.c_str());
          it = kept.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  std::lock_guard<std::mutex> g(_stranded_lock);
  _stranded.insert(kept.begin(), kept.end());
  return _stranded.size();
}

uint32_t zkrw_manager_c::rw_set_cfg_parameter(bool value) {
  ZKTR_ENTRY("zkrw_manager_c::rw_set_cfg_parameter");
  std::lock_guard<std::mutex> g(_lock);
  if (const uint32_t code = _ensure_connected()) return code;
  rw_serial_data_c request;
  request.append_u32le(zkrw_wire::set_config);
  request.append_u32le(0);
  request.append_u32le(value ? 1 : 0);
  if (const uint32_t code = _send(request)) return code;
  ZKTR_PRINT(TR_DEBUG, "ZKRW  Set config_op: %u, value : %u\n", 0u, value ? 1u : 0u);
  return zkrw_ok;
}

// ---- the filter's load and unload

void zkrw_manager_c::PrintFltLoadUnloadResult(const char* label, plat::HRESULT result) {
  ZKTR_ENTRY("zkrw_manager_c::PrintFltLoadUnloadResult");
  const uint32_t r = static_cast<uint32_t>(result);
  if (result == plat::S_OK)
    ZKTR_PRINT(TR_DEBUG, "%s, Success : The minifilter driver was loaded/unloaded .\n", label);
  else if (result == already_exists || result == already_running)
    ZKTR_PRINT(TR_DEBUG, "%s, Error: The minifilter is already running.\n", label);
  else if (result == not_found || r == plat::STATUS_FLT_FILTER_NOT_FOUND)
    ZKTR_PRINT(TR_DEBUG, "%s, Error: No matching minifilter was found.\n", label);
  else if (r == plat::STATUS_FLT_DELETING_OBJECT)
    ZKTR_PRINT(TR_DEBUG, "%s, Error: A matching minifilter was found, but it is already being torn down.\n", label);
  else
    ZKTR_PRINT(TR_DEBUG, "%s, Unknown result value: %lx \n", label, static_cast<unsigned long>(r));
}

bool zkrw_manager_c::load_driver() {
  ZKTR_ENTRY("zkrw_manager_c::load_driver");
  if (loaded()) return true;
  if (!enable_load_privilege()) {
    ZKTR_PRINT(TR_WARNING, "Unable to set privilege.\n");
    return false;
  }
  plat::HRESULT hr = plat::FilterLoad(zkrw_wire::filter_name16);
  PrintFltLoadUnloadResult("FilterLoad(1) ", hr);
  if (hr == already_running) {
    ZKTR_PRINT(TR_WARNING, "First attempt to load driver failed, error: %d.\n", static_cast<int>(plat::last_error()));
    _unload_driver();
    hr = plat::FilterLoad(zkrw_wire::filter_name16);
    PrintFltLoadUnloadResult("FilterLoad(2) ", hr);
  }
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to load driver, error: %d.\n", static_cast<int>(plat::last_error()));
    const std::string why = plat::filter_failure_text();
    if (!why.empty()) ZKTR_PRINT(TR_ERROR, "%s\n", why.c_str());
    return false;
  }
  set_loaded(true);
  return true;
}

void zkrw_manager_c::_unload_driver() {
  ZKTR_ENTRY("zkrw_manager_c::_unload_driver");
  enable_load_privilege();
  const plat::HRESULT hr = plat::FilterUnload(zkrw_wire::filter_name16);
  PrintFltLoadUnloadResult("FilterUnload(1) ", hr);
  if (hr >= 0) set_loaded(false);
}

// ---- the message thread

bool zkrw_manager_c::_start_msg_thread() {
  ZKTR_ENTRY("zkrw_manager_c::_start_msg_thread");
  if (_msg_thread) {
    // A thread that destroyed the last subject itself is ending: joined here.
    bool ending;
    {
      std::lock_guard<std::mutex> g(_stop_lock);
      ending = _msg_stop;
    }
    if (!ending) return true;
    _msg_thread->join();
    _msg_thread.reset();
  }
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    _msg_stop = false;
  }
  try {
    _msg_thread = std::make_unique<std::thread>([this] { _zkrw_msg_th_routine(); });
  } catch (const std::exception&) {
    ZKTR_PRINT(TR_ERROR, "ZKRW message thread start failed.\n");
    return false;
  }
  return true;
}

void zkrw_manager_c::_stop_msg_thread() {
  if (!_msg_thread) return;
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    _msg_stop = true;
  }
  _stop_cv.notify_all();
  _msg_thread->join();
  _msg_thread.reset();
}

void zkrw_manager_c::_zkrw_msg_th_routine() {
  ZKTR_ENTRY("zkrw_manager_c::_zkrw_msg_th_routine");
  plat::named_event_c event;
  if (!event.open(zkrw_wire::message_event)) {
    ZKTR_PRINT(TR_ERROR, "Create of ZKRW message queue event failed.\n");
    return;
  }
  // Waits of up to 3 s for the event, in short slices so that a stop ends
  // the thread at once.
  constexpr int slice_ms = 50, wait_ms = 3000;
  for (;;) {
    bool signalled = false;
    for (int waited = 0; waited < wait_ms && !signalled; waited += slice_ms) {
      {
        std::unique_lock<std::mutex> g(_stop_lock);
        if (_msg_stop) return;
      }
      signalled = event.wait(slice_ms) == plat::WAIT_OBJECT_0;
    }
    if (signalled) _get_zkrw_message();
    else _retry_stranded(true);
  }
}

void zkrw_manager_c::_get_zkrw_message() {
  ZKTR_ENTRY("zkrw_manager_c::_get_zkrw_message");
  if (!_port.is_open()) return;
  rw_serial_data_c request;
  request.append_u32le(zkrw_wire::fetch_message);
  request.append_u32le(0);
  unsigned char reply[zkrw_wire::reply_size];
  uint32_t returned = 0;
  const plat::HRESULT hr =
      _port.send(request.get_data(), static_cast<uint32_t>(request.get_size()), reply, sizeof(reply), &returned);
  if (hr == 1 || (hr == 0 && returned < zkrw_wire::reply_header)) {
    ZKTR_PRINT(TR_ERROR, "Invalid ZKRW message length.\n");
    return;
  }
  if (hr != 0) return;
  zkrw_reply_s r;
  read_zkrw_reply(reply, returned, &r);
  if (r.cut) ZKTR_PRINT(TR_ERROR, "Invalid ZKRW message length.\n");
  if (r.kind != zkrw_wire::error_message || r.strings.empty()) return;
  message_c message(r.strings.front().c_str());
  for (size_t i = 1; i < r.strings.size(); ++i) message << r.strings[i].c_str();
  _on_error(message, r.code);
}

void zkrw_manager_c::_on_error(const message_c& message, uint32_t code) {
  ZKTR_ENTRY("zkrw_manager_c::_on_error");
  ZKTR_PRINT(TR_DEBUG, "ZKRW error: %s\n", message.text());
  // The callback only queues a notification: holding the lock across it
  // keeps its context alive until it returns.
  std::lock_guard<std::mutex> g(_callback_lock);
  if (_error_callback) _error_callback(_error_context, message, code, 0);
}

// ---- code pages

char* wide_to_multibyte_cp(char* dest, const char16_t* text, size_t dest_size, uint32_t code_page) {
  if (!dest || !text || dest_size == 0) return nullptr;
  dest[0] = 0;
  int size = static_cast<int>(dest_size > 0x7FFFFFFF ? 0x7FFFFFFF : dest_size);
  switch (code_page) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 65001:
      if (!multi_lang_str_n::unicode_to_utf8(text, dest, &size)) {
        dest[0] = 0;
        return nullptr;
      }
      return dest;
    case 20127:
      if (!multi_lang_str_n::unicode_to_ansi_(text, dest, &size)) {
        dest[0] = 0;
        return nullptr;
      }
      return dest;
    default:
      plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}
