#include "authentication/security_descriptor.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "sec_report.h"
#include "tlog/zktr.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

security_descriptor_c::security_descriptor_c() = default;

security_descriptor_c::security_descriptor_c(const security_descriptor_c& other) { _copy_from(other); }

security_descriptor_c& security_descriptor_c::operator=(const security_descriptor_c& other) {
  if (this != &other) {
    clear();
    _copy_from(other);
  }
  return *this;
}

security_descriptor_c::~security_descriptor_c() { clear(); }

void security_descriptor_c::_copy_from(const security_descriptor_c& other) {
  information = other.information;
  revision = other.revision;
  control = other.control;
  dacl = other.dacl ? new acl_c(*other.dacl) : nullptr;
  sacl = other.sacl ? new acl_c(*other.sacl) : nullptr;
  owner = other.owner ? new sid_c(*other.owner) : nullptr;
  group = other.group ? new sid_c(*other.group) : nullptr;
  for (size_t i = 0; i < other.local_sid_table.count(); ++i)
    local_sid_table.add(new sid_c(*other.local_sid_table.at(i)));
  has_local_sid_table = other.has_local_sid_table;
}

void security_descriptor_c::clear() {
  information = 0;
  revision = SECURITY_DESCRIPTOR_REVISION;
  control = 0;
  delete dacl;
  delete sacl;
  delete owner;
  delete group;
  dacl = sacl = nullptr;
  owner = group = nullptr;
  local_sid_table.delete_all();
  has_local_sid_table = false;
}

// ---------------------------------------------------------------- from the system

namespace {

// part made from its system form at values; null (and false) when that does not load.
template <class T>
bool load_part(T*& part, const void* values) {
  part = new T;
  if (part->set_values(values)) return true;
  delete part;
  part = nullptr;
  return false;
}

// A list read through get (the call named in the report); none when absent.
bool load_acl(const void* sd, acl_c*& part, bool (*get)(const void*, bool*, const void**, bool*),
              const char* call) {
  bool present = false, defaulted = false;
  const void* list = nullptr;
  if (!get(sd, &present, &list, &defaulted)) {
    sec_report_call(call);
    return false;
  }
  return !present || load_part(part, list);
}

bool load_sid(const void* sd, sid_c*& part, bool (*get)(const void*, const void**, bool*), const char* call) {
  const void* sid = nullptr;
  bool defaulted = false;
  if (!get(sd, &sid, &defaulted)) {
    sec_report_call(call);
    return false;
  }
  return !sid || load_part(part, sid);
}

}  // namespace

bool security_descriptor_c::_set_dacl(const void* sd) {
  return load_acl(sd, dacl, GetSecurityDescriptorDacl, "GetSecurityDescriptorDacl");
}

bool security_descriptor_c::_set_sacl(const void* sd) {
  return load_acl(sd, sacl, GetSecurityDescriptorSacl, "GetSecurityDescriptorSacl");
}

bool security_descriptor_c::_get_sys_owner(const void* sd) {
  return load_sid(sd, owner, GetSecurityDescriptorOwner, "GetSecurityDescriptorOwner");
}

bool security_descriptor_c::_get_sys_group(const void* sd) {
  return load_sid(sd, group, GetSecurityDescriptorGroup, "GetSecurityDescriptorGroup");
}

bool security_descriptor_c::set_values(const void* system_sd, uint32_t info) {
  ZKTR_ENTRY("security_descriptor_c::set_values");
  clear();
  if (!system_sd || info == 0) return false;
  information = info;
  bool ok = true;
  if (!IsValidSecurityDescriptor(system_sd)) {
    sec_report_call("IsValidSecurityDescriptor");
    ok = false;
  }
  uint32_t rev = 0;
  if (ok && !GetSecurityDescriptorControl(system_sd, &control, &rev)) {
    sec_report_call("GetSecurityDescriptorControl");
    ok = false;
  }
  revision = rev;
  if (ok && (info & DACL_SECURITY_INFORMATION)) ok = _set_dacl(system_sd);
  if (ok && (info & OWNER_SECURITY_INFORMATION)) ok = _get_sys_owner(system_sd);
  if (ok && (info & GROUP_SECURITY_INFORMATION)) ok = _get_sys_group(system_sd);
  if (ok && (info & SACL_SECURITY_INFORMATION)) ok = _set_sacl(system_sd);
  if (!ok) clear();
  return ok;
}

// ---------------------------------------------------------------- to the system

