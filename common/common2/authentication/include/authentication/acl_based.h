// Access levels on files and the superuser group. The levels stand for whole
// access masks: 'S' Superuser, 'A' Admin, 'C' Control, 'V' View Only, 'N' No Access.
// Members of the superuser group get 'S' everywhere; the group is chosen in a
// registry record whose check value refuses hand edits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "authentication/sid.h"
#include "platform/accounts.h"
#include "utl/typed_list.h"

class base_serial_data_c;
class string_list_c;
class utl_stream_c;
class ace_c;

class acl_based_c {
 public:
  // Load results of the superuser record.
  enum {
    su_loaded = 0,
    su_no_key = 1,
    su_malformed = 2,
    su_denied = 3,
    su_no_account = 4,
    su_no_path = 5,
  };

  // One level entry: an account and its level ('N' at first).
  struct ace_based_s : public sid_c {
    int level = 'N';
    bool set_by_sid(const void* sid, int new_level);
    bool set_by_account_name(const char* name, int new_level);
    // True when the SID names an account.
    bool get_account_name(utl_stream_c& name, utl_stream_c& domain) const;
    bool is_same_sid(const void* sid) const;
  };
  // The owner clears (remove_all) before destroying the list.
  typedef ptr_list_ct<ace_based_s> level_list_t;

  // ---- levels
  static const char* access_level_name(int level);
  // Empties out and appends the level's display name from the message store.
  static void access_level_message(int level, utl_stream_c& out);
  // Letter case aside; any unknown name is 'N'.
  static int access_level_by_name(const char* name);
  static uint32_t _get_access_by_level(int level);
  // The first level whose mask bits are all present.
  static int _get_level_by_access(uint32_t mask);
  // The caller's (token, or the process's) level on the file; 'S' only for superusers.
  static int get_my_access_level_on_file(const char* path, plat::token_t token);

  // ---- files' lists as levels
  // Allow entries (inheritable) for every entry but 'N'; false when one fails.
  static bool _translate_into_system(level_list_t& levels, ptr_list_ct<ace_c>& out);
  // False, with out emptied, at the first entry that is not an allow entry.
  static bool _translate_from_system(ptr_list_ct<ace_c>& entries, level_list_t& out);
  // Appends the superuser group's 'S' entry when one is set.
  static bool _add_default_sids(level_list_t& levels);
  static bool get_file_dacl(const char* path, level_list_t& out);
  // The file's DACL becomes the levels (and the superuser group's full control).
  static bool set_file_dacl(const char* path, level_list_t& levels);
  static bool copy_file_dacl(const char* source, const char* target);
  static bool add_to_file_dacl(const char* path, const char* account, int level);
  // Gives the account 'C'; the reasons for a failure go to errors.
  static bool set_access_to_fileordir(const char* account, const char* path, utl_stream_c& errors);
  // Full control for the accounts, Administrators, LocalSystem and the
  // superuser group only; the host file also becomes 0600.
  static bool set_superuser_dacl(const char* path, string_list_c& accounts);
  static bool serialize_file_dacl(const char* path, base_serial_data_c& data);
  static bool unserialize_file_dacl(const char* path, base_serial_data_c& data);

  // ---- the superuser group
  // Sets the group from the registry record; the load status.
  static int init();
  // Replaces the group (the malloc'd system SID passes to us; null: none).
  static void _reset_VQSU_group_sid(void* sid);
  static void clean_up_memory();
  // Without a token: whether the engine's own process holds the group.
  static bool am_I_superuser(plat::token_t token);
  static bool get_superuser_name(utl_stream_c& out);
  static bool get_superuser_sid(sid_c& out);
  static bool is_superuser_sid(const void* sid);
  // True for a group or a local alias.
  static bool is_valid_su_group(const char* name);
  // Writes the record (as the token's user when one is given) and sets the group.
  static bool save_su_group_in_registry(const void* sid, plat::token_t token);
  static bool save_su_group_by_name(const char* name, plat::token_t token);

  // The record's parts; exposed for tests and the fuzz target.
  static void* _load_su_group_from_registry(int* status);
  static uint64_t _su_group_check_value(const void* sid, int* status);
  static bool _seal_su_group_sid(const void* sid, base_serial_data_c& out);
  static void* _unseal_su_group_sid(const void* sealed, size_t length);
  // Reads the "RegC" text: one decimal number, an optional NUL, nothing else.
  static bool _parse_check_value(const void* data, size_t length, uint64_t* value);
  static const char16_t* _su_group_key_path();
};
