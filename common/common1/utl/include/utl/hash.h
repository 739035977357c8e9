// Text-keyed hash tables.
//
// utl_hash_base_ct<L, K> keeps (key, data) entries in a fixed number of
// buckets (at least 10), each a named pointer list L. An entry's bucket is
// the sum of the key's bytes (lower-cased when keys ignore case) plus the
// key's length, modulo the bucket count. Entries with equal keys are all
// kept, in the order appended; a lookup yields the first. The table never
// owns the data; data pointers are expected to be non-null, as a null one
// reads as "none" in lookups and walks.
//
// utl_hash2_ct<T> reaches T records both by path text and by group id
// (T::group_id(), an unsigned 64-bit value fixed while the record is in
// the table); it deletes records only in remove and remove_all.
#pragma once
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mtk/sync.h"
#include "utl/long_list.h"
#include "utl/string_list.h"

template <class L, class K>
class utl_hash_base_ct {
 public:
  utl_hash_base_ct(size_t buckets, bool locked, bool case_sensitive)
      : _size(buckets < 10 ? 10 : buckets),
        _buckets(new L*[_size]()),
        _case_sensitive(case_sensitive),
        _cs(locked ? new mtk_crit_section_c(false) : nullptr) {}
  virtual ~utl_hash_base_ct() {
    for (size_t i = 0; i < _size; ++i) delete _buckets[i];
    delete[] _buckets;
    delete _cs;
  }
  utl_hash_base_ct(const utl_hash_base_ct&) = delete;
  utl_hash_base_ct& operator=(const utl_hash_base_ct&) = delete;

  // Adds the entry behind any entry of the same key; it becomes current.
  void append(K key, const void* data) {
    const size_t b = _bucket_of(key);
    if (!_buckets[b]) _buckets[b] = new L(false, false);
    _buckets[b]->append(key, data);
    _cur = b;
    ++_num;
  }

  // The first entry with the key becomes current; null (and no current
  // entry) when there is none.
  void* find(K key) {
    _cur = npos;
    const size_t b = _bucket_of(key);
    L* l = _buckets[b];
    if (!l) return nullptr;
    _unposition(l);
    const void* d = l->find(key, _case_sensitive);
    if (l->get_current_name()) _cur = b;
    return const_cast<void*>(d);
  }

  // Walk over all entries, bucket by bucket, each in turn current.
  void* first() { return _settle(0); }
  void* next() {
    if (_cur == npos) return nullptr;
    const void* d = _buckets[_cur]->next();
    return d ? const_cast<void*>(d) : _settle(_cur + 1);
  }
  void* current() const {
    return _cur == npos ? nullptr : const_cast<void*>(_buckets[_cur]->current());
  }
  K get_current_name() const {
    return _cur == npos ? nullptr : _buckets[_cur]->get_current_name();
  }

  // Takes the current entry out (its data stays the caller's); the entry
  // after it becomes current and its data are returned, so that a walk goes
  // on with that entry.
  void* remove_current() {
    if (_cur == npos) return nullptr;
    const void* d = _buckets[_cur]->remove_current();
    --_num;
    return d ? const_cast<void*>(d) : _settle(_cur + 1);
  }

  void clear() {
    for (size_t i = 0; i < _size; ++i)
      if (_buckets[i]) _buckets[i]->clear();
    _num = 0;
    _cur = npos;
  }

  uint64_t num() const { return _num; }
  size_t buckets() const { return _size; }
  bool case_sensitive() const { return _case_sensitive; }
  void lock() {
    if (_cs) _cs->enter();
  }
  void unlock() {
    if (_cs) _cs->leave();
  }
  // Null without a lock of its own: scoped locks over it then hold nothing.
  mtk_crit_section_c* cs() const { return _cs; }

  size_t bucket_of(K key) const { return _bucket_of(key); }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t _bucket_of(K key) const {
    size_t sum = 0, n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); p && *p; ++p, ++n)
      sum += _case_sensitive ? *p : static_cast<unsigned char>(std::tolower(*p));
    return (sum + n) % _size;
  }
  // Leaves a bucket without a current entry, so that its lookup starts at its head.
  static void _unposition(L* l) {
    if (l->last()) l->next();
  }
  // The first entry of the first used bucket from b on becomes current.
  void* _settle(size_t b) {
    for (_cur = b; _cur < _size; ++_cur)
      if (_buckets[_cur] && _buckets[_cur]->num()) return const_cast<void*>(_buckets[_cur]->first());
    _cur = npos;
    return nullptr;
  }

  size_t _size;
  L** _buckets;
  bool _case_sensitive;
  mtk_crit_section_c* _cs;
  uint64_t _num = 0;
  size_t _cur = npos;
};

// The untyped core of utl_hash2_ct.
class utl_hash2_base_c {
 public:
  typedef bool (*visitor_t)(void* record, void* state);

 protected:
  utl_hash2_base_c(size_t buckets, bool case_sensitive);
  ~utl_hash2_base_c();
  utl_hash2_base_c(const utl_hash2_base_c&) = delete;
  utl_hash2_base_c& operator=(const utl_hash2_base_c&) = delete;

  void* _find(const char* path);
  void _insert(const char* path, uint64_t id, void* record);
  void* _travel_by(uint64_t id, visitor_t visitor, void* state);
  // Unlinks record (the current one for null) from both keys and returns it;
  // id tells where to look first in the group index.
  void* _take_out(void* record, uint64_t id);
  void* _first();
  void* _next();
  void* _current() const;
  uint64_t _num() const;
  mtk_crit_section_c* _cs() const;

 private:
  utl_hash_base_ct<ptr_string_list_c, const char*> _by_path;
  size_t _id_size;
  ptr_int64_list_c** _by_id;
};

template <class T>
class utl_hash2_ct : private utl_hash2_base_c {
 public:
  typedef bool (*visitor_t)(T* record, void* state);

  // The table has its own lock (that of the path table).
  explicit utl_hash2_ct(size_t buckets = 101, bool case_sensitive = false)
      : utl_hash2_base_c(buckets, case_sensitive) {}
  ~utl_hash2_ct() = default;

  // The record of a path, which becomes current; null when none.
  T* find(const char* path) { return static_cast<T*>(_find(path)); }
  void insert(const char* path, T* record) {
    if (record) _insert(path, record->group_id(), record);
  }
  // The first record of the group, in insertion order, for which visitor
  // returns true; null when there is none.
  T* travel_by(uint64_t id, visitor_t visitor, void* state) {
    if (!visitor) return nullptr;
    struct call_s {
      visitor_t visitor;
      void* state;
    } call{visitor, state};
    return static_cast<T*>(_travel_by(
        id,
        [](void* r, void* c) {
          return static_cast<call_s*>(c)->visitor(static_cast<T*>(r),
                                                  static_cast<call_s*>(c)->state);
        },
        &call));
  }
  // Removes record (the current one for null) from both keys and deletes it;
  // the record after it in the walk becomes current.
  bool remove(T* record = nullptr) {
    T* r = record ? record : current();
    if (!r) return false;
    r = static_cast<T*>(_take_out(r, r->group_id()));
    delete r;
    return r != nullptr;
  }
  void remove_all() {
    while (T* r = first()) delete static_cast<T*>(_take_out(r, r->group_id()));
  }
  T* first() { return static_cast<T*>(_first()); }
  T* next() { return static_cast<T*>(_next()); }
  T* current() const { return static_cast<T*>(_current()); }
  uint64_t num() const { return _num(); }
  mtk_crit_section_c* cs() const { return _cs(); }
  void lock() { _cs()->enter(); }
  void unlock() { _cs()->leave(); }
};
