#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "authentication/object_security.h"
#include "authentication/sd_sys.h"
#include "authentication/security_n.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/named_security.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/digest.h"
#include "utl/file_prop_access.h"
#include "utl/file_system_info.h"
#include "utl/serial_data.h"
#include "utl/utl_n.h"

using namespace sec_sys_n;

namespace {

constexpr uint32_t all_parts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

// The system descriptor built for one call, freed when the call is over.
class absolute_sd_c {
 public:
  absolute_sd_c() = default;
  ~absolute_sd_c() { release(); }
  absolute_sd_c(const absolute_sd_c&) = delete;
  absolute_sd_c& operator=(const absolute_sd_c&) = delete;
  bool build(security_descriptor_c& from, bool meaningful_only, bool replace_local_sids) {
    release();
    _built = true;
    return from.set_values(&_sd, meaningful_only, replace_local_sids);
  }
  void release() {
    if (_built) security_descriptor_c::free_absolute(&_sd);
    _sd = SECURITY_DESCRIPTOR{};
    _built = false;
  }
  SECURITY_DESCRIPTOR* get() { return &_sd; }

 private:
  SECURITY_DESCRIPTOR _sd{};
  bool _built = false;
};

// SetKernelObjectSecurity on an open file: the self-relative form to the handle.
bool set_handle_security(int handle, uint32_t information, const SECURITY_DESCRIPTOR* sd) {
  uint32_t length = 0;
  void* relative = security_descriptor_c::_get_relative_SD(sd, &length);
  if (!relative) return false;
  const bool ok = plat::set_fd_security(handle, information, relative, length);
  std::free(relative);
  return ok;
}

// CreateFileW with backup semantics: a descriptor of the file or directory.
int open_for_security(const char* path) {
  std::string host;
  if (!plat::map_engine_path(path, &host, false)) return -1;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) plat::set_last_error_from_errno();
  return fd;
}

// The system form read (sd, freed here) as into; false when none was read.
bool take_descriptor(security_descriptor_c& into, void* sd, uint32_t information) {
  if (!sd) return false;
  if (!into.set_values(sd, information)) into.clear();
  std::free(sd);
  return true;
}

}  // namespace

object_security_c::~object_security_c() { _sd.clear(); }

bool file_security_c::get_file_security_descriptor(const char* path, bool keep_sacl, uint32_t information) {
  ZKTR_ENTRY("file_security_c::get_file_security_descriptor");
  if (!path) return false;
  if (!keep_sacl) information &= ~SACL_SECURITY_INFORMATION;
  return take_descriptor(_sd, security_descriptor_c::get_file_SD(path, information), information);
}

bool file_security_c::set_file_security_descriptor(const char* path, bool keep_sacl, void* transaction) {
  ZKTR_ENTRY("file_security_c::set_file_security_descriptor");
  if (!path) return false;
  file_system_info_n::init_drives(false);
  const uint32_t fs = file_system_info_n::path_fs_type(path);
  if (fs != file_system_info_n::fs_ntfs && fs != file_system_info_n::fs_refs) {
    ZKTR_PRINT(TR_DEBUG, "File System(%s) isn't supported\n", path);
    return true;
  }
  return _set_file_sd(path, -1, keep_sacl, true, transaction);
}

bool file_security_c::read_file_security_descriptor(basic_file_c& file, bool keep_sacl, uint32_t information) {
  ZKTR_ENTRY("file_security_c::read_file_security_descriptor");
  const int handle = file.is_open() ? file.get_file_handle() : -1;
  if (handle < 0) return false;
  if (!keep_sacl) information &= ~SACL_SECURITY_INFORMATION;
  return take_descriptor(_sd, security_descriptor_c::get_kernel_obj_SD(handle, information), information);
}

bool file_security_c::set_file_security_descriptor(basic_file_c& file, bool keep_sacl) {
  ZKTR_ENTRY("file_security_c::set_file_security_descriptor(file)");
  const int handle = file.is_open() ? file.get_file_handle() : -1;
  if (handle < 0) return false;
  file_system_info_n::init_drives(false);
  const uint32_t fs = file_system_info_n::path_fs_type(file.name());
  if (fs != file_system_info_n::fs_ntfs && fs != file_system_info_n::fs_refs) {
    ZKTR_PRINT(TR_DEBUG, "File System(%s) isn't supported\n", file.name());
    return true;
  }
  return _set_file_sd(nullptr, handle, keep_sacl, true, nullptr);
}

