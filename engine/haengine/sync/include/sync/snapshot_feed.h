// A snapshot file while its walk still writes it: the walk publishes how many
// of its bytes are whole records on disk, and a comparison reads that far and
// waits for more. The walk's end (complete, failed or stopped) ends every wait.
//
//   auto feed = std::make_shared<snapshot_feed_c>(path);
//   walk.set_feed(feed);  walk.build(...);          // publishes, then finishes
//   master.set_feed(feed); master.diff(replica...); // on another thread
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class snapshot_feed_c {
 public:
  enum state_t { writing, complete, failed, stopped };

  explicit snapshot_feed_c(std::string path) : _path(std::move(path)) {}
  snapshot_feed_c(const snapshot_feed_c&) = delete;
  snapshot_feed_c& operator=(const snapshot_feed_c&) = delete;

  // The snapshot's path, as the builder names it.
  const std::string& path() const { return _path; }

  // The writer: the file's first bytes are whole records, flushed. Never less
  // than before; nothing after the end.
  void publish(uint64_t bytes);
  // The writer's end; complete: bytes is the finished file's size (header
  // rewritten, end marker written).
  void finish(state_t end, uint64_t bytes = 0);

  // The reader: waits until more than have bytes are published, the walk
  // ended, or stop says so (looked at every slice_ms). The bytes published
  // and the state then.
  uint64_t wait_beyond(uint64_t have, state_t* state, const std::function<bool()>& stop = nullptr);
  uint64_t published(state_t* state) const;

  static constexpr int slice_ms = 50;
  // A walk publishes at a directory's end once this many bytes or
  // milliseconds have gone by since its last publication.
  static constexpr uint64_t publish_bytes = 64 << 10;
  static constexpr int publish_ms = 10;

 private:
  const std::string _path;
  mutable std::mutex _lock;
  std::condition_variable _grown;
  uint64_t _bytes = 0;
  state_t _state = writing;
};
