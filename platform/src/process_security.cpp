#include "platform/process_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win_error.h"

namespace plat {

struct process_handle_s {
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t access = 0;
};

namespace {

std::mutex& table_lock() {
  static std::mutex m;
  return m;
}

// The process's start time from /proc; false when there is no such process.
bool start_time(uint32_t pid, uint64_t* start) {
  char state = 0;
  return pid != 0 && process_stat(pid, &state, start);
}

std::string entry_path(uint32_t pid, uint64_t start) {
  return host_path("security/processes/" + std::to_string(pid) + "-" + std::to_string(start));
}

sd_parts_s default_parts() {
  sd_parts_s p;
  const std::string system = well_known_sid(SID_LOCAL_SYSTEM);
  p.owner.assign(system.begin(), system.end());
  p.group = p.owner;
  p.dacl_present = true;
  p.dacl = allowed_acl({{SID_LOCAL_SYSTEM, PROCESS_ALL_ACCESS}, {SID_ADMINISTRATORS, PROCESS_ALL_ACCESS}});
  return p;
}

// The process's descriptor (the default when it has none); a damaged entry is an error.
bool load_process_sd(uint32_t pid, uint64_t start, sd_parts_s* parts) {
  bool found = false;
  if (!load_sd_file(entry_path(pid, start), parts, &found)) return false;
  if (!found) *parts = default_parts();
  return true;
}

bool store_process_sd(uint32_t pid, uint64_t start, const sd_parts_s& parts) {
  const std::string dir = host_path("security/processes");
  if (!make_dirs(dir)) return fail_with_error(ERROR_ACCESS_DENIED);
  return store_sd_file(entry_path(pid, start), parts);
}

// The access the caller's token gets to the descriptor for desired.
bool check(const sd_parts_s& parts, uint32_t desired, uint32_t* granted) {
  token_t token = nullptr;
  if (!caller_check_token(&token)) return false;
  const std::vector<uint8_t> sd = make_self_relative_sd(parts);
  // The owner's rights come from the access check; taking ownership from the privilege.
  uint32_t implicit = 0;
  luid_t take = 0;
  bool holds = false;
  if (lookup_privilege_value(nullptr, u"SeTakeOwnershipPrivilege", &take) &&
      privilege_check(token, {take}, PRIVILEGE_SET_ALL_NECESSARY, &holds) && holds)
    implicit |= WRITE_OWNER;
  map_generic_mask(&desired, process_generic_mapping);
  uint32_t from_dacl = 0;
  bool status = false;
  const uint32_t rest = desired & ~implicit;
  bool ok = true;
  if (rest) ok = access_check(std::string_view(reinterpret_cast<const char*>(sd.data()), sd.size()), token, rest,
                              process_generic_mapping, &from_dacl, &status);
  close_token(token);
  if (!ok) return false;
  if (rest && !status) return fail_with_error(ERROR_ACCESS_DENIED);
  *granted = desired;
  return true;
}

}  // namespace

bool caller_check_token(token_t* token) {
  if (open_thread_token(TOKEN_QUERY, true, token)) return true;
  if (last_error() != ERROR_NO_TOKEN) return false;
  token_t process = nullptr;
  if (!open_process_token(TOKEN_QUERY | TOKEN_DUPLICATE, &process)) return false;
  const bool ok = duplicate_token(process, TOKEN_QUERY, SecurityImpersonation, TokenImpersonation, token);
  close_token(process);
  return ok;
}

process_handle_t open_process(uint32_t desired_access, bool inherit, uint32_t pid) {
  (void)inherit;
  std::lock_guard<std::mutex> g(table_lock());
  uint64_t start = 0;
  if (!start_time(pid, &start)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sd_parts_s parts;
  uint32_t granted = 0;
  if (!load_process_sd(pid, start, &parts) || !check(parts, desired_access, &granted)) return nullptr;
  return new process_handle_s{pid, start, granted};
}

bool close_process_handle(process_handle_t handle) {
  if (!handle) return fail_with_error(ERROR_INVALID_HANDLE);
  delete handle;
  return true;
}

uint32_t process_handle_access(process_handle_t handle) { return handle ? handle->access : 0; }

bool get_process_security(process_handle_t handle, uint32_t info, std::vector<uint8_t>* sd) {
  if (!handle || !sd) return fail_with_error(ERROR_INVALID_HANDLE);
  if ((info & SACL_SECURITY_INFORMATION) && !(handle->access & ACCESS_SYSTEM_SECURITY))
    return fail_with_error(ERROR_PRIVILEGE_NOT_HELD);
  if ((info & 7) && !(handle->access & READ_CONTROL)) return fail_with_error(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> g(table_lock());
  sd_parts_s all, asked;
  if (!load_process_sd(handle->pid, handle->start, &all)) return false;
  copy_sd_parts(asked, all, info);
  *sd = make_self_relative_sd(asked);
  return true;
}

bool set_process_security(process_handle_t handle, uint32_t info, const void* sd, size_t length) {
  if (!handle) return fail_with_error(ERROR_INVALID_HANDLE);
  sd_parts_s given;
  if (!sd || !parse_self_relative_sd(sd, length, &given)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  if ((info & SACL_SECURITY_INFORMATION) && !(handle->access & ACCESS_SYSTEM_SECURITY))
    return fail_with_error(ERROR_PRIVILEGE_NOT_HELD);
  if ((info & DACL_SECURITY_INFORMATION) && !(handle->access & WRITE_DAC)) return fail_with_error(ERROR_ACCESS_DENIED);
  if ((info & 3) && !(handle->access & WRITE_OWNER)) return fail_with_error(ERROR_ACCESS_DENIED);
  if ((info & OWNER_SECURITY_INFORMATION) && given.owner.empty()) return fail_with_error(ERROR_INVALID_OWNER);
  std::lock_guard<std::mutex> g(table_lock());
  sd_parts_s all;
  if (!load_process_sd(handle->pid, handle->start, &all)) return false;
  copy_sd_parts(all, given, info);
  return store_process_sd(handle->pid, handle->start, all);
}

uint32_t set_process_owner(process_handle_t handle, const void* owner_sid) {
  const size_t n = owner_sid ? valid_sid_length(owner_sid, 8 + 4 * 15) : 0;
  if (!n) return ERROR_INVALID_PARAMETER;
  sd_parts_s parts;
  parts.owner.assign(static_cast<const uint8_t*>(owner_sid), static_cast<const uint8_t*>(owner_sid) + n);
  const std::vector<uint8_t> sd = make_self_relative_sd(parts);
  return set_process_security(handle, OWNER_SECURITY_INFORMATION, sd.data(), sd.size()) ? 0 : last_error();
}

bool duplicate_process_handle(process_handle_t source, uint32_t desired_access, uint32_t options,
                              process_handle_t* out) {
  if (!source || !out) return fail_with_error(ERROR_INVALID_HANDLE);
  *out = nullptr;
  const process_handle_s from = *source;
  if (options & DUPLICATE_CLOSE_SOURCE) delete source;
  uint32_t granted = desired_access;
  if (desired_access & ~from.access) {
    std::lock_guard<std::mutex> g(table_lock());
    sd_parts_s parts;
    if (!load_process_sd(from.pid, from.start, &parts) || !check(parts, desired_access, &granted)) return false;
  }
  *out = new process_handle_s{from.pid, from.start, granted};
  return true;
}

}  // namespace plat
