/*
 * Finds the blocks in which a replica's file differs from the master's by comparing MD5 digests,
 * one split of the file at a time. The replica writes a spool file per split, a header and then 16
 * bytes per block; the master checks that file in read_split, gives later splits the sizes from
 * split 0 through adopt_geometry, and compares its own blocks into a content map or a sink. A
 * reader with a descriptor is read in windows by several threads, another one through a single
 * cache buffer on the calling thread. state, kind and _done carry the outcome of a split to the
 * caller.
 */
#include "sync/block_snapshot.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mtk/sync.h"
#include "platform/byte_order.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "sync/bd_content_map.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/sparse_file.h"
#include "utl/thread_pool.h"

// ----- MD5

block_md5_c::block_md5_c() : _ctx(EVP_MD_CTX_new()) {}

// OpenSSL ignores a null context here, so a failed allocation in the constructor needs no test;
// digest looks for it.
block_md5_c::~block_md5_c() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx)); }

// The context is set up anew on each call, so one object digests block after block. Two threads
// must not share an object, as they would share _ctx; the parallel walks make one per unit for
// that reason.
void block_md5_c::digest(const void* bytes, size_t length, unsigned char out[16]) {
  auto* ctx = static_cast<EVP_MD_CTX*>(_ctx);
  unsigned int n = 16;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1 || EVP_DigestUpdate(ctx, bytes, length) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &n) != 1)
    memset(out, 0, 16);  // never equal to a real digest's chance; a failure only costs a resend
}

namespace {

// The sink for the span of one split's map: none again when it ends.
class sink_scope_c {
 public:
  // Keeps a reference to the pointer itself, so each way out of the function sets it back to null.
  // A sink left in place would change the window size and the sum of differences of a later call.
  sink_scope_c(block_sink_i*& at, block_sink_i* sink) : _at(at) { _at = sink; }
  ~sink_scope_c() { _at = nullptr; }
  sink_scope_c(const sink_scope_c&) = delete;
  sink_scope_c& operator=(const sink_scope_c&) = delete;

