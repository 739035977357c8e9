#include "sync/snapshot_feed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/fs.h"
#include "sync/dir_snapshot.h"

void snapshot_feed_c::publish(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_state != writing || bytes <= _bytes) return;
    _bytes = bytes;
  }
  _grown.notify_all();
}

void snapshot_feed_c::finish(state_t end, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_state != writing) return;
    _state = end == writing ? failed : end;
    // Only a complete file is read past what was published.
    if (_state == complete) _bytes = bytes;
  }
  _grown.notify_all();
}

uint64_t snapshot_feed_c::published(state_t* state) const {
  std::lock_guard<std::mutex> hold(_lock);
  if (state) *state = _state;
  return _bytes;
}

uint64_t snapshot_feed_c::wait_beyond(uint64_t have, state_t* state, const std::function<bool()>& stop) {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(_lock);
      // The stop is another thread's flag with no wake of its own: looked at
      // in slices, outside the latch.
      if (_state == writing && _bytes <= have)
        _grown.wait_for(hold, std::chrono::milliseconds(slice_ms), [&] { return _state != writing || _bytes > have; });
      if (_state != writing || _bytes > have) {
        if (state) *state = _state;
        return _bytes;
      }
    }
    if (stop && stop()) return published(state);
  }
}

// ---------------------------------------------------------------- the snapshot's side

void dir_snapshot_c::set_feed(std::shared_ptr<snapshot_feed_c> feed, bool by_owner) {
  _feed = std::move(feed);
  _feed_by_owner = by_owner;
}

void dir_snapshot_c::_publish_records(bool now) {
  // A hundred publications a second at most, each a write of what waits:
  // the reader learns of records soon without a write per directory.
  constexpr uint64_t enough_bytes = snapshot_feed_c::publish_bytes;
  constexpr auto enough_time = std::chrono::milliseconds(snapshot_feed_c::publish_ms);
  if (!_feed || !_file) return;
  const uint64_t at = _file->get_position();
  const auto clock = std::chrono::steady_clock::now();
  if (!now && at < _published + enough_bytes && clock - _published_at < enough_time) return;
  // A failed write is the build's failure, told at its close.
  if (!_file->flush()) return;
  _feed->publish(at);
  _published = at;
  _published_at = clock;
}

void dir_snapshot_c::_unreadable(const std::string& text) {
  if (_feed) {
    snapshot_feed_c::state_t state;
    _feed->published(&state);
    if (state == snapshot_feed_c::failed || state == snapshot_feed_c::stopped) {
      if (_error.empty())
        _error = "The walk writing snapshot file " + _path +
                 (state == snapshot_feed_c::stopped ? " was stopped" : " failed") + " before its end";
      throw false;
    }
    if (state == snapshot_feed_c::writing && stopped()) throw true;
  }
  if (_error.empty()) _error = text;
  throw false;
}

dir_snapshot_c::feed_end_s::~feed_end_s() {
  snapshot_feed_c* feed = snap._feed.get();
  struct stat st{};
  const bool sized = written && plat::fs().fstatat(AT_FDCWD, snap._host_file.c_str(), &st, 0) == 0;
  snap._written_size = sized ? uint64_t(st.st_size) : 0;
  if (!feed) return;
  if (!sized)
    feed->finish(snap.stopped() ? snapshot_feed_c::stopped : snapshot_feed_c::failed);
  else if (!snap._feed_by_owner)
    feed->finish(snapshot_feed_c::complete, snap._written_size);
}
