/*
 * Buffers file access on top of basic_file_c, serving reads from a window in memory and collecting
 * writes until they no longer fit. A shared base owns the buffer and the window, described by
 * _cursor, _valid and _buffer_offset. The read side refills that window and can keep two reads in
 * flight, one filling the rest of the buffer and one filling a second buffer with what follows.
 * The write side forms whole blocks where it can and sends them directly or through a ring of
 * request slots, whose results are all collected by flush_and_wait().
 */
#include "utl/file_aio.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "mtk/sync.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file.h"

namespace {

// Engine setting from haengine.cfg; the default when absent.
int64_t aio_cfg_int(const char* key, int64_t default_value) {
  cfg_value_c* value = cfg_find_value(key, nullptr);
  return value ? value->as_int64() : default_value;
}

// The block must not be 0. For example, 1000 with block 512 gives 1511 / 512 * 512 = 1024.
int64_t round_up(int64_t n, int64_t block) { return (n + block - 1) / block * block; }

}  // namespace

// --- cache_base_c ---------------------------------------------------------------

void cache_base_c::release() {
  // Clearing the pointer and the window keeps the object usable: the next get_buffer() allocates
  // again.
  delete[] _buffer;
  _buffer = nullptr;
  _buffer_offset = 0;
  _buffer_size = 0;
  _valid = 0;
  _cursor = 0;
}

cache_base_c::~cache_base_c() { delete[] _buffer; }

// Takes the larger of the two lengths, rounded up to whole blocks. If that is zero or does not fit
// 32 bits, one block is used, so the result is never 0.
uint32_t cache_base_c::compute_io_length(int64_t chunk_length, int64_t io_read_length, uint32_t block_size) {
  if (!block_size) block_size = 512;
  const int64_t larger = std::max<int64_t>(std::max<int64_t>(chunk_length, io_read_length), 0);
  const int64_t rounded = round_up(larger, block_size);
  if (rounded == 0 || rounded > int64_t(UINT32_MAX)) return block_size;
  return uint32_t(rounded);
}

uint32_t cache_base_c::io_length() {
  // uint32_t(-1) means not computed yet. The length depends on _block_size, so that must be set
  // before the first call.
  if (_io_length == uint32_t(-1))
    _io_length = compute_io_length(basic_file_c::chunk_length(), aio_cfg_int("IOReadLength", 65536), _block_size);
  return _io_length;
}

char* cache_base_c::get_buffer() {
  if (!_buffer) {
    _buffer_size = io_length();
    _buffer = new char[_buffer_size];
    // _buffer is already set here, which ends the mutual call between reset_buffer() and
    // get_buffer().
    reset_buffer();
  }
  return _buffer;
}

void cache_base_c::reset_buffer() {
  if (!_buffer) {
    get_buffer();
    return;
  }
  _buffer_offset = 0;
  _cursor = 0;
  _valid = 0;
}

bool cache_base_c::_positioned_seek(int64_t offset) {
  // The qualified basic_file_c:: calls run that class's own functions without virtual dispatch.
  _file->_reading_on = false;  // the stream moves
  if (_file->basic_file_c::tell() == -1) {
    _file->_position = -1;
    return true;
  }
  return _file->basic_file_c::seek(offset);
}

bool cache_base_c::_read_block(char* destination, int64_t offset) {
  // A short read counts as failure, so callers can tell a block that is wholly in the file from
  // one cut off by its end.
  return _read_at(destination, offset, _block_size) == int64_t(_block_size);
}

int64_t cache_base_c::_read_at(char* destination, int64_t offset, uint32_t length) {
  if (!_file || !_positioned_seek(offset)) return -1;
  return _file->basic_file_c::read(destination, length);
}