 private:
  block_sink_i*& _at;
};

// Reads until length bytes or the end of the file; -1 on error.
int64_t read_full(FILE_c& f, void* buffer, uint64_t length) {
  // A count below length means that the file ended, not that the read failed, so callers compare
  // the result with what they asked for.
  uint64_t got = 0;
  while (got < length) {
    const int64_t n = f.read(static_cast<char*>(buffer) + got, length - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(got);
}

// A partial write is not continued: it counts as a failure.
bool write_full(FILE_c& f, const void* buffer, uint64_t length) {
  return f.write(buffer, length) == static_cast<int64_t>(length);
}

// A positive multiple.
bool is_multiple(uint64_t v, uint64_t unit) { return unit && v && v % unit == 0; }

// Reads until length bytes or the end of the file; -1 on error.
int64_t pread_full(int fd, void* buffer, uint64_t length, uint64_t at) {
  // pread takes the position as an argument and leaves the descriptor's own offset alone, which
  // lets several threads read one descriptor at once. A read broken off by a signal is repeated.
  uint64_t got = 0;
  while (got < length) {
    const ssize_t n =
        plat::fs().pread(fd, static_cast<char*>(buffer) + got, length - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(got);
}

// Calls work(i) for every i below n on the calling thread and on helper
// executors of a pool; run returns when every call has returned. Without a
// free worker of the pool the calling thread does it all.
class parallel_runner_c {
 public:
  parallel_runner_c(thread_pool_c* pool, uint32_t threads) : _pool(pool) {
    // More threads than cores only wait for each other.
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    // The calling thread works too, so one helper less is made: 8 threads wanted on 4 cores give 3
    // helpers. No pool, or a thread count of 0 or 1, gives none.
    const uint32_t helpers = pool ? std::max(1u, std::min(threads, cores)) - 1 : 0;
    for (uint32_t i = 0; i < helpers; ++i) {
      _helpers.push_back(std::make_unique<helper_c>(this));
      // A helper the pool refuses is dropped again, so _helpers lists just those that the
      // destructor has to take back.
      if (!_pool->insert_task_executor(_helpers.back().get())) _helpers.pop_back();
    }
  }
  // The helpers point to this runner, so they leave the pool before its members are destroyed.
  ~parallel_runner_c() {
    for (auto& h : _helpers) _pool->remove_task_executor(h.get());
  }
  parallel_runner_c(const parallel_runner_c&) = delete;
  parallel_runner_c& operator=(const parallel_runner_c&) = delete;

  // Publishes the work, wakes the helpers, works along and then waits for the calls still under
  // way elsewhere. work is kept as a pointer and not copied, so it has to live until run returns.
  // The counters serve one run at a time. With n of 0 the wait ends at once.
  void run(uint64_t n, const std::function<void(uint64_t)>& work) {
    {
      std::lock_guard<std::mutex> l(_lock);
      _work = &work;
      _n = n;
      _next = 0;
      _done = 0;
    }
    for (auto& h : _helpers) h->wake_up_dispatcher();
    _drain();
    std::unique_lock<std::mutex> l(_lock);
    // _next reaching _n only says that each index has been handed out. Waiting for _done instead
    // keeps the variables captured by work alive until the last call has returned.
    _finished.wait(l, [&] { return _done == _n; });
    _work = nullptr;
  }

 private:
  class helper_c : public thread_pool_task_executor_c {
   public:
    explicit helper_c(parallel_runner_c* owner) : _owner(owner) {}
    // Between runs _next equals _n, so the helpers then report nothing to do.
    bool has_waiting_tasks(uint32_t*) override {
      std::lock_guard<std::mutex> l(_owner->_lock);
      return _owner->_next < _owner->_n;
    }
    void execute_task() override {
      // A pool starts one worker per pass of its dispatcher: another pass
      // lets the next helper start while this one works.
      wake_up_dispatcher();
      _owner->_drain();
    }
    const char* get_task_name() override { return "Block digests"; }

   private:
    parallel_runner_c* _owner;
  };

  // Takes one index at a time under the lock and calls the work outside it, so the calls run side
  // by side and a slow one does not hold up the others. Which thread gets which index is open:
  // work must write only to places that belong to its index, or to atomics and locked objects.
  void _drain() {
    for (;;) {
      const std::function<void(uint64_t)>* work = nullptr;
      uint64_t i = 0;
      {
        std::lock_guard<std::mutex> l(_lock);
        // A helper that wakes late finds no index left and returns here, without touching the work
        // pointer that run may have cleared by then. Index and pointer are read under one lock so
        // that they belong to the same run.
        if (_next >= _n) return;
        i = _next++;
        work = _work;
      }
      (*work)(i);
      std::lock_guard<std::mutex> l(_lock);
      // The call that returns last wakes run. The lock is still held, so run cannot pass its wait
      // before the notification is out.
      if (++_done == _n) _finished.notify_all();
    }
  }

  thread_pool_c* _pool;
  std::vector<std::unique_ptr<helper_c>> _helpers;
  std::mutex _lock;
  std::condition_variable _finished;
  const std::function<void(uint64_t)>* _work = nullptr;
  // Guarded by _lock. Indices below _next have been handed out and _done counts those finished, so
  // _done <= _next <= _n.
  uint64_t _n = 0, _next = 0, _done = 0;
};

// Read buffers of one size, taken and given back by the digesting threads.
class buffer_shelf_c {
 public:
  explicit buffer_shelf_c(uint64_t size) : _size(size) {}
  // Returns null when memory runs out, which the callers treat as a failed read. A buffer from the
  // shelf still has its former contents, so only the bytes just read into it count.
  std::unique_ptr<unsigned char[]> take() {
    std::lock_guard<std::mutex> l(_lock);
    if (_free.empty()) return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[_size]);
    auto b = std::move(_free.back());
    _free.pop_back();
    return b;
  }
  // Accepts null, so a caller can give back whatever take returned. Buffers stay here for the next
  // unit and are freed with the shelf.
  void give(std::unique_ptr<unsigned char[]> b) {
    std::lock_guard<std::mutex> l(_lock);
    if (b) _free.push_back(std::move(b));
  }

 private:
  uint64_t _size;
  std::mutex _lock;
  std::vector<std::unique_ptr<unsigned char[]>> _free;
};

// Device, inode, size and the two times: a file written since differs in
// its change time at least.
bool identity_of(int fd, uint64_t* dev, uint64_t* ino, int64_t* size, int64_t* mtime_ns, int64_t* ctime_ns) {
  // Anything but a regular file is refused. The times become single numbers of nanoseconds: 2
  // seconds and 5 nanoseconds give 2000000005.
  struct ::stat st{};
  if (plat::fs().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  *size = st.st_size;
  *mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  *ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

}  // namespace

// ----- digests made ahead

bool block_digests_ahead_s::make(const block_context_s& ctx, const std::string& path, uint64_t block_size,
                                 uint64_t limit) {
  // Digests the front of a file in parallel, before a comparison needs it. The identity is taken
  // from the open descriptor both before and after reading. digests and length are set last, so
  // after any failure length stays 0 and matches refuses the object.
  ZKTR_ENTRY("block_digests_ahead_s::make");
  digests.clear();
  length = 0;
  block = block_size;
  if (block == 0) return false;
  FILE_c reader;
  if (!reader.open(path.c_str(), "r")) return false;
  const int fd = reader.get_file_handle();
  if (fd == zk_invalid_handle || !identity_of(fd, &dev, &ino, &size, &mtime_ns, &ctime_ns)) return false;
  // Only whole blocks are covered: a file of 300000 bytes with blocks of 65536 and a larger limit
  // gives 4 * 65536 = 262144, and the remaining bytes are left to the comparison.
  const uint64_t covered = std::min<uint64_t>(limit, static_cast<uint64_t>(size)) / block * block;
  if (covered == 0) return false;
  std::vector<unsigned char> out(16 * (covered / block));
  const uint64_t unit = std::max<uint64_t>(block, ctx.read_unit / block * block);
  ::posix_fadvise(fd, 0, static_cast<off_t>(covered), POSIX_FADV_SEQUENTIAL);
  buffer_shelf_c shelf(unit);
  parallel_runner_c runner(ctx.pool, ctx.threads);
  std::atomic<bool> failed{false};
  runner.run((covered + unit - 1) / unit, [&](uint64_t i) {
    const uint64_t off = i * unit, len = std::min(unit, covered - off);
    // A stop ends the work in the same way as a failure, and the indices still to come return at
    // once. The comparison can do without these digests, as it then reads the blocks itself.
    if (failed || (ctx.stop && ctx.stop->signaled())) {
      failed = true;
      return;
    }
    auto buffer = shelf.take();
    // covered was derived from the size of the file, so a short read means that the file has
    // shrunk since.
    if (!buffer || pread_full(fd, buffer.get(), len, off) != static_cast<int64_t>(len)) {
      failed = true;
    } else {
      block_md5_c md5;
      // Units are whole blocks, so each index fills a range of out that no other one touches, and
      // no lock is needed. With 4 blocks to a unit, index 2 begins at digest 8, byte 128.
      md5.digest_blocks(buffer.get(), len / block, block, out.data() + 16 * (off / block), ctx.md5_lanes);
    }
    shelf.give(std::move(buffer));
  });
  uint64_t d = 0, n = 0;
  int64_t z = 0, m = 0, c = 0;
  // Written while it was read: its digests may mix old and new blocks.
  if (failed || !identity_of(fd, &d, &n, &z, &m, &c) || d != dev || n != ino || z != size || m != mtime_ns ||
      c != ctime_ns)
    return false;
  // Counted by the comparison that uses them, as its own reads are.
  digests = std::move(out);
  length = covered;
  return true;
}

// Takes the descriptor that is about to be compared, not a path: a file put in place under the
// same name shows by its inode. A length of 0 means there are no digests, whatever the other
// fields hold.
bool block_digests_ahead_s::matches(int fd) const {
  uint64_t d = 0, n = 0;
  int64_t z = 0, m = 0, c = 0;
  return length > 0 && identity_of(fd, &d, &n, &z, &m, &c) && d == dev && n == ino && z == size &&
         m == mtime_ns && c == ctime_ns;
}

// ----- prefix

from_kid_synch_data_c::~from_kid_synch_data_c() {
  // The file is closed before its spool is handed to release, which therefore does not find it
  // still open here.
  if (file) file->close();
  if (spool && release) release(spool);
}

// The prefix holds the kind in its first byte and the root in the four after it, as read_header
// expects. Besides the write itself, the position has to have moved by exactly the size of the
// prefix.
bool from_kid_synch_data_c::save_header(FILE_c& f, uint8_t kind, uint32_t root) {
  unsigned char head[prefix_size];
  head[0] = kind;
  be_n::put32(head + 1, root);
  const int64_t before = f.tell();
  return write_full(f, head, sizeof head) && f.tell() == before + static_cast<int64_t>(prefix_size);
}

bool from_kid_synch_data_c::read_header(FILE_c& f, uint8_t* kind, uint32_t* root) {
  unsigned char head[prefix_size];
  if (read_full(f, head, sizeof head) != static_cast<int64_t>(prefix_size)) return false;
  *kind = head[0];
  *root = be_n::get32(head + 1);
  return true;
}

// ----- geometry

file_snapshot_data_c::file_snapshot_data_c(const block_context_s& ctx, uint64_t root)
    : from_kid_synch_data_c(kind_split, root), _ctx(ctx) {}

// Only bytes that both files have can be compared, so the length is the smaller of the two: a
// master of 100 and a replica of 150 bytes give a _length of 100 and set _truncated. What a longer
// master has beyond that is added by _finish_map. The sizes taken from the settings are used as
// divisors at once, so the block and split sizes must not be zero.
file_snapshot_data_c::file_snapshot_data_c(const block_context_s& ctx, uint64_t root, const std::string& name,
                                           uint64_t master_size, uint64_t my_size, bool security_equal,
                                           bool attributes_equal, bool sparse)
    : from_kid_synch_data_c(kind_split, root), _ctx(ctx), _name(name) {
  _length = std::min(master_size, my_size);
  _truncated = master_size < my_size;
  _sec_equal = security_equal;
  _attr_equal = attributes_equal;
  _sparse = sparse;
  const block_settings_s& s = ctx.settings;
  _cache = sparse ? s.sparse_cache_size : s.cache_size;
  _block = sparse ? s.sparse_block_size : s.block_size;
  _split = sparse ? s.sparse_split_size : s.split_size;
  _update_geometry();
}

file_snapshot_data_c::~file_snapshot_data_c() = default;

// A length of 2500 with blocks of 1000 and splits of 2000 gives 3 blocks, the last of 500 bytes,
// and 2 splits, the last of 500 bytes. A length that divides evenly gives a full last block and
// split, not one of zero. With a length of 0 there are no splits, and build_sns_for_one_split ends
// in st_internal. _done depends on _index, so this has to run after _index is known.
void file_snapshot_data_c::_update_geometry() {
  _blocks = (_length + _block - 1) / _block;
  _last_block = _length % _block ? _length % _block : _block;
  _splits = (_length + _split - 1) / _split;
  _last_split = _length % _split ? _length % _split : _split;
  _done = _splits == _index + 1;
}

// Must agree with _write_split_header. The 23 bytes of the first split are 8 for the length, three
// sizes of 4 and three flags of 1; the sparse flag is one more for a peer that knows it.
uint64_t file_snapshot_data_c::header_size(bool first) const {
  return prefix_size + 4 + _name.size() + 1 + 4 + (first ? 23 + (_ctx.peer_sparse ? 1 : 0) : 0);
}

bool file_snapshot_data_c::_stopped() const { return _ctx.stop && _ctx.stop->signaled(); }

// The buffers are made for the first split and kept for the later ones, so _cache and _block must
// not change afterwards. There is room for one digest per block of a cache buffer: a cache of
// 1048576 bytes and blocks of 65536 need 16 digests, 256 bytes. False when memory runs out.
bool file_snapshot_data_c::_alloc() {
  if (!_cache_buf) {
    _cache_buf.reset(new (std::nothrow) unsigned char[_cache]);
    _digests.reset(new (std::nothrow) unsigned char[16 * (_cache / _block)]);
  }
  return _cache_buf && _digests;
}

// ----- replica

bool file_snapshot_data_c::_write_split_header() {
  // Only split 0 carries the length, the sizes and the flags; a later one has just the name and
  // its index. The sparse flag depends on peer_sparse here and in read_split alike, for one byte
  // more or less would shift all the digests behind it.
  std::string head;
  unsigned char b[8];
  head.push_back(static_cast<char>(kind_split));
  be_n::put32(b, static_cast<uint32_t>(root));
  head.append(reinterpret_cast<char*>(b), 4);
  be_n::put32(b, static_cast<uint32_t>(_name.size() + 1));
  head.append(reinterpret_cast<char*>(b), 4);
  head.append(_name.c_str(), _name.size() + 1);
  be_n::put32(b, static_cast<uint32_t>(_index));
  head.append(reinterpret_cast<char*>(b), 4);
  if (_index == 0) {
    be_n::put64(b, _length);
    head.append(reinterpret_cast<char*>(b), 8);
    for (uint64_t v : {_cache, _block, _split}) {
      be_n::put32(b, static_cast<uint32_t>(v));
      head.append(reinterpret_cast<char*>(b), 4);
    }
    head.push_back(_sec_equal ? 1 : 0);
    head.push_back(_attr_equal ? 1 : 0);
    head.push_back(_truncated ? 1 : 0);
    if (_ctx.peer_sparse) head.push_back(_sparse ? 1 : 0);
  }
  return write_full(*file, head.data(), head.size());
}

// Serves both sides. The replica calls it once without digest bytes to fill the cache buffer, then
// with a read length of zero to write the digests; the master asks for its own bytes and the
// stored digests in one call. *read_length comes back as the count really read, less than asked
// for at the end of the file. A failure is kept in state and sets _done.
bool file_snapshot_data_c::_read_write(FILE_c& reader, uint64_t digest_bytes, uint64_t* read_length) {
  ZKTR_ENTRY("file_snapshot_data_c::_read_write");
  if (*read_length) {
    const int64_t n = read_full(reader, _cache_buf.get(), *read_length);
    if (n < 0) {
      state = st_source;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to read source file %s, err=%s\n", _name.c_str(), strerror(errno));
    } else if (_stopped()) {
      state = st_stopped;
    } else {
      if (_ctx.read_bytes) *_ctx.read_bytes += static_cast<uint64_t>(n);
      _bytes_read += static_cast<uint64_t>(n);
      *read_length = static_cast<uint64_t>(n);
    }
  }
  if (state == st_ok && digest_bytes) {
    const bool reading = *read_length != 0;
    const bool ok = reading ? read_full(*file, _digests.get(), digest_bytes) == static_cast<int64_t>(digest_bytes)
                            : write_full(*file, _digests.get(), digest_bytes);
    if (!ok) {
      state = st_split_file;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to %s spool file %s, err=%s\n", reading ? "read from" : "write into",
                 path.c_str(), strerror(errno));
    }
  }
  if (state == st_ok) return true;
  _done = true;
  return false;
}

// Digests of the blocks in the cache buffer: whole blocks of B, the last one
// of block_length when shorter.
bool file_snapshot_data_c::_digest_blocks(uint64_t bytes, uint64_t block_length) {
  for (uint64_t at = 0, i = 0; at < bytes; at += block_length, ++i)
    _md5.digest(_cache_buf.get() + at, std::min(block_length, bytes - at), _digests.get() + 16 * i);
  return true;
}

// One block of zeros is digested at first use and its digest copied from then on, so a long hole
// costs a single MD5. A short last block that lies in a hole gets this digest of a whole block
// too, which is why _compare_hole tests a short block against two digests.
void file_snapshot_data_c::_zero_digests(uint64_t blocks) {
  if (!_zero_ready) {
    std::unique_ptr<unsigned char[]> zeros(new unsigned char[_block]());
    _md5.digest(zeros.get(), _block, _zero_digest);
    _zero_ready = true;
  }
  for (uint64_t i = 0; i < blocks; ++i) memcpy(_digests.get() + 16 * i, _zero_digest, 16);
}

// The text lives in _time_text, so the pointer is good only until the next call.
const char* file_snapshot_data_c::elapsed_text() {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - _watch).count();
  char text[32];
  snprintf(text, sizeof text, "%.3f s", s);
  _time_text = text;
  return _time_text.c_str();
}

// The replica's step: writes the spool file of split _index and moves on to the next split. _done
// becomes true with the last split but also on a failure, so state has to be looked at to tell
// them apart. After a split that is not the last the reader stands at the start of the next one.
bool file_snapshot_data_c::build_sns_for_one_split(FILE_c& reader) {
  ZKTR_ENTRY("file_snapshot_data_c::build_sns_for_one_split");
  start_watch();
  state = st_ok;
  _split_done = false;
  // Also met by an empty file, which has no splits at all.
  if (_index >= _splits) {
    state = st_internal;
    _done = true;
    return false;
  }
  if (!block_settings_n::create_full_path_file_name(_ctx.spool_dir.c_str(), "sns", path) || !_alloc()) {
    state = st_split_file;
    _done = true;
    return false;
  }
  if (!file) file = std::make_unique<FILE_c>();
  // Set before the work because the length of the split depends on it: the last one is _last_split
  // bytes long.
  _done = _index + 1 == _splits;
  const uint64_t split_length = _done ? _last_split : _split;
  const uint64_t start = _index * _split;
  if (!file->open(path.c_str(), "w", nullptr, block_settings_n::block_file_open_flags()) || !file->seek(0) ||
      !_write_split_header()) {
    state = st_split_file;
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", path.c_str(),
               strerror(errno), 0);
    file->close();
    _done = true;
    return false;
  }
  if (!reader.seek(static_cast<int64_t>(start))) {
    state = st_source;
    file->close();
    _done = true;
    return false;
  }

  // A sparse file goes through the loop below even when it has a descriptor, because only the loop
  // passes over holes.
  const int fd = _sparse ? zk_invalid_handle : reader.get_file_handle();
  if (fd != zk_invalid_handle) {
    _digest_split(fd, start, split_length);
    if (!_close_sns_split()) return false;
    // The parallel walk reads with pread and has not moved the reader, so it is moved here to
    // where the next split begins.
    reader.seek(static_cast<int64_t>(start + split_length));
    return true;
  }

  // Holes of a sparse file (on the parent's word) are not read: their blocks
  // carry the zero-block digest.
  std::unique_ptr<sparse_file_c> walker;
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  // If the walk cannot start, the list of holes stays empty and they are read as ordinary zeros.
  if (_sparse) {
    walker = std::make_unique<sparse_file_c>(&reader);
    sparse_file_c::range_s r;
    if (walker->start_walk_to_size(false, static_cast<int64_t>(start), static_cast<int64_t>(start + split_length)))
      while (walker->get_next_block(&r))
        if (r.hole) {
          ZKTR_PRINT(TR_NOTE, "found and add sparse block to file snapshot, Address: %lld\tSize: %lld\n",
                     static_cast<long long>(r.offset), static_cast<long long>(r.length));
          holes.push_back({static_cast<uint64_t>(r.offset), static_cast<uint64_t>(r.offset + r.length)});
        }
  }
  // The whole chunk has to lie in one hole. A chunk that is a hole only in part is read like data.
  auto in_hole = [&](uint64_t from, uint64_t to) {
    for (auto& h : holes)
      if (h.first <= from && to <= h.second) return true;
    return false;
  };

  // Chunks: whole cache buffers, then (last split) whole blocks, then the
  // short last block alone.
  uint64_t at = 0;
  // With blocks of 1000, a cache of 4000 and a split of 9500 bytes the chunks are 4000, 4000, 1000
  // and 500. The last one is digested with a block length of 500, so it gives one digest over just
  // these bytes.
  while (state == st_ok && at < split_length) {
    uint64_t chunk = split_length - at >= _cache ? _cache : split_length - at;
    uint64_t block_length = _block;
    if (chunk < _cache) {
      if (chunk >= _block)
        chunk -= chunk % _block;
      else
        block_length = chunk;  // the file's short last block
    }
    const uint64_t blocks = (chunk + block_length - 1) / block_length;
    const uint64_t offset = start + at;
    if (_sparse && in_hole(offset, offset + chunk)) {
      if (_stopped()) {
        state = st_stopped;
        _done = true;
        break;
      }
      _zero_digests(blocks);
      // The next chunk is read from where the reader stands, so it has to be moved across the
      // hole.
      if (!reader.seek(static_cast<int64_t>(offset + chunk))) {
        state = st_source;
        _done = true;
        break;
      }
    } else {
      uint64_t got = chunk;
      if (!_read_write(reader, 0, &got)) break;
      // A file that shrank meanwhile digests as zeros past its end.
      if (got < chunk) memset(_cache_buf.get() + got, 0, chunk - got);
      _digest_blocks(chunk, block_length);
    }
    // A read length of zero makes _read_write write the digests rather than read anything.
    uint64_t none = 0;
    if (!_read_write(reader, 16 * blocks, &none)) break;
    at += chunk;
  }
  if (!_close_sns_split()) return false;
  if (!_done) reader.seek(static_cast<int64_t>(_index * _split));
  return true;
}

// Closes the file first, so this happens after a failure too. Only a finished split moves _index
// on, and only after the message that names it; after a failure _index still denotes the split
// that failed.
bool file_snapshot_data_c::_close_sns_split() {
  ZKTR_ENTRY("file_snapshot_data_c::_close_sns_split");
  file->close();
  if (state != st_ok) {
    _done = true;
    return false;
  }
  _split_done = true;
  ZKTR_PRINT(TR_DEBUG, "BlockSynch: Splitt [sns] #%u of File %s is processed, time: %s\n",
             static_cast<unsigned>(_index), _name.c_str(), elapsed_text());
  ++_index;
  return true;
}

// The read unit rounded down to whole blocks, but at least one block: 1000000 with blocks of 65536
// gives 15 * 65536 = 983040, and 4096 gives 65536. Whole blocks keep a block from being shared by
// two threads.
uint64_t file_snapshot_data_c::_unit() const {
  return std::max<uint64_t>(_block, _ctx.read_unit / _block * _block);
}

// The wanted number of blocks rounded down to whole units, at least one unit: 40 blocks with units
// of 16 blocks give a window of 32.
uint64_t file_snapshot_data_c::_window() const {
  const uint64_t unit = _unit();
  const uint64_t window = std::max(unit, std::max<uint64_t>(1, _ctx.window_blocks) * _block / unit * unit);
  // Read-once keeps a window's buffers until its blocks are taken.
  return _sink ? std::min(window, read_once_window_units * unit) : window;
}

// Blocks taken by a sink do not enter the map, so both are added up. This sum is what the
// whole-file share is measured against.
uint64_t file_snapshot_data_c::_differing(bd_content_map_c& map) const {
  return static_cast<uint64_t>(map.data_size()) + (_sink ? _sink->taken() : 0);
}

// Windows of units: each unit is read with one pread and its blocks digested
// by whichever thread took it; a window's digests are written in block order
// before the next window begins, so memory stays bounded by the window.
void file_snapshot_data_c::_digest_split(int fd, uint64_t start, uint64_t length) {
  ZKTR_ENTRY("file_snapshot_data_c::_digest_split");
  ::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
  const uint64_t unit = _unit();
  const uint64_t window = _window();
  // One window's digests, used again for each window. A split shorter than a window takes only
  // what it needs.
  std::vector<unsigned char> digests(16 * ((std::min(window, length) + _block - 1) / _block));
  buffer_shelf_c shelf(unit);
  parallel_runner_c runner(_ctx.pool, _ctx.threads);
  std::atomic<bool> failed{false}, stopped{false};
  for (uint64_t w0 = 0; w0 < length && state == st_ok; w0 += window) {
    const uint64_t wlen = std::min(window, length - w0);
    runner.run((wlen + unit - 1) / unit, [&](uint64_t i) {
      const uint64_t off = i * unit, len = std::min(unit, wlen - off);
      if (failed || stopped) return;
      if (_stopped()) {
        stopped = true;
        return;
      }
      auto buffer = shelf.take();
      // A buffer that could not be had counts as a failed read.
      const int64_t got = buffer ? pread_full(fd, buffer.get(), len, start + w0 + off) : -1;
      if (got < 0) {
        failed = true;
        shelf.give(std::move(buffer));
        return;
      }
      // A file that shrank meanwhile digests as zeros past its end.
      if (static_cast<uint64_t>(got) < len) memset(buffer.get() + got, 0, len - static_cast<uint64_t>(got));
      block_md5_c md5;
      const uint64_t whole = len / _block;
      // Each unit has its own range of the window's digests, so the threads write without a lock
      // and the order in which they finish does not matter.
      unsigned char* out = digests.data() + 16 * (off / _block);
      md5.digest_blocks(buffer.get(), whole, _block, out, _ctx.md5_lanes);
      // Only the last unit of a window can end in a part block, as a full unit is made of whole
      // blocks.
      if (len % _block) md5.digest(buffer.get() + whole * _block, len % _block, out + 16 * whole);
      shelf.give(std::move(buffer));
    });
    // After a failure or a stop some units were left out, and their places in digests may still
    // hold the values of the window before. Such a window must not be written.
    if (failed) {
      state = st_source;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to read source file %s, err=%s\n", _name.c_str(), strerror(errno));
      break;
    }
    if (stopped || _stopped()) {
      state = st_stopped;
      break;
    }
    if (_ctx.read_bytes) *_ctx.read_bytes += wlen;
    _bytes_read += wlen;
    const uint64_t bytes = 16 * ((wlen + _block - 1) / _block);
    if (!write_full(*file, digests.data(), bytes)) {
      state = st_split_file;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to %s spool file %s, err=%s\n", "write into", path.c_str(),
                 strerror(errno));
    }
  }
}

// The master's side of the same walk: a window's digests are read from the
// split file, its blocks digested in parallel and compared, and the
// differing ones added to the map in block order. Returns the bytes of the
// split that were compared; *truncated when the master's file ended first,
// *over when the differences passed the whole-file share.
uint64_t file_snapshot_data_c::_compare_split(bd_content_map_c& map, int fd, uint64_t start, uint64_t length,
                                              uint64_t threshold, bool* truncated, bool* over) {
  // The threads write only the entries of their own units and blocks; state, the map and the sink
  // are used by the calling thread once a window is complete. That gives entries in rising order
  // although the units finish in any order. The split file has to stand at the digest of the block
  // at start.
  ZKTR_ENTRY("file_snapshot_data_c::_compare_split");
  ::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
  const uint64_t unit = _unit();
  const uint64_t window = _window();
  const uint64_t window_blocks = (std::min(window, length) + _block - 1) / _block;
  std::vector<unsigned char> digests(16 * window_blocks);
  // Bytes rather than vector<bool>, whose neighbouring bits share memory and could not be set by
  // different threads without a lock.
  std::vector<uint8_t> differs(window_blocks);
  // Bytes read per unit, or -1 for a failed read. The calling thread turns these into state or
  // *truncated later, in unit order.
  std::vector<int64_t> got((std::min(window, length) + unit - 1) / unit);
  std::vector<uint8_t> skipped(got.size());
  // Read-once: each unit's buffer stays until its differing blocks are taken.
  std::vector<std::unique_ptr<unsigned char[]>> kept(_sink ? got.size() : 0);
  buffer_shelf_c shelf(unit);
  parallel_runner_c runner(_ctx.pool, _ctx.threads);
  uint64_t done = 0;
  for (uint64_t w0 = 0; w0 < length && state == st_ok && !*truncated && !*over; w0 += window) {
    const uint64_t wlen = std::min(window, length - w0);
    const uint64_t blocks = (wlen + _block - 1) / _block, units = (wlen + unit - 1) / unit;
    if (read_full(*file, digests.data(), 16 * blocks) != static_cast<int64_t>(16 * blocks)) {
      state = st_split_file;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to %s spool file %s, err=%s\n", "read from", path.c_str(),
                 strerror(errno));
      break;
    }
    // Units past the whole-file share, or after a stop, are not read.
    std::atomic<uint64_t> differing{_differing(map)};
    std::atomic<bool> enough{false}, stopped{false};
    runner.run(units, [&](uint64_t i) {
      const uint64_t off = i * unit, len = std::min(unit, wlen - off);
      if (!enough && _stopped()) stopped = true;
      skipped[i] = enough || stopped;
      if (skipped[i]) return;
      auto buffer = shelf.take();
      const uint64_t at0 = start + w0 + off;
      // The digests made ahead begin at offset 0 of the file, so at0 / _block is their index. A
      // unit that reaches past them, or ends in a part block, is read in the usual way.
      const bool ahead = buffer && at0 + len <= _ahead_end && len % _block == 0;
      uint64_t found = 0;
      if (ahead) {
        // Digests made ahead: only a differing block is read, for the sink.
        got[i] = static_cast<int64_t>(len);
        for (uint64_t k = 0; k < len / _block; ++k) {
          const uint64_t b = (off / _block) + k;
          differs[b] = memcmp(_ahead->digests.data() + 16 * (at0 / _block + k), digests.data() + 16 * b, 16) != 0;
          if (!differs[b]) continue;
          found += _block;
          if (!_sink) continue;
          // The block goes to the same place in the buffer as if the whole unit had been read, so
          // the sink finds it at its offset either way.
          const int64_t n = pread_full(fd, buffer.get() + k * _block, _block, at0 + k * _block);
          if (n < static_cast<int64_t>(_block)) {
            got[i] = n < 0 ? -1 : static_cast<int64_t>(k * _block) + n;  // the file ended: as a short read
            break;
          }
        }
      } else {
        got[i] = buffer ? pread_full(fd, buffer.get(), len, at0) : -1;
      }
      if (got[i] >= 0 && !ahead) {
        // Only blocks read whole are compared: the master's file may end early.
        const uint64_t have = static_cast<uint64_t>(got[i]);
        // With blocks of 1000 and a unit of 2500 bytes, a full read gives 2 whole blocks and a
        // last one of 500. If only 2300 bytes come, the 2 whole blocks are compared and the other
        // 300 bytes enter the map further down without a comparison, since no digest covers just
        // them.
        const uint64_t whole = have / _block, last = have == len ? len % _block : 0;
        std::vector<unsigned char> mine(16 * (whole + 1));
        block_md5_c md5;
        md5.digest_blocks(buffer.get(), whole, _block, mine.data(), _ctx.md5_lanes);
        if (last) md5.digest(buffer.get() + whole * _block, last, mine.data() + 16 * whole);
        for (uint64_t k = 0; k < whole + (last ? 1 : 0); ++k) {
          const uint64_t at = off + k * _block;
          differs[at / _block] = memcmp(mine.data() + 16 * k, digests.data() + 16 * (at / _block), 16) != 0;
          if (differs[at / _block]) found += k < whole ? _block : last;
        }
      }
      // The sum after the addition is tested, so the thread that passes the threshold sees it.
      // Units already under way still finish, and their blocks are counted as well.
      if (found && (differing += found) > threshold) enough = true;
      if (_sink && got[i] >= 0)
        kept[i] = std::move(buffer);
      else
        shelf.give(std::move(buffer));
    });
    // A window that passed the whole-file share gives its blocks to the map:
    // what follows it travels whole anyway.
    block_sink_i* const sink = enough ? nullptr : _sink;
    if (stopped || _stopped()) {
      state = st_stopped;
      break;
    }
    for (uint64_t i = 0; i < units && state == st_ok; ++i) {
      const uint64_t off = i * unit, len = std::min(unit, wlen - off);
      if (skipped[i]) {
        // Only after the differences passed the whole-file share.
        done = w0 + off;
        *over = true;
        break;
      }
      if (got[i] < 0) {
        state = st_source;
        ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to read source file %s, err=%s\n", _name.c_str(), strerror(errno));
        break;
      }
      const uint64_t have = static_cast<uint64_t>(got[i]);
      uint64_t at = 0;
      for (; at < len; at += _block) {
        const uint64_t b = std::min(_block, len - at);
        // This block was not read in full, so differs says nothing about it.
        if (at + b > have) break;
        if (!differs[(off + at) / _block]) continue;
        if (sink)
          sink->take(start + w0 + off + at, kept[i].get() + at, b);
        else
          map.add_entry(static_cast<int64_t>(start + w0 + off + at), b);
      }
      if (have < len) {
        // Shorter than the snapshot says: the part block read travels, the
        // rest is cut.
        if (have > at) map.add_entry(static_cast<int64_t>(start + w0 + off + at), have - at);
        done = w0 + off + have;
        *truncated = true;
        break;
      }
    }
    // Only now may the buffers be used again, as the sink has had its blocks. Units whose buffer
    // went back earlier left null here, which give ignores.
    for (auto& b : kept) shelf.give(std::move(b));
    if (state != st_ok || *truncated || *over) break;
    if (_ctx.read_bytes) *_ctx.read_bytes += wlen;
    _bytes_read += wlen;
    done = w0 + wlen;
    // The share can be passed without any unit being left to skip, for instance by the last unit
    // of a window. The walk then ends here.
    if (_differing(map) > threshold) *over = true;
  }
  return done;
}

