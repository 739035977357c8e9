#include "authentication/win_internals.h"

#include <cstring>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"

namespace win_internals_n {
namespace {
// NTSTATUS values reported in the trace.
constexpr int32_t STATUS_INVALID_HANDLE = static_cast<int32_t>(0xC0000008);
constexpr int32_t STATUS_INFO_LENGTH_MISMATCH = static_cast<int32_t>(0xC0000004);
constexpr int32_t STATUS_INVALID_INFO_CLASS = static_cast<int32_t>(0xC0000003);
}  // namespace

bool query_info_file(zk_handle_t handle, void* buffer, uint32_t length, uint32_t information_class) {
  ZKTR_ENTRY("win_internals_n::query_info_file");
  int32_t status = 0;
  uint32_t error = 0;
  uint32_t granted = 0;
  if (information_class != FileAccessInformation) {
    status = STATUS_INVALID_INFO_CLASS;
    error = plat::ERROR_INVALID_PARAMETER;
  } else if (!buffer || length < sizeof(granted)) {
    status = STATUS_INFO_LENGTH_MISMATCH;
    error = plat::ERROR_INSUFFICIENT_BUFFER;
  } else if (!plat::query_file_access(handle, &granted)) {
    status = STATUS_INVALID_HANDLE;
    error = plat::last_error();
  }
  if (status != 0) {
    // Callers fall back to the plain size when compression is unknown: expected, not worth a trace.
    if (information_class != FileCompressionInformation)
      ZKTR_PRINT(TR_ERROR, "ZwQueryInformationFile failed (%d, %u)\n", status, information_class);
    plat::set_last_error(error);
    return false;
  }
  std::memcpy(buffer, &granted, sizeof(granted));
  return true;
}

}  // namespace win_internals_n
