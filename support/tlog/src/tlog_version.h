// The release this library belongs to: log headers and the remote version reply show it.
#pragma once

namespace tlog_version {
inline constexpr int major = 16;
inline constexpr int minor = 5;
inline constexpr int service_pack = 7;
inline constexpr int build = 4795;
}  // namespace tlog_version