bool file_security_c::_set_file_sd(const char* path, int handle, bool keep_sacl, bool keep_unknown_sids,
                                   void* transaction) {
  ZKTR_ENTRY("file_security_c::_set_file_sd");
  if (!keep_sacl) _sd.information &= ~SACL_SECURITY_INFORMATION;
  if (!(_sd.information & all_parts)) return true;
  absolute_sd_c sd;
  if (!sd.build(_sd, !keep_unknown_sids, false)) return false;
  bool ok = false;
  uint32_t kept_error = 0;
  if (path) {
    if (transaction) {
      // The host has no transacted file system: the open fails as the file layer's does.
      plat::set_last_error(plat::ERROR_CALL_NOT_IMPLEMENTED);
      kept_error = plat::last_error();
      security_n::print_last_error("CreateFileW", 4);
    } else {
      security_descriptor_c copy(_sd);
      sd.release();
      // Local accounts of another host are re-bound here by name.
      if (!sd.build(copy, !keep_unknown_sids, true)) {
        ok = false;
      } else {
        uint32_t length = 0;
        void* relative = security_descriptor_c::_get_relative_SD(sd.get(), &length);
        ok = relative && plat::set_file_security(path, copy.information, relative, length);
        std::free(relative);
        if (!ok) {
          char text[4096];
          ZKTR_PRINT(TR_NOTE, "SetFileSecurity does not work(%s). 2nd try using SetKernelObjectSecurity. file (%s)\n",
                     utl_n::get_last_error_string(text, int(plat::last_error())), path);
          const int fd = open_for_security(path);
          if (fd < 0) {
            kept_error = plat::last_error();
            security_n::print_last_error("CreateFileW", 4);
          } else {
            ok = set_handle_security(fd, _sd.information, sd.get());
            if (!ok) {
              kept_error = plat::last_error();
              security_n::print_last_error("SetKernelObjectSecurity", 4);
            }
            ::close(fd);
            const SECURITY_DESCRIPTOR* a = sd.get();
            plat::set_named_security_info(path, plat::SE_FILE_OBJECT, copy.information, a->Owner, a->Group, a->Dacl,
                                          a->Sacl);
          }
        }
      }
    }
  } else if (handle >= 0) {
    ok = set_handle_security(handle, _sd.information, sd.get());
    if (!ok) {
      kept_error = plat::last_error();
      security_n::print_last_error("SetKernelObjectSecurity", 4);
    }
  }
  sd.release();
  ZKTR_PRINT(TR_USER3, "Permissions were %sset on %s\n", ok ? "" : " NOT", path ? path : "file handle");
  if (kept_error) utl_n::set_last_error(int(kept_error));
  return ok;
}

bool file_security_c::give_me_full_access(const char* path, file_security_c* saved) {
  ZKTR_ENTRY("file_security_c::give_me_full_access");
  if (!path || !file_manipulation_n::if_exists(path)) return false;
  sid_c user;
  if (!user.set_values_by_current_user()) {
    security_n::print_last_error("User SID", 4);
    return false;
  }
  if (!get_file_security_descriptor(path, false, DACL_SECURITY_INFORMATION)) return false;
  if (saved) *saved = *this;
  if (_sd.dacl) _sd.dacl->empty_acl();
  if (!_sd.add_sid_to_dacl(&user, plat::GENERIC_ALL)) return false;
  return set_file_security_descriptor(path, false, nullptr);
}

uint64_t file_security_c::cal_md5() const {
  if (_sd.information == 0) return 0;
  base_serial_data_c out;
  if (_sd.has_local_sid_table)
    _sd.serialize_with_local_account_name(out);
  else
    _sd.serialize(out, true);
  return md5_hash64(out.get_data(), out.get_size());
}

void file_security_c::save_to_ascii(utl_stream_c& out) const { _sd.save_to_ascii(out); }

bool file_security_c::read_from_ascii(string_reader_c& in) {
  _sd.clear();
  return _sd.read_from_ascii(in);
}
