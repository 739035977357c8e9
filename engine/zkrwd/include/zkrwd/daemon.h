// The rewind-overlay daemon of one host: it plays the filter "zkrw". It
// answers the filter manager's load, unload and instance requests on
// "fltports/FilterManager.zkrw", serves the port "\ZkrwMiniFilterPort" (callers
// of its own uid only) and covers the source directory of each started
// subject with overlayfs (lower: the source, upper: "<spool>/data", work:
// "<spool>/cm"), mounted over the source itself and unmounted at its stop.
// Volume names and paths are mapped through the host's volume table only and
// resolved beneath the volume's directory without following a link.
//
// Without root (or with "backend = copy" in "<host root>/zkrwd/settings.cfg")
// the copy backend serves instead: it copies the source into "<spool>/data"
// at the start and makes the source equal to that copy again at the stop; a
// subject is recorded under "<host root>/zkrwd/subjects" until its restore is
// done, and a daemon that starts finishes the restores left.
//
// Failures it meets go back as error messages (ER00139) that the engine
// fetches after "Global\ZkrwMsgInQueueEvent" is set. A connection that ends
// stops its subjects, retrying a busy unmount until it goes through; a stop
// that fails otherwise is given up, left for the next start.
//
//   zkrwd::daemon_c d;
//   if (!d.start(&why)) fail(why);
//   ...
//   d.stop();
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace plat {
class named_event_c;
}

namespace zkrwd {

class daemon_c {
 public:
  daemon_c();
  ~daemon_c();
  daemon_c(const daemon_c&) = delete;
  daemon_c& operator=(const daemon_c&) = delete;

  // Unmounts overlays left over directories of the volume table, then
  // serves. False with the reason.
  bool start(std::string* why);
  // Ends serving; the subjects of every connection are stopped.
  void stop();

  size_t subject_count() const { return _subjects.load(); }
  // How many messages wait to be fetched.
  size_t queued_messages();

  struct subject_s {
    std::string source;  // host path: the overlay's mount point, or the copied root
    std::string copy;    // copy backend: the copy taken at the start
    std::string record;  // copy backend: the state file kept until the restore is done
    int64_t since_ns = 0;
    std::string spool;   // host path: the subject's own directory, holding "data" and "cm"
    int source_fd = -1;  // copy backend: the root's directory as opened at the start
  };
  // Which backend covers a root: "overlay" (mounts, as root) or "copy".
  static std::string backend();

 private:
  void accept_loop(int listener, bool control);
  void control_request(int fd);
  void serve(int fd);
  // The reply's HRESULT and bytes.
  int32_t handle(std::map<uint32_t, subject_s>& subjects, const void* data, size_t n, std::string* reply);
  int32_t start_subject(std::map<uint32_t, subject_s>& subjects, uint32_t id, const std::string& source_volume,
                        const std::string& source_path, const std::string& spool_volume,
                        const std::string& spool_path);
  int32_t start_copy(std::map<uint32_t, subject_s>& subjects, uint32_t id, plat::unique_fd& root,
                     const std::string& source, const std::string& copy);
  int32_t stop_subject(std::map<uint32_t, subject_s>& subjects, uint32_t id);
  // False when another subject covers the root already.
  bool claim_root(const std::string& source);
  void release_root(const std::string& source);
  // Closes what the subject holds and forgets it.
  void drop_subject(std::map<uint32_t, subject_s>& subjects, std::map<uint32_t, subject_s>::iterator it);
  void queue_message(const std::string& text);
  bool finish_restores(std::string* why);

  std::atomic<bool> _stopping{false};
  std::atomic<size_t> _subjects{0};
  std::atomic<bool> _loaded{false};
  int _control_fd = -1, _port_fd = -1;
  std::thread _control_thread, _port_thread;
  std::mutex _mu;  // connections, messages and covered roots
  std::vector<int> _connections;
  std::vector<std::thread> _connection_threads;
  std::deque<std::string> _messages;  // the texts of ER00139
  // The host paths of the roots covered now, by any connection: a second
  // cover over one would be undone by the first one's stop.
  std::set<std::string> _covered;
  // "Global\ZkrwMsgInQueueEvent", opened once at the start: opening takes a
  // lock of the named-events folder and writes, never done under _mu.
  std::unique_ptr<plat::named_event_c> _event;
};

// Mount points of overlays below a directory of the volume table, as
// /proc/self/mountinfo lists them.
std::vector<std::string> leftover_overlays();

}  // namespace zkrwd
