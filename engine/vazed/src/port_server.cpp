#include "vazed/port_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "fltlib/fltlib.h"
#include "journal/journal_event.h"
#include "platform/fs.h"
#include "platform/engine_version.h"
#include "platform/filter_port.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/readable_within.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "utl/byte_order.h"
#include "vazed/fuse_fs.h"

namespace vazed {
namespace {

constexpr size_t max_request = 1 << 20;

int32_t hr(uint32_t code) { return plat::hresult_from_win32(code); }

// A drive letter substituted for a folder of another volume ("\??\C:\dir" its
// device): no volume of its own, so nothing to mount or capture there.
bool substituted(const std::string& name) {
  std::string device;
  return name.size() >= 2 && name.size() <= 3 && name[1] == ':' && plat::query_dos_device(name, &device) &&
         device.rfind("\\??\\", 0) == 0;
}


// Unmounted, a volume is reached through its open directory alone: no capture,
// but the requests and the journals work as when mounted.
bool attach_volume(mount_s* m, bool mount, std::string* why) {
  if (mount) return mount_volume(m, why);
  m->backing = ::open(m->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m->backing < 0) *why = std::string("cannot open the directory: ") + std::strerror(errno);
  return m->backing >= 0;
}

}  // namespace

port_server_c::port_server_c(options_s options)
    : _options(std::move(options)),
      _activity(plat::host_path("vazed/activity")),
      _store(
          _events, [this](const std::string& p) { return backing_path(p); },
          journal_cut_s{.durable_within = std::chrono::milliseconds(_options.durable_within_ms)}, &_activity,
          [this] { return sync_volumes(); }),
      _policy(_store, _events, _options.approval_timeout_ms, _options.freeze_limit_ms) {}

port_server_c::~port_server_c() {
  stop();
  _ending = true;
}

bool port_server_c::sync_volumes() {
  if (_ending) return true;
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> g(_mounts_mu);
    for (const auto* list : {&_mounts, &_retired})
      for (const auto& m : *list)
        if (m->backing >= 0) fds.push_back(::fcntl(m->backing, F_DUPFD_CLOEXEC, 0));
  }
  bool ok = true;
  for (const int fd : fds) {
    if (fd < 0 || plat::fs().sync_fs(fd) != 0) ok = false;
    if (fd >= 0) ::close(fd);
  }
  return ok;
}


bool port_server_c::start(std::string* why) {
  if (!plat::make_dirs(plat::host_path("fltports")) || ::chmod(plat::host_path("fltports").c_str(), 0700) != 0 ||
      !plat::make_dirs(plat::host_path("vazed/seq"))) {
    *why = "cannot prepare " + plat::host_path("fltports") + ": " + std::strerror(errno);
    return false;
  }
  if (!_events.open()) {
    *why = "cannot open the named events below " + plat::host_path("named_events");
    return false;
  }
  if (!_activity.open(why)) return false;
  _activity_open = true;
  if (_activity.host_stopped_uncleanly())
    log_line("the host stopped uncleanly: the files it was writing are synchronised again as their groups come");
  std::set<std::string> dirs;
  for (const auto& name : plat::volume_table_names())
    if (!substituted(name)) dirs.insert(plat::volume_dir(name));
  for (const auto& dir : dirs)
    if (!dir.empty() && !clear_stale_mount(dir)) {
      *why = "cannot clear the stale mount at " + dir;
      return false;
    }
  _control_fd = plat::listen_seqpacket(plat::filter_manager_socket(), why);
  if (_control_fd < 0) return false;
  _control_thread = std::thread([this, fd = _control_fd] { accept_loop(fd, true); });
  // A filter that kept persistent groups comes up attached, as after a boot.
  bool persistent = false;
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, groups_key, plat::KEY_READ, &key) == 0) {
    uint32_t values = 0;
    persistent = plat::reg_query_info_key(key, nullptr, nullptr, &values, nullptr, nullptr) == 0 && values > 0;
    plat::reg_close_key(key);
  }
  if (persistent) {
    const int32_t rc = load();
    if (rc < 0) {
      *why = "cannot attach to the volumes, HRESULT " + std::to_string(rc);
      return false;
    }
  }
  return true;
}

