// Exchange database and transaction-log files: recognised by name, and the
// properties of the current logs kept in small files under a spool folder
// "exchange_properties" while a synchronisation runs.
//
//   bool tmp;
//   exchange_n::is_log_file("D:/exch/E01tmp.log", &tmp, true);   // true, tmp true
#pragma once

struct file_prop_data_s;

namespace exchange_n {

// E, a digit 0-4, a digit, then ".log" or "tmp.log" (any case).
bool is_log_file(const char* path, bool* is_temporary, bool name_only);
bool is_edb_file(const char* path, bool name_only);
// <spool>/exchange_properties/<name>.ex_prop: mtime, uid, gid, mode, size (28 bytes).
bool write_prop_to_file(const char* spool_dir, const char* name, const file_prop_data_s& props);
bool read_prop_from_file(const char* spool_dir, const char* name, file_prop_data_s& props);
bool _create_spool_dir(const char* spool_dir);
bool delete_spool_dir(const char* spool_dir);

}  // namespace exchange_n
