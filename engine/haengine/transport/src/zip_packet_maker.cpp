/*
 * Turns the packets of a wrapped packet maker into length-prefixed zlib chunks gathered into
 * larger packets behind one header, and turns received packets back into plain data for the
 * wrapped maker. On sending, get_next_packet pulls chunks one at a time from an existing package,
 * from direct compression, or from a pipeline whose worker threads compress ahead. The wrapped
 * maker is read on the caller's thread alone; workers touch nothing but slot buffers. A chunk that
 * overflows a packet is held over and opens the next one, so successive calls depend on state left
 * by the last.
 */
#include "transport/zip_packet_maker.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/signal_stack.h"
#include "platform/usable_cpus.h"
#include "tlog/zktr.h"
#include "utl/system_text.h"
#include "utl/byte_order.h"
#include "utl/file.h"

namespace {

// Chunk words are big-endian, in char buffers here.
void put_u32(char* p, uint32_t v) { be_n::put32(reinterpret_cast<unsigned char*>(p), v); }
uint32_t chunk_word(const char* p) { return be_n::get32(reinterpret_cast<const unsigned char*>(p)); }

// Room for the compressed form of a packet of n bytes: zlib's worst case
// stays below it for every n, so a packet that does not shrink is stored
// rather than failing.
uint64_t compression_room(uint64_t n) { return n * 14 / 10 + 16; }

// Room for the inflated data of a received chunk, from the chunk length.
uint64_t inflate_room(uint64_t n) { return (n + 4) * 13 / 10; }
// Real size of the work buffer on the receiving side, a little above inflate_room. For n = 1000
// the buffer is 1405 bytes while inflation is limited to 1305.
uint64_t inflate_buffer(uint64_t n) { return (n + 4) * 14 / 10; }

// Turns a packet of length bytes, held 4 bytes into packet, into a chunk:
// compressed into packed (4 bytes in, room bytes there) when that saves at
// least 10 %, else stored in place. The chunk's word is written in front of
// the data it describes.
bool pack_chunk(char* packet, uint64_t length, bool last, char* packed, uint64_t room, uint64_t* size,
                bool* compressed) {
  // Goes in as the space available and comes back as the compressed length. packed must therefore
  // have room + 4 bytes, the extra 4 being for the chunk word.
  uint64_t n = room;
  if (!zlib_c::compress(packet + 4, length, packed + 4, &n)) return false;
  const uint32_t last_bit = last ? zlib_c::chunk_last : 0;
  *compressed = n * 10 <= length * 9;
  // With length 1000, a compressed form of 900 bytes is taken (9000 <= 9000) and the chunk is 904
  // bytes in packed. One of 901 bytes is dropped and the chunk is the 1004 bytes already lying in
  // packet. The caller has to look at compressed to know which buffer holds the result.
  if (*compressed) {
    put_u32(packed, uint32_t(n) | zlib_c::chunk_compressed | last_bit);
    *size = n + 4;
  } else {
    put_u32(packet, uint32_t(length) | last_bit);
    *size = length + 4;
  }
  return true;
}

// At most this many workers compress ahead for one transfer.
constexpr uint32_t max_workers = 6;

}  // namespace

// --- work ahead ---

// The packets read ahead of the sender and the workers that compress them.
// Slot i holds packet i modulo the slot count; the caller's thread alone
// reads the wrapped maker and hands chunks out, in sequence order.
class zip_pipeline_c {
 public:
  // One packet on its way through the pipeline. The state goes idle, queued, working, then done or
  // failed, and back to idle on release; it changes under the pipeline's mutex. The other fields
  // need no lock because the state says who may use them: the caller's thread while idle, done or
  // failed, and whichever thread is packing while working.
  struct slot_s {
    enum state_e { idle, queued, working, done, failed };
    std::unique_ptr<char[]> packet;  // 4 bytes for the word, then the packet
    std::unique_ptr<char[]> packed;  // 4 bytes for the word, then the compressed form
    uint64_t length = 0;
    uint64_t consumed = 0;
    uint64_t position = 0;  // the source position after this packet
    bool last = false;
    uint64_t size = 0;
    bool compressed = false;
    state_e state = idle;
  };