void port_server_c::stop() {
  // The control socket first: no load comes in while the daemon ends. Its
  // descriptor is closed only once its thread is out of accept.
  int fd;
  {
    std::lock_guard<std::mutex> g(_sockets);
    fd = _control_fd;
    _control_fd = -1;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (_control_thread.joinable()) _control_thread.join();
  if (fd >= 0) {
    ::close(fd);
    ::unlink(plat::filter_manager_socket().c_str());
  }
  std::lock_guard<std::mutex> g(_control);
  detach_locked_control();
  // Mounts still serving files opened through them get a little longer,
  // then end with the daemon: their users' files answer errors from then on.
  std::vector<std::unique_ptr<mount_s>> retired;
  {
    std::lock_guard<std::mutex> m(_mounts_mu);
    retired.swap(_retired);
  }
  const auto deadline = std::chrono::steady_clock::now() + retire_patience;
  for (auto& m : retired) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
    if (unmount_volume(m.get(), std::chrono::duration_cast<std::chrono::milliseconds>(left))) continue;
    log_line("ending the mount of " + m->dir + ": files opened through it are still open");
    // Its threads still use it: kept until the process ends.
    if (!end_volume(m.get())) (void)m.release();
  }
  // Everything journalled is on the disk: the stop is clean.
  if (_activity_open && _store.make_durable()) {
    // The volumes' data too, whatever file system holds them.
    ::sync();
    _activity.close_clean();
    _activity_open = false;
  }
}

int32_t port_server_c::load() {
  std::lock_guard<std::mutex> g(_control);
  {
    std::lock_guard<std::mutex> m(_mounts_mu);
    if (_attached) return hr(plat::ERROR_SERVICE_ALREADY_RUNNING);
  }
  return attach_locked_control();
}

int32_t port_server_c::unload() {
  std::lock_guard<std::mutex> g(_control);
  {
    std::lock_guard<std::mutex> m(_mounts_mu);
    if (!_attached) return hr(plat::ERROR_SERVICE_NOT_ACTIVE);
  }
  detach_locked_control();
  return 0;
}

uint32_t port_server_c::instances() {
  std::lock_guard<std::mutex> g(_mounts_mu);
  return _attached && !_instances_lost ? static_cast<uint32_t>(_mounts.size()) : 0;
}

int32_t port_server_c::attach_locked_control() {
  // Sessions of an earlier attachment that have ended go before a directory is mounted again.
  reap_retired();
  std::set<std::string> dirs;
  for (const auto& name : plat::volume_table_names()) {
    if (substituted(name)) continue;
    const std::string dir = plat::volume_dir(name);
    // A mistyped line of the table: an empty directory made for it would be
    // captured, and synchronised, as the volume.
    std::string volume, missing;
    if (plat::missing_volume_dir(name, &volume, &missing)) {
      log_line("not mounted: " + volume + " = " + missing + " in " + plat::host_path(plat::volumes_file_name) +
               ", which does not exist");
      continue;
    }
    if (!dir.empty() && plat::make_dirs(dir)) dirs.insert(dir);
  }
  _policy.start();
  // Persistent groups journal again before any engine connects, and from
  // the first change a mount sees.
  reload_registry();
  std::vector<std::unique_ptr<mount_s>> mounts;
  for (const auto& dir : dirs) {
    auto m = std::make_unique<mount_s>();
    m->policy = &_policy;
    m->passthrough_reads = _options.passthrough_reads;
    m->uring = _options.uring;
    m->dir = dir;
    std::string why;
    if (!attach_volume(m.get(), _options.mount, &why)) {
      log_line("cannot mount " + dir + ": " + why);
      _policy.stop();
      retire(std::move(mounts));
      _policy.clear();
      _store.clear();
      return hr(plat::ERROR_IO_DEVICE);
    }
    // Which volume it is, as the engine names it: its drives and its volume name.
    std::string names;
    for (const auto& name : plat::volume_table_names())
      if (plat::volume_dir(name) == dir) names += (names.empty() ? "" : ", ") + name;
    log_line(std::string(_options.mount ? "mounted " : "attached ") + dir + " (" + names + ")");
    mounts.push_back(std::move(m));
  }
  size_t count;
  {
    std::lock_guard<std::mutex> g(_mounts_mu);
    _mounts = std::move(mounts);
    _attached = true;
    _instances_lost = false;
    count = _mounts.size();
  }
  if (!serve_port()) {
    detach_locked_control();
    return hr(plat::ERROR_IO_DEVICE);
  }
  log_line("attached to " + std::to_string(count) + " volume(s)");
  return 0;
}

