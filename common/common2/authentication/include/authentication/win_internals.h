// The least of the native file-information query the security code needs.
#pragma once
#include <cstdint>

#include "utl/file_handle.h"

namespace win_internals_n {

// Information classes of query_info_file.
inline constexpr uint32_t FileAccessInformation = 8;        // the handle's granted access, 4 bytes
inline constexpr uint32_t FileCompressionInformation = 28;  // compressed size and format, 16 bytes

// ZwQueryInformationFile of that class into the buffer: true on success; false
// with the trace "ZwQueryInformationFile failed (%d, %u)" (status, class) and
// the last error set otherwise. Only FileAccessInformation is answered; the
// compression query fails without the trace, as Linux volumes never compress.
bool query_info_file(zk_handle_t handle, void* buffer, uint32_t length, uint32_t information_class);

}  // namespace win_internals_n