// Copies at most what the window holds, so the result may be less than length; the caller fetches
// the rest.
uint32_t cache_base_c::copy_out(char* destination, uint32_t length, int64_t offset) {
  if (!destination || length == 0) return 0;
  // An offset outside the window would move the cursor out of the buffer.
  if (_valid && !is_buffered(offset)) return 0;
  if (_valid && offset != _buffer_offset) {
    // The difference may be negative, because bytes before the cursor are still in the buffer.
    // With _buffer_offset 1000, _cursor 100 and _valid 400, a request at 950 gives a cursor of 50
    // and 450 valid bytes.
    const int64_t diff = offset - _buffer_offset;
    _cursor = uint32_t(int64_t(_cursor) + diff);
    _valid = uint32_t(int64_t(_valid) - diff);
    _buffer_offset = offset;
  }
  const uint32_t n = std::min(_valid, length);
  if (n) memcpy(destination, _buffer + _cursor, n);
  _cursor += n;
  _buffer_offset += n;
  _valid -= n;
  return n;
}

bool cache_base_c::is_buffered(int64_t offset) const {
  // When reading, _buffer_offset is the file offset of the byte at _cursor, so the window starts
  // _cursor bytes earlier. Once _valid reaches 0 nothing counts as buffered, even bytes already
  // passed.
  return _valid != 0 && _buffer_offset - int64_t(_cursor) <= offset && offset < _buffer_offset + int64_t(_valid);
}

// --- pre_read_c -----------------------------------------------------------------

pre_read_c::~pre_read_c() { pre_read_c::release(); }

void pre_read_c::_drop(aio_request_s*& request) {
  if (!request) return;
  // A transfer in flight still uses its buffer and event, so it must end before the request is
  // deleted.
  if (!request->is_complete() && _file) _file->basic_file_c::aio_wait(request);
  delete request;
  request = nullptr;
}

void pre_read_c::release() {
  ZKTR_ENTRY("pre_read_c::release");
  // Both requests go first: the tail read fills _buffer and the other fills _ahead_buffer, and
  // each refers to its event.
  _drop(_tail);
  _drop(_ahead);
  delete[] _ahead_buffer;
  _ahead_buffer = nullptr;
  delete _tail_event;
  _tail_event = nullptr;
  delete _ahead_event;
  _ahead_event = nullptr;
  cache_base_c::release();
}

// The event is created once and reused by later requests. On failure the request pointer returns
// to null, because callers take a non-null pointer to mean a read is pending.
bool pre_read_c::_start(aio_request_s*& request, mtk_event_c*& event, char* buffer, int64_t offset,
                        uint32_t length) {
  if (!event) event = new mtk_event_c;
  event->reset();
  request = new aio_request_s;
  request->event = event;
  if (_file->basic_file_c::aio_read(buffer, uint64_t(offset), length, request)) return true;
  delete request;
  request = nullptr;
  return false;
}

// Consumes the request whether or not it succeeded, and turns its bytes into the new window. On
// failure the old window is left as it was.
bool pre_read_c::_complete(aio_request_s*& request, bool tail) {
  bool ok = request->is_complete() || _file->basic_file_c::aio_wait(request);
  if (ok) ok = request->result == 0;
  if (ok) {
    _buffer_offset = int64_t(request->offset);
    _valid = uint32_t(request->length);
    if (tail) {
      // Tail bytes were read straight into their place in _buffer, so only the cursor moves.
      _cursor = uint32_t(request->buffer - _buffer);
    } else {
      // The copy frees _ahead_buffer for the next request. No tail read may be pending here, since
      // it would be writing into _buffer.
      if (_valid) memcpy(_buffer, request->buffer, _valid);
      _cursor = 0;
    }
  }
  delete request;
  request = nullptr;
  return ok;
}

// Serves what is buffered, then does at most one more read. A result below length means the file
// gave fewer bytes.
int64_t pre_read_c::read_ahead(char* destination, int64_t offset, uint32_t length) {
  ZKTR_ENTRY("pre_read_c::read_ahead");
  if (offset == -1) return -1;
  uint32_t remaining = length;
  if (is_buffered(offset)) {
    const uint32_t n = copy_out(destination, length, offset);
    offset += n;
    destination += n;
    remaining -= n;
  } else {
    get_buffer();
    reset_buffer();
  }
  // A remainder of at least a full buffer goes straight to the destination, which saves a copy.
  if (remaining >= io_length()) {
    const int64_t n = _read_at(destination, offset, remaining);
    if (n < 0) return -1;
    remaining -= uint32_t(n);
  } else if (remaining > 0) {
    const int64_t n = _read_at(get_buffer(), offset, io_length());
    if (n < 0) return -1;
    _cursor = 0;
    _valid = uint32_t(n);
    _buffer_offset = offset;
    remaining -= copy_out(destination, remaining, offset);
  }
  return int64_t(length - remaining);
}