namespace {

// The SID's system form set through set (the call named in the report);
// none when absent.
bool store_sid(SECURITY_DESCRIPTOR* sd, const sid_c* part, bool meaningful_only,
               bool (*set)(SECURITY_DESCRIPTOR*, PSID, bool), const char* call) {
  void* sid = nullptr;
  if (part) {
    const bool status = true;
    sid = part->create_SID(meaningful_only, &status);
    if (!sid) return false;
  }
  if (!set(sd, sid, false)) {
    sec_report_call(call);
    FreeSid(sid);
    return false;
  }
  return true;
}

// The list's system form set through set with the present flag; none when
// absent, and a null list has no system form.
bool store_acl(SECURITY_DESCRIPTOR* sd, const acl_c* part, bool present, bool meaningful_only,
               bool (*set)(SECURITY_DESCRIPTOR*, bool, PACL, bool), const char* call) {
  void* list = part ? part->create_ACL(meaningful_only) : nullptr;
  if (!list && part && !part->is_null()) return false;
  if (!set(sd, present, list, false)) {
    sec_report_call(call);
    std::free(list);
    return false;
  }
  return true;
}

}  // namespace

bool security_descriptor_c::_get_owner(SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace) {
  if (replace && owner) owner->replace_SID(local_sid_table);
  return store_sid(sd, owner, meaningful_only, SetSecurityDescriptorOwner, "SetSecurityDescriptorOwner");
}

bool security_descriptor_c::_get_group(SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace) {
  if (replace && group) group->replace_SID(local_sid_table);
  return store_sid(sd, group, meaningful_only, SetSecurityDescriptorGroup, "SetSecurityDescriptorGroup");
}

bool security_descriptor_c::_get_dacl(SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace) {
  if (replace && dacl) dacl->replace_SIDs(local_sid_table);
  return store_acl(sd, dacl, (control & SE_DACL_PRESENT) != 0, meaningful_only, SetSecurityDescriptorDacl,
                   "SetSecurityDescriptorDacl");
}

bool security_descriptor_c::_get_sacl(SECURITY_DESCRIPTOR* sd, bool meaningful_only, bool replace) {
  if (replace && sacl) sacl->replace_SIDs(local_sid_table);
  return store_acl(sd, sacl, (control & SE_SACL_PRESENT) != 0, meaningful_only, SetSecurityDescriptorSacl,
                   "SetSecurityDescriptorSacl");
}

bool security_descriptor_c::set_values(SECURITY_DESCRIPTOR* target, bool meaningful_only, bool replace_local_sids) {
  ZKTR_ENTRY("security_descriptor_c::set_values(absolute)");
  if (!target) return false;
  if (!InitializeSecurityDescriptor(target, revision)) {
    sec_report_call("InitializeSecurityDescriptor");
    return false;
  }
  // Auto-inherited parts keep the request bit beside the result, as the
  // system sets both when it propagates.
  uint16_t bits = 0;
  if (control & SE_DACL_AUTO_INHERITED) bits |= SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED;
  if (control & SE_SACL_AUTO_INHERITED) bits |= SE_SACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERITED;
  bits |= control & (SE_DACL_PROTECTED | SE_SACL_PROTECTED);
  if (!SetSecurityDescriptorControl(target, 0x3F00, bits)) {
    sec_report_call("SetSecurityDescriptorControl");
    return false;
  }
  if ((information & OWNER_SECURITY_INFORMATION) && !_get_owner(target, meaningful_only, replace_local_sids))
    return false;
  if ((information & GROUP_SECURITY_INFORMATION) && !_get_group(target, meaningful_only, replace_local_sids))
    return false;
  if ((information & DACL_SECURITY_INFORMATION) && !_get_dacl(target, meaningful_only, replace_local_sids))
    return false;
  if ((information & SACL_SECURITY_INFORMATION) && !_get_sacl(target, meaningful_only, replace_local_sids))
    return false;
  if (!IsValidSecurityDescriptor(target)) {
    sec_report_call("IsValidSecurityDescriptor");
    return false;
  }
  return true;
}

void security_descriptor_c::free_absolute(SECURITY_DESCRIPTOR* sd) {
  if (!sd) return;
  FreeSid(sd->Owner);
  FreeSid(sd->Group);
  std::free(sd->Dacl);
  std::free(sd->Sacl);
  sd->Owner = sd->Group = nullptr;
  sd->Dacl = sd->Sacl = nullptr;
}

