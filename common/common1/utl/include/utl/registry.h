// registry_key_c: the wrapper of the registry. Keys are named by a UTF-8 path
// with '\' between components and a top-key value that picks the root key
// and the 32- or 64-bit view:
//   1..5  HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
//         HKEY_CURRENT_CONFIG (32-bit view; 5 has no view)
//   6..10 the same roots in the 64-bit view (10 has no view)
//   11    the path names the root (32-bit view; "not set"), 12 the same in the
//         64-bit view; 13, 14, 15 search ranges (14, 15 also delete in the
//         64-bit view, 15 in both views)
// Every operation returns a Windows error number (0 success); the wrapper
// adds 87 for a bad path or top-key value, 11 for a text that does not
// convert to UTF-16 (the empty text included), 14 when memory runs out and
// 1629 for a value of another registry type. An object belongs to one
// thread at a time.
#pragma once
#include <cstdint>
#include <string>

#include "utl/stream.h"

namespace plat {
struct reg_key_s;
}
class string_list_c;
class ptr_string_list_c;
template <class T>
class value_string_list_ct;

// The security descriptor a key object reads and writes: the parts that its
// security-information mask names (owner, group, discretionary and system
// audit list), each in its system form; the registry takes and gives them as
// one self-relative descriptor.
class registry_key_security_c {
 public:
  registry_key_security_c() = default;
  ~registry_key_security_c() = default;

  void clear();
  // Loads the parts mask names from a descriptor the registry returned;
  // false (and cleared) for a null descriptor, a 0 mask or a bad descriptor.
  bool set_values(const void* descriptor, uint32_t size, uint32_t mask);
  // The descriptor to hand to the registry; false when there is nothing.
  bool make_descriptor(std::string* out) const;

  uint32_t security_information() const { return _mask; }
  void set_security_information(uint32_t mask) { _mask = mask; }
  // Parts by index: 0 owner, 1 group, 2 discretionary list, 3 audit list.
  const std::string& part(int i) const { return _parts[i & 3]; }
  void set_part(int i, const std::string& value) { _parts[i & 3] = value; }

 private:
  uint32_t _mask = 0;
  std::string _parts[4];
};

class registry_key_c {
 public:
  typedef uint32_t reg_predefined_top_key_e;
  typedef plat::reg_key_s* hkey_t;

  registry_key_c();
  registry_key_c(const char* path, uint32_t top_key);
  registry_key_c(hkey_t root, uint32_t top_key);
  virtual ~registry_key_c();
  registry_key_c(const registry_key_c&) = delete;
  registry_key_c& operator=(const registry_key_c&) = delete;

  // ---- keys named by a path ----
  static uint32_t create_key(const char* path, uint32_t top_key, bool create_parents);
  static uint32_t delete_key(const char* path, uint32_t top_key);
  static uint32_t does_exist(const char* path, uint32_t top_key);
  // Appends the openable root keys (name, value 1..5).
  static bool get_all_hives(value_string_list_ct<uint32_t>& hives, bool default_view);

  // ---- the object's key ----
  uint32_t _set(const char* path, uint32_t top_key);
  uint32_t create(const char* path, uint32_t top_key);
  uint32_t create();
  uint32_t remove();
  uint32_t create_subkey(const char* name);
  uint32_t delete_subkey(const char* name);
  // mode 0 read, 1 read and write, 2 read and write with the audit list.
  uint32_t _open(int mode, bool force = false);
  void _clear();

  // ---- values ----
  uint32_t get_value(const char* name, uint32_t* value);
  uint32_t get_value(const char* name, uint64_t* value);
  // The text (new[]-allocated, the caller deletes it) or null.
  uint32_t get_value(const char16_t* name, char16_t** text, bool expand);
  uint32_t get_value(const char* name, utl_stream_c& text, bool expand = false);
  uint32_t get_value(const char* name, string_list_c& list);
  // type_code: a value-type code (_map_value_type).
  uint32_t get_generic_value(const char* name, void* data, uint32_t* size, uint32_t* type_code);
  uint32_t set_value(const char* name, const utl_stream_c& text);
  uint32_t set_value(const char* name, const char* text);
  uint32_t set_value(const char* name, uint32_t value);
  uint32_t set_value(const char* name, uint64_t value, bool flush);
  uint32_t set_value(const char* name, string_list_c& list);
  uint32_t set_generic_value(const char* name, const void* data, uint32_t size);
  uint32_t remove_value(const char* name);

  // ---- enumeration: texts valid until the next call of the same kind ----
  const char* first_subkey();
  const char* next_subkey();
  const char* _first_value(uint32_t* type_code);
  const char* _next_value(uint32_t* type_code);

  // ---- key files (the open key) ----
  uint32_t store(const char* file);
  uint32_t load(const char* file);

