/*
 * Two threads accept connections: one answers the filter manager's requests itself, the other
 * gives each port connection its own thread and its own map of subjects. A request is decoded,
 * handled and answered with an HRESULT and reply bytes, while failures also become texts in one
 * queue that a fetch on any connection empties. Starting a subject opens its directories beneath
 * their volumes, claims the root and then mounts an overlay or takes a copy; stopping undoes that.
 * Covered roots, connections and messages are shared under _mu, but a subject map is touched by
 * its connection's thread alone.
 */
#include "zkrwd/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fltlib/fltlib.h"
#include "named_event/named_event.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/filter_port.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/tree_copy.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"
#include "zkrwd/request.h"
#include "zkrwd/restore.h"

namespace zkrwd {

namespace {

using zkrw_wire::error_message;
using zkrw_wire::filter_name;
using zkrw_wire::message_event;
using zkrw_wire::port_name;

const int32_t hr_invalid = plat::hresult_from_win32(plat::ERROR_INVALID_PARAMETER);
const int32_t hr_not_found = plat::hresult_from_win32(plat::ERROR_PATH_NOT_FOUND);
// More than a reply code: serve() tries a stop again only when it gets this value.
const int32_t hr_busy = plat::hresult_from_win32(plat::ERROR_BUSY);
const int32_t hr_exists = plat::hresult_from_win32(plat::ERROR_ALREADY_EXISTS);
const int32_t hr_failed = plat::hresult_from_win32(plat::ERROR_IO_DEVICE);
const int32_t hr_running = plat::hresult_from_win32(plat::ERROR_SERVICE_ALREADY_RUNNING);

std::string le32(uint32_t v) {
  std::string b;
  le_n::append32(b, v);
  return b;
}

// A path below a volume: "\", or "\a\b" with plain names; '/' ',' ':' '='
// would change what the overlay's options or the lookup say, a control
// character (a line break) what a subject's record says.
bool relative_below(const std::string& path, std::string* rel) {
  // "\a\b" gives "a/b" and "\" gives an empty rel, meaning the volume's directory itself. One
  // trailing backslash is accepted, but "\a\\b" is refused for its empty name. On false, rel may
  // hold the names read so far.
  if (path.empty() || path[0] != '\\') return false;
  rel->clear();
  size_t at = 1;
  while (at < path.size()) {
    const size_t end = path.find('\\', at);
    const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/,:=") != std::string::npos) return false;
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 name would be negative
    // there, compare below 0x20 and be refused.
    for (const char c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    *rel += (rel->empty() ? "" : "/") + name;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return true;
}

// The directory of a volume of the table: one it names, or the drive whose
// volume GUID name it is.
std::string volume_host_dir(const std::string& guid) {
  std::string dir = plat::volume_dir(guid);
  if (!dir.empty()) return dir;
  // Reached when the table has no entry under the name itself. The volume GUID name of each drive
  // is then compared without regard to case, and the first two characters of the drive that
  // matches, such as "C:", are looked up.
  const std::string wanted = "\\\\?\\" + guid + "\\";
  for (const std::string& name : plat::volume_table_names()) {
    std::string of;
    if (name.size() == 3 && name[1] == ':' && plat::get_volume_name_for_volume_mount_point(name, &of) &&
        strcasecmp(of.c_str(), wanted.c_str()) == 0)
      return plat::volume_dir(name.substr(0, 2));
  }
  return {};
}

// The directory of a volume name ("\??\Volume{...}\") and a path below it,
// opened beneath the volume's directory without following a link.
int open_beneath(const std::string& volume, const std::string& path, std::string* why) {
  if (volume.size() < 6 || volume.compare(0, 4, "\\??\\") != 0 || volume.back() != '\\') {
    *why = "not a volume name: " + volume;
    return -1;
  }
  const std::string dir = volume_host_dir(volume.substr(4, volume.size() - 5));
  std::string rel;
  if (dir.empty() || !relative_below(path, &rel)) {
    *why = "no such volume or path: " + volume + path;
    return -1;
  }
  plat::unique_fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    *why = "the volume's directory cannot be opened: " + dir;
    return -1;
  }
  // root closes its descriptor on return, so the caller, who owns the result, gets a duplicate.
  if (rel.empty()) return ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
  const int fd = plat::fs().open_beneath(root.get(), rel.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) *why = "cannot be reached beneath its volume: " + volume + path + ": " + std::strerror(errno);
  return fd;
}

// The name that reaches an open directory itself, whatever path led there;
// "/." so that lstat and the like see the directory, not the descriptor's link.
std::string fd_name(int fd) { return "/proc/self/fd/" + std::to_string(fd) + "/."; }

// The path the kernel now gives for an open directory, with links already resolved. Empty when it
// cannot be read, which start_subject() refuses. readlink() writes no terminator, hence the
// explicit length.
std::string fd_path(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// An octal-escaped field of mountinfo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "\040" is octal 40, so 32, a blank. Adding 3 here and 1 in the loop's step passes all four
    // characters.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True for dir itself too. The character after the prefix must be '/', so "/a/bc" is not below
// "/a/b".
bool below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The realtime clock, because restore_tree() compares this value with the status change times of
// files; a steady clock would not share their epoch.
int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string subjects_dir() { return plat::host_path("zkrwd/subjects"); }

// "key=value" lines; a subject's record keeps its paths as written (a name
// may end in a blank), the settings are trimmed.
std::map<std::string, std::string> read_pairs(const std::string& path, bool trimmed = true) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Split at the first '=' only, so a value may hold more of them. A missing file gives an empty
    // map, and of two lines with the same key the later one counts.
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [trimmed](std::string t) {
      if (!trimmed) return t;
      const size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

}  // namespace

// Read again for each subject started, so a changed setting holds from the next start on, without
// a new daemon. Any value but the two known ones falls back to the choice by uid. A running
// subject isn't affected: stop_subject() goes by what the subject recorded.
std::string daemon_c::backend() {
  const std::string chosen = read_pairs(plat::host_path("zkrwd/settings.cfg"))["backend"];
  if (chosen == "copy" || chosen == "overlay") return chosen;
  return ::geteuid() == 0 ? "overlay" : "copy";
}

bool daemon_c::finish_restores(std::string* why) {
  DIR* d = ::opendir(subjects_dir().c_str());
  // Without the directory no subject was ever recorded, so there is nothing to finish.
  if (!d) return true;
  // The names are collected first, so that unlinking records does not change the directory while
  // it is being read.
  std::vector<std::string> records;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') records.push_back(subjects_dir() + "/" + e->d_name);
  ::closedir(d);
  for (const std::string& r : records) {
    auto pairs = read_pairs(r, false);
    std::string failure;
    // A record is unlinked only after its restore succeeded. A failure keeps it and makes start()
    // fail, so the daemon does not serve, and the next start tries again.
    if (!restore_tree(pairs["source"], pairs["copy"], std::strtoll(pairs["since"].c_str(), nullptr, 10), &failure)) {
      *why = "the restore of " + pairs["source"] + " left by an earlier daemon cannot be finished: " + failure;
      return false;
    }
    ::unlink(r.c_str());
  }
  return true;
}

std::vector<std::string> leftover_overlays() {
  std::vector<std::string> dirs;
  for (const std::string& name : plat::volume_table_names()) {
    const std::string dir = plat::volume_dir(name);
    // mountinfo lists resolved paths, so a volume directory reached through a link has to be
    // resolved before the two can be compared.
    char real[PATH_MAX];
    if (!dir.empty() && ::realpath(dir.c_str(), real)) dirs.push_back(real);
  }
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    fields >> id >> parent >> dev >> root >> point;
    // The number of optional fields varies from line to line; a lone "-" ends them, and the file
    // system type follows it.
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    if (type != "overlay") continue;
    const std::string mount_point = unescape(point);
    for (const std::string& d : dirs)
      if (below(mount_point, d)) {
        out.push_back(mount_point);
        // Volume directories may lie inside one another; without the break such a mount point
        // would be listed, and then unmounted, more than once.
        break;
      }
  }
  return out;
}

// What the daemon itself used below a subject's directory, then the
// directory when nothing else is left in it.
static void remove_subject_spool(const std::string& spool) {
  // An empty spool would make the paths below "/data" and "/cm" at the root of the file system.
  if (spool.empty()) return;
  std::error_code ec;
  for (const char* part : {"data", "cm"}) std::filesystem::remove_all(spool + "/" + part, ec);
  // remove() takes only an empty directory, so anything else found in the spool keeps it in place.
  // The error code overloads let a failure pass without an exception.
  std::filesystem::remove(spool, ec);
}

daemon_c::daemon_c() = default;
daemon_c::~daemon_c() { stop(); }

// The order matters: leftovers are cleared and the event is opened before the sockets listen, so
// no request meets a root that is still covered or half restored. _event is not assigned again
// once the threads run, which is why they read the pointer without a lock.
bool daemon_c::start(std::string* why) {
  // An overlay left by a daemon that died would hold a replica root covered for good.
  const std::vector<std::string> left = leftover_overlays();
  // Backwards, because a later line may be a mount that lies on or inside an earlier one and keeps
  // it busy.
  for (auto it = left.rbegin(); it != left.rend(); ++it)
    if (::umount2(it->c_str(), UMOUNT_NOFOLLOW) != 0) {
      *why = "an overlay left over " + *it + " cannot be unmounted: " + std::strerror(errno);
      return false;
    }
  if (!finish_restores(why)) return false;
  _event = std::make_unique<plat::named_event_c>();
  // The daemon serves without the event too: messages still queue and can be fetched, only nobody
  // is woken for them.
  if (!_event->open(message_event)) _event.reset();
  plat::make_dirs(plat::host_path("fltports"));
  _control_fd = plat::listen_seqpacket(plat::filter_manager_socket(filter_name), why);
  if (_control_fd < 0) return false;
  _port_fd = plat::listen_seqpacket(plat::filter_port_socket(port_name), why);
  if (_port_fd < 0) {
    ::close(_control_fd);
    _control_fd = -1;
    return false;
  }
  _control_thread = std::thread([this] { accept_loop(_control_fd, true); });
  _port_thread = std::thread([this] { accept_loop(_port_fd, false); });
  return true;
}

void daemon_c::stop() {
  // Makes a second call do nothing, as when the destructor follows an explicit stop(). The flag is
  // not cleared again, so one object serves for one start.
  if (_stopping.exchange(true)) return;
  for (int fd : {_control_fd, _port_fd})
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // The accepting threads end first: after these joins no connection can be added, and the list
  // taken below is complete.
  if (_control_thread.joinable()) _control_thread.join();
  if (_port_thread.joinable()) _port_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(_mu);
    for (int fd : _connections) ::shutdown(fd, SHUT_RDWR);
    threads.swap(_connection_threads);
  }
  // Joined without holding _mu, which serve() needs to leave; holding it here would deadlock.
  for (auto& t : threads) t.join();
  // Closed only now that no thread uses them; closed earlier, their numbers could be given to
  // other files while accept4() still used them.
  for (int fd : {_control_fd, _port_fd})
    if (fd >= 0) ::close(fd);
  ::unlink(plat::filter_manager_socket(filter_name).c_str());
  ::unlink(plat::filter_port_socket(port_name).c_str());
  _control_fd = _port_fd = -1;
}

void daemon_c::accept_loop(int listener, bool control) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool own = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    // Handled on the accepting thread, so control requests are answered one at a time.
    if (own && control) control_request(fd);
    if (!own || control) {
      ::close(fd);
      continue;
    }
    // stop() joins this thread before it takes the lists, so a connection added here is still shut
    // down and its thread joined.
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping) {
      ::close(fd);
      return;
    }
    _connections.push_back(fd);
    _connection_threads.emplace_back([this, fd] { serve(fd); });
  }
}