// ----- master

std::unique_ptr<file_snapshot_data_c> file_snapshot_data_c::read_split(const block_context_s& ctx,
                                                                        const std::string& path,
                                                                        uint64_t root_count, std::string* error) {
  // Builds the master's object from a split file and checks each field before it is used. Split 0
  // brings its sizes along; a later split has none and needs adopt_geometry before its map can be
  // built.
  ZKTR_ENTRY("file_snapshot_data_c::read_split");
  auto f = std::make_unique<FILE_c>();
  if (!f->open(path.c_str(), "r", nullptr, block_settings_n::block_file_open_flags())) {
    *error = "ER00033";
    return nullptr;
  }
  uint8_t kind = 0;
  uint32_t root = 0;
  if (!read_header(*f, &kind, &root)) {
    *error = "ER00241";
    return nullptr;
  }
  *error = "ER00242";
  // The error code was set in advance, so each plain return of nullptr from here on reports it. It
  // is cleared once all checks have passed.
  if (kind != kind_split || root >= root_count) return nullptr;
  std::unique_ptr<file_snapshot_data_c> s(new file_snapshot_data_c(ctx, root));
  unsigned char b[23];
  if (read_full(*f, b, 4) != 4) return nullptr;
  const uint32_t n = be_n::get32(b);
  if (n < 1 || n > max_name) return nullptr;
  std::string name(n, '\0');
  if (read_full(*f, name.data(), n) != n || name.back() != '\0') return nullptr;
  name.pop_back();
  if (name.find('\0') != std::string::npos || !sync_is_safe_relative_name(name)) return nullptr;
  s->_name = name;
  if (read_full(*f, b, 4) != 4) return nullptr;
  s->_index = be_n::get32(b);
  if (s->_index == 0) {
    if (read_full(*f, b, 23) != 23) return nullptr;
    s->_length = be_n::get64(b);
    s->_cache = be_n::get32(b + 8);
    s->_block = be_n::get32(b + 12);
    s->_split = be_n::get32(b + 16);
    s->_sec_equal = b[20] != 0;
    s->_attr_equal = b[21] != 0;
    s->_truncated = b[22] != 0;
    if (ctx.peer_sparse) {
      if (read_full(*f, b, 1) != 1) return nullptr;
      s->_sparse = b[0] != 0;
    }
    // The geometry sizes buffers and divides: checked before any use.
    const uint64_t B = s->_block, C = s->_cache, S = s->_split;
    // The block is a multiple of 512, the cache of the block and the split of the cache, and
    // is_multiple refuses zero. So no block crosses the edge of a buffer or a split, and each
    // split starts on a block boundary, which the later divisions rely on.
    if (B < block_settings_s::min_block || B > block_settings_s::max_block || !is_multiple(B, 512) ||
        C > max_cache || !is_multiple(C, B) || !is_multiple(S, C) || s->_length == 0)
      return nullptr;
    s->_update_geometry();
    const int64_t size = f->size();
    if (size < 0 || s->_index >= s->_splits) return nullptr;
    const uint64_t len = s->_done ? s->_last_split : S;
    // What follows the header must be exactly the digests: a split of 200000 bytes in blocks of
    // 65536 has 4 blocks and needs 64 bytes.
    if (static_cast<uint64_t>(size) != static_cast<uint64_t>(f->tell()) + 16 * ((len + B - 1) / B)) return nullptr;
  }
  error->clear();
  // The digests begin here, and reopen comes back to this position.
  s->saved_position = f->tell();
  s->file = std::move(f);
  s->path = path;
  return s;
}

