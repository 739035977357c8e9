#include "replication/held_job_data.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <new>
#include <utility>

#include "utl/packet_maker.h"

struct held_job_data_c::pool_s {
  explicit pool_s(size_t most) : most(most) {}
  ~pool_s() {
    for (char* p : free) delete[] p;
  }
  // due of the pieces were counted due in round due_round.
  void give_back(std::vector<char*>& pieces, size_t due_pieces, uint64_t due_round) {
    if (pieces.empty()) return;
    std::vector<char*> spare;
    {
      std::lock_guard<std::mutex> hold(lock);
      in_use -= pieces.size();
      if (due_round == round) due -= due_pieces;
      free.insert(free.end(), pieces.begin(), pieces.end());
      // Nothing held: the pool gives its memory back too.
      if (in_use == 0) spare.swap(free);
    }
    pieces.clear();
    room.notify_all();
    for (char* p : spare) delete[] p;
  }

  const size_t most;
  std::mutex lock;
  std::condition_variable room;
  std::vector<char*> free;
  size_t in_use = 0;
  size_t due = 0;      // pieces of files whose jobs have come
  uint64_t round = 0;  // end_waits() counts: a due count of an earlier round is gone
  uint64_t held = 0, written = 0;  // files
  uint64_t waits = 0;
};

namespace {

// A file's bytes in the pool's pieces, given back when the last holder lets go.
class pooled_bytes_c : public job_bytes_c {
 public:
  explicit pooled_bytes_c(std::shared_ptr<held_job_data_c::pool_s> pool)
      : job_bytes_c(held_job_data_c::piece_size), _pool(std::move(pool)) {}
  ~pooled_bytes_c() override { _pool->give_back(_pieces, _due, _due_round); }
  void job_arrived() const override {
    {
      std::lock_guard<std::mutex> hold(_pool->lock);
      if (_due || _pieces.empty()) return;
      _due = _pieces.size();
      _due_round = _pool->round;
      _pool->due += _due;
    }
    _pool->room.notify_all();
  }
  // Appends n bytes into the pieces there are; false when they do not hold them.
  bool append(const char* data, uint64_t n) {
    while (n > 0) {
      const uint64_t off = _size % _piece_size;
      if (off == 0 && _size / _piece_size == _pieces.size()) return false;
      const uint64_t part = std::min(n, _piece_size - off);
      std::memcpy(_pieces[_size / _piece_size] + off, data, part);
      _size += part;
      data += part;
      n -= part;
    }
    return true;
  }
  // Room for n more bytes in the pieces there are.
  bool fits(uint64_t n) const { return _size + n <= _pieces.size() * _piece_size; }
  void add_piece(char* p) { _pieces.push_back(p); }

 private:
  std::shared_ptr<held_job_data_c::pool_s> _pool;
  // Under the pool's lock: pieces counted due, and in which round.
  mutable size_t _due = 0;
  mutable uint64_t _due_round = 0;
};

}  // namespace

// Receives a whole file into pooled memory while pieces come in time, else
// into the file created for it (what it held so far written first).
class held_packets_maker_c : public regular_packets_maker_c {
 public:
  held_packets_maker_c(std::shared_ptr<held_job_data_c> holder, int fd, const std::string& path,
                       uint64_t packet_size)
      : regular_packets_maker_c(fd, path.c_str(), packet_size, 0),
        _holder(std::move(holder)),
        _path(path) {
    if (is_source_open()) _bytes = std::make_unique<pooled_bytes_c>(_holder->_pool);
  }

  bool process_received_packet(const char* buffer, uint64_t length) override {
    if (_bytes && buffer && length > 0) {
      if (_room_for(length)) return _bytes->append(buffer, length);
      if (!_spill()) return false;
    }
    return regular_packets_maker_c::process_received_packet(buffer, length);
  }
  uint64_t get_source_position() override {
    return _bytes ? _bytes->size() : regular_packets_maker_c::get_source_position();
  }
  uint64_t get_source_size() override { return _bytes ? _bytes->size() : regular_packets_maker_c::get_source_size(); }
  void finish_write() override {
    if (!_bytes) regular_packets_maker_c::finish_write();
  }
  bool mark_consistent(bool consistent) override {
    _whole = consistent;
    return regular_packets_maker_c::mark_consistent(consistent);
  }
  bool close_source() override {
    // A whole file waits for its spool entry; a part goes to its file, where
    // a resume of the transfer goes on.
    if (_bytes && _whole) {
      _holder->_keep(_path, std::shared_ptr<const job_bytes_c>(std::move(_bytes)));
      _count(true);
    } else if (_bytes && !_spill()) {
      regular_packets_maker_c::close_source();
      return false;
    }
    return regular_packets_maker_c::close_source();
  }