// Each pass of the loop uses the window, then either finishes one pending read or, with none
// pending or nothing left to copy, ends the call. Pending reads for other offsets are thus
// completed and discarded before a direct read.
int64_t pre_read_c::read_ahead_async(char* destination, int64_t offset, uint32_t length) {
  ZKTR_ENTRY("pre_read_c::read_ahead_async");
  if (length == 0) return 0;
  if (offset == -1) return -1;
  get_buffer();
  // The tail comes before _ahead because its bytes come first in the file and it shares _buffer.
  // _ahead is taken here only if the window is still empty.
  if (_valid == 0 && _tail && !_complete(_tail, true)) return -1;
  if (_valid == 0 && _ahead && !_complete(_ahead, false)) return -1;
  uint32_t remaining = length;
  int64_t cur = offset;
  auto advance = [&](uint32_t n) {
    destination += n;
    cur += n;
    remaining -= n;
  };
  const uint32_t block = _block_size;
  for (;;) {
    if (is_buffered(cur)) {
      advance(copy_out(destination, remaining, cur));
    } else {
      reset_buffer();
      if (remaining && cur % block) {
        // Fetches the whole block around an unaligned position so that later reads start on a
        // block boundary. If the block is cut short by the file end, the exact range is read
        // instead.
        const int64_t block_start = cur - cur % block;
        std::unique_ptr<char[]> tmp(new char[block]);
        if (!_read_block(tmp.get(), block_start)) {
          const int64_t n = _read_at(destination, cur, remaining);
          return n < 0 ? -1 : int64_t(length - remaining) + n;
        }
        const uint32_t in_block = uint32_t(cur - block_start);
        const uint32_t n = std::min(block - in_block, remaining);
        memcpy(destination, tmp.get() + in_block, n);
        advance(n);
      }
    }
    if ((!_tail && !_ahead) || remaining == 0) {
      if (remaining >= io_length()) {
        const int64_t n = _read_at(destination, cur, remaining);
        if (n < 0) return -1;
        remaining -= uint32_t(n);
        return int64_t(length - remaining);
      }
      if (remaining > 0) {
        // Only the blocks needed now are read synchronously; the rest of the buffer is left to the
        // tail read. With a 65536 buffer and 512 blocks, 1000 bytes at 0 read 1024 now and start a
        // tail of 64512 at 1024.
        const uint32_t rounded = uint32_t(round_up(remaining, block));
        const int64_t n = _read_at(_buffer, cur, rounded);
        if (n < 0) return -1;
        _cursor = 0;
        _valid = uint32_t(n);
        _buffer_offset = cur;
        // A short read suggests the end of the file, so no tail is started.
        if (uint32_t(n) == rounded && rounded < io_length()) {
          const uint32_t tail_length = io_length() - rounded;
          if (!_start(_tail, _tail_event, _buffer + rounded, cur + n, tail_length)) return -1;
          _tail_end = cur + n + tail_length;
        }
        advance(copy_out(destination, remaining, cur));
      }
      if (_ahead || remaining > 0) return int64_t(length - remaining);
      int64_t end;
      if (_tail) {
        end = _tail_end;
      } else if (_valid) {
        end = _buffer_offset + _valid;
      } else {
        end = offset + length;
      }
      // The next read must start on a block boundary. If the file ended at 700 with 512 blocks,
      // nothing is started.
      if (end % block) return int64_t(length - remaining);
      if (!_ahead_buffer) _ahead_buffer = new char[io_length()];
      if (!_start(_ahead, _ahead_event, _ahead_buffer, end, io_length())) return -1;
      return int64_t(length - remaining);
    }
    if (_tail) {
      // Bytes still wanted imply an empty window, since copy_out() drained it or it was reset.
      if (_valid) return -1;
      if (!_complete(_tail, true)) return -1;
      continue;
    }
    if (!_complete(_ahead, false)) return -1;
  }
}