void daemon_c::control_request(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A caller that connects and sends nothing would otherwise hold up every later control request;
  // after five seconds it is dropped without an answer.
  if (::poll(&p, 1, 5000) <= 0) return;
  char buf[600];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  int32_t hr = hr_invalid;
  uint32_t value = 0, op = 0;
  // A failed or short recv() leaves op at 0 and skips the name check, so the answer is hr_invalid.
  // A full request is the operation in four bytes and then the filter's name without a terminator.
  if (n >= 4) std::memcpy(&op, buf, 4);
  if (n >= 4 && std::string(buf + 4, static_cast<size_t>(n) - 4) == filter_name) {
    if (op == plat::filter_control_load) {
      // exchange() tests and sets in one step: the first load answers 0, a second one hr_running
      // until an unload. Neither touches the subjects.
      hr = _loaded.exchange(true) ? hr_running : 0;
    } else if (op == plat::filter_control_unload) {
      _loaded = false;
      hr = 0;
    } else if (op == plat::filter_control_instances) {
      value = _loaded ? 1 : 0;
      hr = 0;
    }
  }
  char out[8];
  std::memcpy(out, &hr, 4);
  std::memcpy(out + 4, &value, 4);
  ::send(fd, out, sizeof out, MSG_NOSIGNAL);
}