// Gives a later split the sizes that only split 0 carries. Its own _index stays, and _done is
// worked out from it again. False when the index lies past the end or the file does not hold
// exactly the digests of this split. saved_position must still be the start of the digests, so
// call it before any of them are read.
bool file_snapshot_data_c::adopt_geometry(const geometry_s& first) {
  _length = first.length;
  _cache = first.cache;
  _block = first.block;
  _split = first.split;
  _sec_equal = first.security_equal;
  _attr_equal = first.attributes_equal;
  _sparse = first.sparse;
  if (!_block || !_cache || !_split) return false;
  const uint64_t index = _index;
  _update_geometry();
  if (index >= _splits) return false;
  const uint64_t len = _done ? _last_split : _split;
  const int64_t size = file ? file->size() : -1;
  if (file && size >= 0 &&
      static_cast<uint64_t>(size) != static_cast<uint64_t>(saved_position) + 16 * ((len + _block - 1) / _block))
    return false;
  return true;
}

// A split that has to wait holds no open descriptor. The position is kept, so reading goes on at
// the same digest after reopen.
void file_snapshot_data_c::close_for_later() {
  if (file && file->is_open()) {
    saved_position = file->tell();
    file->close();
  }
}

// Leaves a file that is open as it is, so it can be called without asking first.
bool file_snapshot_data_c::reopen() {
  if (!file) file = std::make_unique<FILE_c>();
  if (file->is_open()) return true;
  return file->open(path.c_str(), "r", nullptr, block_settings_n::block_file_open_flags()) &&
         file->seek(saved_position);
}