// --- post_write_c -------------------------------------------------------------------

uint32_t post_write_c::clamp_slot_count(int64_t aio_number) {
  return uint32_t(std::clamp<int64_t>(aio_number, 1, 5));
}

post_write_c::post_write_c() : _slot_count(clamp_slot_count(aio_cfg_int("AIONumber", 3))) {}

// Waits for slots in flight but does not write bytes still in _buffer; those need a flush
// beforehand.
post_write_c::~post_write_c() { _free_slots(); }

void post_write_c::_free_slots() {
  if (!_slots) return;
  for (uint32_t i = 0; i < _slot_count; ++i) {
    aio_request_s* slot = _slots[i];
    if (!slot) continue;
    if (!slot->is_complete() && _file) _file->basic_file_c::aio_wait(slot);
    delete[] slot->buffer;
    delete slot->event;
    delete slot;
  }
  delete[] _slots;
  _slots = nullptr;
}

int64_t post_write_c::write(const char* data, int64_t offset, uint32_t length) {
  ZKTR_ENTRY("post_write_c::write");
  if (offset < 0) return -1;
  if (_valid == 0) return write_unaligned(data, offset, length) ? int64_t(length) : -1;
  const int64_t end_of_buffer = _buffer_offset + int64_t(_buffer_size);
  // Data is merged only if it overlaps or directly continues the buffered bytes. A gap would send
  // bytes nobody wrote, and a full buffer must be emptied first.
  if (_cursor + _valid >= _buffer_size || offset < _buffer_offset || offset >= end_of_buffer ||
      offset > _buffer_offset + int64_t(_cursor + _valid)) {
    if (!flush()) return -1;
    return write_unaligned(data, offset, length) ? int64_t(length) : -1;
  }
  const uint32_t at = uint32_t(offset - _buffer_offset);
  // With a 65536 buffer, 1000 bytes at position 65000 fit 536; the other 464 start a new window
  // after the flush.
  const uint32_t fit = std::min(length, _buffer_size - at);
  memcpy(_buffer + at, data, fit);
  // Overwriting inside the window must not shrink it: with _cursor 0 and _valid 100, 20 bytes at
  // 50 leave 100.
  _valid = std::max(_valid, at + fit - _cursor);
  if (fit == length) return int64_t(length);
  if (!flush()) return -1;
  return write_unaligned(data + fit, offset + fit, length - fit) ? int64_t(length) : -1;
}

bool post_write_c::write_unaligned(const char* data, int64_t offset, uint32_t length) {
  ZKTR_ENTRY("post_write_c::write_unaligned");
  // The window is replaced below, so pending bytes would be lost.
  if (_valid != 0) return false;
  const uint32_t block = _block_size;
  if (length && offset % block) {
    const int64_t block_start = offset - offset % block;
    std::unique_ptr<char[]> tmp(new char[block]);
    // The block is read first to keep its neighbouring bytes. With 512 blocks, an offset of 1000
    // merges 24 bytes into the block at 512 and goes on at 1024.
    if (!_read_block(tmp.get(), block_start)) return _write_block(data, offset, length);
    const uint32_t in_block = uint32_t(offset - block_start);
    const uint32_t n = std::min(block - in_block, length);
    memcpy(tmp.get() + in_block, data, n);
    if (!_write_block(tmp.get(), block_start, block)) return false;
    data += n;
    offset += n;
    length -= n;
  }
  get_buffer();
  if (length >= _buffer_size) {
    // Whole buffer lengths bypass the buffer. What is left is shorter than _buffer_size, so the
    // copy below fits.
    const uint32_t whole = length - length % _buffer_size;
    if (!_write_block(data, offset, whole)) return false;
    data += whole;
    offset += whole;
    length -= whole;
  }
  _cursor = 0;
  _buffer_offset = offset;
  _valid = length;
  if (length) memcpy(_buffer, data, length);
  return true;
}

