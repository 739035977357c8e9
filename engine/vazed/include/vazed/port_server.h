// The capture daemon of one host: it plays the change-capture filter "vaze".
// Loaded, it mounts every directory of the host's volume table over itself
// (FUSE 3; the files stay in the covered directory, reached through a
// descriptor opened before the mount) and serves the port "\VazePort". The
// policy decides what gets recorded, the store writes the raw journals.
//
// Locks: _control takes loads and unloads one at a time (held while mounting
// and unmounting; no change or request waits for it); _mounts_mu guards the
// mounts and the attached flag; _sockets the listeners and connections; _mu
// the sync tables, parameters and the failure a test asked for. A request
// holds none of them while the policy or the store works for it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vazed/activity_log.h"
#include "vazed/capture_policy.h"
#include "vazed/event_queue.h"
#include "vazed/journal_store.h"
#include "vazed/request.h"

namespace vazed {

struct mount_s;

struct options_s {
  bool test_ops = false;                 // serve the test operations
  std::string claimed_version;           // tests: the build the daemon names instead of its own
  bool no_version = false;               // tests: the build query answered with nothing
  uint32_t approval_timeout_ms = 30000;  // an unapproved rename goes on after this
  uint32_t freeze_limit_ms = 1800000;    // a freeze not thawed within this lifts itself
  bool mount = true;                     // false: volumes attach by their open directory, unmounted (fuzzing)
  // A control connection that sends no request within this is dropped: it
  // holds neither the control socket nor the daemon's stop.
  int control_request_wait_ms = 5000;
  // A record is on the disk at most this long after its change unless an
  // application syncs sooner (0: each journal as it leaves).
  uint32_t durable_within_ms = 300;
  // Files opened read-only are read past the daemon (see mount_s).
  bool passthrough_reads = false;
  // Requests over io_uring where the kernel offers it (see mount_s).
  bool uring = false;
};

class port_server_c {
 public:
  // How long a stop lets a mount serve files still open through it.
  static constexpr std::chrono::milliseconds retire_patience{2000};

  explicit port_server_c(options_s options);
  ~port_server_c();
  port_server_c(const port_server_c&) = delete;
  port_server_c& operator=(const port_server_c&) = delete;

  // Clears stale mounts, serves the control socket and attaches at once when
  // the registry holds persistent groups. False with the reason.
  bool start(std::string* why);
  void stop();

  // Control requests: HRESULTs.
  int32_t load();
  int32_t unload();
  uint32_t instances();

  struct reply_s {
    int32_t hr = 0;
    std::vector<unsigned char> bytes;
    int fd = -1;  // handed over with the reply, then closed
  };
  // One port request of a connection.
  reply_s handle(uint64_t connection, const void* data, size_t size);

 private:
  int32_t attach_locked_control();
  void detach_locked_control();
  void reload_registry();
  bool serve_port();
  void close_port();
  void retire(std::vector<std::unique_ptr<mount_s>> mounts);
  void reap_retired();
  void accept_loop(int listener, bool control);
  void serve_connection(int fd, uint64_t id);
  void control_request(int fd);

  uint32_t apply(uint64_t connection, const request_s& q, reply_s* reply);
  uint32_t write_event(const request_s& q, reply_s* reply);
  uint32_t get_file_handle(const request_s& q, reply_s* reply);
  uint32_t inject(const request_s& q);
  std::string backing_path(const std::string& host_path);
  // The file systems below the mounts, synced; true when each could be.
  bool sync_volumes();

  options_s _options;
  event_queue_c _events;
  std::atomic<bool> _ending{false};  // the members the store's durer syncs through go
  activity_log_c _activity;
  bool _activity_open = false;
  journal_store_c _store;
  capture_policy_c _policy;

  std::mutex _control;  // load and unload, one at a time
  std::mutex _mounts_mu;
  bool _attached = false;
  bool _instances_lost = false;  // a test's detachment: no instances until the next load or unload
  std::vector<std::unique_ptr<mount_s>> _mounts;
  std::vector<std::unique_ptr<mount_s>> _retired;  // off their directories, still serving open files

  std::mutex _mu;
  std::map<uint32_t, uint32_t> _parameters;
  std::map<std::tuple<uint16_t, uint16_t, uint16_t>, std::vector<std::pair<std::string, uint64_t>>> _sync;
  int32_t _fail_next = 0;

  // Sockets: the control socket lives with the daemon, the port while attached.
  std::mutex _sockets;
  int _control_fd = -1;
  int _port_fd = -1;
  std::thread _control_thread;
  std::thread _port_thread;
  struct connection_s {
    int fd = -1;
    uint32_t pid = 0;  // the peer's process
  };
  std::map<uint64_t, connection_s> _connections;
  std::vector<std::thread> _connection_threads;
  uint64_t _next_connection = 1;
};

}  // namespace vazed