// Expects the cache buffer and the digest buffer to hold the same blocks, as one call of
// _read_write leaves them. last_length differs from _block only for the short last block of the
// file. A count of 0 adds nothing.
void file_snapshot_data_c::_compare_blocks(bd_content_map_c& map, uint64_t count, uint64_t offset,
                                           uint64_t last_length) {
  unsigned char d[16];
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length = i + 1 == count ? last_length : _block;
    _md5.digest(_cache_buf.get() + i * _block, length, d);
    if (memcmp(d, _digests.get() + 16 * i, 16) != 0) map.add_entry(static_cast<int64_t>(offset + i * _block), length);
  }
}

// The reader is expected where the split before left it. Another position is logged and put right
// by a seek, so only a failed seek ends the split.
bool file_snapshot_data_c::_seek_split(FILE_c& reader) {
  ZKTR_ENTRY("file_snapshot_data_c::_seek_split");
  const int64_t want = static_cast<int64_t>(_index * _split);
  if (reader.tell() != want) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Asynchronous split! File %s offset==%lld != split_size=%u * "
               "current_split_nuumber = %u\n", _name.c_str(), static_cast<long long>(reader.tell()),
               static_cast<unsigned>(_split), static_cast<unsigned>(_index));
    return reader.seek(want);
  }
  return true;
}