  // inner: the wrapped maker's buffer length. Fails (false) when the buffers
  // or not a single worker can be had.
  bool start(uint32_t workers, uint64_t inner) {
    _inner = inner;
    _packed_room = compression_room(inner);
    // Two slots more than workers, so packets can wait in line or stand finished while each worker
    // is busy; 3 workers give 5 slots. The vector must not be resized after this, since the queue
    // and the workers hold pointers into it.
    _slots.resize(workers + 2);
    for (auto& s : _slots) {
      s.packet.reset(new (std::nothrow) char[inner + 4]);
      s.packed.reset(new (std::nothrow) char[_packed_room + 4]);
      if (!s.packet || !s.packed) return false;
    }
    for (uint32_t i = 0; i < workers; ++i) {
      try {
        _threads.emplace_back([this] {
          plat::signal_stack_c signal_stack;
          _work();
        });
      } catch (const std::system_error&) {
        // Fewer workers than asked for are enough to go on with. The slots keep the count chosen
        // above.
        break;
      }
    }
    return !_threads.empty();
  }

  // Workers finish the packet in hand and leave queued ones unpacked. The joins must come before
  // the members go, because a worker still uses the slots, the mutex and the conditions until it
  // returns.
  ~zip_pipeline_c() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _work_ready.notify_all();
    for (auto& t : _threads) t.join();
  }

  uint64_t inner() const { return _inner; }
  // The sequence numbers only grow, and their difference is the number of slots in use. With 5
  // slots, _out_seq 3 and _read_seq 8 the ring is full: packet 8 would land in slot 3, which
  // packet 3 still occupies.
  bool room_for_one() const { return _read_seq - _out_seq < _slots.size(); }
  slot_s& to_read() { return _slots[_read_seq % _slots.size()]; }
  slot_s& to_hand_out() { return _slots[_out_seq % _slots.size()]; }

  // Call after the slot from to_read() has been filled completely; from here on a worker may take
  // it. State and queue change under one lock, so a slot is marked queued exactly while it is in
  // _queue, which wait_next relies on.
  void submit() {
    slot_s& s = to_read();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      s.state = slot_s::queued;
      _queue.push_back(&s);
    }
    ++_read_seq;
    _work_ready.notify_one();
  }

  // The next slot in order, packed (or failed to be). One no worker has
  // taken yet is packed here rather than waited for: a worker slow to be
  // scheduled then never holds the sender up.
  slot_s& wait_next() {
    slot_s& s = to_hand_out();
    std::unique_lock<std::mutex> lock(_mutex);
    if (s.state == slot_s::queued) {
      // Taken off the queue so that no worker packs it a second time. As the oldest packet
      // outstanding it stands at the front, so the search ends at once.
      _queue.erase(std::find(_queue.begin(), _queue.end(), &s));
      s.state = slot_s::working;
      // Packing runs without the lock so that workers can go on fetching and finishing other
      // packets meanwhile.
      lock.unlock();
      const bool ok = _pack(s);
      lock.lock();
      s.state = ok ? slot_s::done : slot_s::failed;
      return s;
    }
    _packed.wait(lock, [&] { return s.state == slot_s::done || s.state == slot_s::failed; });
    return s;
  }

  // Gives the slot back for reading. Whatever is needed from it must be copied out first, since
  // the next read may overwrite its buffers and fields.
  void release_next() {
    slot_s& s = to_hand_out();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      s.state = slot_s::idle;
    }
    ++_out_seq;
  }

  bool read_ended = false;  // the last packet has been read, or a read failed
  bool read_failed = false;
  uint64_t failed_seq = 0;  // the packet whose read failed
  uint64_t out_seq() const { return _out_seq; }
  uint64_t read_seq() const { return _read_seq; }

 private:
  bool _pack(slot_s& s) {
    return pack_chunk(s.packet.get(), s.length, s.last, s.packed.get(), _packed_room, &s.size, &s.compressed);
  }

  void _work() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _work_ready.wait(lock, [&] { return _stop || !_queue.empty(); });
      // Tested before the queue is looked at, so a stop takes effect even with packets still
      // waiting.
      if (_stop) return;
      slot_s* s = _queue.front();
      _queue.pop_front();
      s->state = slot_s::working;
      lock.unlock();
      const bool ok = _pack(*s);
      lock.lock();
      s->state = ok ? slot_s::done : slot_s::failed;
      // Waking one thread is enough, as the caller's thread is the sole waiter on _packed. It may
      // be waiting for a different slot; its condition then sends it back to sleep.
      _packed.notify_one();
    }
  }

  std::vector<slot_s> _slots;
  uint64_t _inner = 0;
  uint64_t _packed_room = 0;
  uint64_t _read_seq = 0;
  uint64_t _out_seq = 0;
  std::mutex _mutex;
  std::condition_variable _work_ready;
  std::condition_variable _packed;
  std::deque<slot_s*> _queue;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