void* security_descriptor_c::_get_relative_SD(const SECURITY_DESCRIPTOR* sd, uint32_t* length) {
  ZKTR_ENTRY("security_descriptor_c::_get_relative_SD");
  if (!sd || !length) return nullptr;
  *length = 0;
  uint32_t size = 0;
  if (!MakeSelfRelativeSD(sd, nullptr, &size) && plat::last_error() != plat::ERROR_INSUFFICIENT_BUFFER) {
    ZKTR_PRINT(TR_ERROR, "Failed to get size for self relative security buffer; error %d\n",
               int(plat::last_error()));
    return nullptr;
  }
  if (size == 0) return nullptr;
  void* buffer = std::calloc(1, size);
  if (!buffer) return nullptr;
  if (!MakeSelfRelativeSD(sd, buffer, &size)) {
    ZKTR_PRINT(TR_ERROR, "Failed to make self relative security buffer; error %d\n", int(plat::last_error()));
    std::free(buffer);
    return nullptr;
  }
  *length = size;
  return buffer;
}

void* security_descriptor_c::get_relative(uint32_t* length) const {
  ZKTR_ENTRY("security_descriptor_c::get_relative");
  SECURITY_DESCRIPTOR absolute{};
  // The conversion changes nothing without replacement; the copy keeps this
  // object const.
  security_descriptor_c copy(*this);
  void* out = nullptr;
  if (!copy.set_values(&absolute, false, false)) {
    ZKTR_PRINT(TR_LOG, "Failed to convert security_descriptor_c to SECURITY_DESCRIPTOR \n");
  } else {
    out = _get_relative_SD(&absolute, length);
  }
  free_absolute(&absolute);
  return out;
}

// ---------------------------------------------------------------- readers