// The threshold is the share of the master's file, in percent, that may differ before the file
// travels whole: a ratio of 60 and 1000 bytes give 600. A size that cannot be had counts as 0. On
// failure state and both done flags are set, so the caller only has to return.
bool file_snapshot_data_c::_open_map_split(FILE_c& reader, int64_t* master_size, uint64_t* threshold) {
  *master_size = std::max<int64_t>(reader.size(), 0);
  *threshold = _ctx.settings.whole_ratio * static_cast<uint64_t>(*master_size) / 100;
  if (_alloc() && reopen()) return true;
  state = st_split_file;
  _done = _split_done = true;
  return false;
}

// The master's step: compares split _index with the stored digests. Differences go to the map or
// the sink, and kind says what is to be done with them; a split before the last one without
// differences stays v_ranges and adds nothing. Returns how many bytes of the master's file follow
// the compared part, which can be more than 0 only for the last split. Unlike on the replica,
// _index is not moved on.
uint64_t file_snapshot_data_c::build_map_for_one_split(bd_content_map_c& map, FILE_c& reader, block_sink_i* sink) {
  ZKTR_ENTRY("file_snapshot_data_c::build_map_for_one_split");
  const sink_scope_c scope(_sink, sink);
  start_watch();
  state = st_ok;
  kind = v_ranges;
  if (_block == 0 || _cache == 0 || _split == 0) {  // a later split without split 0's geometry
    state = st_internal;
    _done = _split_done = true;
    return 0;
  }
  int64_t master_size = 0;
  uint64_t threshold = 0;
  if (!_open_map_split(reader, &master_size, &threshold)) return 0;
  if (!_seek_split(reader)) {
    state = st_source;
    _done = _split_done = true;
    return 0;
  }
  // c is the offset up to which the split has been dealt with; the cut, the extension and the
  // final position of the reader all start from it.
  uint64_t c = _index * _split;
  const uint64_t split_length = _done ? _last_split : _split;
  const uint64_t n = split_length / _cache;
  bool truncated = false;
  auto data = [&] { return _differing(map); };
  bool over = false;
  const int fd = reader.get_file_handle();
  if (fd != zk_invalid_handle) {
    // Digests made ahead stand for the master's blocks they cover, when
    // they are of this file as it is now and of this geometry.
    _ahead_end = 0;
    if (_ahead && _index == 0 && !_sparse && _ahead->block == _block && _ahead->matches(fd))
      _ahead_end = _ahead->length;
    c += _compare_split(map, fd, c, split_length, threshold, &truncated, &over);
    // The digests made ahead serve one split. They are freed, and an _ahead_end of 0 keeps
    // _compare_split from looking at them.
    _ahead_end = 0;
    _ahead.reset();
    const uint64_t extension = _end_split(map, reader, c, truncated, over);
    if (state == st_ok)
      ZKTR_PRINT(TR_DEBUG, "BlockSynch: Split [map 2] #%u of File %s, %d blocks, time: %s\n",
                 static_cast<unsigned>(_index), _name.c_str(), static_cast<int>((data() + _block - 1) / _block),
                 elapsed_text());
    return extension;
  }
  for (uint64_t i = 0; i < n && state == st_ok; ++i) {
    uint64_t got = _cache;
    if (!_read_write(reader, 16 * (_cache / _block), &got)) break;
    // The master's file ended early: whole blocks are still compared, while a part block goes into
    // the map as it is, since its digest covers more bytes than are left.
    if (got < _cache) {
      const uint64_t whole = got / _block;
      _compare_blocks(map, whole, c, _block);
      if (got % _block) map.add_entry(static_cast<int64_t>(c + whole * _block), got % _block);
      c += got;
      truncated = true;
      break;
    }
    _compare_blocks(map, _cache / _block, c, _block);
    c += _cache;
    if (data() > threshold) {
      over = true;
      break;
    }
  }
  // Only the last split can leave a rest, as the others are whole cache buffers. With a split of
  // 9500 bytes, a cache of 4000 and blocks of 1000 the loop above takes 8000; here follow one
  // whole block and then the last 500 bytes with a digest of their own.
  if (state == st_ok && !truncated && !over && _done) {
    const uint64_t rest = split_length - n * _cache;
    const uint64_t whole = rest / _block;
    if (whole) {
      uint64_t got = whole * _block;
      if (_read_write(reader, 16 * whole, &got)) {
        if (got < whole * _block) {
          _compare_blocks(map, got / _block, c, _block);
          if (got % _block) map.add_entry(static_cast<int64_t>(c + got / _block * _block), got % _block);
          c += got;
          truncated = true;
        } else {
          _compare_blocks(map, whole, c, _block);
          c += got;
        }
      }
    }
    if (state == st_ok && !truncated && rest % _block) {
      uint64_t got = rest % _block;
      if (_read_write(reader, 16, &got)) {
        if (got < rest % _block) {
          if (got) map.add_entry(static_cast<int64_t>(c), got);
          c += got;
          truncated = true;
        } else {
          _compare_blocks(map, 1, c, got);
          c += got;
        }
      }
    }
  }
  uint64_t extension = 0;
  // over needs no branch on this path: _finish_map adds up the differences again and chooses
  // v_whole by itself.
  if (state == st_ok) _finish_map(map, reader, c, truncated, &extension);
  if (state == st_ok)
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: Split [map 2] #%u of File %s, %d blocks, time: %s\n",
               static_cast<unsigned>(_index), _name.c_str(), static_cast<int>((data() + _block - 1) / _block),
                 elapsed_text());
  _split_done = true;
  return extension;
}

