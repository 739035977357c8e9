/*
 * Tells log and .edb files by name alone, without opening them, and parks a file's mtime, owner,
 * mode and size in a spool folder. write_prop_to_file creates the folder before it writes one
 * .ex_prop file per name, and read_prop_from_file takes the same fields back in the same order.
 * The functions share no state in memory, so the spool directory and the name are all that link a
 * write to its later read.
 */
#include "utl/exchange.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/file_mode.h"
#include "utl/fs_serial_data.h"
#include "utl/path.h"

namespace {

const char* const spool_folder = "exchange_properties";

// With name_only the last path component is tested, but when that comes back null or empty the
// whole path is used, so a non-null path gives a non-null result.
const char* tested_part(const char* path, bool name_only) {
  if (!name_only) return path;
  const char* name = path_n::file_from_path(path);
  return name && *name ? name : path;
}

std::string spool_path(const char* spool_dir) { return std::string(spool_dir ? spool_dir : "") + "/" + spool_folder; }

std::string prop_path(const char* spool_dir, const char* name) {
  return spool_path(spool_dir) + "/" + (name ? name : "") + ".ex_prop";
}

// A name that stays inside the spool folder.
bool is_plain_name(const char* name) {
  return name && *name && !std::strpbrk(name, "/\\:") && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

namespace exchange_n {

bool is_log_file(const char* path, bool* is_temporary, bool name_only) {
  ZKTR_ENTRY("exchange_n::is_log_file");
  if (is_temporary) *is_temporary = false;
  if (!path) return false;
  const char* n = tested_part(path, name_only);
  // The tests run left to right and stop at the first mismatch, so a string as short as "E" is not
  // read past its terminator. "e03.log" passes, "E03tmp.log" passes as temporary, while "E50.log"
  // fails on its first digit and "E0312.log" fails later because "12.log" is left over.
  if ((n[0] != 'E' && n[0] != 'e') || n[1] < '0' || n[1] > '4' || n[2] < '0' || n[2] > '9') return false;
  const char* rest = n + 3;
  if (::strcasecmp(rest, "tmp.log") == 0) {
    if (is_temporary) *is_temporary = true;
    return true;
  }
  return ::strcasecmp(rest, ".log") == 0;
}

bool is_edb_file(const char* path, bool name_only) {
  ZKTR_ENTRY("exchange_n::is_edb_file");
  if (!path) return false;
  const char* dot = std::strrchr(tested_part(path, name_only), '.');
  return dot && ::strcasecmp(dot + 1, "edb") == 0;
}

bool _create_spool_dir(const char* spool_dir) {
  ZKTR_ENTRY("exchange_n::_create_spool_dir");
  const std::string dir = spool_path(spool_dir);
  if (file_manipulation_n::create_directory(dir.c_str(), false, false)) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to create directory %s, for temporary exchange properties log files...\n", dir.c_str());
  return false;
}

bool delete_spool_dir(const char* spool_dir) {
  ZKTR_ENTRY("exchange_n::delete_spool_dir");
  const std::string dir = spool_path(spool_dir);
  if (file_manipulation_n::remove_path(dir.c_str())) {
    ZKTR_PRINT(TR_NOTE, "remove directory %s, for temporary exchange properties log files...\n", dir.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to remove directory %s, for temporary exchange properties log files...\n", dir.c_str());
  return false;
}

bool write_prop_to_file(const char* spool_dir, const char* name, const file_prop_data_s& props) {
  ZKTR_ENTRY("exchange_n::write_prop_to_file");
  const std::string path = prop_path(spool_dir, name);
  if (!is_plain_name(name)) {
    ZKTR_PRINT(TR_ERROR, "Couldn't open file %s for saving exchange file properties", path.c_str());
    return false;
  }
  if (!_create_spool_dir(spool_dir)) return false;
  FILE_c file;
  if (!file.open(path.c_str(), "w")) {
    ZKTR_PRINT(TR_ERROR, "Couldn't open file %s for saving exchange file properties", path.c_str());
    return false;
  }
  // The values carry no tags, so their order and types are the format: a change here needs the
  // same change in read_prop_from_file.
  file_serial_data_c out;
  out.set_file_obj(&file);
  out.append_int64(props.mtime);
  out.append_int(props.uid);
  out.append_int(props.gid);
  out.append_uint(props.mode.mode());
  out.append_uint64(props.size);
  const bool ok = !out.is_bad();
  // close() stands first so that it runs even after a failed append; its own failure also makes
  // the write fail.
  return file.close() && ok;
}

bool read_prop_from_file(const char* spool_dir, const char* name, file_prop_data_s& props) {
  ZKTR_ENTRY("exchange_n::read_prop_from_file");
  const std::string path = prop_path(spool_dir, name);
  FILE_c file;
  // The name is checked before the open, so a name with a separator or colon does not reach the
  // file system.
  if (!is_plain_name(name) || !file.open(path.c_str(), "r")) {
    ZKTR_PRINT(TR_ERROR, "Couldn't open file %s for reading exchange file properties", path.c_str());
    return false;
  }
  file_serial_data_c in;
  in.set_file_obj(&file);
  // A missing field reads as 0.
  props.mtime = in.extract_int64();
  props.uid = in.extract_int();
  props.gid = in.extract_int();
  props.mode.set_zkmode(in.extract_uint());
  props.size = in.extract_uint64();
  file.close();
  return true;
}

}  // namespace exchange_n
