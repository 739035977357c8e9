// The engine's copyable security descriptor: owner, group, DACL and SACL with
// the information bits naming the parts it stands for, and optionally a table
// of the local accounts its SIDs name, so that another host can re-bind them.
//
// Stored forms (byte, digest, local-name, text, XML) are in
// security_descriptor_forms.cpp; the local SID table in local_sid_account.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "authentication/acl.h"
#include "authentication/sd_sys.h"
#include "authentication/sid.h"
#include "utl/array.h"

class base_serial_data_c;
class string_reader_c;
class utl_stream_c;
class xml_item_c;
template <class T>
class ptr_list_ct;

class security_descriptor_c {
 public:
  security_descriptor_c();
  security_descriptor_c(const security_descriptor_c& other);
  security_descriptor_c& operator=(const security_descriptor_c& other);
  virtual ~security_descriptor_c();

  // Information 0, revision 1, control 0, no parts, empty table.
  void clear();

  // ---- system forms
  // Loads the parts named in information from a system descriptor (absolute
  // or self-relative). A failed load leaves the object empty.
  bool set_values(const void* system_sd, uint32_t information);
  // Fills an absolute descriptor; the caller frees what it then points to
  // (free_absolute). With replace_local_sids the SIDs are first re-bound to
  // this host's local accounts through the local SID table.
  bool set_values(sec_sys_n::SECURITY_DESCRIPTOR* target, bool meaningful_only, bool replace_local_sids);
  // The self-relative form in a malloc block (free), or null.
  void* get_relative(uint32_t* length) const;
  static void* _get_relative_SD(const sec_sys_n::SECURITY_DESCRIPTOR* sd, uint32_t* length);
  // Frees the owner, group and lists an absolute descriptor points to.
  static void free_absolute(sec_sys_n::SECURITY_DESCRIPTOR* sd);

  // ---- readers (self-relative, malloc; the caller frees)
  // An engine path ("C:/x") or host path. The SACL comes only when the
  // security privilege is enabled; without it the rest is read.
  static void* get_file_SD(const char* path, uint32_t information);
  static void* get_file_relative_SD(const char* path, uint32_t* length, uint32_t information);
  // An open file's descriptor (the handle is a host file descriptor).
  static void* get_kernel_obj_SD(int handle, uint32_t information);
  static void* get_user_obj_SD(int handle, const uint32_t* information);

  // ---- changes
  // Sets information bit 4 and DACL-present, then adds an allowed entry.
  bool add_sid_to_dacl(const sid_c* sid, uint32_t mask);
  int remove_sid_from_dacl(const sid_c* sid);
  bool add_aces(ptr_list_ct<ace_c>& aces);
  void get_aces(ptr_list_ct<ace_c>& out) const;
  void set_empty_dacl();
  void set_empty_sacl();
  void set_owner(const sid_c* sid);
  void set_group(const sid_c* sid);
  void strip_flag_inherited_ace();
  void print() const;

  // ---- stored forms
  // Big-endian byte form; digest_form keeps only what two hosts share.
  void serialize(base_serial_data_c& out, bool digest_form) const;
  // Digest input with local accounts written by name.
  void serialize_with_local_account_name(base_serial_data_c& out) const;
  // The local SID table has no marker of its own: it is read only when
  // table_may_follow says the descriptor is alone or last in its record.
  bool unserialize(base_serial_data_c& in, bool table_may_follow);
  void save_to_ascii(utl_stream_c& out) const;
  bool read_from_ascii(string_reader_c& in);
  bool to_xml(xml_item_c* item) const;
  bool from_xml(const xml_item_c* item);

  // ---- local SID table
  // The local-account SIDs among the parts, each once, with their names.
  static void _get_sid_table(const acl_c* dacl, const acl_c* sacl, const sid_c* group, const sid_c* owner,
                             array_ct<sid_c>& table);

  uint32_t information = 0;
  uint32_t revision = sec_sys_n::SECURITY_DESCRIPTOR_REVISION;
  uint16_t control = 0;
  acl_c* dacl = nullptr;
  acl_c* sacl = nullptr;
  sid_c* owner = nullptr;
  sid_c* group = nullptr;
  array_ct<sid_c> local_sid_table;
  bool has_local_sid_table = false;

 private:
  void _copy_from(const security_descriptor_c& other);
  bool _set_dacl(const void* sd);
  bool _set_sacl(const void* sd);
  bool _get_sys_owner(const void* sd);
  bool _get_sys_group(const void* sd);
  bool _get_owner(sec_sys_n::SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace);
  bool _get_group(sec_sys_n::SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace);
  bool _get_dacl(sec_sys_n::SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace);
  bool _get_sacl(sec_sys_n::SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace);
};

// Security attributes for objects the engine shares with its helper
// programs: inheritable, granting full access to LocalSystem, the
// Administrators and the engine's own account. Built once per process.
sec_sys_n::SECURITY_ATTRIBUTES* create_world_security_attr();