  // ---- searches: elements named by key path, data a new uint32_t holding
  // the top-key value (owned by the list's user) ----
  static uint32_t find_by_name(const char* pattern, ptr_string_list_c& found, const char* start, uint32_t top_key);
  static uint32_t find_first_by_name(const char* pattern, utl_stream_c& path, uint32_t* found_top_key,
                                     const char* start, uint32_t top_key);
  static uint32_t find_by_value(const char* name_pattern, ptr_string_list_c& found, const char* data_pattern,
                                const char* start, uint32_t top_key);
  static uint32_t find_first_by_value(const char* name_pattern, utl_stream_c& path, uint32_t* found_top_key,
                                      const char* data_pattern, const char* start, uint32_t top_key);

  // ---- security and whole keys ----
  uint32_t write_security(bool with_sacl, bool flag, bool flush);
  uint32_t read_security(bool with_sacl, uint32_t mask);
  uint32_t remove_all_values(bool flush);
  static uint32_t store_key(const char* path, uint32_t top_key, const char* file);
  static uint32_t load_key(const char* path, uint32_t top_key, const char* file);

  // ---- top-key values, views and texts ----
  static hkey_t _map_top_key(uint32_t top_key);
  static const char* _map_top_key(uint32_t top_key, bool as_name);  // "OOPS" outside 1..10
  static uint32_t _map_top_key(hkey_t root);
  static uint32_t _map_top_key_str(const char* name);
  static bool _is_64_top_key(uint32_t top_key);
  static bool _is_wow64_64(uint32_t top_key);
  static uint32_t _set_64_access_flag(uint32_t top_key);
  static bool _is_valid_request(uint32_t top_key);
  static uint32_t _map_value_type(uint32_t reg_type);
  // new[]-allocated copies owned by the caller, or null.
  static char16_t* _make_unicode(const char* utf8);
  static char* _make_utf8(const char16_t* text);
  static uint32_t _expand(const char16_t* text, char16_t** out);

  // Path readers (stripped path limited to 4095 bytes).
  static bool _strip_str_from_first_last_slash(const char* path, char* out);
  static bool _parse_keyname(const char* stripped, utl_stream_c* top_name, utl_stream_c* subkey, utl_stream_c* last,
                             uint32_t top_key);
  static bool _validate_key_path(const char* path, uint32_t* top_key, utl_stream_c* parent, utl_stream_c* name);

  const char* path_text() const { return _path.c_str(); }
  uint32_t top_key() const { return _top_key; }
  hkey_t handle() const { return _hkey; }
  registry_key_security_c& security() { return _security; }

 protected:
  bool _init(const char* path, uint32_t top_key);
  void _set_key_by_handle(hkey_t root, uint32_t top_key);
  void _close();
  uint32_t _create();
  uint32_t _create_key(const char16_t* name);
  uint32_t _delete_subtree();
  static uint32_t _delete_key(const char16_t* name, uint32_t top_key, hkey_t parent);
  static uint32_t _delete_key_in_alternate_reg_view(hkey_t parent, const char16_t* name);
  static uint32_t _create_path(const char* path, uint32_t top_key);
  // op on the key's name in its parent (the top key's root for a key beneath it),
  // after making the parents when asked.
  static uint32_t _in_parent(const char* path, uint32_t top_key, bool create_parents,
                             uint32_t (registry_key_c::*op)(const char*));
  const char* _current_subkey_name();
  const char* _current_value(uint32_t* type_code);
  void _set_subkey_path(const char* text);
  void _child_path(const char* name, utl_stream_c& out) const;
  void _replace_handle(hkey_t h);
  // A number value of size bytes that must be of the registry type `type`.
  uint32_t _get_number(const char* name, void* value, uint32_t size, uint32_t expected);

  static uint32_t _map_index_to_hive_by_range(uint32_t top_key, int step);
  static uint32_t _find_by_name(const char* pattern, ptr_string_list_c& found, const char* start, uint32_t top_key,
                                bool first_only, const char* data_pattern, bool by_value);
  static uint32_t _find_in_hive(uint32_t hive, const char* pattern, ptr_string_list_c& found, const char* start,
                                bool first_only, const char* data_pattern, bool by_value);
  uint32_t _find_in_tree_by_name(const char* pattern, ptr_string_list_c& found, bool first_only);
  uint32_t _find_in_tree_by_value(const char* name_pattern, ptr_string_list_c& found, const char* data_pattern,
                                  bool first_only);

  utl_stream_c _path;
  char16_t* _subkey16 = nullptr;
  bool _needs_open = true;
  uint32_t _subkey_index = 0;
  utl_stream_c _subkey_name;
  char16_t _subkey_buffer[2048] = {};
  uint32_t _value_index = 0;
  utl_stream_c _value_name;
  registry_key_security_c _security;
  hkey_t _hkey = nullptr;
  uint32_t _top_key = 11;
  hkey_t _root = nullptr;
};