// Common end of the walks that use pread. These do not bring the reader along, so it is set to c,
// the first byte not dealt with, before the caller reads on from it.
uint64_t file_snapshot_data_c::_end_split(bd_content_map_c& map, FILE_c& reader, uint64_t c, bool truncated,
                                          bool over) {
  uint64_t extension = 0;
  if (state == st_ok && over) {
    // The rest of the file was not compared: it travels whole.
    reader.seek(static_cast<int64_t>(c));
    kind = v_whole;
    _done = true;
  } else if (state == st_ok) {
    reader.seek(static_cast<int64_t>(c));
    _finish_map(map, reader, c, truncated, &extension);
  } else {
    _done = true;
  }
  _split_done = true;
  return extension;
}

// Decides what the split amounts to, and the order of the tests matters. Too many differences win
// over the rest, then comes a master's file that ended early, and only a last split that was
// compared to its end gets the extension. A split in the middle passes through unchanged.
void file_snapshot_data_c::_finish_map(bd_content_map_c& map, FILE_c& reader, uint64_t c, bool truncated,
                                       uint64_t* extension) {
  ZKTR_ENTRY("file_snapshot_data_c::_finish_map");
  const uint64_t master_size = static_cast<uint64_t>(std::max<int64_t>(reader.size(), 0));
  const uint64_t threshold = _ctx.settings.whole_ratio * master_size / 100;
  const uint64_t total = _differing(map);
  if (total > threshold) {
    kind = v_whole;
    _done = true;
  } else if (truncated) {
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: Split [map] #%u of File %s, %d blocks, is truncated to size %u\n",
               static_cast<unsigned>(_index), _name.c_str(), static_cast<int>((total + _block - 1) / _block),
               static_cast<unsigned>(c));
    // v_cut is for a file that only has to be shortened. With differences kind stays v_ranges, and
    // the new length goes along in the map.
    if (total == 0) kind = v_cut;
    map.new_length = static_cast<int64_t>(c);
    _truncated = true;
    _done = true;
  } else if (_index + 1 >= _splits) {
    _done = true;
    // If 2500 bytes were compared and the master has 4000, the new length is 4000 and 1500 bytes
    // from offset 2500 on are added. A master that ends at c adds nothing.
    const uint64_t end = std::max(master_size, c);
    map.new_length = static_cast<int64_t>(end);
    if (end > c) {
      map.add_entries(static_cast<int64_t>(c), end - c, _block, false);
      *extension = end - c;
    }
    // Summed up again now that the extension is in the map: a short replica of a long file can
    // pass the threshold here although its blocks were all equal.
    const uint64_t after = _differing(map);
    // Entries that carry no data are holes still to be made.
    kind = after > threshold ? v_whole : after == 0 && map.entry_count() == 0 ? v_identical : v_ranges;
  }
  (void)reader;
}

// A hole of the master's file at offset, of whole blocks (or up to the end
// of the file): its blocks that the replica's digests say hold data become
// hole entries, runs of them one entry. False when the split file fails.
bool file_snapshot_data_c::_compare_hole(bd_content_map_c& map, uint64_t offset, uint64_t length) {
  ZKTR_ENTRY("file_snapshot_data_c::_compare_hole");
  if (!_zero_ready) {
    std::unique_ptr<unsigned char[]> zeros(new unsigned char[_block]());
    _md5.digest(zeros.get(), _block, _zero_digest);
    _zero_ready = true;
  }
  const uint64_t blocks = (length + _block - 1) / _block;
  constexpr uint64_t chunk = 4096;  // digests read at a time
  // 4096 digests take 65536 bytes, so the memory stays small however long the hole is.
  std::vector<unsigned char> digests(16 * std::min(blocks, chunk));
  uint64_t run = 0, run_length = 0;
  // Ends the run that is open and enters it as one hole; a run_length of 0 means that none is
  // open.
  auto flush = [&] {
    if (run_length == 0) return;
    ZKTR_PRINT(TR_NOTE, "found and add sparse block, Address: %llu\tSize: %llu\n",
               static_cast<unsigned long long>(run), static_cast<unsigned long long>(run_length));
    map.add_entries(static_cast<int64_t>(run), run_length, 65536, true);
    run_length = 0;
  };
  for (uint64_t b0 = 0; b0 < blocks; b0 += chunk) {
    const uint64_t n = std::min(chunk, blocks - b0);
    if (read_full(*file, digests.data(), 16 * n) != static_cast<int64_t>(16 * n)) {
      state = st_split_file;
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to %s spool file %s, err=%s\n", "read from", path.c_str(),
                 strerror(errno));
      return false;
    }
    for (uint64_t k = 0; k < n; ++k) {
      // Only the last block can be shorter, where the hole ends with the file.
      const uint64_t at = offset + (b0 + k) * _block, len = std::min(_block, offset + length - at);
      const unsigned char* got = digests.data() + 16 * k;
      bool zero = memcmp(got, _zero_digest, 16) == 0;
      if (!zero && len < _block) {
        // The file's short last block, read as zeros on the replica rather
        // than walked as a hole there: the digest of its length of zeros.
        std::unique_ptr<unsigned char[]> zeros(new unsigned char[len]());
        unsigned char short_zero[16];
        _md5.digest(zeros.get(), len, short_zero);
        zero = memcmp(got, short_zero, 16) == 0;
      }
      if (zero) {
        flush();
        continue;
      }
      // Neighbouring blocks with data extend one run, also across two chunks of digests. Data,
      // data, zero, data give two entries, one of two blocks and one of a single block.
      if (run_length == 0) run = at;
      run_length += len;
    }
  }
  // The last run has no zero block behind it that would have ended it.
  flush();
  return true;
}

