// Engine processes for the tests (haengine, haengine_doubles, vazed): each with its
// own host root, started with posix_spawn (no fork of the threaded test program),
// ready when the program says so over the sd_notify protocol (NOTIFY_SOCKET, a
// datagram "READY=1" sent once it listens), stopped by SIGTERM or kill -9 and
// started again on the same root. Every wait has a deadline.
//
//   ha_test::launch_s launch;   // program, args, root, env, stdin_text, ready_timeout
//   launch.program = HAENGINE_PATH; launch.args = {"-p", std::to_string(port)}; launch.root = root;
//   ha_test::process_c engine = ha_test::start_engine(launch);
//   ASSERT_TRUE(engine.ready()) << engine.failure();
//   ...
//   EXPECT_EQ(engine.stop(), 0) << engine.output();     // SIGTERM, exit status
//   ASSERT_TRUE(engine.restart()) << engine.failure();  // same program, arguments, root
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ha_test {

struct launch_s {
  std::string program;
  std::vector<std::string> args;  // after the program's name
  std::string root;               // HA_HOST_ROOT of the child; its output goes to <root>/child_out.txt
  std::vector<std::string> env;   // "NAME=value", replacing the test's own
  std::string stdin_text;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(120)};
  bool append_output = false;  // keep what earlier runs wrote there (a restart does)
  // A network namespace's name (netns.h): the child runs inside it, its
  // listening sockets too; empty: the test's own.
  std::string netns;
};

// One child program. Movable; the destructor kills (-9) a child still running,
// and the capture daemon's mounts a killed one left below its host root go.
class process_c {
 public:
  process_c() = default;
  ~process_c();
  process_c(process_c&& other) noexcept;
  process_c& operator=(process_c&& other) noexcept;
  process_c(const process_c&) = delete;
  process_c& operator=(const process_c&) = delete;

  pid_t pid() const { return _pid; }
  bool running() const { return _pid > 0; }
  const launch_s& launch() const { return _launch; }
  // Everything the child wrote on stdout and stderr.
  std::string output() const;
  // Why the start, the wait for readiness or a stop failed, with the child's output.
  const std::string& failure() const { return _failure; }
  // The sd_notify messages received so far, in order.
  const std::vector<std::string>& notifications() const { return _notes; }

  // Waits for "READY=1" until the launch's timeout; false (and failure()) when the
  // child ended first, never said it or the time ran out.
  bool ready();
  // The raw wait status; kills the child and fails the test past the timeout
  // (default: the launch's ready_timeout).
  int wait();
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM, then the exit status (-1 when killed by a signal or past the timeout).
  int stop();
  // kill -9 and reap.
  void kill();
  void signal(int sig) const;
  // Stops (SIGTERM) a running child, then starts the same launch again and waits until it is ready.
  bool restart();

 private:
  friend process_c spawn(const launch_s& launch);
  void _close();
  bool _receive(int timeout_ms);  // one batch of notifications; false on timeout or child exit
  void _reap(int status);

  launch_s _launch;
  pid_t _pid = -1;
  int _notify_fd = -1;
  int _pid_fd = -1;
  int _status = 0;
  bool _ready = false;
  std::vector<std::string> _notes;
  std::string _failure;
};

// The engines of one test belong to one deployment: the deployment secret of
// the test's own host root (made when it has none) is copied into root when
// root has none yet. spawn does it for every child; a test that starts a peer
// by other means calls it itself.
void share_deployment_secret(const std::string& root);
// A secret of its own for root: an engine of another deployment than the test's.
void give_own_deployment_secret(const std::string& root);
// The TLS pair made once with the build, copied into root's "vq_cert" unless
// it holds a pair: every program of the transport (engines, z_sender, the
// peers of the tests) makes an RSA key on its first TLS connection for a host
// root without one, a few tenths of a second of CPU each. spawn does it for
// every child; a test that starts a peer by other means calls it itself.
void share_default_cert(const std::string& root);

// Starts the program; does not wait for readiness (verbs, runs that end by themselves).
// An env entry "NOTIFY_SOCKET=..." keeps the caller's socket (no readiness then).
process_c spawn(const launch_s& launch);
// Starts the program and waits until it is ready; check ready() on the result.
process_c start_engine(const launch_s& launch);

// Takes away the capture daemon's (vazed's) mounts at or below root, as a
// daemon killed with -9 leaves them (dead: "Transport endpoint is not
// connected"); the number taken away.
int clear_capture_mounts(const std::string& root);

// A TCP socket bound and listening on a free port; closed by the destructor.
struct held_port_s {
  int fd = -1;
  uint16_t port = 0;
  held_port_s();
  ~held_port_s();
  held_port_s(const held_port_s&) = delete;
  held_port_s& operator=(const held_port_s&) = delete;
};
// A port that was free a moment ago and that no other test process was given
// in the last minutes.
uint16_t free_port();
// True when nobody listens on or holds the port.
bool port_is_free(uint16_t port);

// The differences between two directory trees, one line each ("size a/b",
// "content a/b", "mode a/b", "owner a/b", "mtime a/b", "link a/b", "links a/b",
// "type a/b", "only in left a/b", ...): every entry by type, mode, owner and group
// and modification time (nanoseconds), regular files by size and SHA-256 of their
// content, symbolic links by target, never followed, and which names of the tree
// share an inode ("links": the names sharing one with it differ). Empty when equal.
// Directories' times only with dir_times ("mtime ." for the roots themselves).
struct tree_compare_s {
  bool times = true;  // compare modification times
  long time_unit_ns = 1;  // times cut to this unit first (1000000000: whole seconds)
  std::vector<std::string> ignore = {};  // relative paths left out, with what is beneath them
  bool owners = true;  // compare owner and group
  bool links = true;   // compare hard-link groups
  bool contents = true;  // compare regular files' content digests (sizes always)
  // Compare directories' times too, the roots' included: trees a synchronisation
  // made alike (elsewhere a directory's time moves with its entries).
  bool dir_times = false;
};
std::vector<std::string> tree_differences(const std::string& left, const std::string& right,
                                          const tree_compare_s& how = {});
// A tree listed once, for a wait that compares a side that no longer changes (a
// master's tree after its workload, read through the capture daemon's mount) with
// one that still does: its entries are read at construction, each file's digest at
// the first comparison that needs it.
class tree_listing_c;
std::vector<std::string> tree_differences(const tree_listing_c& left, const std::string& right,
                                          const tree_compare_s& how = {});
class tree_listing_c {
 public:
  explicit tree_listing_c(const std::string& dir);
  struct state_s;

 private:
  friend std::vector<std::string> tree_differences(const tree_listing_c&, const std::string&, const tree_compare_s&);
  std::shared_ptr<state_s> _state;
};
// Hex SHA-256 of a file's content; empty when it cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace ha_test
