#include "platform/win_error.h"

#include <cerrno>


namespace plat {

namespace {

// The message text of code, nullptr where the table holds none.
const char* win_error_table_text(uint32_t code) {
  switch (code) {
#define PLAT_WIN_ERROR_CASE(name, number, text) \
  case name: return text;
    PLAT_WIN_ERRORS(PLAT_WIN_ERROR_CASE)
#undef PLAT_WIN_ERROR_CASE
    default: return nullptr;
  }
}

}  // namespace

std::string win_error_text(uint32_t code) {
  const char* text = win_error_table_text(code);
  return text ? text : "Unknown error " + std::to_string(code);
}

}  // namespace plat

namespace plat {

bool win_error_has_text(uint32_t code) { return win_error_table_text(code) != nullptr; }

}  // namespace plat

namespace plat {

uint32_t win_error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return ERROR_NO_SYSTEM_RESOURCES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ESPIPE: return ERROR_NEGATIVE_SEEK;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR: return ERROR_DIRECTORY;
    case EINTR:
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace plat
