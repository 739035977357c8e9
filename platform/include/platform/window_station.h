// The interactive window station "WinSta0" and its "Default" desktop: only
// their bookkeeping exists here, as named objects with descriptors, and the
// process's current window station (at start a service's own,
// "Service-0x0-3e7$", which has no desktops here).
//
// Descriptors are kept self-relative under the host root in
//   security/user_objects/WinSta0, security/user_objects/WinSta0-Default
// Absent, an object has the default: owner and group LocalSystem, a DACL
// granting LocalSystem and BUILTIN\Administrators everything. Opening asks
// the DACL for the calling thread's token, with the owner's implicit rights
// of access_check. Tests may remove an object
// (set_user_object_present). Functions set the thread's last error.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr uint32_t WINSTA_ALL_ACCESS = 0x37F;
inline constexpr uint32_t DESKTOP_ALL_ACCESS = 0x1FF;
inline constexpr uint32_t UOI_NAME = 2;

struct user_object_s;
typedef user_object_s* user_object_t;

// OpenWindowStationW: only "WinSta0" exists (ERROR_FILE_NOT_FOUND otherwise).
user_object_t open_window_station(const char16_t* name, bool inherit, uint32_t desired_access);
// OpenDesktopW: a desktop of the process's current window station.
user_object_t open_desktop(const char16_t* name, uint32_t flags, bool inherit, uint32_t desired_access);
bool close_window_station(user_object_t station);
bool close_desktop(user_object_t desktop);
// The process's current window station; the handle is not to be closed.
user_object_t get_process_window_station();
bool set_process_window_station(user_object_t station);
// GetUserObjectInformationW (UOI_NAME).
bool get_user_object_name(user_object_t object, std::u16string* name);
// Get/SetUserObjectSecurity (READ_CONTROL, WRITE_DAC for the DACL, WRITE_OWNER for owner and group).
bool get_user_object_security(user_object_t object, uint32_t info, std::vector<uint8_t>* sd);
bool set_user_object_security(user_object_t object, uint32_t info, const void* sd, size_t length);

// Test seam: removes ("WinSta0" or "WinSta0\Default") or brings back an object.
bool set_user_object_present(const char* name, bool present);

}  // namespace plat