uint32_t zip_packets_maker_c::default_workers() {
  const uint32_t n = plat::usable_cpus();
  // One processor: the sender compresses itself, a hand-over would only cost.
  if (n <= 1) return 0;
  // One processor is left for the sender: 4 usable ones give 3 workers, 16 give the maximum of 6.
  return std::min(n - 1, max_workers);
}

// --- decorator ---

packets_maker_decorator_c::packets_maker_decorator_c(base_packets_maker_c* decorated) : _decorated(decorated) {}

// The decorator owns the wrapped maker, which must come from new and must not be deleted
// elsewhere.
packets_maker_decorator_c::~packets_maker_decorator_c() { delete _decorated; }

// The calls from here to mark_consistent are passed on unchanged, so error state, packet size and
// source live in the wrapped maker and the decorator keeps no copy that could differ.
const char* packets_maker_decorator_c::get_error_text(utl_stream_c* stream) {
  return _decorated->get_error_text(stream);
}
uint32_t packets_maker_decorator_c::get_error(uint32_t* code) { return _decorated->get_error(code); }
void packets_maker_decorator_c::set_error(uint32_t kind, uint32_t code) { _decorated->set_error(kind, code); }
void packets_maker_decorator_c::set_system_error(uint32_t kind) { _decorated->set_system_error(kind); }
void packets_maker_decorator_c::set_skipped_bytes(uint64_t count) { _decorated->set_skipped_bytes(count); }
uint64_t packets_maker_decorator_c::get_skipped_bytes() { return _decorated->get_skipped_bytes(); }
bool packets_maker_decorator_c::is_source_open() { return _decorated->is_source_open(); }
uint64_t packets_maker_decorator_c::get_source_size() { return _decorated->get_source_size(); }
uint64_t packets_maker_decorator_c::get_source_position() { return _decorated->get_source_position(); }
bool packets_maker_decorator_c::is_cont_map_packets() { return _decorated->is_cont_map_packets(); }
void packets_maker_decorator_c::finish_write() { _decorated->finish_write(); }
bool packets_maker_decorator_c::close_source() { return _decorated->close_source(); }
bool packets_maker_decorator_c::reopen_source_for_write(const char* path) {
  return _decorated->reopen_source_for_write(path);
}
FILE_c* packets_maker_decorator_c::get_source_file() { return _decorated->get_source_file(); }
uint64_t packets_maker_decorator_c::get_packet_size() { return _decorated->get_packet_size(); }
void packets_maker_decorator_c::set_packet_size(uint64_t size) { _decorated->set_packet_size(size); }
bool packets_maker_decorator_c::mark_consistent(bool consistent) { return _decorated->mark_consistent(consistent); }

