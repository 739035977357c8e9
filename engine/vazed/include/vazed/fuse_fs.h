// The FUSE side of the capture daemon: one mount per volume directory, laid
// over the directory itself; every operation goes to the covered directory
// through a descriptor opened before mounting.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace vazed {

class capture_policy_c;
class below_watch_c;
class kept_pages_c;
struct passthrough_s;

struct mount_s {
  capture_policy_c* policy = nullptr;
  std::string dir;   // the volume's host directory
  int backing = -1;  // the covered directory
  struct fuse* fs = nullptr;
  unsigned connection = 0;  // the kernel's number of its connection (its device), 0 unknown
  std::thread loop;
  bool detached = false;  // taken off its directory; may still serve files opened through it
  std::mutex mu;           // ended
  std::condition_variable ended_cv;
  bool ended = false;  // the session's loop returned
  std::mutex handles_mu;
  std::set<uint64_t> handles;  // files open through it, until released
  // Files opened read-only are read by the kernel from the file below, where
  // it allows that; while one is open so, an open of the same file for
  // writing through the mount is refused ("text file busy"): the kernel
  // would fail it.
  bool passthrough_reads = false;
  // Requests come over io_uring, a queue a processor, where the kernel offers it.
  bool uring = false;
  passthrough_s* passthrough = nullptr;  // the session's hooks
  // The pages of files opened through it, kept by the kernel between opens
  // while the hooks name each request's node.
  kept_pages_c* pages = nullptr;
  // Files a cached handle holds open, watched for changes below the mount.
  below_watch_c* below = nullptr;
  // Mode, owner or attribute changes made through it so far: a write's
  // privilege checks found clean at one count are not made again until it moves.
  std::atomic<uint64_t> privilege_changes{0};
};

// Whether requests come over io_uring: asked for (1), refused (0) or, by
// default (-1), where the fuse module offers it (setting: the path of its
// enable_uring). *said: the one line that tells which and why.
bool choose_uring(int asked, const std::string& setting, std::string* said);

bool mount_volume(mount_s* m, std::string* why);
// Takes the mount off its directory at once (lazily) and nothing more: its
// session and the covered directory's descriptor stay.
void take_off_volume(mount_s* m);
// Takes the mount off its directory at once (a lazy unmount: the directory
// shows what it covers); files opened through it are still served until
// their last user closes them. Waits up to patience for that: true when the
// session is over and m may go, false while users hold it (ask again with
// unmount_volume, or end it with end_volume).
bool unmount_volume(mount_s* m, std::chrono::milliseconds patience);
// Ends the session whatever its users do (their files answer errors from
// then on); m may go afterwards. False when its loop would not end: a thread
// is still inside one of its operations and m must stay (the process's exit
// ends the session).
bool end_volume(mount_s* m);
// A capture mount left at dir by a daemon that died is taken away; true when
// none remains. Another file system's FUSE mount there stays.
bool clear_stale_mount(const std::string& dir);
bool is_fuse_mount(const std::string& dir);
// A capture mount (this daemon's kind, "fuse.vazed") is at dir.
bool is_capture_mount(const std::string& dir);
// The directories this process has mounted and not yet taken off, for the
// last resort of a daemon that must end now.
std::vector<std::string> mounted_dirs();
// Sessions whose loop has not ended (end_volume left them to the process's
// exit, or they still run): a thread may still be inside one of their
// operations.
size_t sessions_left();
// Aborts the kernel's connection of every session left: whatever waits on
// it (a user's operation, a thread of this process) gets an error at once,
// so that no one waits on a daemon that ends. Through the fuse control file
// system, mounted at control_dir (a directory of the daemon's own) when the
// system has not mounted it. The number aborted.
size_t abort_sessions(const std::string& control_dir);

}  // namespace vazed
