// The engine's copyable access-control list: a null flag, the revision, the
// byte size of the system form and the entries in order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "authentication/ace.h"
#include "utl/array.h"

class base_serial_data_c;
class string_reader_c;
class utl_stream_c;
class xml_item_c;
template <class T>
class ptr_list_ct;

class acl_c {
 public:
  acl_c();
  acl_c(const acl_c& other);
  acl_c& operator=(const acl_c& other);
  virtual ~acl_c();

  // Not null, revision 2, size 0, no entries.
  void clear();
  bool is_null() const { return _is_null; }
  uint32_t revision() const { return _revision; }
  uint32_t size() const { return _size; }
  size_t ace_count() const { return _aces.count(); }
  // Null beyond the count.
  const ace_c* ace_at(size_t index) const;

  // Reads a system list; null gives a null list. False when any entry was
  // refused (the accepted ones stay). The list must hold its stated size:
  // check outside data with sec_sys_n::is_valid_acl_within first.
  bool set_values(const void* system_acl);
  // The system list in a new malloc buffer (free); null for a null list or
  // size 0. Entries of unsupported type are left out.
  void* create_ACL(bool meaningful_only) const;

  // One allowed entry per SID: an existing one takes the mask in, a new one
  // goes before the trailing inherited entries.
  bool add_ace(const sid_c* sid, uint32_t mask);
  // Index of the removed allowed entry, or -1; removing the only one makes
  // the list null.
  int remove_ace(const sid_c* sid);
  // Copies of the given entries, placed among the held ones (see the source).
  bool add_aces(ptr_list_ct<ace_c>& aces);
  // Unless null, appends copies, owned by the caller.
  void get_aces(ptr_list_ct<ace_c>& out) const;
  // Deletes the entries and makes the list null.
  void empty_acl();
  // Not null, revision 2 and size 8 where they were 0 (before an addition).
  void initialize_empty_acl();
  void strip_flag_inherited_ace();
  // replace_SID on every entry's SID; always true.
  bool replace_SIDs(const array_ct<sid_c>& table);
  void print() const;

  void serialize(base_serial_data_c& out) const;
  // Stops at the first entry that runs past the end (the buffer's flag tells).
  void unserialize(base_serial_data_c& in);
  // Defined with the local account table's forms.
  void serialize_with_local_account_name(base_serial_data_c& out) const;
  void save_to_ascii(utl_stream_c& out) const;
  bool read_from_ascii(string_reader_c& in);
  // Attributes "N", "R", "S", child "L" with one "Ace" per entry.
  bool to_xml(xml_item_c* item) const;
  bool from_xml(const xml_item_c* item);

 private:
  size_t _recalc_ace_index(size_t count) const;
  void _copy_from(const acl_c& other);
  // The null flag, revision, size and count, then each entry in its form.
  void _serialize(base_serial_data_c& out, void (ace_c::*entry_form)(base_serial_data_c&) const) const;

  bool _is_null = false;
  uint32_t _revision = 0;
  uint32_t _size = 0;
  array_ct<ace_c> _aces;
};
