// The capture daemon of one host: it plays the change-capture filter "vaze".
// Loaded, it mounts every directory of the host's volume table over itself
// (FUSE 3; the files stay in the covered directory, reached through a
// descriptor opened before the mount), serves the port "\VazePort" and writes
// every change below a registered root directory into its group's raw journal.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "vazed/request.h"

class journal_writer_c;
class journal_event_c;

namespace vazed {

inline constexpr const char* filter_name = "vaze";
inline constexpr const char16_t* port_name = u"\\VazePort";
inline constexpr const char* general_event_name = "Global\\VazeGeneralEventInQueue";
inline constexpr const char* notify_event_name = "Global\\VazeNotifyEventInQueue";

struct options_s {
  bool test_ops = false;                 // serve the test operations
  uint32_t approval_timeout_ms = 30000;  // an unapproved rename goes on after this
  std::function<uint64_t()> clock;       // seconds since 1970; the system clock when empty
};

struct mount_s;

// One change as the file-system side reports it.
struct change_s {
  uint8_t type = 0;   // journal event type
  std::string path;   // inside the volume, '/' first
  std::string path2;  // rename target, new hard link
  bool directory = false;
  uint32_t mode = 0;
  uint64_t offset = 0;
  uint64_t end = 0;  // zeroed range end, new length
  const void* data = nullptr;
  uint32_t size = 0;
  uint32_t security_information = 0;
};

class daemon_c {
 public:
  explicit daemon_c(options_s options);
  ~daemon_c();
  daemon_c(const daemon_c&) = delete;
  daemon_c& operator=(const daemon_c&) = delete;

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
  void connection_closed(uint64_t connection);

  // Called by the file-system side: waits while a scenario of the path is
  // frozen or a rename waits for approval, then runs op and, when op succeeds
  // (0 or more), writes the change's record, both under the capture lock.
  int change(mount_s* mount, const change_s& c, const std::function<int()>& op);
  // A file handle opened or closed (for the list of open files).
  void opened(uint64_t handle, mount_s* mount, const std::string& path, uint32_t pid);
  void closed(uint64_t handle);

 private:
  struct root_s {
    uint16_t id;
    uint32_t scenario_id;
    std::string pattern;
  };
  struct volume_s {
    uint16_t id = 0;
    std::string guid_path;  // driver form
    std::string host_dir;
    std::vector<root_s> roots;
  };
  struct group_s {
    uint16_t id = 0;
    std::string directory;  // driver form
    std::string host_dir;
    uint32_t flags = 0;
    std::vector<volume_s> volumes;
    std::unique_ptr<journal_writer_c> writer;
    std::string journal_name;
    uint64_t journal_stamp = 0;
    uint64_t newest_stamp = 0;  // header and user events of the open journal
    uint64_t floor = 0;         // the next journal's stamp is at least this
    uint64_t sequence = 0;
    uint32_t records = 0;
  };
  struct scenario_state_s {
    bool suspended = false;
    bool frozen = false;
    uint64_t freezer = 0;  // the connection whose freeze it is
    bool notify = false;
    bool skip_data = false;
    bool deny_mount_rename = false;
  };
  struct pending_s {
    bool approved = false;
  };
  struct match_s {
    group_s* group;
    uint16_t volume_id;
    std::set<uint32_t> scenarios;
  };
  struct open_file_s {
    mount_s* mount;
    std::string path;
    uint32_t pid;
  };

  uint64_t now() const;
  int32_t attach_locked_control();
  void detach_locked_control();
  void reload_registry();
  bool serve_port();
  void close_port();
  void accept_loop(int listener, bool control);
  void serve_connection(int fd, uint64_t id, bool control);
  void control_request(int fd);

  uint32_t apply(uint64_t connection, const request_s& q, reply_s* reply);
  uint32_t create_group(const request_s& q);
  uint32_t add_root_dirs(const request_s& q);
  uint32_t change_state(uint64_t connection, const request_s& q);
  uint32_t rotate(group_s& g, bool announce_dir_change, const std::string& new_dir, uint64_t* stamp);
  uint32_t write_event(const request_s& q, reply_s* reply);
  uint32_t get_file_handle(const request_s& q, reply_s* reply);
  uint32_t opened_files(const request_s& q, reply_s* reply);
  uint32_t inject(const request_s& q);

  std::vector<match_s> matches(mount_s* mount, const std::string& path, const std::string& path2);
  bool frozen(const std::vector<match_s>& m) const;
  bool needs_approval(const std::vector<match_s>& m) const;
  bool ensure_journal(group_s& g);
  bool append(group_s& g, journal_event_c* e);
  void record(const match_s& m, const change_s& c);
  void push_general(uint8_t kind, uint16_t group, const std::vector<std::string>& texts);
  void driver_error(uint16_t group, const std::string& text);
  std::string backing_path(const std::string& host_path) const;
  mount_s* mount_of_dir(const std::string& host_dir) const;

  options_s _options;
  std::mutex _control;  // load and unload, one at a time
  std::mutex _mu;       // the capture lock: all state below
  std::condition_variable _cv;
  bool _attached = false;
  bool _stopping = false;
  std::vector<std::unique_ptr<mount_s>> _mounts;
  std::map<uint16_t, group_s> _groups;
  std::map<std::pair<uint16_t, uint32_t>, scenario_state_s> _states;
  std::map<uint32_t, uint32_t> _parameters;
  std::map<std::tuple<uint16_t, uint16_t, uint16_t>, std::vector<std::pair<std::string, uint64_t>>> _sync;
  std::map<uint64_t, open_file_s> _open_files;
  std::deque<std::vector<unsigned char>> _general;
  std::deque<std::vector<unsigned char>> _notifications;
  std::map<uint64_t, pending_s> _pending;
  uint64_t _next_notification = 1;
  int32_t _fail_next = 0;
  plat::named_event_c _general_event;
  plat::named_event_c _notify_event;

  // Sockets: the control socket lives with the daemon, the port while attached.
  std::mutex _sockets;
  int _control_fd = -1;
  int _port_fd = -1;
  std::thread _control_thread;
  std::thread _port_thread;
  std::map<uint64_t, int> _connections;
  std::vector<std::thread> _connection_threads;
  uint64_t _next_connection = 1;
};

}  // namespace vazed
