/*
 * Models window stations and desktops as named objects whose security descriptors are files under
 * the host root. Opening checks the caller's token against the descriptor and returns a heap
 * handle with the name and the rights; later security calls test those rights and read the
 * descriptor again by name. A backslash in the name marks a desktop. One mutex guards the
 * process's current station and the descriptor reads and writes; it is not recursive, so it must
 * not be held when open_object is called.
 */
#include "platform/window_station.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process_security.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace plat {

struct user_object_s {
  std::string name;  // "WinSta0", "WinSta0\Default" or a service station's
  uint32_t access = 0;
};

namespace {

// The current station until set_process_window_station names another; open_desktop finds nothing
// while it is current.
constexpr const char* service_station = "Service-0x0-3e7$";
constexpr generic_mapping_s station_mapping{0x00020303, 0x0002000C, 0x00020060, 0x000F037F};
constexpr generic_mapping_s desktop_mapping{0x00020041, 0x000200BE, 0x00020100, 0x000F01FF};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::string& current_station() {
  static std::string name = service_station;
  return name;
}

// A desktop's backslash becomes a dash: "WinSta0\Default" is kept in
// security/user_objects/WinSta0-Default.
std::string object_file(const std::string& name) {
  std::string file = name;
  for (char& c : file)
    if (c == '\\') c = '-';
  return host_path("security/user_objects/" + file);
}

std::vector<uint8_t> full_acl(uint32_t all) {
  return allowed_acl({{SID_LOCAL_SYSTEM, all}, {SID_ADMINISTRATORS, all}});
}

bool is_desktop(const std::string& name) { return name.find('\\') != std::string::npos; }

bool load_station_sd(const std::string& name, sd_parts_s* parts) {
  const std::string file = object_file(name);
  // The marker is looked at first, so a removed object is not found even when its descriptor file
  // is still there.
  std::ifstream removed(file + ".removed");
  if (removed) return fail_with_error(ERROR_FILE_NOT_FOUND);
  bool found = false;
  if (!load_sd_file(file, parts, &found)) return false;
  // With no file yet, a default is built in memory, with full rights for the system and
  // administrators. It reaches the disk only once set_user_object_security stores it.
  if (!found) {
    const std::string system = well_known_sid(SID_LOCAL_SYSTEM);
    parts->owner.assign(system.begin(), system.end());
    parts->group = parts->owner;
    parts->dacl_present = true;
    parts->dacl = full_acl(is_desktop(name) ? desktop_mapping.generic_all : station_mapping.generic_all);
  }
  return true;
}

bool store_station_sd(const std::string& name, const sd_parts_s& parts) {
  if (!make_dirs(host_path("security/user_objects"))) return fail_with_error(ERROR_ACCESS_DENIED);
  return store_sd_file(object_file(name), parts);
}

user_object_t open_object(const std::string& name, uint32_t desired) {
  std::lock_guard<std::mutex> g(lock());
  sd_parts_s parts;
  if (!load_station_sd(name, &parts)) return nullptr;
  const generic_mapping_s& mapping = is_desktop(name) ? desktop_mapping : station_mapping;
  token_t token = nullptr;
  if (!caller_check_token(&token)) return nullptr;
  // The owner's implicit rights are the access check's.
  map_generic_mask(&desired, mapping);
  const std::vector<uint8_t> sd = make_self_relative_sd(parts);
  uint32_t granted = 0;
  bool status = true, ok = true;
  // Asking for no rights skips the check; the handle then holds access 0, and
  // get_user_object_security refuses it the owner, group and DACL.
  if (desired)
    ok = access_check(std::string_view(reinterpret_cast<const char*>(sd.data()), sd.size()), token, desired, mapping,
                      &granted, &status);
  // Closed before either result is looked at, so no return below leaks the token. ok tells whether
  // the check could be made, status whether it allowed the access.
  close_token(token);
  if (!ok) return nullptr;
  if (!status) {
    set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new user_object_s{name, desired};
}

}  // namespace

user_object_t open_window_station(const char16_t* name, bool inherit, uint32_t desired_access) {
  (void)inherit;
  if (!name || utf16_to_utf8(name) != "WinSta0") {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return open_object("WinSta0", desired_access);
}

user_object_t open_desktop(const char16_t* name, uint32_t flags, bool inherit, uint32_t desired_access) {
  (void)flags;
  (void)inherit;
  std::string station;
  {
    // The lock ends with this block because open_object takes it again, and one thread must not
    // lock it twice.
    std::lock_guard<std::mutex> g(lock());
    station = current_station();
  }
  if (!name || station != "WinSta0" || utf16_to_utf8(name) != "Default") {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return open_object("WinSta0\\Default", desired_access);
}

bool close_window_station(user_object_t station) {
  if (!station || is_desktop(station->name)) return fail_with_error(ERROR_INVALID_HANDLE);
  delete station;
  return true;
}

bool close_desktop(user_object_t desktop) {
  if (!desktop || !is_desktop(desktop->name)) return fail_with_error(ERROR_INVALID_HANDLE);
  delete desktop;
  return true;
}

user_object_t get_process_window_station() {
  // One lasting handle per station name, as the system's is not to be closed.
  static std::map<std::string, std::unique_ptr<user_object_s>> handles;
  std::lock_guard<std::mutex> g(lock());
  // The map owns these handles, so a pointer stays valid after the station changes and must not go
  // to close_window_station, which deletes what it gets.
  std::unique_ptr<user_object_s>& h = handles[current_station()];
  if (!h) h.reset(new user_object_s{current_station(), 0});
  return h.get();
}

bool set_process_window_station(user_object_t station) {
  if (!station || is_desktop(station->name)) return fail_with_error(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> g(lock());
  // The name is copied, so the caller may close its handle afterwards.
  current_station() = station->name;
  return true;
}

bool get_user_object_name(user_object_t object, std::u16string* name) {
  if (!object || !name) return fail_with_error(ERROR_INVALID_HANDLE);
  // A desktop gives only its last part: "WinSta0\Default" returns "Default".
  const size_t slash = object->name.find('\\');
  *name = utf8_to_utf16(slash == std::string::npos ? object->name : object->name.substr(slash + 1));
  return true;
}

bool get_user_object_security(user_object_t object, uint32_t info, std::vector<uint8_t>* sd) {
  if (!object || !sd) return fail_with_error(ERROR_INVALID_HANDLE);
  if ((info & SACL_SECURITY_INFORMATION)) return fail_with_error(ERROR_PRIVILEGE_NOT_HELD);
  // 7 joins the owner, group and DACL bits, 1, 2 and 4; any of them needs READ_CONTROL in the
  // handle.
  if ((info & 7) && !(object->access & READ_CONTROL)) return fail_with_error(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> g(lock());
  sd_parts_s all, asked;
  if (!load_station_sd(object->name, &all)) return false;
  // A window station or desktop keeps no SACL.
  copy_sd_parts(asked, all, info & ~SACL_SECURITY_INFORMATION);
  *sd = make_self_relative_sd(asked);
  return true;
}

bool set_user_object_security(user_object_t object, uint32_t info, const void* sd, size_t length) {
  if (!object) return fail_with_error(ERROR_INVALID_HANDLE);
  sd_parts_s given;
  if (!sd || !parse_self_relative_sd(sd, length, &given)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  if (info & SACL_SECURITY_INFORMATION) return fail_with_error(ERROR_PRIVILEGE_NOT_HELD);
  if ((info & DACL_SECURITY_INFORMATION) && !(object->access & WRITE_DAC)) return fail_with_error(ERROR_ACCESS_DENIED);
  if ((info & 3) && !(object->access & WRITE_OWNER)) return fail_with_error(ERROR_ACCESS_DENIED);
  if ((info & OWNER_SECURITY_INFORMATION) && given.owner.empty()) return fail_with_error(ERROR_INVALID_OWNER);
  std::lock_guard<std::mutex> g(lock());
  sd_parts_s all;
  // Loading, merging and storing happen under one lock, so parts not named in info keep their
  // stored values and another thread's change is not lost in between.
  if (!load_station_sd(object->name, &all)) return false;
  // A window station or desktop keeps no SACL.
  copy_sd_parts(all, given, info & ~SACL_SECURITY_INFORMATION);
  return store_station_sd(object->name, all);
}

bool set_user_object_present(const char* name, bool present) {
  if (!name) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (!make_dirs(host_path("security/user_objects"))) return fail_with_error(ERROR_ACCESS_DENIED);
  const std::string marker = object_file(name) + ".removed";
  // A marker that was not there counts as success, since the object is already present. Removal
  // leaves the stored descriptor alone, so it applies again.
  if (present) return std::remove(marker.c_str()) == 0 || errno == ENOENT;
  return bool(std::ofstream(marker));
}

}  // namespace plat
