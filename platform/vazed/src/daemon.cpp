/*
 * Runs the daemon: it mounts the volumes, answers control and port requests and turns file-system
 * changes into journal records. Port requests run on a thread per connection through handle and
 * apply, while the file-system side enters at change, which waits out freezes and approvals, runs
 * the operation and calls record. Both sides share the groups, scenario states and queues under
 * _mu, and _cv wakes the waiting changes. Load and unload hold _control and take _mu or _sockets
 * inside it. The request, journal and matching helpers take no lock themselves and expect the
 * caller to hold _mu.
 */
#include "vazed/daemon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "journal/journal_event.h"
#include "journal/journal_writer.h"
#include "platform/fltlib.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "utl/byte_order.h"
#include "vazed/fuse_fs.h"

namespace vazed {
namespace {

// Receive buffer of a port connection, 1 MiB. A longer message is answered with an error instead
// of being parsed cut short.
constexpr size_t max_request = 1 << 20;
// 16 bytes of head, two path fields of 4096 and a 4-byte scenario id: 16 + 8192 + 4. The offsets
// used in change depend on this sum.
constexpr uint32_t notification_size = 8212;
constexpr size_t notification_path_field = 4096;
constexpr const char16_t* groups_key = u"System\\CurrentControlSet\\services\\vaze\\Parameters\\groups";
constexpr const char16_t* dirs_key = u"System\\CurrentControlSet\\services\\vaze\\Parameters\\dirs";

int32_t hr(uint32_t code) { return plat::hresult_from_win32(code); }

void log_line(const std::string& text) { std::fprintf(stderr, "vazed: %s\n", text.c_str()); }

// "\??\Volume{...}\x" -> the host path; empty when the table lacks the volume.
std::string host_of_kernel_path(const std::string& kernel) {
  if (kernel.size() < 4) return {};
  std::string p = kernel;
  p[1] = '\\';
  std::string host;
  if (!plat::map_engine_path(p, &host, true)) return {};
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

// Is path the root's pattern or below it?
bool under(const std::string& path, const std::string& pattern) {
  // "/" needs its own answer: the test below would look for a second slash in "/a" and turn it
  // down.
  if (pattern == "/") return true;
  std::string pat = pattern;
  while (pat.size() > 1 && pat.back() == '/') pat.pop_back();
  // The character after the prefix must be a slash, so "/data" holds "/data" and "/data/x" but not
  // "/database".
  return path.size() >= pat.size() && path.compare(0, pat.size(), pat) == 0 &&
         (path.size() == pat.size() || path[pat.size()] == '/');
}

// The text goes to a side file that is synced and then renamed over the target, so a reader finds
// the old content or the new, not a part. A short write counts as failure and leaves the old file
// in place.
bool write_file_synced(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// A directory is synced to make the entries in it durable, which syncing the file alone does not
// promise.
bool fsync_path(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string sequence_file(uint16_t group) { return plat::host_path("vazed/seq/" + std::to_string(group)); }

// A missing or unreadable file gives 0, so the first journal of such a group gets number 1.
uint64_t read_sequence(uint16_t group) {
  std::ifstream in(sequence_file(group));
  uint64_t v = 0;
  in >> v;
  return v;
}

// Returns a listening descriptor that the caller owns, or -1 with *why set. SOCK_SEQPACKET keeps
// message bounds, so one recv yields one request. A socket file left at the path is unlinked first
// because bind fails on an existing name.
int listen_seqpacket(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  // An equal length is refused too, since the terminating zero needs a byte.
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = "socket path too long: " + path;
    return -1;
  }
  ::unlink(path.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Created 0600 from the start: no moment in which another user may connect.
  const mode_t old = ::umask(0177);
  // The umask belongs to the whole process, so it is narrowed for the bind alone and put back
  // right after.
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

daemon_c::daemon_c(options_s options) : _options(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads have to be
// joined first.
daemon_c::~daemon_c() { stop(); }

// Whole seconds, and the clock may step back; write_event and record therefore raise the value to
// the journal's stamp.
uint64_t daemon_c::now() const {
  return _options.clock ? _options.clock() : static_cast<uint64_t>(::time(nullptr));
}

bool daemon_c::start(std::string* why) {
  if (!plat::make_dirs(plat::host_path("fltports")) || ::chmod(plat::host_path("fltports").c_str(), 0700) != 0 ||
      !plat::make_dirs(plat::host_path("vazed/seq"))) {
    *why = "cannot prepare " + plat::host_path("fltports") + ": " + std::strerror(errno);
    return false;
  }
  if (!_general_event.open(general_event_name) || !_notify_event.open(notify_event_name)) {
    *why = "cannot open the named events below " + plat::host_path("named_events");
    return false;
  }
  // The queues are empty at this point, and a signal left over from before would announce entries
  // that do not exist.
  _general_event.reset();
  _notify_event.reset();
  // A set, because two volume names may share a directory, which is then handled once.
  std::set<std::string> dirs;
  for (const auto& name : plat::volume_table_names()) dirs.insert(plat::volume_dir(name));
  for (const auto& dir : dirs)
    if (!dir.empty() && !clear_stale_mount(dir)) {
      *why = "cannot clear the stale mount at " + dir;
      return false;
    }
  // The socket opens after the stale mounts are gone, so a load request cannot arrive while they
  // are still in place.
  _control_fd = listen_seqpacket(plat::filter_manager_socket(), why);
  if (_control_fd < 0) return false;
  // The descriptor is passed by value because stop sets _control_fd to -1 while this thread may
  // still be running.
  _control_thread = std::thread([this, fd = _control_fd] { accept_loop(fd, true); });
  // A filter that kept persistent groups comes up attached, as after a boot.
  bool persistent = false;
  plat::hkey_t key = nullptr;
  // A key that cannot be opened counts as having no persistent groups and does not fail the start.
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, groups_key, plat::KEY_READ, &key) == 0) {
    uint32_t values = 0;
    // A single value is enough to attach; reload_registry decides later which values are valid
    // records.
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

// May be called again: a second call finds nothing attached, no control descriptor and no thread
// to join.
void daemon_c::stop() {
  {
    std::lock_guard<std::mutex> g(_control);
    detach_locked_control();
  }
  int fd;
  {
    std::lock_guard<std::mutex> g(_sockets);
    fd = _control_fd;
    _control_fd = -1;
  }
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    ::unlink(plat::filter_manager_socket().c_str());
  }
  // Joined with no lock held. The control thread may be inside load or unload waiting for
  // _control, and a join under that lock would not return.
  if (_control_thread.joinable()) _control_thread.join();
}

int32_t daemon_c::load() {
  std::lock_guard<std::mutex> g(_control);
  // _attached changes only under _control, so it cannot change between this check and the attach.
  if (_attached) return hr(plat::ERROR_SERVICE_ALREADY_RUNNING);
  return attach_locked_control();
}

int32_t daemon_c::unload() {
  std::lock_guard<std::mutex> g(_control);
  if (!_attached) return hr(plat::ERROR_SERVICE_NOT_ACTIVE);
  detach_locked_control();
  return 0;
}

uint32_t daemon_c::instances() {
  std::lock_guard<std::mutex> g(_mu);
  return _attached ? static_cast<uint32_t>(_mounts.size()) : 0;
}

// Expects _control to be held. Mounting is all or nothing: when one directory fails, those already
// mounted are unmounted again. After that come the shared state, the persistent groups and last
// the port, so a client that connects finds the groups in place.
int32_t daemon_c::attach_locked_control() {
  std::set<std::string> dirs;
  for (const auto& name : plat::volume_table_names()) {
    const std::string dir = plat::volume_dir(name);
    // A volume without a directory, or whose directory cannot be made, is left out and does not
    // fail the load.
    if (!dir.empty() && plat::make_dirs(dir)) dirs.insert(dir);
  }
  std::vector<std::unique_ptr<mount_s>> mounts;
  for (const auto& dir : dirs) {
    auto m = std::make_unique<mount_s>();
    // Filled before mounting, because operations may reach the daemon as soon as the mount is up.
    m->daemon = this;
    m->dir = dir;
    std::string why;
    if (!mount_volume(m.get(), &why)) {
      log_line("cannot mount " + dir + ": " + why);
      for (auto& done : mounts) unmount_volume(done.get());
      return hr(plat::ERROR_IO_DEVICE);
    }
    mounts.push_back(std::move(m));
  }
  {
    // Changes that arrive before this point find no groups and go through unrecorded.
    std::lock_guard<std::mutex> g(_mu);
    _mounts = std::move(mounts);
    _attached = true;
    _stopping = false;
  }
  // Persistent groups journal again before any engine connects.
  reload_registry();
  if (!serve_port()) {
    // _attached is already true here, so the ordinary detach undoes the mounts and the reloaded
    // groups.
    detach_locked_control();
    return hr(plat::ERROR_IO_DEVICE);
  }
  log_line("attached to " + std::to_string(_mounts.size()) + " volume(s)");
  return 0;
}

// Expects _control to be held. The order matters: the port closes so that no request comes in,
// waiting changes are released, the mounts go, and the shared state is cleared last.
void daemon_c::detach_locked_control() {
  if (!_attached) return;
  close_port();
  std::vector<std::unique_ptr<mount_s>> mounts;
  {
    std::lock_guard<std::mutex> g(_mu);
    _stopping = true;  // waiting operations go on
    _cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(_mu);
    mounts.swap(_mounts);
  }
  // Done without _mu, since operations still under way need that lock in change and closed to
  // finish.
  for (auto& m : mounts) unmount_volume(m.get());
  std::lock_guard<std::mutex> g(_mu);
  // The mounts are gone, so no change can append any more. These journals are closed without an
  // announcement, as the queue that would carry it is cleared below.
  for (auto& [id, grp] : _groups)
    if (grp.writer) grp.writer->close();
  _groups.clear();
  _states.clear();
  _sync.clear();
  _open_files.clear();
  _general.clear();
  _notifications.clear();
  _pending.clear();
  _general_event.reset();
  _notify_event.reset();
  _attached = false;
  log_line("detached");
}

// ---- registry

void daemon_c::reload_registry() {
  // Groups come before directories because add_root_dirs refuses a group that does not exist yet.
  for (const char16_t* key_name : {groups_key, dirs_key}) {
    plat::hkey_t key = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key_name, plat::KEY_READ, &key) != 0) continue;
    const bool groups = key_name == groups_key;
    for (uint32_t i = 0;; ++i) {
      char16_t name[512];
      uint32_t len = 512, type = 0;
      // len is both the room given and the length returned, so it is set anew for each value. A
      // failed call ends the walk through this key.
      if (plat::reg_enum_value(key, i, name, &len, &type) != 0) break;
      const std::u16string wname(name, len);
      const std::string uname = plat::utf16_to_utf8(wname);
      if (uname.empty() || uname[0] != '@') continue;
      uint32_t size = 0;
      std::vector<unsigned char> data;
      // The first call asks for the size and the second fetches the bytes.
      if (plat::reg_query_value(key, wname.c_str(), &type, nullptr, &size) == 0) {
        data.resize(size);
        if (size && plat::reg_query_value(key, wname.c_str(), &type, data.data(), &size) != 0) data.clear();
      }
      request_s q;
      uint32_t rc = read_request(data.data(), data.size(), &q);
      const uint32_t want = groups ? op_create_group : op_add_root_dirs;
      // A record must hold the operation that belongs to its key: an add-root-dirs request stored
      // below groups is skipped, not applied.
      if (!rc && (q.cls != class_operation || q.code != want)) rc = plat::ERROR_INVALID_DATA;
      if (!rc) {
        std::lock_guard<std::mutex> g(_mu);
        rc = groups ? create_group(q) : add_root_dirs(q);
      }
      // A bad record is reported and the loop goes on, so it does not keep the others from
      // loading. Group 0 marks the message as belonging to no group, since create_group refuses
      // that id.
      if (rc) {
        std::lock_guard<std::mutex> g(_mu);
        driver_error(0, std::string("skipped restart record ") + (groups ? "groups\\" : "dirs\\") + uname + ": " +
                            plat::win_error_text(rc));
      }
    }
    plat::reg_close_key(key);
  }
}

// ---- sockets

bool daemon_c::serve_port() {
  std::string why;
  const std::string path = plat::filter_port_socket(port_name);
  const int fd = listen_seqpacket(path, &why);
  if (fd < 0) {
    log_line(why);
    return false;
  }
  // _port_fd is set before the thread can add a connection: accept_loop compares it with its
  // listener under this same lock.
  std::lock_guard<std::mutex> g(_sockets);
  _port_fd = fd;
  _port_thread = std::thread([this, fd] { accept_loop(fd, false); });
  return true;
}

// Shutting the sockets down wakes the threads blocked in accept and recv. The port thread is
// joined before the connection threads are collected, because it is the one that adds to the list.
// The joins run without _sockets, which a connection thread needs in order to finish.
void daemon_c::close_port() {
  std::vector<std::thread> threads;
  std::thread port;
  {
    std::lock_guard<std::mutex> g(_sockets);
    if (_port_fd >= 0) {
      ::shutdown(_port_fd, SHUT_RDWR);
      ::close(_port_fd);
      _port_fd = -1;
      ::unlink(plat::filter_port_socket(port_name).c_str());
    }
    // Only shut down here; the serving thread closes its own descriptor.
    for (auto& [id, fd] : _connections) ::shutdown(fd, SHUT_RDWR);
    port.swap(_port_thread);
  }
  if (port.joinable()) port.join();
  {
    std::lock_guard<std::mutex> g(_sockets);
    threads.swap(_connection_threads);
  }
  for (auto& t : threads) t.join();
}

void daemon_c::accept_loop(int listener, bool control) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up is no reason to stop. Other errors end the
      // thread, among them the one caused by the shutdown in stop or close_port.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies the peer's uid, and a user other than the daemon's own is turned away.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      log_line("refused a connection of uid " + std::to_string(cred.uid));
      ::close(fd);
      continue;
    }
    if (control) {
      // Answered on the accepting thread, one request a connection, so control requests are served
      // one after another.
      control_request(fd);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> g(_sockets);
    // close_port got in first. A connection added now would miss its shutdown, so it is dropped.
    if (_port_fd != listener) {
      ::close(fd);
      return;
    }
    const uint64_t id = _next_connection++;
    _connections[id] = fd;
    // A thread that has finished stays in the list until close_port joins it.
    _connection_threads.emplace_back([this, fd, id] { serve_connection(fd, id, false); });
  }
}

// A request is a 4-byte operation followed by the filter name without a terminator, so one for
// "vaze" has 8 bytes. The answer is a 4-byte HRESULT and a 4-byte value, which stays 0 except for
// the instance count.
void daemon_c::control_request(int fd) {
  unsigned char buf[600];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  // This result stands for messages under 4 bytes and for unknown operations.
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
  ::send(fd, answer, sizeof(answer), MSG_NOSIGNAL);
}

void daemon_c::serve_connection(int fd, uint64_t id, bool) {
  std::vector<unsigned char> buf(max_request);
  for (;;) {
    // MSG_TRUNC makes recv return the packet's full length even when the buffer is smaller, which
    // is how an oversized request shows below.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply_s r;
    if (static_cast<size_t>(n) > buf.size())
      r.hr = hr(plat::ERROR_INVALID_PARAMETER);
    else
      r = handle(id, buf.data(), static_cast<size_t>(n));
    // A reply is the 4-byte HRESULT and then the bytes of the operation.
    std::vector<unsigned char> out(4 + r.bytes.size());
    std::memcpy(out.data(), &r.hr, 4);
    if (!r.bytes.empty()) std::memcpy(out.data() + 4, r.bytes.data(), r.bytes.size());
    iovec iov{out.data(), out.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (r.fd >= 0) {
      // The descriptor travels as SCM_RIGHTS data, and the receiver gets a descriptor of its own.
      // Ours is closed after sendmsg whether or not that succeeded.
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &r.fd, sizeof(int));
    }
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (r.fd >= 0) ::close(r.fd);
    if (sent < 0) break;
  }
  connection_closed(id);
  // Erased and closed under one lock, so close_port cannot shut down a number that has since been
  // given to something else.
  std::lock_guard<std::mutex> g(_sockets);
  _connections.erase(id);
  ::close(fd);
}

// Lifts the freezes this connection holds, so a client that goes away does not block changes for
// good. When a second connection freezes the same scenario it becomes the freezer, and the end of
// the first no longer thaws it.
void daemon_c::connection_closed(uint64_t connection) {
  std::lock_guard<std::mutex> g(_mu);
  bool thawed = false;
  for (auto& [key, st] : _states)
    if (st.frozen && st.freezer == connection) {
      st.frozen = false;
      thawed = true;
    }
  if (thawed) _cv.notify_all();
}

// ---- requests

daemon_c::reply_s daemon_c::handle(uint64_t connection, const void* data, size_t size) {
  reply_s r;
  request_s q;
  uint32_t rc = read_request(data, size, &q);
  if (!rc && q.cls == class_test && !_options.test_ops) rc = plat::ERROR_INVALID_FUNCTION;
  if (rc) {
    r.hr = hr(rc);
    return r;
  }
  // Held for the whole request, so a change is either recorded before the request or sees its full
  // effect.
  std::lock_guard<std::mutex> g(_mu);
  // An error planted by test_fail_next meets one request and is then gone. Test requests pass by
  // it, so it can still be replaced or cleared.
  if (_fail_next && q.cls != class_test) {
    r.hr = _fail_next;
    _fail_next = 0;
    return r;
  }
  rc = apply(connection, q, &r);
  // A failed operation may already have filled part of the reply; an error goes out without bytes
  // or descriptor.
  if (rc) {
    r.hr = hr(rc);
    r.bytes.clear();
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
  }
  return r;
}

// Returns a Win32 code, 0 for success, which handle turns into an HRESULT.
uint32_t daemon_c::apply(uint64_t connection, const request_s& q, reply_s* reply) {
  if (q.cls == class_general) {
    if (_general.empty()) return plat::ERROR_NO_MORE_ITEMS;
    reply->bytes = std::move(_general.front());
    _general.pop_front();
    // The event stays set until the last entry is taken, so a client woken once can go on asking
    // until it gets ERROR_NO_MORE_ITEMS.
    if (_general.empty()) _general_event.reset();
    return 0;
  }
  if (q.cls == class_notification) {
    if (q.code == notify_approve) {
      auto it = _pending.find(q.value64);
      // The id is unknown once the rename has been approved and gone on, or has timed out.
      if (it == _pending.end()) return plat::ERROR_NOT_FOUND;
      it->second.approved = true;
      _cv.notify_all();
      return 0;
    }
    if (_notifications.empty()) return plat::ERROR_NO_MORE_ITEMS;
    reply->bytes = std::move(_notifications.front());
    // Taking the notice does not approve it; the entry in _pending waits for notify_approve with
    // the same id.
    _notifications.pop_front();
    if (_notifications.empty()) _notify_event.reset();
    return 0;
  }
  if (q.cls == class_test) {
    if (q.code == test_fail_next) {
      _fail_next = static_cast<int32_t>(q.value32);
      return 0;
    }
    if (q.code == test_rotate_now) {
      auto it = _groups.find(q.group_id);
      return it == _groups.end() ? plat::ERROR_NOT_FOUND : rotate(it->second, false, {}, nullptr);
    }
    return inject(q);
  }
  auto group = _groups.find(q.group_id);
  const bool has_group = group != _groups.end();
  switch (q.code) {
    case op_set_parameter:
      if (q.kind > 6) return plat::ERROR_INVALID_PARAMETER;
      _parameters[q.kind] = q.flag ? q.value32 : 0;
      return 0;
    case op_change_state:
      return change_state(connection, q);
    case op_create_group:
      return create_group(q);
    case op_delete_group: {
      if (!has_group) return plat::ERROR_NOT_FOUND;
      // The journal is finished and announced before the group goes. When that fails, the group
      // stays.
      const uint32_t rc = rotate(group->second, false, {}, nullptr);
      if (rc) return rc;
      // The states are dropped with the group, so a later group with the same id does not inherit
      // a freeze or a suspend.
      for (auto it = _states.begin(); it != _states.end();)
        it = it->first.first == q.group_id ? _states.erase(it) : std::next(it);
      _groups.erase(group);
      // Changes held by a freeze of this group look again and find it gone.
      _cv.notify_all();
      return 0;
    }
    case op_add_root_dirs:
      return add_root_dirs(q);
    case op_remove_root_dirs: {
      if (!has_group) return plat::ERROR_NOT_FOUND;
      // Filter strings are not applied here; whole roots go. A root id is unique in its group.
      for (const auto& e : q.removals)
        if (!(e.kind & 1))
          for (auto& v : group->second.volumes) std::erase_if(v.roots, [&](const root_s& r) { return r.id == e.id; });
      return 0;
    }
    case op_remove_volume: {
      if (!has_group) return plat::ERROR_NOT_FOUND;
      auto& vols = group->second.volumes;
      const size_t before = vols.size();
      std::erase_if(vols, [&](const volume_s& v) { return v.id == q.volume_id; });
      return vols.size() == before ? plat::ERROR_NOT_FOUND : 0;
    }
    case op_opened_files:
      return opened_files(q, reply);
    case op_rotate_journal: {
      if (!has_group) return plat::ERROR_NOT_FOUND;
      uint64_t stamp = 0;
      const uint32_t rc = rotate(group->second, false, {}, &stamp);
      if (rc) return rc;
      // The answer has 22 bytes, zero except for the closing stamp in bytes 6 to 13.
      reply->bytes.assign(22, 0);
      be_n::put64(reply->bytes.data() + 6, stamp);
      return 0;
    }
    case op_get_file_handle:
      return get_file_handle(q, reply);
    case op_delete_file_handle:
      return 0;  // the descriptor was the caller's; nothing is held here
    case op_write_event:
      return write_event(q, reply);
    case op_add_sync: {
      if (!has_group) return plat::ERROR_NOT_FOUND;
      // Created on first use. Indexes go on from the table's size: with two entries present, two
      // new paths get 2 and 3, returned as 4 bytes each.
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
      if (!has_group) return plat::ERROR_NOT_FOUND;
      // The tables are keyed by volume and root, not by scenario, so the scenario's roots are
      // looked up first. Roots already removed from the group are not found here.
      std::set<std::pair<uint16_t, uint16_t>> roots;
      for (const auto& v : group->second.volumes)
        for (const auto& r : v.roots)
          if (r.scenario_id == q.scenario_id) roots.insert({v.id, r.id});
      for (auto it = _sync.begin(); it != _sync.end();)
        it = std::get<0>(it->first) == q.group_id &&
                     roots.count({std::get<1>(it->first), std::get<2>(it->first)})
                 ? _sync.erase(it)
                 : std::next(it);
      return 0;
    }
    case op_set_sync_offset: {
      auto it = _sync.find({q.group_id, q.volume_id, q.root_dir_id});
      // The index is the one op_add_sync returned.
      if (it == _sync.end() || q.value32 >= it->second.size()) return plat::ERROR_NOT_FOUND;
      it->second[q.value32].second = q.value64;
      return 0;
    }
    case op_change_journal_dir: {
      if (!has_group) return plat::ERROR_NOT_FOUND;
      const std::string host = host_of_kernel_path(q.text);
      if (host.empty()) return plat::ERROR_PATH_NOT_FOUND;
      // Rotated while the group still names the old directory, where the open journal lies. The
      // fields change after success, and the next journal is then created in the new place.
      const uint32_t rc = rotate(group->second, true, q.text, nullptr);
      if (rc) return rc;
      group->second.directory = q.text;
      group->second.host_dir = host;
      return 0;
    }
  }
  return plat::ERROR_INVALID_FUNCTION;
}

uint32_t daemon_c::create_group(const request_s& q) {
  if (q.group_id == 0) return plat::ERROR_INVALID_PARAMETER;
  if (_groups.count(q.group_id)) return plat::ERROR_ALREADY_EXISTS;
  const std::string host = host_of_kernel_path(q.text);
  if (host.empty()) return plat::ERROR_PATH_NOT_FOUND;
  // No journal is opened yet; ensure_journal does that when the first record comes.
  group_s& g = _groups[q.group_id];
  g.id = q.group_id;
  g.directory = q.text;
  g.host_dir = host;
  g.flags = q.value32;
  g.sequence = read_sequence(q.group_id);
  return 0;
}

uint32_t daemon_c::add_root_dirs(const request_s& q) {
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  group_s& g = it->second;
  // Checked whole before anything changes.
  std::vector<std::string> dirs;
  for (const auto& v : q.volumes) {
    const std::string dir = host_of_kernel_path(v.guid_path);
    if (dir.empty()) return plat::ERROR_PATH_NOT_FOUND;
    dirs.push_back(dir);
  }
  // With this flag a root that has the same id and scenario as a present one is not added again:
  // root 1 of scenario 5 sent twice stays one entry, and without the flag becomes two.
  const bool merge = (g.flags & 0x80) != 0;
  for (size_t i = 0; i < q.volumes.size(); ++i) {
    const auto& v = q.volumes[i];
    // A volume already known by its id keeps its first path and just gains roots.
    auto vol = std::find_if(g.volumes.begin(), g.volumes.end(), [&](const volume_s& x) { return x.id == v.id; });
    if (vol == g.volumes.end()) {
      g.volumes.push_back(volume_s{v.id, v.guid_path, dirs[i], {}});
      vol = std::prev(g.volumes.end());
    }
    for (const auto& r : v.roots) {
      const bool same = std::any_of(vol->roots.begin(), vol->roots.end(), [&](const root_s& x) {
        return x.id == r.id && x.scenario_id == r.scenario_id;
      });
      if (!(merge && same)) vol->roots.push_back(root_s{r.id, r.scenario_id, r.pattern});
    }
  }
  return 0;
}

uint32_t daemon_c::change_state(uint64_t connection, const request_s& q) {
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  group_s& g = it->second;
  const bool on = q.flag != 0;
  // Creates the state with everything off when the scenario is first mentioned.
  scenario_state_s& st = _states[{q.group_id, q.scenario_id}];
  // Suspend and skip-written-data are marked in the journal between the writes around them.
  auto mark = [&](uint8_t state) -> uint32_t {
    change_state_event_c e;
    e.type = 11;
    e.app_type = q.scenario_id;
    e.state = state;
    e.set_or_unset = on ? 1 : 0;
    e.time = now();
    // Opens a journal if there is none, so the mark is recorded even when no change came before
    // it.
    return ensure_journal(g) && append(g, &e) ? 0 : plat::ERROR_IO_DEVICE;
  };
  switch (q.kind) {
    case 0:
      st.suspended = on;
      return mark(2);
    case 1:
      st.frozen = on;
      // Remembered so that connection_closed can lift the freeze when this connection ends.
      st.freezer = connection;
      if (!on) _cv.notify_all();
      return 0;
    case 2:
      st.notify = on;
      return 0;
    case 3:
      // Switching this on takes the scenario's roots and state away; switching it off does
      // nothing.
      if (on) {
        for (auto& v : g.volumes)
          std::erase_if(v.roots, [&](const root_s& r) { return r.scenario_id == q.scenario_id; });
        // st refers to this entry and must not be used from here on.
        _states.erase({q.group_id, q.scenario_id});
        _cv.notify_all();
      }
      return 0;
    case 4:
      st.skip_data = on;
      return mark(3);
    case 5:
      st.deny_mount_rename = on;
      return 0;
  }
  return plat::ERROR_INVALID_PARAMETER;
}

// Closes the open journal, syncs it and announces it; an empty one is deleted
// and nothing announced. *stamp gets T: every stamp of the closed journal is at
// most T, and the next journal's is above it.
uint32_t daemon_c::rotate(group_s& g, bool dir_change, const std::string& new_dir, uint64_t* stamp) {
  // With the clock at 100 and the newest stamp at 105, T is 105 and the next journal starts at 106
  // or later. The previous floor less one keeps T from falling when the clock steps back, and the
  // test for 0 keeps the subtraction from wrapping.
  const uint64_t t = std::max({now(), g.floor ? g.floor - 1 : 0, g.newest_stamp});
  std::string finished;
  if (g.writer) {
    const std::string path = backing_path(g.host_dir + "/" + g.journal_name);
    const bool closed = g.writer->close();
    g.writer.reset();
    // The number of a deleted empty journal stays used, because g.sequence has already moved on.
    if (g.records == 0) {
      ::unlink(path.c_str());
    } else if (!closed || !fsync_path(path, false) || !fsync_path(backing_path(g.host_dir), true)) {
      driver_error(g.id, "cannot sync journal " + g.journal_name + ": " + std::strerror(errno));
      return plat::ERROR_IO_DEVICE;
    } else {
      // Set after both the file and its directory are synced, so a journal is not announced before
      // it is on disk.
      finished = g.journal_name;
    }
    g.records = 0;
  }
  g.floor = t + 1;
  g.newest_stamp = 0;
  if (stamp) *stamp = t;
  if (!finished.empty()) {
    // Kind 1 carries the new directory behind the journal's name, kind 0 the name alone.
    if (dir_change)
      push_general(1, g.id, {finished, new_dir});
    else
      push_general(0, g.id, {finished});
  }
  return 0;
}

// Does nothing when a journal is open. Otherwise the group's fields are set after the writer has
// opened, so a failure leaves the group without a journal and the next record tries again.
bool daemon_c::ensure_journal(group_s& g) {
  if (g.writer) return true;
  const std::string dir = backing_path(g.host_dir);
  if (!plat::make_dirs(dir)) {
    driver_error(g.id, "cannot create journal directory " + g.host_dir + ": " + std::strerror(errno));
    return false;
  }
  const uint64_t seq = g.sequence + 1;
  // The number goes to disk first: ids keep rising across restarts.
  if (!write_file_synced(sequence_file(g.id), std::to_string(seq) + "\n")) {
    driver_error(g.id, "cannot keep the journal number of group " + std::to_string(g.id));
    return false;
  }
  char name[64];
  // Group 3 with number 12 gives "vaze_3_0000000012.jnl".
  std::snprintf(name, sizeof(name), "vaze_%u_%010llu.jnl", unsigned(g.id), static_cast<unsigned long long>(seq));
  // The floor wins over a clock that is behind: floor 106 and clock 100 give 106.
  const uint64_t ts = std::max(now(), g.floor);
  auto w = std::make_unique<journal_writer_c>();
  if (!w->open((dir + "/" + name).c_str(), ts, 0x30)) {
    driver_error(g.id, std::string("cannot create journal ") + name + " in " + g.host_dir);
    return false;
  }
  g.sequence = seq;
  g.writer = std::move(w);
  g.journal_name = name;
  g.journal_stamp = ts;
  g.newest_stamp = ts;
  g.records = 0;
  return true;
}

bool daemon_c::append(group_s& g, journal_event_c* e) {
  // The journal number fills the upper 32 bits and the record number, from 1, the lower: the third
  // record of journal 2 gets 8589934595. Ids therefore rise from one journal to the next.
  e->event_id = (g.sequence << 32) | (g.records + 1);
  if (!g.writer || !g.writer->append(e)) {
    driver_error(g.id, std::string("cannot write the record of ") + e->get_name() + " to journal " + g.journal_name);
    return false;
  }
  // Counted after success, so a journal in which no record could be written still counts as empty
  // in rotate.
  ++g.records;
  return true;
}

uint32_t daemon_c::write_event(const request_s& q, reply_s* reply) {
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  group_s& g = it->second;
  if (!ensure_journal(g)) return plat::ERROR_IO_DEVICE;
  // Read after ensure_journal, which may just have set journal_stamp; the event is not dated
  // before its journal.
  const uint64_t t = std::max(now(), g.journal_stamp);
  std::unique_ptr<journal_event_c> e;
  // Kind 9 makes a user event and other kinds an application event. Both take their id from the
  // request's scenario_id.
  if (q.kind == 9) {
    auto u = std::make_unique<usr_event_c>();
    u->type = 9;
    u->user_id = q.scenario_id;
    u->user_type = q.event_type;
    u->time = t;
    if (!u->set_name(q.text.data(), q.text.size())) return plat::ERROR_INVALID_PARAMETER;
    e = std::move(u);
  } else {
    auto a = std::make_unique<app_event_c>();
    a->type = 10;
    a->app_id = q.scenario_id;
    a->app_event_type = q.event_type;
    a->time = t;
    if (!a->set_name(q.text.data(), q.text.size()) || q.text2.size() > journal_event_c::max_name_length)
      return plat::ERROR_INVALID_PARAMETER;
    // The length was checked above, and the terminator is added by hand because the request's text
    // is copied without one.
    std::memcpy(a->category, q.text2.data(), q.text2.size());
    a->category[q.text2.size()] = 0;
    a->category_length = static_cast<uint16_t>(q.text2.size());
    e = std::move(a);
  }
  if (!append(g, e.get())) return plat::ERROR_IO_DEVICE;
  // Kept for rotate, whose T must not be below the stamp of this event.
  g.newest_stamp = std::max(g.newest_stamp, t);
  reply->bytes.resize(8);
  std::memcpy(reply->bytes.data(), &e->event_id, 8);
  return 0;
}

uint32_t daemon_c::get_file_handle(const request_s& q, reply_s* reply) {
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  const volume_s* vol = nullptr;
  for (const auto& v : it->second.volumes)
    if (v.id == q.volume_id) vol = &v;
  if (!vol) return plat::ERROR_NOT_FOUND;
  std::string rel = q.text;
  // Backslashes are turned first, so that "a\..\b" meets the checks below as "a/../b".
  std::replace(rel.begin(), rel.end(), '\\', '/');
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  // A ".." is refused as a whole part at the start, in the middle or at the end, while a name such
  // as "..x" passes.
  if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0 || rel.find("/../") != std::string::npos ||
      (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0))
    return plat::ERROR_INVALID_NAME;
  const int fd = ::open(backing_path(vol->host_dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return plat::win_error_from_errno(errno);
  reply->fd = fd;
  // This is the descriptor's number inside the daemon; the usable descriptor travels with the
  // reply.
  const uint64_t handle = static_cast<uint64_t>(fd);
  reply->bytes.resize(8);
  std::memcpy(reply->bytes.data(), &handle, 8);
  return 0;
}

// An entry is the path, a zero byte and a 4-byte process id, so "/a/b" takes 9 bytes. The groups
// are searched for the scenario whatever group the request names, and a file held by several roots
// is listed once.
uint32_t daemon_c::opened_files(const request_s& q, reply_s* reply) {
  for (const auto& [h, f] : _open_files) {
    bool held = false;
    for (const auto& [gid, g] : _groups)
      for (const auto& v : g.volumes)
        if (v.host_dir == f.mount->dir)
          for (const auto& r : v.roots)
            if (r.scenario_id == q.scenario_id && under(f.path, r.pattern)) held = true;
    if (!held) continue;
    reply->bytes.insert(reply->bytes.end(), f.path.begin(), f.path.end());
    reply->bytes.push_back(0);
    reply->bytes.resize(reply->bytes.size() + 4);
    std::memcpy(reply->bytes.data() + reply->bytes.size() - 4, &f.pid, 4);
  }
  return 0;
}

uint32_t daemon_c::inject(const request_s& q) {
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  // Gives null for a kind that has no event class.
  std::unique_ptr<journal_event_c> e(new_journal_event(q.kind));
  if (!e) return plat::ERROR_INVALID_PARAMETER;
  e->type = static_cast<uint8_t>(q.kind);
  e->root_index = q.volume_id;
  e->time = now();
  // An over-long name cannot be written: it shows how an unwritable record is reported.
  if (q.text.size() <= journal_event_c::max_name_length) e->set_name(q.text.data(), q.text.size());
  else std::strcpy(e->name, "");
  if (q.text.size() > journal_event_c::max_name_length) {
    driver_error(q.group_id, "cannot write the record of a name of " + std::to_string(q.text.size()) + " bytes");
    return plat::ERROR_IO_DEVICE;
  }
  return ensure_journal(it->second) && append(it->second, e.get()) ? 0 : plat::ERROR_IO_DEVICE;
}

// ---- capture

std::vector<daemon_c::match_s> daemon_c::matches(mount_s* mount, const std::string& path, const std::string& path2) {
  // One match per group and volume, however many roots hold the path, so a change gets one record
  // there. The second path counts too, so a rename into a root from outside it matches.
  std::vector<match_s> out;
  for (auto& [gid, g] : _groups)
    for (const auto& v : g.volumes) {
      if (v.host_dir != mount->dir) continue;
      match_s m{&g, v.id, {}};
      for (const auto& r : v.roots)
        if (under(path, r.pattern) || (!path2.empty() && under(path2, r.pattern))) m.scenarios.insert(r.scenario_id);
      if (!m.scenarios.empty()) out.push_back(std::move(m));
    }
  return out;
}

bool daemon_c::frozen(const std::vector<match_s>& ms) const {
  for (const auto& m : ms)
    for (uint32_t s : m.scenarios) {
      // A scenario without a state entry counts as not frozen. One frozen scenario is enough to
      // hold the change.
      auto it = _states.find({m.group->id, s});
      if (it != _states.end() && it->second.frozen) return true;
    }
  return false;
}

bool daemon_c::needs_approval(const std::vector<match_s>& ms) const {
  for (const auto& m : ms)
    for (uint32_t s : m.scenarios) {
      auto it = _states.find({m.group->id, s});
      if (it != _states.end() && it->second.notify) return true;
    }
  return false;
}

// Returns what op returned, or -EIO when a journal cannot be opened. op runs with _mu held, so it
// must not call opened, closed or another method that takes this lock.
int daemon_c::change(mount_s* mount, const change_s& c, const std::function<int()>& op) {
  std::unique_lock<std::mutex> lock(_mu);
  // A freeze holds changes until thawed, stopped or its connection goes.
  _cv.wait(lock, [&] { return _stopping || !frozen(matches(mount, c.path, c.path2)); });
  // Type 6 is a rename, the one change that can need approval. A daemon that is stopping does not
  // ask.
  if (c.type == 6 && !_stopping) {
    auto ms = matches(mount, c.path, c.path2);
    if (needs_approval(ms)) {
      // There is a first match, since needs_approval found a scenario in the list. One notice goes
      // out, in the name of that match.
      const auto& m = ms.front();
      uint32_t scenario = 0;
      for (uint32_t s : m.scenarios) {
        // The set is in rising order, so the highest id with notify on is the one named.
        auto it = _states.find({m.group->id, s});
        if (it != _states.end() && it->second.notify) scenario = s;
      }
      const uint64_t id = _next_notification++;
      std::vector<unsigned char> ev(notification_size, 0);
      std::memcpy(ev.data(), &id, 8);
      ev[8] = 6;
      ev[9] = 0;  // waits for approval
      std::memcpy(ev.data() + 12, &m.group->id, 2);
      std::memcpy(ev.data() + 14, &m.volume_id, 2);
      // Copies at most 4095 bytes, so the zero-filled field keeps its terminator and a longer path
      // is cut. The paths start at 16 and 4112, the scenario id at 8208.
      std::memcpy(ev.data() + 16, c.path.data(), std::min(c.path.size(), notification_path_field - 1));
      std::memcpy(ev.data() + 16 + notification_path_field, c.path2.data(),
                  std::min(c.path2.size(), notification_path_field - 1));
      std::memcpy(ev.data() + 16 + 2 * notification_path_field, &scenario, 4);
      // In place before the wait below releases _mu, so an approval can find it.
      _pending[id] = {};
      _notifications.push_back(std::move(ev));
      _notify_event.set();
      // Stopping ends the wait like an approval does, so an unload reports no timeout.
      const bool approved = _cv.wait_for(lock, std::chrono::milliseconds(_options.approval_timeout_ms),
                                         [&] { return _stopping || _pending[id].approved; });
      _pending.erase(id);
      if (!approved)
        driver_error(m.group->id, "rename of " + c.path + " to " + c.path2 + " was not approved within " +
                                      std::to_string(_options.approval_timeout_ms) + " ms; it goes on");
      // A freeze may have begun while the rename waited for its approval.
      _cv.wait(lock, [&] { return _stopping || !frozen(matches(mount, c.path, c.path2)); });
    }
  }
  // Matched again, because groups and roots may have changed while the waits released the lock.
  auto ms = matches(mount, c.path, c.path2);
  // The journal is ready before the change, so no change is made that cannot be recorded.
  for (auto& m : ms)
    if (!ensure_journal(*m.group)) return -EIO;
  // The lock stays held through record, so the journal keeps the order of the changes and no
  // rotation falls between a change and its record.
  const int rc = op();
  if (rc >= 0)
    for (const auto& m : ms) record(m, c);
  return rc;
}

void daemon_c::record(const match_s& m, const change_s& c) {
  group_s& g = *m.group;
  const uint64_t t = std::max(now(), g.journal_stamp);
  // The type number picks the class built here, and the casts below rely on that same number.
  std::unique_ptr<journal_event_c> e(new_journal_event(c.type));
  if (!e) return;
  e->type = c.type;
  e->root_index = m.volume_id;
  e->time = t;
  e->set_name(c.path.c_str());
  switch (c.type) {
    case 0:
      static_cast<create_event_c*>(e.get())->mode = c.mode;
      break;
    case 2: {
      auto* w = static_cast<write_event_c*>(e.get());
      w->write_offset = c.offset;
      // Set even when the bytes are left out, so the record still tells which range was written.
      w->written_size = c.size;
      // Bytes are left out only when every scenario holding the file skips them.
      bool skip = true;
      for (uint32_t s : m.scenarios) {
        auto it = _states.find({g.id, s});
        // A scenario without a state entry wants the data.
        if (it == _states.end() || !it->second.skip_data) skip = false;
      }
      if (!skip) {
        // Points at the caller's buffer, which has to last until append at the end of this method.
        w->data = static_cast<const unsigned char*>(c.data);
        w->data_length = c.size;
      }
      break;
    }
    case 3:
      // For a truncation, end holds the new length.
      static_cast<truncate_event_c*>(e.get())->new_length = c.end;
      break;
    case 5:
      static_cast<remove_event_c*>(e.get())->directory = c.directory ? 1 : 0;
      break;
    case 6: {
      auto* r = static_cast<rename_event_c*>(e.get());
      r->directory = c.directory ? 1 : 0;
      r->set_second_name(c.path2.c_str(), m.volume_id);
      break;
    }
    case 7:
      static_cast<change_attributes_event_c*>(e.get())->mode = c.mode;
      break;
    case 8: {
      auto* s = static_cast<change_security_event_c*>(e.get());
      s->security_information = c.security_information;
      s->directory = c.directory ? 1 : 0;
      break;
    }
    case 22: {
      auto* z = static_cast<set_zero_data_event_c*>(e.get());
      z->zero_offset = c.offset;
      z->zero_end = c.end;
      break;
    }
    case 26:
      static_cast<hardlink_event_c*>(e.get())->set_second_name(c.path2.c_str(), m.volume_id);
      break;
    // Other types carry nothing beyond the name, volume and time set above.
    default:
      break;
  }
  append(g, e.get());
}

void daemon_c::opened(uint64_t handle, mount_s* mount, const std::string& path, uint32_t pid) {
  std::lock_guard<std::mutex> g(_mu);
  // A handle number seen again replaces the older entry.
  _open_files[handle] = {mount, path, pid};
}

void daemon_c::closed(uint64_t handle) {
  std::lock_guard<std::mutex> g(_mu);
  _open_files.erase(handle);
}

// An event is the kind in byte 0, the group in bytes 2 and 3, the text length in bytes 4 to 7, and
// then the texts, each ended by a zero. The texts "ab" and "/c" make 6 bytes of text and an event
// of 14.
void daemon_c::push_general(uint8_t kind, uint16_t group, const std::vector<std::string>& texts) {
  std::string data;
  for (const auto& t : texts) {
    data += t;
    data += '\0';
  }
  std::vector<unsigned char> ev(8 + data.size(), 0);
  ev[0] = kind;
  std::memcpy(ev.data() + 2, &group, 2);
  const uint32_t len = static_cast<uint32_t>(data.size());
  std::memcpy(ev.data() + 4, &len, 4);
  std::memcpy(ev.data() + 8, data.data(), data.size());
  _general.push_back(std::move(ev));
  _general_event.set();
}

// Goes to stderr and, as kind 4, into the general queue, so the caller must hold _mu.
void daemon_c::driver_error(uint16_t group, const std::string& text) {
  log_line(text);
  push_general(4, group, {text});
}

// The longest directory wins: with mounts at "/a" and "/a/b", "/a/b/c" belongs to the second.
// "/ab" belongs to neither. Null when no mount holds the path.
mount_s* daemon_c::mount_of_dir(const std::string& host_dir) const {
  mount_s* best = nullptr;
  for (const auto& m : _mounts)
    if (host_dir.compare(0, m->dir.size(), m->dir) == 0 &&
        (host_dir.size() == m->dir.size() || host_dir[m->dir.size()] == '/') &&
        (!best || m->dir.size() > best->dir.size()))
      best = m.get();
  return best;
}

// The daemon's own files on a mounted volume are reached below the mount, so
// they are neither captured nor routed through the daemon itself.
std::string daemon_c::backing_path(const std::string& host_path) const {
  const mount_s* m = mount_of_dir(host_path);
  if (!m) return host_path;
  // With a mount at "/vol" and backing descriptor 7, "/vol/j/x" becomes "/proc/self/fd/7/j/x".
  // Opening the plain path with _mu held would send the request back to this daemon, which may
  // need the same lock to answer.
  return "/proc/self/fd/" + std::to_string(m->backing) + host_path.substr(m->dir.size());
}

}  // namespace vazed
