// Account lookups of SIDs and names on this host.
#include <cstdlib>

#include "authentication/sid.h"
#include "platform/last_error.h"
#include "sec_report.h"
#include "tlog/zktr.h"

using namespace sec_sys_n;

bool lookup_account_by_sid(const void* system_sid, utl_stream_c& account, utl_stream_c& domain,
                           bool& found) {
  ZKTR_ENTRY("lookup_account_by_sid");
  if (!system_sid) return false;
  account.truncate(0);
  domain.truncate(0);
  found = false;
  plat::set_last_error(ERROR_NONE_MAPPED);
  sec_report_call("LookupAccountSid");
  return true;
}

bool check_if_meaningful_sid(const void* system_sid) {
  utl_stream_c account, domain;
  bool found;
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
  plat::set_last_error(ERROR_NONE_MAPPED);
  ZKTR_PRINT(TR_ERROR, "Lookup Account %s Failed\n", account_name);
  return nullptr;
}

bool get_current_user_account(utl_stream_c& account, utl_stream_c& domain) { return false; }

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