void daemon_c::serve(int fd) {
  std::map<uint32_t, subject_s> subjects;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // The socket keeps packet boundaries, so one recv() is one request. It returns 0 when the peer
    // has closed or stop() has shut the socket down.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string reply;
    const int32_t hr = handle(subjects, buf.data(), static_cast<size_t>(n), &reply);
    const std::string out = std::string(reinterpret_cast<const char*>(&hr), 4) + reply;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
  }
  // The engine is gone: its subjects are stopped, a busy overlay as soon as
  // whatever holds files in it lets go.
  while (!subjects.empty()) {
    const uint32_t id = subjects.begin()->first;
    // Copied before the stop, which erases the entry that holds it.
    const std::string spool = subjects.begin()->second.spool;
    const int32_t hr = stop_subject(subjects, id);
    if (hr == 0) {
      // The engine would have removed the subject's directory once it was stopped.
      remove_subject_spool(spool);
      continue;
    }
    // Only a busy overlay lets go by waiting; any other failure would fail
    // again and again, and the daemon's own end cannot wait: the subject is
    // given up (its message queued), and the next start clears what is left.
    if (_stopping || hr != hr_busy) {
      // Without this the entry would stay in the map and the loop would never end.
      drop_subject(subjects, subjects.begin());
      continue;
    }
    plat::sleep_for_ms(100);
  }
  // Erased from the list and closed under one lock, so stop() cannot shut down a number that
  // already belongs to another file.
  std::lock_guard<std::mutex> g(_mu);
  for (auto it = _connections.begin(); it != _connections.end(); ++it)
    if (*it == fd) {
      _connections.erase(it);
      break;
    }
  ::close(fd);
}

