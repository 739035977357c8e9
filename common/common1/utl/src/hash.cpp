// The two-key record table.
#include "utl/hash.h"

#include "tlog/zktr.h"

utl_hash2_base_c::utl_hash2_base_c(size_t buckets, bool case_sensitive)
    : _by_path(buckets, true, case_sensitive),
      _id_size(_by_path.buckets()),
      _by_id(new ptr_int64_list_c*[_id_size]()) {}

utl_hash2_base_c::~utl_hash2_base_c() {
  for (size_t i = 0; i < _id_size; ++i) delete _by_id[i];
  delete[] _by_id;
}

void* utl_hash2_base_c::_find(const char* path) {
  ZKTR_ENTRY("utl_hash2_ct::find");
  return path ? _by_path.find(path) : nullptr;
}

void utl_hash2_base_c::_insert(const char* path, uint64_t id, void* record) {
  ZKTR_ENTRY("utl_hash2_ct::insert");
  if (!path) return;
  _by_path.append(path, record);
  ptr_int64_list_c*& b = _by_id[id % _id_size];
  if (!b) b = new ptr_int64_list_c(false);
  b->append(static_cast<int64_t>(id), record);
}

void* utl_hash2_base_c::_travel_by(uint64_t id, visitor_t visitor, void* state) {
  ZKTR_ENTRY("utl_hash2_ct::travel_by");
  ptr_int64_list_c* b = _by_id[id % _id_size];
  if (!b) return nullptr;
  ptr_int64_list_iterator_c it(b);
  for (const void* r = it.first(); r; r = it.next())
    if (it.current_id() == static_cast<int64_t>(id) && visitor(const_cast<void*>(r), state))
      return const_cast<void*>(r);
  return nullptr;
}

void* utl_hash2_base_c::_take_out(void* record, uint64_t id) {
  ZKTR_ENTRY("utl_hash2_ct::remove");
  if (_by_path.current() != record) {
    void* r = _by_path.first();
    while (r && r != record) r = _by_path.next();
    if (!r) return nullptr;
  }
  _by_path.remove_current();
  // The group's bucket first; any other one if the id changed meanwhile.
  const size_t home = id % _id_size;
  for (size_t n = 0; n < _id_size; ++n) {
    ptr_int64_list_c* b = _by_id[(home + n) % _id_size];
    if (b && b->find_data(record)) {
      b->remove_current();
      break;
    }
  }
  return record;
}

void* utl_hash2_base_c::_first() { return _by_path.first(); }
void* utl_hash2_base_c::_next() { return _by_path.next(); }
void* utl_hash2_base_c::_current() const { return _by_path.current(); }
uint64_t utl_hash2_base_c::_num() const { return _by_path.num(); }
mtk_crit_section_c* utl_hash2_base_c::_cs() const { return _by_path.cs(); }