bool post_write_c::flush() {
  ZKTR_ENTRY("post_write_c::flush");
  const uint32_t block = _block_size;
  if (_valid) {
    // With 1300 valid bytes and 512 blocks, 1024 go out here and 276 remain for the partial block.
    const uint32_t whole = _valid - _valid % block;
    if (whole) {
      if (!_write_block(_buffer + _cursor, _buffer_offset + _cursor, whole)) return false;
      _cursor += whole;
      _valid -= whole;
    }
  }
  if (_valid) {
    // On the write side _buffer_offset belongs to the first byte of _buffer, so the cursor is
    // added.
    const int64_t at = _buffer_offset + _cursor;
    std::unique_ptr<char[]> tmp(new char[block]);
    bool ok;
    // A full block on file supplies the bytes after ours. Otherwise only the valid bytes are
    // written, so the file is not padded to a block.
    if (_read_block(tmp.get(), at)) {
      memcpy(tmp.get(), _buffer + _cursor, _valid);
      ok = _write_block(tmp.get(), at, block);
    } else {
      ok = _write_block(_buffer + _cursor, at, _valid);
    }
    if (!ok) return false;
  }
  get_buffer();
  reset_buffer();
  return true;
}

bool post_write_c::_write_block(const char* data, int64_t offset, uint32_t length) {
  if (_asynchronous) return _async_write_block(data, offset, length);
  if (!_file || !_positioned_seek(offset)) return false;
  return _file->basic_file_c::write(data, length) == int64_t(length);
}

bool post_write_c::_async_write_block(const char* data, int64_t offset, uint32_t length) {
  ZKTR_ENTRY("post_write_c::_async_write_block");
  if (!_slots) {
    _slots = new aio_request_s*[_slot_count];
    for (uint32_t i = 0; i < _slot_count; ++i) {
      auto* slot = new aio_request_s;
      slot->capacity = io_length();
      slot->buffer = new char[slot->capacity];
      slot->event = new mtk_event_c;
      // Lets _free_slots() skip the wait for a slot that was never used.
      slot->state = aio_request_s::complete;  // nothing in flight yet
      _slots[i] = slot;
    }
    _next_slot = 0;
    _wrapped = false;
  }
  aio_request_s* slot = _slots[_next_slot];
  // Direct writes from write_unaligned() can exceed io_length().
  if (slot->capacity < length) {
    delete[] slot->buffer;
    slot->buffer = new char[length];
    slot->capacity = length;
  }
  slot->event->reset();
  const bool submitted = _file->basic_file_c::aio_write(data, uint64_t(offset), length, slot);
  if (++_next_slot == _slot_count) {
    _next_slot = 0;
    _wrapped = true;
  }
  bool waited = true;
  // After the ring wraps, the next slot holds the oldest write and must finish before reuse. With
  // 3 slots, the third write waits for the first; with 1 slot, every write waits for itself.
  if (_wrapped) waited = _wait_slot(_next_slot);
  // True covers this submission and the oldest write, if one was waited for; errors of other
  // writes show up later.
  return submitted && waited;
}

bool post_write_c::_wait_slot(uint32_t index) {
  ZKTR_ENTRY("post_write_c::_wait_slot");
  aio_request_s* slot = _slots[index];
  bool ok = _file->basic_file_c::aio_wait(slot) && slot->result == 0;
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Wait the write result failed,the file name is %s,the wrote number is %d.",
               _file->name(), int(_next_slot));
  }
  return ok;
}

bool post_write_c::_wait_all() {
  ZKTR_ENTRY("post_write_c::_wait_all");
  if (!_asynchronous || !_slots) return true;
  bool ok = true;
  if (_wrapped) {
    // Starts at the oldest write: with 3 slots and _next_slot 1 the order is 1, 2, 0. A failure
    // does not stop the loop, so the remaining slots are still waited for.
    for (uint32_t i = 0; i < _slot_count; ++i)
      if (!_wait_slot((_next_slot + i) % _slot_count)) ok = false;
  } else {
    for (uint32_t i = 0; i < _next_slot; ++i)
      if (!_wait_slot(i)) ok = false;
  }
  _next_slot = 0;
  _wrapped = false;
  return ok;
}

bool post_write_c::flush_and_wait() {
  // Separate variables make the wait run even when the flush fails.
  const bool flushed = flush();
  const bool waited = _wait_all();
  return flushed && waited;
}