int32_t daemon_c::handle(std::map<uint32_t, subject_s>& subjects, const void* data, size_t n, std::string* reply) {
  request_s r;
  std::string why;
  if (!decode_request(data, n, &r, &why)) {
    queue_message("a request was refused: " + why);
    return hr_invalid;
  }
  switch (r.kind) {
    case kind_start:
      return start_subject(subjects, r.subject, r.source_volume, r.source_path, r.spool_volume, r.spool_path);
    case kind_stop:
      return stop_subject(subjects, r.subject);
    case kind_config:
      // Only setting 0 with the value 0 or 1 is accepted, and nothing is stored.
      return r.config == 0 && r.value <= 1 ? 0 : hr_invalid;
    case kind_fetch: {
      std::string text;
      {
        std::lock_guard<std::mutex> g(_mu);
        if (!_messages.empty()) {
          text = _messages.front();
          _messages.pop_front();
        }
        // Reset under the lock: a message queued meanwhile sets it again after.
        if (_messages.empty() && _event) _event->reset();
      }
      // With nothing queued the reply is three zero numbers, twelve bytes, and still a success.
      if (text.empty()) {
        *reply = le32(0) + le32(0) + le32(0);
        return 0;
      }
      // The seven characters of the code and two terminators make the 9 taken off, so a long text
      // is cut and the body stays within max_reply_data.
      std::string body = std::string("ER00139") + '\0' + text.substr(0, zkrw_wire::max_reply_data - 9) + '\0';
      *reply = le32(error_message) + le32(0) + le32(static_cast<uint32_t>(body.size())) + body;
      return 0;
    }
  }
  return hr_invalid;
}

