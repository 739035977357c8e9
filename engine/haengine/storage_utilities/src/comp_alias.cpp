// NetBIOS aliases: the names lanmanserver answers to beside the computer's own.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "netjoin/netjoin.h"
#include "network_services/service_mng.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "storage_utilities/comp_rename.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/wmi.h"
#include "tlog/zktr.h"
#include "utl/string_list.h"
#include "utl/stream.h"
#include "utl/system_text.h"
#include "comp_rename_common.h"

namespace nj = plat::netjoin;
using comp_rename_n::joined_to_domain;
using comp_rename_n::last_text;
using comp_rename_n::same_name;

namespace {

const char16_t* const ca_server_key = u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters";

bool ca_holds(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return same_name(n, name); });
}

// The alias list; false (traced) when it cannot be read for a reason other than its absence.
bool ca_read(zktr_entry_c& zktr, std::vector<std::string>* names) {
  uint32_t error = 0;
  if (nj::read_optional_names(names, &error)) return true;
  plat::set_last_error(error);
  ZKTR_PRINT(TR_ERROR, "Unable to read OptionalNames: %s\n", system_text(error).c_str());
  return false;
}

// The last error's text appended to err and traced after what failed; false.
bool ca_failed(zktr_entry_c& zktr, utl_stream_c& err, unsigned level, const char* what) {
  const std::string text = last_text();
  err << text.c_str();
  ZKTR_PRINT(level, "%s fails:err is %s\n", what, text.c_str());
  return false;
}

// Every alias a valid NetBIOS name, else false before anything is read or written.
bool ca_checked(zktr_entry_c& zktr, const std::vector<std::string>& aliases, utl_stream_c& err) {
  for (const auto& a : aliases)
    if (!comp_rename_c::valid_name(a.c_str())) {
      err << "Invalid alias name.";
      ZKTR_PRINT(TR_ERROR, "Invalid alias name \"%s\".\n", a.c_str());
      return false;
    }
  return true;
}

win32::registry::key ca_server_parameters() {
  return win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).create_item(ca_server_key);
}

bool ca_status_error(const win32::registry::key& k) {
  plat::set_last_error(k.status() == 1 ? plat::ERROR_ACCESS_DENIED : static_cast<uint32_t>(k.status()));
  return false;
}

bool ca_write(const std::vector<std::string>& names) {
  win32::registry::key k = ca_server_parameters();
  if (k.status() != 0) return ca_status_error(k);
  std::vector<std::u16string> wide;
  for (const auto& n : names) wide.push_back(plat::utf8_to_utf16(n));
  return k.set_value(u"OptionalNames", wide);
}

bool ca_disable_strict_name_checking() {
  win32::registry::key k = ca_server_parameters();
  if (k.status() != 0) return ca_status_error(k);
  return k.set_value(u"DisableStrictNameChecking", uint32_t{1});
}

std::vector<std::string> ca_names_of(ptr_string_list_c& list) {
  std::vector<std::string> out;
  const uint64_t n = list.num();
  list.first();
  for (uint64_t i = 0; i < n; ++i, list.next())
    if (const char* name = list.get_current_name()) out.push_back(name);
  return out;
}

}  // namespace

bool comp_rename_c::add_alias_computer_name(const char* alias, utl_stream_c& err) {
  ZKTR_ENTRY("comp_rename_c::add_alias_computer_name");
  std::vector<std::string> list;
  if (!ca_checked(zktr, {alias ? alias : ""}, err) || !ca_read(zktr, &list)) return false;
  const bool appended = !ca_holds(list, alias);
  if (appended) list.push_back(alias);
  if (!ca_disable_strict_name_checking() || !ca_write(list))
    return ca_failed(zktr, err, TR_DEBUG, "set value in add_alias_computer_name");
  auto undo = [&] {
    if (!appended) return;
    list.pop_back();
    ca_write(list);
  };
  service_mng_c scm;
  utl_stream_c svc;
  if (!scm.restart_service(svc, 50, false)) {
    ca_failed(zktr, err, TR_DEBUG, "restart_service in add_alias_computer_name");
    undo();
    return false;
  }
  if (joined_to_domain()) {
    utl_stream_c ad;
    if (!remove_account_in_ad(alias, ad)) {
      ca_failed(zktr, err, TR_DEBUG, "add_alias_computer_name");
      undo();
      return false;
    }
  }
  return true;
}

bool comp_rename_c::release_alias_computer_name(const char* alias, utl_stream_c& err) {
  ZKTR_ENTRY("comp_rename_c::release_alias_computer_name");
  std::vector<std::string> list;
  if (!ca_checked(zktr, {alias ? alias : ""}, err) || !ca_read(zktr, &list)) return false;
  if (!ca_holds(list, alias)) return true;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& n) { return same_name(n, alias); }),
             list.end());
  if (!ca_write(list)) return ca_failed(zktr, err, TR_DEBUG, "set value in release_alias_computer_name");
  service_mng_c scm;
  utl_stream_c svc;
  if (!scm.restart_service(svc, 50, false))
    return ca_failed(zktr, err, TR_DEBUG, "restart_service in release_alias_computer_name");
  return true;
}

