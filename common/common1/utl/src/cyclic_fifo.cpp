// Cyclic FIFO of byte entries.
#include "utl/cyclic_fifo.h"

#include <cstring>

#include "tlog/zktr.h"

// Puts max_entry + 1 spare bytes behind the ring, so an entry that crosses the end can still be
// read in one piece. Both arrays start zeroed, and next_entry relies on this, because a length of
// 0 ends a walk. At most ring_entries - 1 entries fit.
cyclic_fifo_c::cyclic_fifo_c(uint32_t initial_size, uint32_t max_size, uint32_t ring_entries,
                             uint32_t max_entry)
    : _max_size(max_size),
      _size(initial_size),
      _buffer(new unsigned char[static_cast<size_t>(initial_size) + max_entry + 1]()),
      _grow_step(static_cast<int>(initial_size)),
      _max_entry(max_entry),
      _ring_entries(ring_entries),
      _lengths(new uint32_t[ring_entries ? ring_entries : 1]()) {
  ZKTR_ENTRY("cyclic_fifo_c::cyclic_fifo_c");
}

cyclic_fifo_c::~cyclic_fifo_c() {
  delete[] _buffer;
  delete[] _lengths;
}

void cyclic_fifo_c::_write(uint64_t position, const void* data, uint32_t length) {
  // With _size 10, position 8 and length 4, bytes 8 to 11 take the whole entry and its last two
  // bytes go to 0 and 1 as well; the next entry then starts at 2.
  if (position < _size && _size < position + length) {
    // Whole into the spare bytes behind the ring, and the part past the end again at 0.
    std::memcpy(_buffer + position, data, length);
    std::memcpy(_buffer, static_cast<const unsigned char*>(data) + (_size - position),
                position + length - _size);
  } else if (position >= _size) {
    // add_entry passes _start + _used unreduced, so a position past the end is folded back into
    // the ring here.
    std::memcpy(_buffer + position % _size, data, length);
  } else {
    std::memcpy(_buffer + position, data, length);
  }
}

bool cyclic_fifo_c::add_entry(const void* data, uint32_t length) {
  ZKTR_ENTRY("cyclic_fifo_c::add_entry");
  // The length ring always keeps one free slot to mark the end of a walk.
  if (!data || length == 0 || length > _max_entry || _count + 1 >= _ring_entries) return false;
  // Growing moves the entries and sets _start to 0, so the write position has to be computed after
  // this line.
  if (static_cast<uint64_t>(_used) + length > _size && !_grow_up_buffer(length)) return false;
  _write(static_cast<uint64_t>(_start) + _used, data, length);
  _used += length;
  _lengths[(_first + _count) % _ring_entries] = length;
  ++_count;
  return true;
}

bool cyclic_fifo_c::_grow_up_buffer(uint32_t n) {
  ZKTR_ENTRY("cyclic_fifo_c::_grow_up_buffer");
  const uint64_t need = static_cast<uint64_t>(_used) + n;
  if (_size >= _max_size || _max_size < need) return false;
  uint64_t new_size = static_cast<uint64_t>(_size) + static_cast<uint32_t>(_grow_step);
  // With _size 100, a step of 100, 90 bytes used and 150 more wanted, need is 240 and beats the
  // usual 200.
  if (need > new_size) new_size = need;
  if (new_size > _max_size) new_size = _max_size;
  unsigned char* block = new unsigned char[new_size + _max_entry + 1]();
  uint32_t offset = 0, to = 0, slot = _first;
  for (uint32_t i = 0; i < _count; ++i) {
    const uint32_t len = _lengths[slot];
    // An entry that wrapped has its whole copy behind the old ring.
    std::memcpy(block + to, _buffer + offset + _start - (offset + _start >= _size ? _size : 0),
                len);
    to += len;
    offset += len;
    slot = (slot + 1) % _ring_entries;
  }
  delete[] _buffer;
  _buffer = block;
  _size = static_cast<uint32_t>(new_size);
  _start = 0;
  // The old block is gone, so pointers handed out earlier are dead and a walk must begin again
  // with first_entry.
  _walking = false;
  return true;
}

bool cyclic_fifo_c::remove_first() {
  ZKTR_ENTRY("cyclic_fifo_c::remove_first");
  if (_count == 0) return false;
  const uint32_t len = _lengths[_first];
  // Keeps the rule that a slot without an entry reads 0.
  _lengths[_first] = 0;
  if (_count == 1) {
    _first = _count = _start = _used = 0;
  } else {
    _first = (_first + 1) % _ring_entries;
    --_count;
    _start = (_start + len) % _size;
    _used -= len;
  }
  _walking = false;
  return true;
}

const void* cyclic_fifo_c::first_entry(uint32_t* length) {
  _walking = _count != 0;
  _walk_offset = _start;
  _walk_slot = _first;
  if (!_walking) return nullptr;
  if (length) *length = _lengths[_walk_slot];
  return _buffer + _walk_offset;
}

const void* cyclic_fifo_c::next_entry(uint32_t* length) {
  if (!_walking) return nullptr;
  const uint32_t slot = (_walk_slot + 1) % _ring_entries;
  // add_entry refuses empty entries and leaves one slot free, so a 0 is met even when the FIFO is
  // full.
  if (_lengths[slot] == 0) {
    _walking = false;
    _walk_offset = _walk_slot = 0;
    return nullptr;
  }
  _walk_offset = (_walk_offset + _lengths[_walk_slot]) % _size;
  _walk_slot = slot;
  if (length) *length = _lengths[_walk_slot];
  return _buffer + _walk_offset;
}