// --- zip maker ---

zip_packets_maker_c::zip_packets_maker_c(base_packets_maker_c* decorated, bool source_is_package)
    : packets_maker_decorator_c(decorated), _source_is_package(source_is_package), _workers(default_workers()) {
  _init();
}

// The pipeline goes first, which joins its workers. The wrapped maker is deleted afterwards by the
// base destructor.
zip_packets_maker_c::~zip_packets_maker_c() {
  _stop_pipeline();
  delete[] _held_over;
  delete[] _work;
}

// A name for trace messages, with a fixed text when there is no source file or its name is empty,
// so the result can always be printed.
const char* zip_packets_maker_c::_source_name() {
  FILE_c* source = _decorated->get_source_file();
  if (!source || !*source->name()) return "UnknownFileName";
  return source->name();
}

// Brings the chunk length and the wrapped maker's packet size into agreement. For a package the
// header in the file decides and the packet size follows; for a plain source the packet size
// decides. A source without a valid header is closed, so later calls find it not open.
void zip_packets_maker_c::_init() {
  ZKTR_ENTRY("zip_packets_maker_c::_init");
  if (_decorated->is_source_open()) {
    if (_source_is_package) {
      FILE_c* source = _decorated->get_source_file();
      bool directory = false;
      if (source && _package._read_header(source, &directory)) {
        _decorated->set_packet_size(_package.chunk_length());
        _package.set_source(source);
      } else {
        _decorated->set_system_error(err_not_package);
        ZKTR_PRINT(TR_ERROR, "File %s doesn't fit zk zip format\n", _source_name());
        _decorated->close_source();
      }
    } else {
      _package.set_chunk_length(static_cast<uint32_t>(_decorated->get_packet_size()));
    }
  }
  // The result can be ignored here: get_next_packet and compress_and_save try again and report a
  // failure.
  _ensure_held_over();
}

// Grows the buffer for the held-over chunk and keeps a chunk already in it. Repeated for each
// packet because the wrapped maker's buffer length may have changed. If memory runs out, the old
// buffer and its contents stay.
bool zip_packets_maker_c::_ensure_held_over() {
  const uint64_t need = _decorated_buffer_length() + 12;
  if (_held_over && _held_over_capacity >= need) return true;
  char* grown = new (std::nothrow) char[need];
  if (!grown) return false;
  if (_held_over_length) std::memcpy(grown, _held_over, _held_over_length);
  delete[] _held_over;
  _held_over = grown;
  _held_over_capacity = need;
  return true;
}

// Unlike _ensure_held_over this does not keep the contents, so nothing in _work may be needed
// across a call that can enlarge it. After a failure the buffer is null with capacity 0.
bool zip_packets_maker_c::_ensure_work(uint64_t size) {
  if (_work && _work_capacity >= size) return true;
  delete[] _work;
  _work = new (std::nothrow) char[size];
  _work_capacity = _work ? size : 0;
  return _work != nullptr;
}

// For a wrapped length n this is two stored chunks of n + 4 bytes and 8 bytes more.
// get_next_packet needs the second place because it fetches a chunk behind those already gathered
// before it knows whether that chunk still fits.
uint64_t zip_packets_maker_c::get_buffer_length() { return 2 * _decorated_buffer_length() + 16; }

