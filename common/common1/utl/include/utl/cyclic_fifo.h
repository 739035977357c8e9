// A bounded first-in first-out queue of variable-length byte entries in one
// ring buffer that grows in steps up to a limit. Spare bytes behind the ring
// hold a whole copy of the entry that wraps around its end, so every entry
// can be handed out as one pointer and length.
#pragma once
#include <cstdint>

class cyclic_fifo_c {
 public:
  // At most ring_entries - 1 entries are held at once.
  cyclic_fifo_c(uint32_t initial_size, uint32_t max_size, uint32_t ring_entries,
                uint32_t max_entry);
  ~cyclic_fifo_c();
  cyclic_fifo_c(const cyclic_fifo_c&) = delete;
  cyclic_fifo_c& operator=(const cyclic_fifo_c&) = delete;

  bool add_entry(const void* data, uint32_t length);
  bool remove_first();
  // The oldest (next) entry and its length; null at the end.
  const void* first_entry(uint32_t* length);
  const void* next_entry(uint32_t* length);

  uint32_t count() const { return _count; }
  uint32_t used() const { return _used; }
  uint32_t size() const { return _size; }

 private:
  bool _grow_up_buffer(uint32_t n);
  void _write(uint64_t position, const void* data, uint32_t length);

  uint32_t _max_size;
  uint32_t _size;
  unsigned char* _buffer;
  int _grow_step;
  uint32_t _start = 0;
  uint32_t _used = 0;
  uint32_t _max_entry;
  uint32_t _ring_entries;
  uint32_t* _lengths;
  uint32_t _first = 0;
  uint32_t _count = 0;
  uint32_t _walk_offset = 0;
  uint32_t _walk_slot = 0;
  bool _walking = false;
};
