// SQL Server instances of the local host, as the engine names them: a
// designation "HOST\NAME" is the named instance NAME (only the first '\'
// splits, so "SRV1\A\B" is the instance "A\B"); a text without '\' (the host
// alone, "MSSQLServer", empty) or none is the default instance. Every
// operation is static and keeps no state.
#pragma once
#include <cstdint>

#include "platform/registry.h"
#include "utl/stream.h"

class sql_mng_c {
 public:
  // True for a named instance, whose name is appended to instance.
  static bool _get_instance_name(const char* designation, utl_stream_c& instance);
  // The key (below HKEY_LOCAL_MACHINE) that holds the instance's "TcpPort".
  static void _get_port_key_path(const char* designation, utl_stream_c& path);
  // Opens sub_key below root; on a 64-bit system in the 64-bit view first,
  // then once more in the 32-bit one. The Windows error of the last attempt.
  static uint32_t _reg_open_key_ex(plat::hkey_t root, const char* sub_key, uint32_t options, uint32_t access,
                                   plat::hkey_t* key);
  // Appends the instance's TCP port ("1433" when it cannot be read); true.
  static bool get_instance_port(const char* designation, utl_stream_c& port);

  // Whether the instance holds the database (names compared ignoring case);
  // true when the check ran.
  static bool check_db_existance(const char* database, const char* designation, bool* exists);
  // Drops the database when it is there (first into single-user mode, rolling
  // back other connections' work, when asked); true when it is gone.
  static bool delete_db_from_inst(const char* database, const char* designation, bool single_user_first);
};