// Delivers one chunk, word included, at chunk. *size is the room there on entry and the chunk's
// size on return, 0 if it fails before a chunk is made.
bool zip_packets_maker_c::_get_next_compressed_chunk(char* chunk, uint64_t* size, bool* last, uint64_t* consumed) {
  ZKTR_ENTRY("zip_packets_maker_c::_get_next_compressed_chunk");
  const uint64_t room = *size;
  *size = 0;
  *consumed = 0;
  if (_source_is_package) {
    // The chunk's length is checked against the room before it is read.
    FILE_c* source = _decorated->get_source_file();
    // The word is only peeked at: the file goes back to where it was, because the package reader
    // reads the chunk from its word on.
    char word[4];
    const int64_t here = source ? source->tell() : -1;
    if (here < 0 || source->read(word, 4) != 4 || !source->seek(here)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read chunk of file %s, err=%s\n", _source_name(),
                 system_text(plat::last_error()).c_str());
      _decorated->set_system_error(err_internal);
      return false;
    }
    // The mask strips the flag bits, and 4 is added for the word itself: a length field of 500
    // means 504 bytes in the file.
    const uint64_t length = (chunk_word(word) & zlib_c::chunk_length_mask) + 4;
    if (length > room) {
      ZKTR_PRINT(TR_ERROR, "Chunk of %u bytes of file %s does not fit the packet\n", unsigned(length),
                 _source_name());
      _decorated->set_system_error(err_internal);
      return false;
    }
    bool compressed = false;
    if (!_package.get_next_compressed_cnunk(chunk, size, last, &compressed)) {
      _decorated->set_system_error(err_internal);
      return false;
    }
    return true;
  }

  const uint64_t inner = _decorated_buffer_length();
  if (room < inner + 4) {
    ZKTR_PRINT(TR_ERROR, "Unable to prepare packets for zipped file %s, no buffer space\n", _source_name());
    _decorated->set_system_error(err_internal);
    return false;
  }
  if (!_pipeline && _workers != 0 && !_pipeline_ended) {
    // Worth it only for a source of several packets.
    const uint64_t packet = _decorated->get_packet_size();
    const uint64_t total = _decorated->get_source_size();
    const uint64_t at = _decorated->get_source_position();
    // Testing total > at first keeps the unsigned subtraction from wrapping. With packets of 1000
    // bytes, 2000 bytes left are compressed directly and 2001 start the pipeline.
    if (packet != 0 && total > at && total - at > 2 * packet) {
      _handed_position = at;
      _pipeline = new (std::nothrow) zip_pipeline_c;
      // A pipeline that cannot start is no error. _pipeline_ended then records that it was tried,
      // and the later chunks are compressed directly without asking again.
      if (_pipeline && !_pipeline->start(_workers, inner)) _stop_pipeline();
    }
    _pipeline_ended = _pipeline == nullptr;
  }
  if (_pipeline) {
    *size = room;
    // _pipelined_chunk reads the room from *size, which was set to 0 above, hence the assignment
    // before this call.
    return _pipelined_chunk(chunk, size, last, consumed);
  }
  uint64_t length = inner;
  uint32_t count = 0;
  bool final_packet = false;
  // The packet is read 4 bytes into the caller's buffer, so if it ends up stored, the word goes in
  // front and the chunk is complete without a copy.
  if (!_decorated->get_next_packet(chunk + 4, &length, &final_packet, &count, consumed)) {
    _decorated->set_system_error(err_internal);
    return false;
  }
  // The chunk word holds 30 bits of length.
  if (length > inner || length > zlib_c::chunk_length_mask) {
    ZKTR_PRINT(TR_ERROR, "Packet of %u bytes of file %s does not fit a chunk\n", unsigned(length), _source_name());
    _decorated->set_system_error(err_internal);
    return false;
  }
  const uint64_t packed_room = compression_room(inner);
  if (!_ensure_work(packed_room + 4)) {
    _decorated->set_system_error(err_internal);
    return false;
  }
  bool compressed = false;
  if (!pack_chunk(chunk, length, final_packet, _work, packed_room, size, &compressed)) {
    _decorated->set_system_error(err_internal);
    return false;
  }
  if (compressed) std::memcpy(chunk, _work, *size);
  *last = final_packet;
  return true;
}

void zip_packets_maker_c::_stop_pipeline() {
  delete _pipeline;
  _pipeline = nullptr;
}

