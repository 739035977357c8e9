// Whole-file digests of many files at once: each lane holds one file, reads
// it piece by piece and hands its whole blocks to the lanes' MD5; a chunk's
// last bytes and padding are finished on their own.
#include "sync/file_md5_lanes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "utl/digest.h"
#include "utl/md5_fold.h"

struct file_md5_lanes_c::lane_s {
  bool busy = false;
  size_t index = 0;
  int fd = -1;
  uint64_t chunk_read = 0;   // bytes of the current chunk read so far
  bool chunk_ended = false;  // the last read reached the chunk's or the file's end
  uint32_t at = 0, end = 0;  // unread bytes of the lane's piece of the buffer
  std::vector<unsigned char> folds;
};

file_md5_lanes_c::file_md5_lanes_c(std::function<bool()> stopped)
    : _stopped(std::move(stopped)),
      _buffer(new unsigned char[md5_lanes_c::lanes * piece]),
      _lanes(new lane_s[md5_lanes_c::lanes]) {}

file_md5_lanes_c::~file_md5_lanes_c() {
  for (uint32_t k = 0; k < md5_lanes_c::lanes; ++k)
    if (_lanes[k].fd >= 0) ::close(_lanes[k].fd);
}

void file_md5_lanes_c::_end(lane_s& lane, bool ok, int error, const done_fn& done) {
  if (lane.fd >= 0) ::close(lane.fd);
  lane.fd = -1;
  lane.busy = false;
  done(lane.index, ok, ok ? md5_fold_of_folds(lane.folds) : 0, ok ? 0 : error);
}

// Opens a file as md5 reads do: no link followed, no open that waits (a FIFO
// put in the file's place), regular files only. False when it ended at once.
bool file_md5_lanes_c::_begin(lane_s& lane, const item_s& item, const done_fn& done) {
  lane.index = item.index;
  lane.folds.clear();
  lane.chunk_read = 0;
  lane.chunk_ended = false;
  lane.at = lane.end = 0;
  if (item.path.empty()) {
    done(item.index, true, 0, 0);
    return false;
  }
  if (_stopped()) {
    done(item.index, false, 0, 0);
    return false;
  }
  const int fd = plat::fs().open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  struct stat st{};
  int error = 0;
  if (fd < 0 || plat::fs().fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  }
  if (error) {
    if (fd >= 0) ::close(fd);
    done(item.index, false, 0, error);
    return false;
  }
  lane.fd = fd;
  lane.busy = true;
  return true;
}

// Leaves lane k with a whole block to digest, or without a file: reads the
// next piece, finishes chunks and files, and takes the next file when one
// ends. False when stopped.
bool file_md5_lanes_c::_fill(uint32_t k, const done_fn& done) {
  lane_s& lane = _lanes[k];
  unsigned char* mine = _buffer.get() + size_t(k) * piece;
  while (lane.busy && lane.end - lane.at < 64) {
    const uint32_t rest = lane.end - lane.at;
    if (lane.chunk_ended) {
      if (lane.chunk_read == 0) {
        _end(lane, true, 0, done);
        break;
      }
      unsigned char digest[16];
      _md5.finish(k, mine + lane.at, lane.chunk_read, digest);
      md5_add_fold(lane.folds, md5_fold64(digest));
      if (lane.chunk_read < md5_file_chunk) {
        _end(lane, true, 0, done);
        break;
      }
      _md5.reset(k);
      lane.chunk_read = 0;
      lane.chunk_ended = false;
      lane.at = lane.end = 0;
      continue;
    }
    if (_stopped()) {
      _end(lane, false, 0, done);
      return false;
    }
    memmove(mine, mine + lane.at, rest);
    const size_t want = std::min<uint64_t>(piece - rest, md5_file_chunk - lane.chunk_read);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = plat::fs().read(lane.fd, mine + rest + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        _end(lane, false, errno, done);
        return true;
      }
      if (n == 0) break;
      got += size_t(n);
    }
    lane.chunk_read += got;
    lane.chunk_ended = got < want || lane.chunk_read == md5_file_chunk;
    lane.at = 0;
    lane.end = uint32_t(rest + got);
  }
  return true;
}

void file_md5_lanes_c::run(const next_fn& next, const done_fn& done) {
  constexpr uint32_t lanes = md5_lanes_c::lanes;
  bool stopped = false;
  for (;;) {
    // Every idle lane takes a file while there is one at hand; with none
    // busy the source may wait for one.
    bool any = false;
    for (uint32_t k = 0; k < lanes; ++k) {
      lane_s& lane = _lanes[k];
      while (!stopped && !lane.busy) {
        item_s item;
        if (!next(false, &item)) break;
        if (_begin(lane, item, done)) {
          _md5.reset(k);
          stopped = !_fill(k, done);
        }
      }
      any = any || lane.busy;
    }
    if (stopped) break;
    if (!any) {
      item_s item;
      if (!next(true, &item)) return;
      if (_begin(_lanes[0], item, done)) {
        _md5.reset(0);
        if (!_fill(0, done)) break;
      }
      continue;
    }
    size_t n = piece / 64;
    uint32_t offset[lanes] = {};
    for (uint32_t k = 0; k < lanes; ++k) {
      if (!_lanes[k].busy) continue;
      n = std::min<size_t>(n, (_lanes[k].end - _lanes[k].at) / 64);
      offset[k] = uint32_t(k * piece + _lanes[k].at);
    }
    _md5.blocks(_buffer.get(), offset, n);
    for (uint32_t k = 0; k < lanes; ++k) {
      if (!_lanes[k].busy) continue;
      _lanes[k].at += uint32_t(64 * n);
      if (!_fill(k, done)) stopped = true;
    }
    if (stopped) break;
  }
  // Stopped: the files taken end not ok.
  for (uint32_t k = 0; k < lanes; ++k)
    if (_lanes[k].busy) _end(_lanes[k], false, 0, done);
}