// Walks the split in turns: whole blocks of hole go to _compare_hole, the rest to _compare_split.
// Each of them reads exactly the digests of its own blocks, so the position in the split file
// stays in step with c; leaving a stretch out would set all later blocks against the wrong
// digests.
uint64_t file_snapshot_data_c::build_spasre_file_map_for_one_split(bd_content_map_c& map, FILE_c& reader,
                                                                   block_sink_i* sink) {
  ZKTR_ENTRY("file_snapshot_data_c::build_spasre_file_map_for_one_split");
  const int fd = reader.get_file_handle();
  // Without the ranges of the file its holes read as zeros: the plain
  // comparison serves.
  if (fd == zk_invalid_handle || _block == 0 || _cache == 0 || _split == 0)
    return build_map_for_one_split(map, reader, sink);
  const sink_scope_c scope(_sink, sink);
  start_watch();
  state = st_ok;
  kind = v_ranges;
  int64_t master_size = 0;
  uint64_t threshold = 0;
  if (!_open_map_split(reader, &master_size, &threshold)) return 0;
  uint64_t c = _index * _split;
  const uint64_t end = c + (_done ? _last_split : _split);
  // What the master's file still holds of the split.
  const uint64_t limit = std::min<uint64_t>(end, static_cast<uint64_t>(master_size));
  bool truncated = false, over = false;
  // The master's whole blocks of holes are not read: where the replica holds
  // data in them they become hole entries (the replica punches them). Blocks
  // that hold data are compared as in a dense file, the differing ones read
  // once into the sink when there is one.
  while (c < end && state == st_ok && !truncated && !over) {
    if (c >= limit) {
      truncated = true;  // the master's file ends inside the split
      break;
    }
    // Gives c itself when there is data at c, otherwise the next data behind the hole. This moves
    // the descriptor's own offset, which pread does not use and _end_split sets right at the end.
    off_t data = plat::fs().lseek(fd, static_cast<off_t>(c), SEEK_DATA);
    if (data < 0) data = static_cast<off_t>(limit);  // a hole up to the end
    const uint64_t d = std::min<uint64_t>(static_cast<uint64_t>(data), limit);
    // Only whole blocks count as hole. With blocks of 1000, c at 0 and data from 2500 on, 2000
    // bytes are hole and the block at 2000 is compared as data. A hole that reaches the end of the
    // split takes a short last block along.
    uint64_t hole = d >= limit ? (limit == end ? end - c : (limit - c) / _block * _block) : (d - c) / _block * _block;
    if (hole > 0) {
      if (!_compare_hole(map, c, hole)) break;
      c += hole;
      continue;
    }
    // Data from c up to the block that holds the next hole's start.
    off_t next = plat::fs().lseek(fd, static_cast<off_t>(c), SEEK_HOLE);
    uint64_t stop = next < 0 ? end : static_cast<uint64_t>(next);
    // Rounded up to a block: a hole that starts at 4300 gives 5000, so the block at 4000 is
    // compared in one piece. Data that reaches limit is compared up to end, which lets
    // _compare_split meet the end of a shorter file and report it in truncated.
    stop = stop >= limit ? end : std::min<uint64_t>(end, (stop + _block - 1) / _block * _block);
    // Needed when c itself lies in a hole too short for a block: with c at 2000 and data from 2500
    // on, the search for a hole returns 2000 again. Without at least one block taken, the loop
    // would not move on.
    if (stop <= c) stop = std::min<uint64_t>(end, c + _block);
    const uint64_t compared = _compare_split(map, fd, c, stop - c, threshold, &truncated, &over);
    // Less than the whole stretch comes back only with truncated, over or a failed state, and each
    // of these ends the loop.
    c += compared;
  }
  const uint64_t extension = _end_split(map, reader, c, truncated, over);
  if (state == st_ok)
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: Split [sparse map 2] #%u of File %s, %d blocks, time: %s\n",
               static_cast<unsigned>(_index), _name.c_str(),
               static_cast<int>((_differing(map) + _block - 1) / _block), elapsed_text());
  return extension;
}

// ===== named streams

namespace {

// The colon that starts a stream in a relative name: the first one of its
// last component.
size_t stream_colon(const std::string& name) {
  // A colon in a directory's name does not count: in "a:b/x:s" the result is 5, the colon behind
  // x.
  const size_t slash = name.rfind('/');
  return name.find(':', slash == std::string::npos ? 0 : slash + 1);
}

// The owner's host path and the stream's own name ("s" of "x:s:$DATA"). The
// owner is looked at beneath the root, as every name from a peer or a journal
// is: no link on the way or at its end is followed, nothing leads out of the
// root. *missing: the owner does not exist (nothing refused).
bool split_stream(const std::string& root, const std::string& name, std::string* owner_host, std::string* stream,
                  struct stat* st, bool* missing = nullptr) {
  if (missing) *missing = false;
  const size_t colon = stream_colon(name);
  if (colon == std::string::npos) {
    plat::set_last_error(plat::ERROR_INVALID_NAME);
    return false;
  }
  *stream = name.substr(colon + 1);
  if (const size_t type = stream->find(':'); type != std::string::npos) stream->resize(type);
  std::string owner = name.substr(0, colon);
  // "./x:s" has the owner x. From "./:s" an empty owner is left, which stands for the root itself.
  if (owner.rfind("./", 0) == 0) owner.erase(0, 2);
  sync_target_c base(root, root);
  // Cleared so that an ENOENT from an earlier call cannot pass for an owner that does not exist.
  errno = 0;
  if (!base.stat_of(owner, st)) {
    if (missing) *missing = errno == ENOENT;
    return false;
  }
  // A link as the owner is refused and not resolved, since its target could lie anywhere.
  if (S_ISLNK(st->st_mode)) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  *owner_host = owner.empty() ? base.base_host() : base.base_host() + "/" + plat::host_name(owner);
  return true;
}

}  // namespace

bool block_stream_n::is_stream(const std::string& name) { return stream_colon(name) != std::string::npos; }

// *owner_is_dir is set as soon as the owner has been found, even when no path to the stream can be
// made after that. Pass null if it is not wanted.
bool block_stream_n::data_path(const std::string& root, const std::string& name, std::string* host,
                               bool* owner_is_dir) {
  std::string owner_host, stream;
  struct stat st{};
  if (!split_stream(root, name, &owner_host, &stream, &st)) return false;
  if (owner_is_dir) *owner_is_dir = S_ISDIR(st.st_mode);
  return plat::named_stream_path(owner_host, stream, false, host);
}

// What counts is that the stream is gone afterwards: an owner that does not exist and a stream
// that is not there both give true, so a removal can be repeated. A name that split_stream refuses
// gives false.
bool block_stream_n::remove(const std::string& root, const std::string& name) {
  std::string owner_host, stream;
  struct stat st{};
  bool missing = false;
  if (!split_stream(root, name, &owner_host, &stream, &st, &missing)) return missing;
  return plat::remove_named_stream(owner_host, stream) || plat::last_error() == plat::ERROR_FILE_NOT_FOUND;
}