// With a pipeline running the wrapped maker is several packets ahead of what was sent, so the
// position after the last chunk handed out is reported instead. Once the last chunk is out the
// pipeline is gone and the two agree.
uint64_t zip_packets_maker_c::get_source_position() {
  return _pipeline ? _handed_position : _decorated->get_source_position();
}

// Fills the free slots from the wrapped maker until the ring is full, the last packet is read or a
// read fails. A failed packet is not submitted; its sequence number is kept so that the error
// surfaces when its turn comes.
bool zip_packets_maker_c::_read_ahead() {
  ZKTR_ENTRY("zip_packets_maker_c::_read_ahead");
  zip_pipeline_c& p = *_pipeline;
  // The slot buffers were allocated for this length when the pipeline started, so it is the limit
  // for reads, not the wrapped maker's present one.
  const uint64_t inner = p.inner();
  while (!p.read_ended && p.room_for_one()) {
    zip_pipeline_c::slot_s& s = p.to_read();
    uint64_t length = inner;
    uint32_t count = 0;
    bool final_packet = false;
    uint64_t consumed = 0;
    bool ok = _decorated->get_next_packet(s.packet.get() + 4, &length, &final_packet, &count, &consumed);
    if (ok && (length > inner || length > zlib_c::chunk_length_mask)) {
      ZKTR_PRINT(TR_ERROR, "Packet of %u bytes of file %s does not fit a chunk\n", unsigned(length), _source_name());
      ok = false;
    }
    if (!ok) {
      _decorated->set_system_error(err_internal);
      p.read_ended = true;
      p.read_failed = true;
      p.failed_seq = p.read_seq();
      return false;
    }
    s.length = length;
    s.last = final_packet;
    s.consumed = consumed;
    // Has to be taken before the loop reads again, which moves the wrapped maker past this packet.
    s.position = _decorated->get_source_position();
    p.submit();
    if (final_packet) p.read_ended = true;
  }
  return true;
}

bool zip_packets_maker_c::_pipelined_chunk(char* chunk, uint64_t* size, bool* last, uint64_t* consumed) {
  ZKTR_ENTRY("zip_packets_maker_c::_pipelined_chunk");
  const uint64_t room = *size;
  *size = 0;
  zip_pipeline_c& p = *_pipeline;
  // Needed for the first chunk, when no slot is filled yet. Later calls mostly find the ring full
  // or the reading ended.
  _read_ahead();
  // The chunks before a failed read still go out, in order.
  if (p.read_failed && p.out_seq() == p.failed_seq) return false;
  zip_pipeline_c::slot_s& s = p.wait_next();
  if (s.state == zip_pipeline_c::slot_s::failed) {
    _decorated->set_system_error(err_internal);
    return false;
  }
  if (s.size > room) {
    ZKTR_PRINT(TR_ERROR, "Unable to prepare packets for zipped file %s, no buffer space\n", _source_name());
    _decorated->set_system_error(err_internal);
    return false;
  }
  std::memcpy(chunk, s.compressed ? s.packed.get() : s.packet.get(), s.size);
  *size = s.size;
  *last = s.last;
  *consumed = s.consumed;
  // Copied before release_next, as the slot may be refilled right after it.
  _handed_position = s.position;
  p.release_next();
  // Tests the caller's copy, because the slot is already released. Stopping deletes the pipeline,
  // so p and s must not be used beyond this point.
  if (*last) {
    _stop_pipeline();
  } else {
    // Refills the freed slot before returning, so workers compress while the caller sends. A read
    // failure here does not spoil the chunk just delivered; a later call reports it.
    _read_ahead();
  }
  return true;
}

