// File handles of the file layer: every handle is made by zk_create_file and
// every file opened by path goes through zk_fopen, which wraps either a C
// run-time stream or a bare handle in a zk_file_s record.
//
//   zk_file_s* f = zk_fopen("C:/data/x.txt", "r", nullptr, 0);
//   if (f) { char b[64]; size_t n = zk_fread(b, sizeof b, f); zk_fclose(f); }
//
// Paths are engine paths; drive and volume paths reach the disk through the
// host's drive table (platform/volumes.h). Handles are host file descriptors.
// Errors are Windows error numbers, in the record and the thread's last error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/wintoken.h"

class mtk_event_c;

using zk_handle_t = int;
inline constexpr zk_handle_t zk_invalid_handle = -1;

// Desired access: the Windows rights (platform/wintoken.h).
inline constexpr uint32_t zk_file_read_data = plat::FILE_READ_DATA;
inline constexpr uint32_t zk_file_write_data = plat::FILE_WRITE_DATA;
inline constexpr uint32_t zk_file_append_data = plat::FILE_APPEND_DATA;
inline constexpr uint32_t zk_write_dac = plat::WRITE_DAC;
inline constexpr uint32_t zk_write_owner = plat::WRITE_OWNER;
inline constexpr uint32_t zk_access_system_security = plat::ACCESS_SYSTEM_SECURITY;
inline constexpr uint32_t zk_generic_all = plat::GENERIC_ALL;
inline constexpr uint32_t zk_generic_write = plat::GENERIC_WRITE;
inline constexpr uint32_t zk_generic_read = plat::GENERIC_READ;

// Creation dispositions.
inline constexpr uint32_t zk_create_new = 1;
inline constexpr uint32_t zk_create_always = 2;
inline constexpr uint32_t zk_open_existing = 3;
inline constexpr uint32_t zk_open_always = 4;
inline constexpr uint32_t zk_truncate_existing = 5;

// Open flags of zk_create_file, zk_fopen and the file objects.
enum zk_open_flags_t : uint32_t {
  open_no_buffering = 0x001,
  open_sequential_scan = 0x002,
  open_write_security = 0x004,
  open_write_through = 0x008,
  open_pre_read = 0x010,
  open_async = 0x020,
  open_existing = 0x040,
  open_exclusive = 0x080,
  open_share_read_only = 0x100,
  open_raw_handle = 0x200,
};

// One open file: a stream (stream mode) or a handle (handle mode: opened with
// open_async or open_raw_handle). A stream is buffered by C stdio and reads,
// writes and seeks its descriptor through the file seam (platform/fs.h).
struct zk_file_s {
  uint32_t flags = 0;
  uint64_t position = 0;  // next handle-mode read or write
  uint32_t last_error = 0;
  zk_handle_t handle = zk_invalid_handle;  // in both modes (not the standard output's)
  FILE* stream = nullptr;
};

// One asynchronous read or write; the caller keeps it alive until waited for.
struct aio_request_s {
  zk_file_s* file = nullptr;
  uint64_t offset = 0;
  char* buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;  // to transfer; after completion, transferred
  uint32_t state = 0;   // bit 0: complete
  mtk_event_c* event = nullptr;  // the caller's, set at completion
  uint32_t result = 0;           // error of the completed transfer

  static constexpr uint32_t complete = 1;
  bool is_complete() const { return state & complete; }
};

// A handle on the engine path, or zk_invalid_handle with the last error set.
// A transaction other than null fails with ERROR_CALL_NOT_IMPLEMENTED: the host
// has no kernel transactions.
zk_handle_t zk_create_file(const char* path, uint32_t desired_access, uint32_t disposition,
                           void* transaction, bool share, uint32_t flags);
// mode: "r", "r+", "w", "w+", "a" or "a+"; anything else fails at once.
// "zk_stdout" opens the process's standard output.
zk_file_s* zk_fopen(const char* path, const char* mode, void* transaction, uint32_t flags);
// The record of a file the caller has just created itself (O_CREAT | O_EXCL,
// e.g. beneath a root without following links): it gets what a creation by
// zk_create_file gives (the sharing lock, the archive attribute) and is then
// what zk_fopen makes of it. The descriptor is the record's, also on failure.
zk_file_s* zk_fdopen_created(zk_handle_t fd, const char* mode, bool share, uint32_t flags);
int zk_fclose(zk_file_s* file);
size_t zk_fread(void* buffer, size_t length, zk_file_s* file);
size_t zk_fwrite(const void* buffer, size_t length, zk_file_s* file);
int zk_fseek(zk_file_s* file, int64_t position);
int64_t zk_ftell(zk_file_s* file);
uint32_t zk_ftruncate(zk_file_s* file, uint64_t length);
// 0, or -1 with the stream's error kept in the record (zk_ferror).
int zk_fflush(zk_file_s* file);
zk_handle_t zk_get_file_handle(zk_file_s* file);
bool zk_is_open(zk_file_s* file);
int zk_setvbuf(zk_file_s* file, int mode, size_t size);
uint32_t zk_ferror(zk_file_s* file);
void zk_clearerr(zk_file_s* file);
uint32_t zk_aio_read(aio_request_s* request);
uint32_t zk_aio_write(aio_request_s* request);
uint32_t zk_aio_wait(aio_request_s* request);

void zk_enable_security_access();
bool zk_security_access_enabled();

// The Windows attribute word of a file, kept in an extended attribute with
// read-only mirrored in the owner's write bit; zk_invalid_file_attributes
// (file_mode.h) with the last error set when the file cannot be reached.
uint32_t zk_get_file_attributes(const char* path, void* transaction);
// That word from the kept extended attribute (0 without one) and the entry's
// POSIX mode: directory and read-only come from the mode, reparse point from
// link; never 0 (zk_attr_normal stands for none).
uint32_t zk_attributes_of(uint32_t kept, uint32_t st_mode, bool link);
bool zk_set_file_attributes(const char* path, uint32_t attributes, void* transaction);