 private:
  bool _room_for(uint64_t n) {
    // One the whole pool cannot hold waits for nothing.
    if (_bytes->size() + n > _holder->_pool->most * held_job_data_c::piece_size) return false;
    while (!_bytes->fits(n)) {
      char* p = _holder->_piece();
      if (!p) return false;
      _bytes->add_piece(p);
    }
    return true;
  }
  bool _spill() {
    std::unique_ptr<pooled_bytes_c> bytes = std::move(_bytes);
    _count(false);
    const uint64_t piece = bytes->piece_size();
    for (uint64_t at = 0; at < bytes->size(); at += piece)
      if (!_write_to_file(bytes->pieces()[at / piece], std::min(piece, bytes->size() - at))) return false;
    return true;
  }
  void _count(bool held) {
    std::lock_guard<std::mutex> hold(_holder->_pool->lock);
    ++(held ? _holder->_pool->held : _holder->_pool->written);
  }

  std::shared_ptr<held_job_data_c> _holder;
  std::string _path;
  std::unique_ptr<pooled_bytes_c> _bytes;  // null: the file takes the bytes
  bool _whole = false;
};

namespace {

class held_maker_creator_c : public packets_maker_creator_c {
 public:
  held_maker_creator_c(std::shared_ptr<held_job_data_c> holder, int fd, std::string path)
      : _holder(std::move(holder)), _fd(fd), _path(std::move(path)) {}
  ~held_maker_creator_c() override {
    if (_fd >= 0) ::close(_fd);
  }
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override {
    if (_fd < 0) return nullptr;
    auto* maker = new (std::nothrow) held_packets_maker_c(_holder, _fd, _path, packet_size);
    if (maker) _fd = -1;  // the maker's now
    return maker;
  }

 private:
  std::shared_ptr<held_job_data_c> _holder;
  int _fd;
  std::string _path;
};

}  // namespace

held_job_data_c::held_job_data_c(uint64_t limit) : _pool(std::make_shared<pool_s>(size_t(limit / piece_size))) {}

packets_maker_creator_c* held_job_data_c::creator(int fd, const std::string& path) {
  return new (std::nothrow) held_maker_creator_c(shared_from_this(), fd, path);
}

char* held_job_data_c::_piece() {
  pool_s& pool = *_pool;
  std::unique_lock<std::mutex> hold(pool.lock);
  const uint64_t round = pool.round;
  bool waited = false;
  for (;;) {
    if (!pool.free.empty()) {
      char* p = pool.free.back();
      pool.free.pop_back();
      ++pool.in_use;
      return p;
    }
    if (pool.in_use + pool.free.size() < pool.most) {
      ++pool.in_use;
      hold.unlock();
      char* p = new (std::nothrow) char[piece_size];
      if (p) return p;
      hold.lock();
      --pool.in_use;
      return nullptr;
    }
    // Only pieces due come back while this file waits: the rest wait for
    // jobs that come after it.
    if (pool.due == 0 || pool.round != round) return nullptr;
    if (!waited) ++pool.waits;
    waited = true;
    pool.room.wait(hold);
  }
}

void held_job_data_c::_keep(const std::string& path, std::shared_ptr<const job_bytes_c> bytes) {
  std::shared_ptr<const job_bytes_c> old;
  std::lock_guard<std::mutex> hold(_lock);
  old = std::exchange(_waiting[path], std::move(bytes));
}

std::shared_ptr<const job_bytes_c> held_job_data_c::take(const std::string& path) {
  std::lock_guard<std::mutex> hold(_lock);
  auto it = _waiting.find(path);
  if (it == _waiting.end()) return nullptr;
  std::shared_ptr<const job_bytes_c> bytes = std::move(it->second);
  _waiting.erase(it);
  return bytes;
}

void held_job_data_c::drop(const std::string& path) { (void)take(path); }

void held_job_data_c::clear() {
  end_waits();
  std::unordered_map<std::string, std::shared_ptr<const job_bytes_c>> gone;
  std::lock_guard<std::mutex> hold(_lock);
  gone.swap(_waiting);
}

void held_job_data_c::end_waits() {
  {
    std::lock_guard<std::mutex> hold(_pool->lock);
    ++_pool->round;
    _pool->due = 0;
  }
  _pool->room.notify_all();
}

size_t held_job_data_c::waiting() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _waiting.size();
}

size_t held_job_data_c::pieces_in_use() const {
  std::lock_guard<std::mutex> hold(_pool->lock);
  return _pool->in_use;
}

size_t held_job_data_c::pieces_allocated() const {
  std::lock_guard<std::mutex> hold(_pool->lock);
  return _pool->in_use + _pool->free.size();
}

size_t held_job_data_c::pieces_due() const {
  std::lock_guard<std::mutex> hold(_pool->lock);
  return _pool->due;
}

uint64_t held_job_data_c::waits() const {
  std::lock_guard<std::mutex> hold(_pool->lock);
  return _pool->waits;
}

uint64_t held_job_data_c::files_held() const {
  std::lock_guard<std::mutex> hold(_pool->lock);
  return _pool->held;
}

uint64_t held_job_data_c::files_written() const {
  std::lock_guard<std::mutex> hold(_pool->lock);
  return _pool->written;
}