void port_server_c::detach_locked_control() {
  {
    std::lock_guard<std::mutex> g(_mounts_mu);
    if (!_attached) return;
  }
  // Waiting operations go on first: a held change keeps neither a request
  // nor a mount's session from ending.
  _policy.stop();
  close_port();
  // Off their directories while the daemon's own files (journals) still
  // resolve below them: from then on a host path reaches the covered
  // directory, never a mount whose session is ending.
  std::vector<mount_s*> attached;
  {
    std::lock_guard<std::mutex> g(_mounts_mu);
    for (const auto& m : _mounts) attached.push_back(m.get());
  }
  for (mount_s* m : attached) take_off_volume(m);
  std::vector<std::unique_ptr<mount_s>> mounts;
  {
    std::lock_guard<std::mutex> g(_mounts_mu);
    mounts.swap(_mounts);
  }
  retire(std::move(mounts));
  // Capture goes off before the journals go: a program writing through a
  // mount that still serves it goes on, unrecorded, and never meets a group
  // whose journal is gone (its write would fail).
  _policy.clear();
  _store.clear();
  {
    std::lock_guard<std::mutex> g(_mu);
    _sync.clear();
  }
  _events.clear();
  {
    std::lock_guard<std::mutex> g(_mounts_mu);
    _attached = false;
    _instances_lost = false;
  }
  log_line("detached");
}

// Takes the mounts off their directories at once. A mount whose files are
// still open through it (the engine's spool on a captured drive) goes on
// serving them and is kept until they are closed: an unload never waits for
// its users.
void port_server_c::retire(std::vector<std::unique_ptr<mount_s>> mounts) {
  for (auto& m : mounts) unmount_volume(m.get(), std::chrono::milliseconds(0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (auto& m : mounts) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
    if (unmount_volume(m.get(), std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
      m.reset();
      continue;
    }
    log_line("the mount of " + m->dir + " is off its directory and still serves files opened through it");
    std::lock_guard<std::mutex> g(_mounts_mu);
    _retired.push_back(std::move(m));
  }
}

void port_server_c::reap_retired() {
  std::lock_guard<std::mutex> g(_mounts_mu);
  std::erase_if(_retired, [](const std::unique_ptr<mount_s>& m) {
    return unmount_volume(m.get(), std::chrono::milliseconds(0));
  });
}

// ---- registry

void port_server_c::reload_registry() {
  for (const char16_t* key_name : {groups_key, dirs_key}) {
    plat::hkey_t key = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key_name, plat::KEY_READ, &key) != 0) continue;
    const bool groups = key_name == groups_key;
    for (uint32_t i = 0;; ++i) {
      char16_t name[512];
      uint32_t len = 512, type = 0;
      if (plat::reg_enum_value(key, i, name, &len, &type) != 0) break;
      const std::u16string wname(name, len);
      const std::string uname = plat::utf16_to_utf8(wname);
      if (uname.empty() || uname[0] != '@') continue;
      uint32_t size = 0;
      std::vector<unsigned char> data;
      if (plat::reg_query_value(key, wname.c_str(), &type, nullptr, &size) == 0) {
        data.resize(size);
        if (size && plat::reg_query_value(key, wname.c_str(), &type, data.data(), &size) != 0) data.clear();
      }
      request_s q;
      uint32_t rc = read_request(data.data(), data.size(), &q);
      const uint32_t want = groups ? op_create_group : op_add_root_dirs;
      if (!rc && (q.cls != class_operation || q.code != want)) rc = plat::ERROR_INVALID_DATA;
      if (!rc) rc = groups ? _policy.create_group(q) : _policy.add_root_dirs(q);
      if (rc)
        _events.driver_error(0, std::string("skipped restart record ") + (groups ? "groups\\" : "dirs\\") + uname +
                                    ": " + plat::win_error_text(rc));
    }
    plat::reg_close_key(key);
  }
}