// Gathers whole chunks into one packet. *length is the buffer size on entry, at least
// get_buffer_length(), and the bytes filled on return; *count is the number of chunks. After the
// last packet, a further call yields length 0 with *last set.
bool zip_packets_maker_c::get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count,
                                          uint64_t* consumed) {
  ZKTR_ENTRY("zip_packets_maker_c::get_next_packet");
  if (!buffer || !length || *length < get_buffer_length() || !_ensure_held_over()) {
    _decorated->set_system_error(err_internal);
    ZKTR_PRINT(TR_ERROR, "Unable to prepare packets for zipped file %s, no buffer space\n", _source_name());
    return false;
  }
  const uint64_t room = *length;
  *length = 0;
  *count = 0;
  *consumed = 0;
  *last = false;
  uint64_t header = 0;
  if (_first_packet) {
    if (!_source_is_package) _package.set_chunk_length(static_cast<uint32_t>(_decorated->get_packet_size()));
    _package._write_header(buffer, false);
    header = zlib_zk_c::header_size;
  }
  char* chunks = buffer + header;
  _packet_fill = 0;
  if (_held_over_length != 0) {
    // Must happen before any new chunk is fetched, since the loop may put another one into the
    // same buffer. The source bytes it stands for are counted in this packet, not in the one it
    // was left out of.
    std::memcpy(chunks, _held_over, _held_over_length);
    _packet_fill = _held_over_length;
    *count = 1;
    *consumed += _held_over_consumed;
    _held_over_length = 0;
    _held_over_consumed = 0;
  }
  // With a packet size of 1000 the limit is 1004, just one stored chunk. Chunks of 404 and 504
  // bytes go together as 908; a third of 304 would make 1212 and is held over. The header is not
  // counted.
  const uint64_t limit = get_packet_size() + 4;
  while (!_last && *count < max_chunks_per_packet) {
    const uint64_t used = header + _packet_fill;
    // The test avoids an unsigned wrap when the buffer is full. Limiting the size to the held-over
    // capacity as well means that any chunk fetched can be moved there if it does not fit.
    uint64_t size = std::min(used < room ? room - used : 0, _held_over_capacity);
    bool chunk_last = false;
    uint64_t chunk_consumed = 0;
    if (!_get_next_compressed_chunk(chunks + _packet_fill, &size, &chunk_last, &chunk_consumed)) return false;
    // Remembers that the source is exhausted, even if this chunk is held over. The next call then
    // skips the loop, sends the held chunk alone and only then reports the last packet.
    _last = chunk_last;
    // A chunk larger than the limit still goes alone, so no packet is empty.
    if (_packet_fill != 0 && _packet_fill + size > limit) {
      std::memcpy(_held_over, chunks + _packet_fill, size);
      _held_over_length = size;
      _held_over_consumed = chunk_consumed;
      break;
    }
    _packet_fill += size;
    ++*count;
    *consumed += chunk_consumed;
  }
  *length = _packet_fill + header;
  *last = _last && _held_over_length == 0;
  _first_packet = false;
  return true;
}

uint64_t zip_packets_maker_c::skip_packets(uint64_t count) {
  ZKTR_ENTRY("zip_packets_maker_c::skip_packets");
  // Skipping nothing leaves all state alone, so the first packet still carries the header. Any
  // other count clears _first_packet below, and sending resumes with bare chunks.
  if (count == 0) return 0;
  // Packets read ahead are dropped; the source is positioned anew.
  _stop_pipeline();
  _pipeline_ended = false;
  uint64_t bytes = 0;
  if (_source_is_package) {
    FILE_c* source = _decorated->get_source_file();
    bool last = false;
    if (!source || !source->seek(0) || !_package.skip_packets(source, count, &last, &bytes)) {
      _decorated->set_system_error(err_internal);
      bytes = 0;
    }
  } else {
    bytes = _decorated->skip_packets(count);
  }
  _first_packet = false;
  _last = false;
  _packet_fill = 0;
  _held_over_length = 0;
  _held_over_consumed = 0;
  return bytes;
}

