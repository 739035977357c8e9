// Account lookups of SIDs and names on this host, and the SIDs of the
// process token.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "authentication/access_token.h"
#include "authentication/security_n.h"
#include "authentication/sid.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"

using namespace sec_sys_n;

namespace {

constexpr int name_units = 4096;
constexpr int name_bytes = 8192;

std::string_view sid_bytes(const void* system_sid) {
  return std::string_view(static_cast<const char*>(system_sid), GetLengthSid(system_sid));
}

}  // namespace

bool lookup_account_by_sid(const void* system_sid, utl_stream_c& account, utl_stream_c& domain,
                           bool& found) {
  ZKTR_ENTRY("lookup_account_by_sid");
  if (!system_sid) return false;
  account.truncate(0);
  domain.truncate(0);
  found = true;
  std::u16string name16, domain16;
  plat::sid_name_use_t use;
  bool named = false;
  if (!IsValidSid(system_sid)) {
    plat::set_last_error(plat::ERROR_INVALID_SID);
  } else if (plat::lookup_account_sid(sid_bytes(system_sid), &name16, &domain16, &use) &&
             name16.size() < name_units && domain16.size() < name_units) {
    std::unique_ptr<char[]> name8(new char[name_bytes]), domain8(new char[name_bytes]);
    int n1 = name_bytes, n2 = name_bytes;
    if (multi_lang_str_n::unicode_to_utf8(name16.c_str(), name8.get(), &n1) &&
        multi_lang_str_n::unicode_to_utf8(domain16.c_str(), domain8.get(), &n2)) {
      account << name8.get();
      domain << domain8.get();
      named = true;
    }
  }
  if (named) return true;
  found = false;
  const uint32_t error = plat::last_error();
  security_n::print_last_error("LookupAccountSid", TR_ERROR);
  // No account, but the SID itself is sound.
  return error == plat::ERROR_NONE_MAPPED || error == plat::ERROR_DS_GC_NOT_AVAILABLE;
}

bool check_if_meaningful_sid(const void* system_sid) {
  utl_stream_c account, domain;
  bool found = false;
  return lookup_account_by_sid(system_sid, account, domain, found);
}

bool print_account_name(const void* system_sid) {
  ZKTR_ENTRY("print_account_name");
  utl_stream_c account, domain;
  bool found = false;
  if (!lookup_account_by_sid(system_sid, account, domain, found) || !found) return false;
  ZKTR_PRINT(TR_DEBUG, "\tSID's Account: %s\\%s\n", domain.c_str(), account.c_str());
  return true;
}

void* get_sid(const char* account_name, uint32_t* account_type) {
  ZKTR_ENTRY("get_sid");
  if (!account_name) return nullptr;
  std::unique_ptr<char16_t[]> name16(new char16_t[name_units]);
  int units = name_units;
  if (!multi_lang_str_n::utf8_to_unicode(account_name, name16.get(), &units)) return nullptr;
  std::string sid;
  plat::sid_name_use_t use = plat::SidTypeUnknown;
  if (!plat::lookup_account_name(name16.get(), &sid, nullptr, &use)) {
    utl_stream_c call;
    call << "Lookup Account " << account_name << " Failed";
    security_n::print_last_error(call.c_str(), TR_ERROR);
    return nullptr;
  }
  void* system_sid = std::malloc(sid.size());
  if (!system_sid) {
    plat::set_last_error(plat::ERROR_NOT_ENOUGH_MEMORY);
    security_n::print_last_error("Insufficient Memory", TR_ERROR);
    return nullptr;
  }
  std::memcpy(system_sid, sid.data(), sid.size());
  if (account_type) *account_type = use;
  return system_sid;
}

namespace {

// The process token's user SID under the token lock.
bool current_user_sid(sid_c& sid) {
  std::unique_ptr<plat::sid_and_attributes_s> user = current_process_access_token_n::get_token_user();
  return user && sid.set_values(user->sid.data(), user->sid.size());
}

}  // namespace

bool get_current_user_account(utl_stream_c& account, utl_stream_c& domain) {
  sid_c sid;
  if (!current_user_sid(sid)) return false;
  void* system_sid = sid.create_SID(false, nullptr);
  bool found = false;
  const bool ok = system_sid && lookup_account_by_sid(system_sid, account, domain, found) && found;
  FreeSid(system_sid);
  return ok;
}

bool sid_c::set_values_by_account_name(const char* name) {
  clear();
  void* system_sid = get_sid(name, nullptr);
  const bool ok = system_sid && set_values(system_sid);
  std::free(system_sid);
  if (!ok) clear();
  return ok;
}

bool sid_c::set_values_by_current_user() {
  clear();
  if (current_user_sid(*this)) return true;
  clear();
  return false;
}

bool sid_c::construct_well_known_domain_sid(const char* name, uint32_t rid) {
  if (!name || !*name) return false;
  sid_c looked_up;
  if (!looked_up.set_values_by_account_name(name)) return false;
  uint8_t count = looked_up._count;
  uint32_t values[256];
  for (uint8_t i = 0; i < count; ++i) values[i] = looked_up._subauthorities[i];
  if (count == 0 || values[count - 1] != 0xFFFFFFFF) {
    if (count == 0xFF) return false;
    ++count;
  }
  values[count - 1] = rid;
  looked_up.set_subauthorities(count, values);
  *this = looked_up;
  return true;
}

bool sid_c::set_values_by_DomainAdmsGroup(const char* domain) {
  return construct_well_known_domain_sid(domain, 512);
}

bool access_token_c::get_logon_sid(sid_c* sid) {
  if (!sid) return false;
  sid->clear();
  std::string bytes;
  return get_logon_sid(&bytes) && sid->set_values(bytes.data(), bytes.size());
}

namespace current_process_access_token_n {

bool get_logon_sid(sid_c* sid) {
  if (!sid) return false;
  sid->clear();
  std::string bytes;
  return get_logon_sid(&bytes) && sid->set_values(bytes.data(), bytes.size());
}

}  // namespace current_process_access_token_n