// ---- sockets

bool port_server_c::serve_port() {
  std::string why;
  const std::string path = plat::filter_port_socket(port_name);
  const int fd = plat::listen_seqpacket(path, &why);
  if (fd < 0) {
    log_line(why);
    return false;
  }
  std::lock_guard<std::mutex> g(_sockets);
  _port_fd = fd;
  _port_thread = std::thread([this, fd] { accept_loop(fd, false); });
  return true;
}

void port_server_c::close_port() {
  std::vector<std::thread> threads;
  std::thread port;
  int listener = -1;
  {
    std::lock_guard<std::mutex> g(_sockets);
    // Shut down, not closed: its number stays taken until its thread is out
    // of accept, so that no descriptor opened meanwhile is accepted on.
    listener = _port_fd;
    _port_fd = -1;
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    for (auto& [id, c] : _connections) ::shutdown(c.fd, SHUT_RDWR);
    port.swap(_port_thread);
  }
  if (port.joinable()) port.join();
  if (listener >= 0) {
    ::close(listener);
    ::unlink(plat::filter_port_socket(port_name).c_str());
  }
  {
    std::lock_guard<std::mutex> g(_sockets);
    threads.swap(_connection_threads);
  }
  for (auto& t : threads) t.join();
}

void port_server_c::accept_loop(int listener, bool control) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for a moment: try again, unless shut down meanwhile.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      log_line("refused a connection of uid " + std::to_string(cred.uid));
      ::close(fd);
      continue;
    }
    if (control) {
      control_request(fd);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> g(_sockets);
    if (_port_fd != listener) {
      ::close(fd);
      return;
    }
    const uint64_t id = _next_connection++;
    _connections[id] = connection_s{fd, static_cast<uint32_t>(cred.pid)};
    _connection_threads.emplace_back([this, fd, id] { serve_connection(fd, id); });
  }
}