int32_t daemon_c::start_subject(std::map<uint32_t, subject_s>& subjects, uint32_t id,
                                const std::string& source_volume, const std::string& source_path,
                                const std::string& spool_volume, const std::string& spool_path) {
  // Ids count within one connection; two connections may use the same id for different roots.
  if (subjects.count(id)) {
    queue_message("subject " + std::to_string(id) + " is started already");
    return hr_exists;
  }
  std::string why;
  plat::unique_fd source(open_beneath(source_volume, source_path, &why));
  // The spool is opened only after the source was, so why keeps the reason of the first failure.
  plat::unique_fd spool(source.get() >= 0 ? open_beneath(spool_volume, spool_path, &why) : -1);
  if (source.get() < 0 || spool.get() < 0) {
    queue_message(why);
    return hr_not_found;
  }
  plat::unique_fd data(plat::fs().open_beneath(spool.get(), "data", O_PATH | O_DIRECTORY, 0));
  plat::unique_fd cm(plat::fs().open_beneath(spool.get(), "cm", O_PATH | O_DIRECTORY, 0));
  if (data.get() < 0 || cm.get() < 0) {
    queue_message("the spool " + spool_path + " has no data and cm directories");
    return hr_not_found;
  }
  const bool overlay = backend() == "overlay";
  struct statfs fs {};
  if (overlay &&
      (::fstatfs(data.get(), &fs) != 0 || fs.f_type == FUSE_SUPER_MAGIC || fs.f_type == OVERLAYFS_SUPER_MAGIC)) {
    queue_message("the spool " + spool_path + " lies on a file system the overlay cannot use (FUSE or overlay)");
    return hr_invalid;
  }
  // Taken from the open descriptors, so the checks below judge the directories really reached and
  // not the names the request gave.
  const std::string source_host = fd_path(source.get()), data_host = fd_path(data.get()), cm_host = fd_path(cm.get());
  // Checked both ways: a copy inside its own source would take itself in, and a source inside the
  // copy would be written over.
  if (below(data_host, source_host) || below(source_host, data_host)) {
    queue_message("the spool " + spool_path + " and the source " + source_path + " overlap");
    return hr_invalid;
  }
  // These characters separate or escape parts of the mount options. The check holds for the copy
  // backend too, and also catches a path fd_path() could not read.
  for (const std::string* p : {&source_host, &data_host, &cm_host})
    if (p->empty() || p->find_first_of(",:=\\") != std::string::npos) {
      queue_message("a directory the overlay's options cannot name: " + *p);
      return hr_invalid;
    }
  const std::string spool_host = fd_path(spool.get());
  // Claimed after all checks, so the refusals above have nothing to give back; from here on each
  // failure must release the root.
  if (!claim_root(source_host)) {
    queue_message("the root " + source_host + " is covered already");
    return hr_exists;
  }
  if (!overlay) {
    const int32_t hr = start_copy(subjects, id, source, source_host, data_host);
    if (hr == 0)
      subjects[id].spool = spool_host;
    else
      release_root(source_host);
    return hr;
  }
  const std::string options = "lowerdir=" + source_host + ",upperdir=" + data_host + ",workdir=" + cm_host;
  // Mounts over the directory that was opened, even if its path has come to name another one
  // since.
  const std::string target = "/proc/self/fd/" + std::to_string(source.get());
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    queue_message("the overlay over " + source_host + " cannot be mounted: " + std::strerror(errno));
    release_root(source_host);
    return hr_failed;
  }
  // copy stays empty and source_fd stays -1; stop_subject() takes the empty copy as the sign of an
  // overlay.
  subject_s mounted;
  mounted.source = source_host;
  mounted.spool = spool_host;
  subjects[id] = mounted;
  ++_subjects;
  return 0;
}

