// The security of one kind of object, read into and written from a
// security_descriptor_c: files and directories, registry keys, processes.
//
//   file_security_c saved;
//   if (file_security_c().give_me_full_access("C:/data/x", &saved)) {
//     ...replace or delete the file...
//     saved.set_file_security_descriptor("C:/data/x", false, nullptr);
//   }
//
// Objects are not shared between threads.
#pragma once
#include <cstdint>

#include "authentication/security_descriptor.h"
#include "platform/process_security.h"
#include "platform/registry.h"

class basic_file_c;
class string_reader_c;
class utl_stream_c;

// The descriptor every kind keeps, copied with the object and cleared at its end.
class object_security_c {
 public:
  object_security_c() = default;
  object_security_c(const object_security_c& other) = default;
  object_security_c& operator=(const object_security_c& other) = default;
  virtual ~object_security_c();

  security_descriptor_c& descriptor() { return _sd; }
  const security_descriptor_c& descriptor() const { return _sd; }

 protected:
  security_descriptor_c _sd;
};

class file_security_c : public object_security_c {
 public:
  // The file's descriptor, the parts named in information; the SACL only with
  // keep_sacl. A descriptor that cannot be loaded leaves the object empty.
  bool get_file_security_descriptor(const char* path, bool keep_sacl, uint32_t information);
  // Writes the object on NTFS and ReFS volumes; any other file system counts
  // as written (true, nothing done).
  bool set_file_security_descriptor(const char* path, bool keep_sacl, void* transaction);
  // The writer behind it: a path, or else an open host file descriptor.
  // Without keep_sacl the object forgets its SACL bit. The failing call's
  // error stays the thread's last error.
  bool _set_file_sd(const char* path, int handle, bool keep_sacl, bool keep_unknown_sids, void* transaction);
  // The same through an open file object's handle (the file system checked
  // on its name); false when it is not open.
  bool read_file_security_descriptor(basic_file_c& file, bool keep_sacl, uint32_t information);
  bool set_file_security_descriptor(basic_file_c& file, bool keep_sacl);
  // Replaces the file's DACL by one entry granting the current user
  // everything; saved (when given) receives the DACL it had.
  bool give_me_full_access(const char* path, file_security_c* saved);
  // 0 for an empty object; equal on two hosts for the same local accounts by name.
  uint64_t cal_md5() const;
  void save_to_ascii(utl_stream_c& out) const;
  bool read_from_ascii(string_reader_c& in);
};

class registry_security_c : public object_security_c {
 public:
  // The key's DACL (the handle needs READ_CONTROL).
  bool get_key_security_descriptor(plat::hkey_t key);
  // Writes the object to the key, never its SACL.
  bool set_key_security_descriptor(plat::hkey_t key);
};

class process_security_c : public object_security_c {
 public:
  bool get_process_security_descriptor(plat::process_handle_t process, uint32_t information);
  // Bits 15 with the SACL, else 7.
  bool _get_process_sd(plat::process_handle_t process, bool with_sacl);
  bool _get_process_sd_by_info(plat::process_handle_t process, uint32_t information);
  bool set_process_security_descriptor(plat::process_handle_t process);
  // Opens the process; when the access is refused, first grants it to the
  // current user in the process's DACL (taking ownership when even the DACL
  // cannot be written). Null when it cannot.
  static plat::process_handle_t open_process(uint32_t pid, uint32_t desired_access);
};