void port_server_c::control_request(int fd) {
  unsigned char buf[600];
  // A client that connects and sends nothing holds neither the control
  // socket nor the daemon's stop for more than this.
  if (!plat::readable_within(fd, _options.control_request_wait_ms)) {
    log_line("a control connection sent no request within " + std::to_string(_options.control_request_wait_ms) +
             " ms");
    return;
  }
  ssize_t n;
  do n = ::recv(fd, buf, sizeof(buf), 0);
  while (n < 0 && errno == EINTR);
  int32_t result = hr(plat::ERROR_INVALID_PARAMETER);
  uint32_t value = 0;
  if (n >= 4) {
    uint32_t op;
    std::memcpy(&op, buf, 4);
    const std::string name(reinterpret_cast<char*>(buf) + 4, static_cast<size_t>(n) - 4);
    if (name != filter_name)
      result = hr(plat::ERROR_FILE_NOT_FOUND);
    else if (op == plat::filter_control_load)
      result = load();
    else if (op == plat::filter_control_unload)
      result = unload();
    else if (op == plat::filter_control_instances) {
      value = instances();
      result = 0;
    }
  }
  unsigned char answer[8];
  std::memcpy(answer, &result, 4);
  std::memcpy(answer + 4, &value, 4);
  while (::send(fd, answer, sizeof(answer), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void port_server_c::serve_connection(int fd, uint64_t id) {
  std::vector<unsigned char> buf;
  for (;;) {
    // The request's length first (a peek), so that the buffer is only as
    // long as the longest request yet, not max_request from the start.
    const ssize_t length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    if (static_cast<size_t>(length) <= max_request && buf.size() < static_cast<size_t>(length))
      buf.resize(static_cast<size_t>(length));
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply_s r;
    if (static_cast<size_t>(n) > buf.size())
      r.hr = hr(plat::ERROR_INVALID_PARAMETER);
    else
      r = handle(id, buf.data(), static_cast<size_t>(n));
    std::vector<unsigned char> out(4 + r.bytes.size());
    std::memcpy(out.data(), &r.hr, 4);
    if (!r.bytes.empty()) std::memcpy(out.data() + 4, r.bytes.data(), r.bytes.size());
    iovec iov{out.data(), out.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (r.fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &r.fd, sizeof(int));
    }
    ssize_t sent;
    do sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (r.fd >= 0) ::close(r.fd);
    if (sent < 0) break;
  }
  _policy.connection_closed(id);
  std::lock_guard<std::mutex> g(_sockets);
  _connections.erase(id);
  ::close(fd);
}

// ---- requests

port_server_c::reply_s port_server_c::handle(uint64_t connection, const void* data, size_t size) {
  reply_s r;
  request_s q;
  uint32_t rc = read_request(data, size, &q);
  if (!rc && q.cls == class_test && !_options.test_ops) rc = plat::ERROR_INVALID_FUNCTION;
  if (rc) {
    r.hr = hr(rc);
    return r;
  }
  if (q.cls != class_test) {
    std::lock_guard<std::mutex> g(_mu);
    if (_fail_next) {
      r.hr = _fail_next;
      _fail_next = 0;
      return r;
    }
  }
  rc = apply(connection, q, &r);
  if (rc) {
    r.hr = hr(rc);
    r.bytes.clear();
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
  }
  return r;
}

uint32_t port_server_c::apply(uint64_t connection, const request_s& q, reply_s* reply) {
  if (q.cls == class_version) {
    // The engine compares: a daemon of another build is refused there, by name.
    const std::string own = _options.test_ops && !_options.claimed_version.empty() ? _options.claimed_version
                                                                                    : plat::builtin_engine_version;
    if (_options.test_ops && _options.no_version) return 0;
    if (own != q.text) log_line("an engine of build " + q.text + " connected to this daemon of build " + own);
    reply->bytes.assign(own.begin(), own.end());
    return 0;
  }
  if (q.cls == class_general) return _events.pop_general(&reply->bytes) ? 0 : plat::ERROR_NO_MORE_ITEMS;
  if (q.cls == class_notification) {
    if (q.code == notify_approve) return _policy.approve(q.value64);
    return _events.pop_notification(&reply->bytes) ? 0 : plat::ERROR_NO_MORE_ITEMS;
  }
  if (q.cls == class_test) {
    if (q.code == test_fail_next) {
      std::lock_guard<std::mutex> g(_mu);
      _fail_next = static_cast<int32_t>(q.value32);
      return 0;
    }
    if (q.code == test_rotate_now) return _store.rotate(q.group_id, nullptr);
    if (q.code == test_lose_instances) {
      std::lock_guard<std::mutex> g(_mounts_mu);
      _instances_lost = true;
      return 0;
    }
    if (q.code == test_hold_changes) {
      _policy.hold_changes_for_good();
      return 0;
    }
    return inject(q);
  }
  switch (q.code) {
    case op_set_parameter: {
      if (q.kind > max_parameter_id) return plat::ERROR_INVALID_PARAMETER;
      std::lock_guard<std::mutex> g(_mu);
      _parameters[q.kind] = q.flag ? q.value32 : 0;
      return 0;
    }
    case op_change_state: {
      uint32_t peer = 0;
      {
        std::lock_guard<std::mutex> g(_sockets);
        auto it = _connections.find(connection);
        if (it != _connections.end()) peer = it->second.pid;
      }
      return _policy.change_state(connection, peer, q);
    }
    case op_hold_volume: {
      const std::string dir = host_of_kernel_path(q.text);
      if (dir.empty()) return plat::ERROR_PATH_NOT_FOUND;
      if (!q.flag) return _policy.release_volume(connection, dir);
      {
        // Only a mounted volume's changes pass through here to be held. The
        // holder reads the covered directory: reading through the mount would
        // wait on the directory locks the kernel keeps for the held changes.
        std::lock_guard<std::mutex> g(_mounts_mu);
        for (const auto& m : _mounts)
          if (m->dir == dir && !m->detached && reply->fd < 0) reply->fd = ::fcntl(m->backing, F_DUPFD_CLOEXEC, 0);
        if (reply->fd < 0) return plat::ERROR_NOT_FOUND;
      }
      // The descriptor's number takes the reply's first 8 bytes.
      reply->bytes.assign(8, 0);
      return _policy.hold_volume(connection, dir, q.value32);
    }
    case op_create_group: {
      const uint32_t rc = _policy.create_group(q);
      if (rc == 0)
        log_line("capture group " + std::to_string(q.group_id) + ": journals go to " + host_of_kernel_path(q.text));
      else
        log_line("capture group " + std::to_string(q.group_id) + " refused for " + q.text + ": " +
                 plat::win_error_text(rc));
      return rc;
    }
    case op_delete_group:
      return _policy.delete_group(q.group_id);
    case op_add_root_dirs:
      return _policy.add_root_dirs(q);
    case op_remove_root_dirs:
      return _policy.remove_root_dirs(q);
    case op_remove_volume:
      return _policy.remove_volume(q.group_id, q.volume_id);
    case op_opened_files:
      _policy.opened_files(q.scenario_id, &reply->bytes);
      return 0;
    case op_rotate_journal: {
      uint64_t stamp = 0;
      const uint32_t rc = _store.rotate(q.group_id, &stamp);
      if (rc) return rc;
      reply->bytes.assign(rotate_reply_size, 0);
      be_n::put64(reply->bytes.data() + rotate_reply_stamp_at, stamp);
      return 0;
    }
    case op_get_file_handle:
      return get_file_handle(q, reply);
    case op_delete_file_handle:
      return 0;  // the descriptor was the caller's; nothing is held here
    case op_write_event:
      return write_event(q, reply);
    case op_add_sync: {
      if (!_policy.has_group(q.group_id)) return plat::ERROR_NOT_FOUND;
      std::lock_guard<std::mutex> g(_mu);
      auto& table = _sync[{q.group_id, q.volume_id, q.root_dir_id}];
      for (const auto& p : q.paths) {
        const uint32_t index = static_cast<uint32_t>(table.size());
        table.emplace_back(p, 0);
        reply->bytes.resize(reply->bytes.size() + 4);
        std::memcpy(reply->bytes.data() + reply->bytes.size() - 4, &index, 4);
      }
      return 0;
    }
    case op_drop_sync: {
      std::set<std::pair<uint16_t, uint16_t>> roots;
      if (!_policy.roots_of(q.group_id, q.scenario_id, &roots)) return plat::ERROR_NOT_FOUND;
      std::lock_guard<std::mutex> g(_mu);
      for (auto it = _sync.begin(); it != _sync.end();)
        it = std::get<0>(it->first) == q.group_id &&
                     roots.count({std::get<1>(it->first), std::get<2>(it->first)})
                 ? _sync.erase(it)
                 : std::next(it);
      return 0;
    }
    case op_set_sync_offset: {
      std::lock_guard<std::mutex> g(_mu);
      auto it = _sync.find({q.group_id, q.volume_id, q.root_dir_id});
      if (it == _sync.end() || q.value32 >= it->second.size()) return plat::ERROR_NOT_FOUND;
      it->second[q.value32].second = q.value64;
      return 0;
    }
    case op_change_journal_dir: {
      if (!_policy.has_group(q.group_id)) return plat::ERROR_NOT_FOUND;
      const std::string host = host_of_kernel_path(q.text);
      if (host.empty()) return plat::ERROR_PATH_NOT_FOUND;
      return _store.rotate(q.group_id, nullptr, q.text, host);
    }
  }
  return plat::ERROR_INVALID_FUNCTION;
}

uint32_t port_server_c::write_event(const request_s& q, reply_s* reply) {
  if (!_policy.has_group(q.group_id)) return plat::ERROR_NOT_FOUND;
  std::unique_ptr<journal_event_c> e;
  if (q.kind == record_user) {
    auto u = std::make_unique<usr_event_c>();
    u->type = record_user;
    u->user_id = q.scenario_id;
    u->user_type = q.event_type;
    if (!u->set_name(q.text.data(), q.text.size())) return plat::ERROR_INVALID_PARAMETER;
    e = std::move(u);
  } else {
    auto a = std::make_unique<app_event_c>();
    a->type = record_application;
    a->app_id = q.scenario_id;
    a->app_event_type = q.event_type;
    if (!a->set_name(q.text.data(), q.text.size()) || q.text2.size() > journal_event_c::max_name_length)
      return plat::ERROR_INVALID_PARAMETER;
    std::memcpy(a->category, q.text2.data(), q.text2.size());
    a->category[q.text2.size()] = 0;
    a->category_length = static_cast<uint16_t>(q.text2.size());
    e = std::move(a);
  }
  const uint32_t rc = _store.append(q.group_id, e.get(), journal_store_c::stamp_e::user_event);
  if (rc) return rc == plat::ERROR_NOT_FOUND ? rc : plat::ERROR_IO_DEVICE;
  reply->bytes.resize(8);
  std::memcpy(reply->bytes.data(), &e->event_id, 8);
  return 0;
}

uint32_t port_server_c::get_file_handle(const request_s& q, reply_s* reply) {
  std::string host_dir;
  if (!_policy.volume_dir(q.group_id, q.volume_id, &host_dir)) return plat::ERROR_NOT_FOUND;
  std::string rel = q.text;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0 || rel.find("/../") != std::string::npos ||
      (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0))
    return plat::ERROR_INVALID_NAME;
  const int fd = ::open(backing_path(host_dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return plat::win_error_from_errno(errno);
  reply->fd = fd;
  const uint64_t handle = static_cast<uint64_t>(fd);
  reply->bytes.resize(8);
  std::memcpy(reply->bytes.data(), &handle, 8);
  return 0;
}

uint32_t port_server_c::inject(const request_s& q) {
  if (!_policy.has_group(q.group_id)) return plat::ERROR_NOT_FOUND;
  std::unique_ptr<journal_event_c> e(new_journal_event(q.kind));
  if (!e) return plat::ERROR_INVALID_PARAMETER;
  e->type = static_cast<uint8_t>(q.kind);
  e->root_index = q.volume_id;
  // An over-long name cannot be written: it shows how an unwritable record is reported.
  if (q.text.size() <= journal_event_c::max_name_length) e->set_name(q.text.data(), q.text.size());
  else std::strcpy(e->name, "");
  if (q.text.size() > journal_event_c::max_name_length) {
    _events.driver_error(q.group_id, "cannot write the record of a name of " + std::to_string(q.text.size()) + " bytes");
    return plat::ERROR_IO_DEVICE;
  }
  const uint32_t rc = _store.append(q.group_id, e.get(), journal_store_c::stamp_e::now);
  return rc == 0 || rc == plat::ERROR_NOT_FOUND ? rc : plat::ERROR_IO_DEVICE;
}

// The daemon's own files on a mounted volume are reached below the mount, so
// they are neither captured nor routed through the daemon itself.
std::string port_server_c::backing_path(const std::string& host_path) {
  std::lock_guard<std::mutex> g(_mounts_mu);
  const mount_s* best = nullptr;
  for (const auto& m : _mounts)
    if (host_path.compare(0, m->dir.size(), m->dir) == 0 &&
        (host_path.size() == m->dir.size() || host_path[m->dir.size()] == '/') &&
        (!best || m->dir.size() > best->dir.size()))
      best = m.get();
  if (!best) return host_path;
  return "/proc/self/fd/" + std::to_string(best->backing) + host_path.substr(best->dir.size());
}

}  // namespace vazed