namespace {

// After a sizing call of read(buffer, size, &needed) that asked for more
// room: the descriptor read again into a calloc block of that size. Null,
// reported under call, when the sizing call failed otherwise or the read does.
template <class Read>
void* read_sized_sd(const Read& read, uint32_t needed, const char* call) {
  ZKTR_ENTRY("security_descriptor_c::read_sized_sd");
  if (plat::last_error() != plat::ERROR_INSUFFICIENT_BUFFER) {
    sec_report_call(call);
    return nullptr;
  }
  void* buffer = std::calloc(1, needed);
  if (!buffer) {
    ZKTR_PRINT(TR_ERROR, "file sd : malloc() failed.  Error %d\n", int(plat::ERROR_NOT_ENOUGH_MEMORY));
    return nullptr;
  }
  if (!read(buffer, needed, &needed)) {
    sec_report_call(call);
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

void* handle_sd(int handle, uint32_t info, const char* call) {
  ZKTR_ENTRY("security_descriptor_c::handle_sd");
  if (handle < 0) return nullptr;
  auto read = [&](void* buffer, uint32_t size, uint32_t* needed) {
    return plat::get_fd_security(handle, info, buffer, size, needed);
  };
  uint32_t needed = 0;
  if (read(nullptr, 0, &needed)) return nullptr;
  return read_sized_sd(read, needed, call);
}

}  // namespace

void* security_descriptor_c::get_file_SD(const char* path, uint32_t info) {
  ZKTR_ENTRY("security_descriptor_c::get_file_SD");
  if (!path) return nullptr;
  auto read = [&](void* buffer, uint32_t size, uint32_t* needed) {
    return plat::get_file_security(path, info, buffer, size, needed);
  };
  uint32_t needed = 0;
  if (read(nullptr, 0, &needed)) return nullptr;
  if (plat::last_error() == plat::ERROR_PRIVILEGE_NOT_HELD && (info & SACL_SECURITY_INFORMATION)) {
    // Without the security privilege the rest of the descriptor still counts.
    ZKTR_PRINT(TR_WARNING, "unable to creat_file by enable ACCESS_SYSTEM_SECURITY %s\n", path);
    info &= ~SACL_SECURITY_INFORMATION;
    if (read(nullptr, 0, &needed)) return nullptr;
  }
  const std::string call = std::string("GetFileSecurityW(") + path + ")";
  return read_sized_sd(read, needed, call.c_str());
}

void* security_descriptor_c::get_file_relative_SD(const char* path, uint32_t* length, uint32_t info) {
  void* sd = get_file_SD(path, info);
  if (length) *length = sd ? GetSecurityDescriptorLength(sd) : 0;
  return sd;
}

void* security_descriptor_c::get_kernel_obj_SD(int handle, uint32_t info) {
  return handle_sd(handle, info, "GetKernelObjectSecurity");
}

void* security_descriptor_c::get_user_obj_SD(int handle, const uint32_t* info) {
  if (!info) return nullptr;
  return handle_sd(handle, *info, "GetUserObjectSecurity");
}

// ---------------------------------------------------------------- changes

bool security_descriptor_c::add_sid_to_dacl(const sid_c* sid, uint32_t mask) {
  information |= DACL_SECURITY_INFORMATION;
  control |= SE_DACL_PRESENT;
  if (!dacl) dacl = new acl_c;
  return dacl->add_ace(sid, mask);
}

int security_descriptor_c::remove_sid_from_dacl(const sid_c* sid) { return dacl ? dacl->remove_ace(sid) : -1; }

bool security_descriptor_c::add_aces(ptr_list_ct<ace_c>& aces) {
  if (!dacl) dacl = new acl_c;
  return dacl->add_aces(aces);
}

void security_descriptor_c::get_aces(ptr_list_ct<ace_c>& out) const {
  if (dacl) dacl->get_aces(out);
}

void security_descriptor_c::set_empty_dacl() {
  if (!dacl) dacl = new acl_c;
  dacl->clear();
  dacl->initialize_empty_acl();
}

void security_descriptor_c::set_empty_sacl() {
  if (!sacl) sacl = new acl_c;
  sacl->clear();
  sacl->initialize_empty_acl();
}

void security_descriptor_c::set_owner(const sid_c* sid) {
  if (!sid) return;
  if (owner)
    *owner = *sid;
  else
    owner = new sid_c(*sid);
}

void security_descriptor_c::set_group(const sid_c* sid) {
  if (!sid) return;
  if (group)
    *group = *sid;
  else
    group = new sid_c(*sid);
}

void security_descriptor_c::strip_flag_inherited_ace() {
  if (dacl) dacl->strip_flag_inherited_ace();
  if (sacl) sacl->strip_flag_inherited_ace();
}

void security_descriptor_c::print() const {
  ZKTR_ENTRY("security_descriptor_c::print");
  auto print_sid = [&](const char* title, const sid_c* sid) {
    ZKTR_PRINT(TR_DEBUG, "%s", title);
    sid->print_sid(TR_DEBUG);
    const bool status = true;
    void* system_sid = sid->create_SID(false, &status);
    if (system_sid) print_account_name(system_sid);
    FreeSid(system_sid);
  };
  if ((information & OWNER_SECURITY_INFORMATION) && owner) print_sid("Owner:\n", owner);
  if ((information & GROUP_SECURITY_INFORMATION) && group) print_sid("Group:\n", group);
  auto print_acl = [&](const char* title, uint16_t present, const acl_c* list) {
    ZKTR_PRINT(TR_DEBUG, "%s", title);
    if ((control & present) && list)
      list->print();
    else
      ZKTR_PRINT(TR_DEBUG, "Not present");
  };
  if (information & DACL_SECURITY_INFORMATION) print_acl("Permissions:\n", SE_DACL_PRESENT, dacl);
  if (information & SACL_SECURITY_INFORMATION) print_acl("Auditing:\n", SE_SACL_PRESENT, sacl);
}

// ---------------------------------------------------------------- world attributes

namespace {

SECURITY_ATTRIBUTES* build_world_security_attr() {
  ZKTR_ENTRY("build_world_security_attr");
  // Shared objects are opened to the accounts that run the engine and its
  // helpers, never to everyone.
  security_descriptor_c sd;
  sid_c system, admins, engine;
  system.set_values_by_LocalSystem();
  const uint32_t builtin_admins[] = {32, 544};
  admins.set_parts(system.identifier_authority(), 2, builtin_admins);
  bool ok = sd.add_sid_to_dacl(&system, plat::GENERIC_ALL) && sd.add_sid_to_dacl(&admins, plat::GENERIC_ALL);
  if (ok && engine.set_values_by_current_user()) ok = sd.add_sid_to_dacl(&engine, plat::GENERIC_ALL);
  uint32_t length = 0;
  void* relative = ok ? sd.get_relative(&length) : nullptr;
  if (!relative) {
    ZKTR_PRINT(TR_ERROR, "Unable to build the shared objects' security descriptor\n");
    return nullptr;
  }
  auto* attrs = new SECURITY_ATTRIBUTES;
  attrs->nLength = 24;
  attrs->lpSecurityDescriptor = relative;
  attrs->bInheritHandle = true;
  return attrs;
}

}  // namespace

SECURITY_ATTRIBUTES* create_world_security_attr() {
  static SECURITY_ATTRIBUTES* const attrs = build_world_security_attr();
  return attrs;
}
