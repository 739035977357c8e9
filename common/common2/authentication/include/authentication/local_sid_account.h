// This host's local users and groups with their SIDs: a process-wide table
// that lets a descriptor written on another host re-bind its local accounts
// here by name, and lets two hosts digest the same security alike.
//
// The table is filled by update() (when a scenario starts, when a directory
// snapshot is built, and when a re-binding misses a name) and does not follow
// the host's accounts in between. Every access takes the writer side of the
// table lock.
#pragma once
#include <cstddef>

class sid_c;
class utl_stream_c;
template <class T>
class ptr_list_ct;

class local_sid_account_c {
 public:
  // Rebuilds the table from the host's local users and groups. Always true.
  static bool update();
  // Append the names of the local users (normal accounts) or local groups.
  static bool _get_local_users(ptr_list_ct<utl_stream_c>& names);
  static bool _get_local_groups(ptr_list_ct<utl_stream_c>& names);
  // The name of the first entry equal to sid (replacing name's text).
  static bool find_account_name(const sid_c& sid, utl_stream_c& name);
  // A copy, name included, of the first entry of exactly that name.
  static bool find_sid_by_name(const utl_stream_c& name, sid_c& sid);
  static void clear();
  static size_t count();
};