bool comp_rename_c::update_alias(ptr_string_list_c& aliases, bool add, utl_stream_c& err) {
  ZKTR_ENTRY("comp_rename_c::update_alias");
  const std::vector<std::string> given = ca_names_of(aliases);
  std::vector<std::string> old;
  if (!ca_checked(zktr, given, err) || !ca_read(zktr, &old)) return false;
  std::vector<std::string> list;
  bool changed = false;
  if (!add) {
    for (const auto& n : old)
      if (!ca_holds(given, n)) list.push_back(n);
    changed = list.size() != old.size();
  } else {
    if (!ca_disable_strict_name_checking())
      return ca_failed(zktr, err, TR_DEBUG, "set value in add_alias_computer_name");
    list = old;
    for (const auto& a : given)
      if (!ca_holds(list, a)) {
        list.push_back(a);
        changed = true;
      }
  }
  if (!changed) return true;
  service_mng_c scm;
  int state = 0;
  utl_stream_c ignored;
  const bool was_running = scm.get_service_state("lanmanserver", &state, ignored) &&
                           (state == static_cast<int>(plat::scm::SERVICE_RUNNING) ||
                            state == static_cast<int>(plat::scm::SERVICE_START_PENDING));
  if (!add) {
    if (!was_running) scm.start_service("lanmanserver", ignored);
    if (!re_enable_netbios("2")) {
      ZKTR_PRINT(TR_ERROR, "Unable to disable netbios\n");
      return false;
    }
  }
  if (!ca_write(list)) {
    ca_failed(zktr, err, TR_ERROR, add ? "update alias in add" : "update alias in remove");
    // The adapters keep NetBIOS: the list stayed as it was.
    if (!add && !re_enable_netbios("1")) ZKTR_PRINT(TR_ERROR, "Unable to enable netbios\n");
    return false;
  }
  if (!add && !re_enable_netbios("1")) {
    ZKTR_PRINT(TR_ERROR, "Unable to enable netbios\n");
    ca_write(old);
    return false;
  }
  utl_stream_c svc;
  const bool ok = (!add || !was_running) ? scm.stop_lanmanserver(svc, false) : scm.restart_service(svc, 10000, false);
  if (!ok) {
    ca_failed(zktr, err, TR_ERROR, "restart_service in release_alias_computer_name");
    ca_write(old);
    return false;
  }
  return true;
}

void comp_rename_c::get_alias_computer_names(string_list_c& out) {
  ZKTR_ENTRY("comp_rename_c::get_alias_computer_names");
  std::vector<std::string> list;
  if (!ca_read(zktr, &list)) return;
  for (const auto& n : list) out.add_string(n.c_str());
}

bool comp_rename_c::re_enable_netbios(const char* option) {
  ZKTR_ENTRY("comp_rename_c::re_enable_netbios");
  const std::string opt = option ? option : "";
  const win32::wmi::server_connection c = win32::wmi::connect_local(u"ROOT\\CimV2");
  if (c.status != 0 || !c.services) {
    if (c.status == 1) ZKTR_PRINT(TR_ERROR, "CreateInstance failure:%u\n", static_cast<unsigned>(c.status));
    else ZKTR_PRINT(TR_ERROR, "ConnectServer() failure:%u\n", static_cast<unsigned>(c.status));
    return false;
  }
  const std::shared_ptr<cim::services>& svc = *c.services.get();
  std::unique_ptr<cim::enumerator> found;
  cim::HRESULT hr = svc->exec_query("Select * From Win32_NetworkAdapterConfiguration Where IPEnabled = True", &found);
  if (hr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "ExecQuery() failure:%u\n", static_cast<unsigned>(hr));
    return false;
  }
  bool result = false;
  std::shared_ptr<cim::object> adapter;
  while (found->next(&adapter) == cim::S_OK && adapter) {
    cim::value rel;
    if (!adapter->get("__RELPATH", &rel) || rel.null) continue;
    cim::object in;
    in.set("TcpipNetbiosOptions", cim::value::text(opt));
    std::shared_ptr<cim::object> out;
    hr = svc->exec_method(rel.s, "SetTCPIPNetBIOS", &in, &out);
    cim::value rv;
    const bool done = hr == cim::S_OK && out && out->get("ReturnValue", &rv) && (rv.i == 0 || rv.i == 1);
    if (!done) {
      ZKTR_PRINT(TR_ERROR, "Execution of SetTCPIPNetBIOS Method Failed to %s. Error code = 0x%8X\n", opt.c_str(),
                 static_cast<unsigned>(hr != cim::S_OK ? hr : static_cast<cim::HRESULT>(rv.i)));
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "SetTCPIPNetBIOS Successfully configured to %s\n", opt.c_str());
    result = true;
  }
  return result;
}

int32_t comp_rename_c::check_netbios_status(bool enumeration_only, ptr_string_list_c& names) {
  ZKTR_ENTRY("comp_rename_c::check_netbios_status");
  std::vector<nj::server_info_101_s> servers;
  const uint32_t rc = nj::NetServerEnum(nullptr, 101, &servers, nj::SV_TYPE_SERVER, nullptr);
  if (rc != 0 && rc != plat::ERROR_MORE_DATA) {
    ZKTR_PRINT(TR_ERROR, "NetServerEnum failed with error: %d\n", static_cast<int>(rc));
    return -1;
  }
  if (enumeration_only) return servers.empty() ? 0 : 1;
  if (servers.empty()) return 1;
  const std::vector<std::string> wanted = ca_names_of(names);
  size_t seen = 0;
  for (const auto& s : servers)
    if (ca_holds(wanted, plat::utf16_to_utf8(s.name))) ++seen;
  return seen == wanted.size() ? 0 : 1;
}