// Takes a packet apart and passes the data of each chunk to the wrapped maker. The first packet
// must begin with the header, whose chunk length sets the packet size and thereby the size of the
// work buffer. Packets have to hold whole chunks, as nothing of an unfinished one is kept between
// calls.
bool zip_packets_maker_c::process_received_packet(const char* buffer, uint64_t length) {
  ZKTR_ENTRY("zip_packets_maker_c::process_received_packet");
  if (!buffer && length != 0) {
    _decorated->set_system_error(err_internal);
    return false;
  }
  const char* at = buffer;
  uint64_t left = length;
  if (_first_packet) {
    bool directory = false;
    if (length < zlib_zk_c::header_size || !_package._read_header(buffer, &directory)) {
      ZKTR_PRINT(TR_ERROR, "Received packet for %s doesn't begin with zk zip header\n", _source_name());
      _decorated->set_system_error(err_internal);
      return false;
    }
    _first_packet = false;
    _decorated->set_packet_size(_package.chunk_length());
    if (!_ensure_work(inflate_buffer(_decorated_buffer_length()))) {
      _decorated->set_system_error(err_internal);
      return false;
    }
    at += zlib_zk_c::header_size;
    left -= zlib_zk_c::header_size;
  } else if (!_work) {
    ZKTR_PRINT(TR_ERROR, "Received packet for %s before the zk zip header\n", _source_name());
    _decorated->set_system_error(err_internal);
    return false;
  }
  // The buffer is allocated with the first packet only, while the wrapped length is asked for anew
  // each time; the smaller value keeps the output inside _work if that length has grown.
  const uint64_t out_room = std::min(inflate_room(_decorated_buffer_length()), _work_capacity);
  while (left != 0) {
    uint64_t taken = left;
    uint64_t produced = out_room;
    bool compressed = false;
    bool chunk_last = false;
    if (!zlib_c::uncompress_chunk(at, &taken, _work, &produced, &compressed, &chunk_last)) {
      ZKTR_PRINT(TR_ERROR, "Received bad zk zip chunk for %s\n", _source_name());
      _decorated->set_system_error(err_internal);
      return false;
    }
    // A stored chunk is passed on directly from the received packet, past its word, without going
    // through _work. Empty chunks are not passed on.
    if (produced != 0 && !_decorated->process_received_packet(compressed ? _work : at + 4, produced)) return false;
    at += taken;
    left -= taken;
  }
  return true;
}

// Writes the packets one after another into a file, giving one header followed by all chunks. It
// uses the same state as sending, so it starts from wherever this maker stands and leaves it at
// the end of the source. After a failure the file may hold part of a package.
bool zip_packets_maker_c::compress_and_save(const char* package_path) {
  ZKTR_ENTRY("zip_packets_maker_c::compress_and_save");
  FILE_c out;
  if (!package_path || !out.open(package_path, "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%s\n", package_path ? package_path : "Undefined",
               system_text(plat::last_error()).c_str());
    return false;
  }
  if (!_decorated->is_source_open()) {
    ZKTR_PRINT(TR_ERROR, "Unable to write into file %s, source is not open\n", package_path);
    return false;
  }
  const uint64_t size = get_buffer_length();
  char* buffer = new (std::nothrow) char[size];
  if (!buffer || !_ensure_held_over()) {
    delete[] buffer;
    _decorated->set_system_error(err_internal);
    return false;
  }
  bool ok = true;
  bool last = false;
  while (ok && !last) {
    uint64_t length = size;
    uint32_t count = 0;
    uint64_t consumed = 0;
    ok = get_next_packet(buffer, &length, &last, &count, &consumed);
    if (ok && length != 0 && out.write(buffer, length) != int64_t(length)) {
      ZKTR_PRINT(TR_ERROR, "Unable to write file %s, err=%s\n", package_path,
                 system_text(out.last_error()).c_str());
      ok = false;
    }
  }
  delete[] buffer;
  // Closing is checked too, since buffered data may reach the disk only then and a full disk can
  // show up this late.
  if (ok && !out.close()) {
    ZKTR_PRINT(TR_ERROR, "Unable to write file %s, err=%s\n", package_path, system_text(out.last_error()).c_str());
    ok = false;
  }
  return ok;
}