int32_t daemon_c::start_copy(std::map<uint32_t, subject_s>& subjects, uint32_t id, plat::unique_fd& root,
                             const std::string& source, const std::string& copy) {
  // The time in the record's name keeps subjects with equal ids on different connections apart.
  // since_ns is read before the copy begins, so a file written while the copy runs counts as
  // changed.
  subject_s s{source, copy, subjects_dir() + "/" + std::to_string(now_ns()) + "-" + std::to_string(id), now_ns(), ""};
  // Recorded before the copy: a crash from here on is finished by the next start.
  plat::make_dirs(subjects_dir());
  const std::string text = "source=" + source + "\ncopy=" + copy + "\nsince=" + std::to_string(s.since_ns) + "\n";
  if (!plat::write_file_atomic(s.record, text, 0600)) {
    queue_message("the subject of " + source + " cannot be recorded");
    return hr_failed;
  }
  // Copied and restored through the directory opened beneath its volume: a
  // link put in place of the source or a parent of it is never followed.
  if (!plat::copy_tree(fd_name(root.get()), copy)) {
    queue_message("the copy of " + source + " cannot be taken: " + std::strerror(errno));
    ::unlink(s.record.c_str());
    return hr_failed;
  }
  // The descriptor passes to the subject, and drop_subject() closes it. On the failures above it
  // stays with the caller.
  s.source_fd = root.release();
  subjects[id] = s;
  ++_subjects;
  return 0;
}

// The subject is forgotten only after a successful stop; on a failure the entry and its claim on
// the root stay, so the same id can be stopped again.
int32_t daemon_c::stop_subject(std::map<uint32_t, subject_s>& subjects, uint32_t id) {
  auto it = subjects.find(id);
  if (it == subjects.end()) return hr_not_found;
  if (!it->second.copy.empty()) {
    std::string why;
    const std::string dir = fd_name(it->second.source_fd);
    if (!restore_tree(dir, it->second.copy, it->second.since_ns, &why)) {
      // The reason may name files through the descriptor, as in "/proc/self/fd/9/.", which means
      // nothing to a reader; the source's host path takes its place.
      for (size_t at = why.find(dir); at != std::string::npos; at = why.find(dir, at + 1))
        why.replace(at, dir.size(), it->second.source);
      queue_message("the root " + it->second.source + " cannot be restored: " + why);
      return hr_failed;
    }
    ::unlink(it->second.record.c_str());
    drop_subject(subjects, it);
    return 0;
  }
  // Never detached lazily: a stop that is reported done leaves the source as it was.
  if (::umount2(it->second.source.c_str(), UMOUNT_NOFOLLOW) != 0) {
    // Saved at once, because building and queueing the message may change errno before the choice
    // below.
    const int err = errno;
    queue_message("the overlay over " + it->second.source + " cannot be unmounted: " + std::strerror(err));
    return err == EBUSY ? hr_busy : hr_failed;
  }
  drop_subject(subjects, it);
  return 0;
}

bool daemon_c::claim_root(const std::string& source) {
  std::lock_guard<std::mutex> g(_mu);
  return _covered.insert(source).second;
}

void daemon_c::release_root(const std::string& source) {
  std::lock_guard<std::mutex> g(_mu);
  _covered.erase(source);
}

// Undoes neither mount nor copy; that is the caller's part. The caller must not hold _mu, which
// release_root() takes, and must not use the iterator afterwards. The root is released before the
// erase because its name lives in the entry.
void daemon_c::drop_subject(std::map<uint32_t, subject_s>& subjects, std::map<uint32_t, subject_s>::iterator it) {
  if (it->second.source_fd >= 0) ::close(it->second.source_fd);
  release_root(it->second.source);
  subjects.erase(it);
  --_subjects;
}

void daemon_c::queue_message(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(_mu);
    // A busy unmount queues a text at every retry. At 1024 waiting texts new ones are dropped and
    // the older ones kept.
    if (_messages.size() < 1024) _messages.push_back(text);
  }
  // A fetch may take the text before this call. The event is then set with an empty queue, and the
  // next fetch gets the empty reply and resets it.
  if (_event) _event->set();
}

size_t daemon_c::queued_messages() {
  std::lock_guard<std::mutex> g(_mu);
  return _messages.size();
}

}  // namespace zkrwd
