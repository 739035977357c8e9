#include "storage_utilities/comp_rename.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "authentication/net_info.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "netjoin/netjoin.h"
#include "network_services/service_install.h"
#include "network_services/service_mng.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/thread_id.h"
#include "platform/utf.h"
#include "storage_utilities/ping.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/system_text.h"
#include "comp_rename_common.h"

namespace nj = plat::netjoin;
using comp_rename_n::last_text;
using comp_rename_n::same_name;

namespace {

constexpr uint32_t service_stop_ms = 300000;
constexpr uint32_t dhcp_settle_ms = 7000;
constexpr uint32_t account_poll_ms = 3000;
constexpr const char* antivirus = "Symantec AntiVirus";

std::u16string cr_wide(const char* s) { return plat::utf8_to_utf16(s ? s : ""); }

// The service's state when it is installed; 0 when it is not.
uint32_t cr_service_state(service_mng_c& scm, const char* name) {
  int state = 0;
  utl_stream_c ignored;
  return scm.get_service_state(name, &state, ignored) ? static_cast<uint32_t>(state) : 0;
}

}  // namespace

bool comp_rename_c::valid_name(const char* name) { return name && nj::valid_computer_name(name); }

void comp_rename_c::force_replication() {
  ntdsapi_c::async_sync_dc_context(120000, "defaultNamingContext", nullptr);
  ntdsapi_c::async_sync_dc_context(120000, "configurationNamingContext", nullptr);
}

void comp_rename_c::new_comp_name(const char* current, char* out) {
  std::string suffix = "-TDX";
  if (cfg_value_c* v = cfg_find_value("NetbiosNameSuffix", nullptr)) suffix = v->first_string();
  if (suffix.size() > 14) suffix.resize(14);
  std::string name = current ? current : "";
  if (name.size() + suffix.size() > 15) name.resize(15 - suffix.size());
  name += suffix;
  std::memcpy(out, name.c_str(), name.size() + 1);
}

bool comp_rename_c::computer_rename(const char* new_name, utl_stream_c& err, bool restart_services,
                                    bool restart_lanmanserver) {
  ZKTR_ENTRY("comp_rename_c::computer_rename");
  if (!new_name || !*new_name) return false;
  utl_stream_c domain, dns_host, netbios;
  if (!net_names_c::get_computer_name(plat::ComputerNameDnsDomain, domain)) {
    comp_rename_n::report(zktr, err, "Unable to get domain name. " + last_text());
    return false;
  }
  if (!net_names_c::get_computer_name(plat::ComputerNameDnsHostname, dns_host)) {
    comp_rename_n::report(zktr, err, "Unable to get Dns Host name. " + last_text());
    return false;
  }
  if (!net_names_c::get_computer_name(plat::ComputerNameNetBIOS, netbios)) {
    comp_rename_n::report(zktr, err, "Unable to get Name NetBIOS. " + last_text());
    return false;
  }
  if (!same_name(dns_host.c_str(), netbios.c_str()))
    ZKTR_PRINT(TR_WARNING, "Dns Host name(%s) is not equal to NetBIOS name(%s).", dns_host.c_str(), netbios.c_str());
  if (same_name(dns_host.c_str(), new_name) && same_name(netbios.c_str(), new_name)) {
    ZKTR_PRINT(TR_DEBUG, "Computer renamed successful .\n");
    return true;
  }
  if (std::strlen(new_name) >= 16) {
    comp_rename_n::report(zktr, err, "NetBIOS name exceeded 15 characters.");
    return false;
  }
  if (!valid_name(new_name)) {
    comp_rename_n::report(zktr, err, std::string("Invalid computer name \"") + new_name + "\".");
    return false;
  }
  if (sys_info_n::os_ver() < sys_info_data_c::os_2008_x64_r2)
    return _computer_rename_via_registry(new_name, err, domain.c_str(), dns_host.c_str(), netbios.c_str(),
                                         restart_services, restart_lanmanserver);
  return _computer_rename_via_API(new_name, err, netbios.c_str());
}

bool comp_rename_c::_computer_rename_via_API(const char* new_name, utl_stream_c& err, const char* netbios_name) {
  ZKTR_ENTRY("comp_rename_c::_computer_rename_via_API");
  ZKTR_PRINT(TR_DEBUG, "Change computer name via API,new name is %s", new_name);
  std::u16string join_name;
  uint32_t status = nj::NetSetupUnknownStatus;
  const uint32_t joined_rc = nj::NetGetJoinInformation(nullptr, &join_name, &status);
  err.truncate(0);
  if (joined_rc != 0 || status != nj::NetSetupDomainName) {
    if (!nj::SetComputerNameExW(plat::ComputerNamePhysicalDnsHostname, cr_wide(new_name).c_str())) {
      const std::string text = last_text();
      err << text.c_str();
      ZKTR_PRINT(TR_ERROR, "Change computer name in workgroup failed,the error is %s,new name is %s", text.c_str(),
                 new_name);
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Change computer name successfully,new name is %s", new_name);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Joined the domain");
  if (nj::NetValidateName(nullptr, cr_wide(netbios_name).c_str(), nullptr, nullptr, nj::NetSetupMachine) ==
      plat::ERROR_DUP_NAME) {
    err << system_text(plat::ERROR_DUP_NAME).c_str();
    ZKTR_PRINT(TR_ERROR,
               "Detect the duplicate computer name %s, maybe failover occurs. will not rename the computer name.",
               netbios_name);
    return false;
  }
  uint32_t rc = nj::NetRenameMachineInDomain(nullptr, cr_wide(new_name).c_str(), nullptr, nullptr, nj::NETSETUP_ACCT_CREATE);
  if (rc == 0) {
    ZKTR_PRINT(TR_DEBUG, "force dc sync after rename\n");
  } else {
    ZKTR_PRINT(TR_ERROR, "NetRenameMachineInDomain failed return value %d", static_cast<int>(rc));
    if (rc != nj::NERR_UserExists) {
      const std::string text = system_text(rc);
      err << text.c_str();
      ZKTR_PRINT(TR_ERROR, "Change computer name failed, [%s]", text.empty() ? "Reason Unknown!" : text.c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "NetRenameMachineInDomain failed as account exists and trying to remove account\n");
    const bool removed = remove_account_in_ad(new_name, err);
    force_replication();
    if (!removed) {
      const std::string text = last_text();
      err << text.c_str();
      ZKTR_PRINT(TR_ERROR, "remove account from ad  failed ,the error is %s", text.c_str());
      return false;
    }
    rc = nj::NetRenameMachineInDomain(nullptr, cr_wide(new_name).c_str(), nullptr, nullptr, nj::NETSETUP_ACCT_CREATE);
    ZKTR_PRINT(TR_DEBUG, " second try return after removing account  return value %d", static_cast<int>(rc));
    if (rc != 0) {
      err << system_text(rc).c_str();
      ZKTR_PRINT(TR_ERROR, "NetRenameMachineInDomain  still failed with retun code %d", static_cast<int>(rc));
      return false;
    }
  }
  force_replication();
  ZKTR_PRINT(TR_DEBUG, "Change computer name successfully,new name is %s", new_name);
  return true;
}

bool comp_rename_c::_change_registry_entries(const char* name, utl_stream_c& err) {
  ZKTR_ENTRY("comp_rename_c::_change_registry_entries");
  static const char16_t* const entries[][2] = {
      {u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName"},
      {u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", u"ComputerName"},
      {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"DefaultDomainName"},
      {u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"NV Hostname"},
      {u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"Hostname"},
  };
  if (!valid_name(name)) {
    plat::set_last_error(plat::ERROR_INVALID_COMPUTERNAME);
    comp_rename_n::report(zktr, err, "Unable to Update registry entries. " + last_text() + "\n");
    return false;
  }
  const std::u16string value = cr_wide(name);
  for (const auto& e : entries) {
    win32::registry::key k(e[0], plat::HKEY_LOCAL_MACHINE, plat::KEY_SET_VALUE | plat::KEY_QUERY_VALUE);
    if (k.status() != 0) plat::set_last_error(static_cast<uint32_t>(k.status()));
    if (k.status() != 0 || !k.set_value(e[1], value.c_str(), false)) {
      comp_rename_n::report(zktr, err, "Unable to Update registry entries. " + last_text() + "\n");
      return false;
    }
  }
  return true;
}

bool comp_rename_c::_computer_rename_via_registry(const char* new_name, utl_stream_c& err, const char* dns_domain,
                                                  const char* dns_host, const char* netbios_name,
                                                  bool restart_services, bool restart_lanmanserver) {
  ZKTR_ENTRY("comp_rename_c::_computer_rename_via_registry");
  // NetJoinDomain is linked in (platform/netjoin): nothing to load.
  err.truncate(0);
  std::vector<std::string> services{"LmHosts"};
  if (restart_lanmanserver) services.push_back("lanmanserver");
  services.push_back("lanmanworkstation");

  std::u16string join_name;
  uint32_t status = nj::NetSetupUnknownStatus;
  if (nj::NetGetJoinInformation(nullptr, &join_name, &status) != 0) status = nj::NetSetupUnknownStatus;
  std::string target;
  uint32_t options = 0;
  const std::string join_text = plat::utf16_to_utf8(join_name);
  switch (status) {
    case nj::NetSetupWorkgroupName:
      ZKTR_PRINT(TR_DEBUG, "Join Status : Joined to %s Workgroup.\n", join_text.c_str());
      target = join_text;
      break;
    case nj::NetSetupDomainName:
      ZKTR_PRINT(TR_DEBUG, "Join Status : Joined to %s Domain.\n", join_text.c_str());
      target = dns_domain ? dns_domain : "";
      options = nj::NETSETUP_JOIN_DOMAIN | nj::NETSETUP_ACCT_CREATE | nj::NETSETUP_DOMAIN_JOIN_IF_JOINED;
      break;
    case nj::NetSetupUnjoined:
      ZKTR_PRINT(TR_DEBUG, "Join Status : Unjoined.\n");
      break;
    default:
      ZKTR_PRINT(TR_DEBUG, "Join Status : Unknown.\n");
      break;
  }
  ZKTR_PRINT(TR_DEBUG, "Attempt to rename :\n\tDNS name %s -> %s .\n\tNetBIOS name %s -> %s\n\tin domain %s\n", dns_host,
             new_name, netbios_name, new_name, dns_domain);
  if (status == nj::NetSetupDomainName) {
    const bool removed = remove_account_in_ad(new_name, err);
    ZKTR_PRINT(TR_DEBUG, "removing account return %s\n", removed ? "True" : "False");
    if (removed) {
      ZKTR_PRINT(TR_DEBUG, "start to synchronize DCs\n");
      force_replication();
      if (nj::NetValidateName(nullptr, cr_wide(netbios_name).c_str(), nullptr, nullptr, nj::NetSetupMachine) !=
          plat::ERROR_DUP_NAME) {
        const uint32_t rc =
            nj::NetRenameMachineInDomain(nullptr, cr_wide(new_name).c_str(), nullptr, nullptr, nj::NETSETUP_ACCT_CREATE);
        if (rc != 0) ZKTR_PRINT(TR_ERROR, "NetRenameMachineInDomain failed return value %d", static_cast<int>(rc));
      }
    }
  }
  service_mng_c scm;
  const uint32_t av = cr_service_state(scm, antivirus);
  const bool av_running = av == plat::scm::SERVICE_RUNNING || av == plat::scm::SERVICE_START_PENDING;
  ZKTR_PRINT(TR_DEBUG, "Additional restart %s.\n", av_running ? "Enable" : "Disable");

  service_install_c dhcp("Dhcp");
  const bool lifted = dhcp._change_dependence_on_me("WinHttpAutoProxySvc", false) != 0;
  auto finish = [&](bool result) {
    if (lifted && !dhcp._change_dependence_on_me("WinHttpAutoProxySvc", true))
      ZKTR_PRINT(TR_ERROR, "Unable to restore dependency on WinProx\n");
    return result;
  };
  auto start_named = [&](const char* name, const char* shown) {
    utl_stream_c e;
    if (!scm.start_service(name, e))
      ZKTR_PRINT(TR_ERROR, "Unable to start \"%s\". %s\n", shown, e.c_str());
  };
  auto start_rest = [&] {
    start_named("Dhcp", "DHCP Client");
    if (av_running) start_named(antivirus, antivirus);
    start_named("Messenger", "Messenger");
  };
  // The previous name back and the stopped services started again.
  auto put_back = [&] {
    utl_stream_c scratch;
    _change_registry_entries(dns_host, scratch);
    start_named("Dhcp", "DHCP Client");
    if (restart_services) {
      if (av_running) start_named(antivirus, antivirus);
      start_named("Messenger", "Messenger");
    }
  };

  if (!scm.stop_service("Dhcp", err, false, service_stop_ms))
    ZKTR_PRINT(TR_ERROR, "Unable to stop \"DHCP Client\". %s\n", err.c_str());
  err.truncate(0);
  plat::sleep_ms(dhcp_settle_ms);
  if (restart_services) {
    if (!scm.stop_service("Messenger", err, false, service_stop_ms))
      ZKTR_PRINT(TR_ERROR, "Unable to stop \"Messenger\". %s\n", err.c_str());
    if (av_running && !scm.stop_service(antivirus, err, false, service_stop_ms))
      ZKTR_PRINT(TR_ERROR, "Unable to stop \"Symantec AntiVirus\". %s\n", err.c_str());
    err.truncate(0);
  }
  if (!_change_registry_entries(new_name, err)) {
    put_back();
    return finish(false);
  }
  ZKTR_PRINT(TR_DEBUG, "Change registry entries.\n");
  err.truncate(0);
  const std::u16string wtarget = cr_wide(target.c_str());
  uint32_t rc = nj::NetJoinDomain(nullptr, wtarget.c_str(), nullptr, nullptr, nullptr, options);
  if (rc != 0) {
    char line[512];
    std::snprintf(line, sizeof line, "Unable to join computer %s to %s. 0x%x, %s\n", new_name, target.c_str(), rc,
                  system_text(rc).c_str());
    comp_rename_n::report(zktr, err, line);
    put_back();
    return finish(false);
  }
  ZKTR_PRINT(TR_DEBUG, "Join computer %s to %s .\n", new_name, target.c_str());
  err.truncate(0);
  if (!restart_services) {
    ZKTR_PRINT(TR_DEBUG, "Computer renamed successful .\n");
    force_replication();
    return finish(true);
  }
  uint32_t seconds = cfg_get_uint("StopServiceTimeout", 1800);
  const uint32_t list_ms = seconds >= 0x7FFFFFFFu / 1000 ? 0x7FFFFFFFu : seconds * 1000;
  if (scm.restart_service_list(services, err, list_ms)) {
    start_rest();
    ZKTR_PRINT(TR_DEBUG, "Restart services .\n");
    ZKTR_PRINT(TR_DEBUG, "Computer renamed successful .\n");
    force_replication();
    return finish(true);
  }
  // The restart failed: the old name back, joined again under it.
  utl_stream_c scratch;
  _change_registry_entries(dns_host, scratch);
  rc = nj::NetJoinDomain(nullptr, wtarget.c_str(), nullptr, nullptr, nullptr, options);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to join computer %s to %s. 0x%x, %s\n", dns_host, target.c_str(), rc,
               system_text(rc).c_str());
    return finish(false);
  }
  utl_stream_c again;
  scm.restart_service_list(services, again, list_ms);
  start_rest();
  return finish(false);
}

bool comp_rename_c::remove_account_in_ad(const char* computer, utl_stream_c& err) {
  ZKTR_ENTRY("comp_rename_c::remove_account_in_ad");
  if (!computer || !*computer) return true;
  if (!valid_name(computer)) {
    plat::set_last_error(plat::ERROR_INVALID_COMPUTERNAME);
    return false;
  }
  {
    ping_c ping;
    if (ping._pr_pack(computer, 6, 5)) {
      ZKTR_PRINT(TR_DEBUG, "To wait computer name \"%s\" released in AD\n", computer);
      _wait_comp_name_released_in_ad(computer);
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Attempt to remove account \"%s\" from AD.\n", computer);
  ad_util_c ad;
  ad.init();
  ad_util_c::object_t nc, account;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) return false;
  bool found = false;
  utl_stream_c why;
  if (!ad.find_computer_account(computer, nc, &account, why, &found, nullptr) || !found || !account) {
    ZKTR_PRINT(TR_DEBUG, "Unable to find account \"%s\" in AD. %s\n", computer, why.c_str());
    return true;
  }
  utl_stream_c failed;
  if (ad.remove_account_by_interface(account, failed)) {
    ZKTR_PRINT(TR_DEBUG, "Successfully remove account \"%s\" from AD.\n", computer);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Remove account \"%s\" from AD aborted. %s\n", computer, failed.c_str());
  err << failed.c_str();
  return false;
}

bool comp_rename_c::_wait_comp_name_released_in_ad(const char* computer) {
  ZKTR_ENTRY("comp_rename_c::_wait_comp_name_released_in_ad");
  if (!computer || !*computer) return true;
  const uint32_t seconds = cfg_get_uint("CheckComputerNameTimeout", 300);
  ZKTR_PRINT(TR_DEBUG, "CheckComputerNameTimeout is [%d] seconds\n", static_cast<int>(seconds));
  const uint64_t limit_ms = uint64_t{seconds} * 1000;
  const auto start = std::chrono::steady_clock::now();
  // Time passed: the clock's, or the pauses' when a test takes them over.
  uint64_t paused_ms = 0;
  auto waited = [&] {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max<uint64_t>(static_cast<uint64_t>(real.count()), paused_ms);
  };
  ad_util_c ad;
  ad.init();
  ad_util_c::object_t nc, account;
  utl_stream_c err;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) return true;
  bool found = false;
  ad.find_computer_account(computer, nc, &account, err, &found, nullptr);
  bool result = true;
  while (found) {
    ZKTR_PRINT(TR_DEBUG, "Detected the computer name %s, wait for name released\n", computer);
    plat::sleep_ms(account_poll_ms);
    paused_ms += account_poll_ms;
    if (waited() > limit_ms) {
      ZKTR_PRINT(TR_DEBUG, "Exceeds timeout, the computer name [%s] is still existing in AD\n", computer);
      result = false;
      break;
    }
    nc.reset();
    if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) {
      ZKTR_PRINT(TR_DEBUG, "Unable to attach domain context\n");
      found = false;
      break;
    }
    found = false;
    ad.find_computer_account(computer, nc, &account, err, &found, nullptr);
  }
  ZKTR_PRINT(TR_DEBUG, "Wait for name(%s) released in %d(%s).\n", computer, static_cast<int>(waited()),
             found ? "true" : "false");
  return result;
}

bool comp_rename_c::_rename_account_in_ad(const char* current, const char* new_name, bool* done, utl_stream_c& err) {
  ZKTR_ENTRY("comp_rename_c::_rename_account_in_ad");
  if (done) *done = false;
  if (!valid_name(current) || !valid_name(new_name)) {
    comp_rename_n::report(zktr, err, "Invalid computer name.");
    return false;
  }
  ad_util_c ad;
  ad.init();
  ad_util_c::object_t nc, account;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) return false;
  // A failed search is a failure; no account is nothing to rename.
  std::vector<plat::ads::row_s> rows;
  if (nc->search("(&(objectClass=computer)(samAccountName=" + plat::ads::escape_filter_value(current) + "$))",
                 {"cn"}, &rows) < 0)
    return false;
  if (rows.empty()) return true;
  bool found = false;
  utl_stream_c why;
  if (!ad.find_computer_account(current, nc, &account, why, &found, nullptr) || !found || !account) {
    comp_rename_n::report(zktr, err, why.c_str());
    return false;
  }
  char line[512];
  utl_stream_c text;
  plat::ads::object_t container;
  plat::ads::hresult_t hr = plat::ads::open_object(account->parent(), nullptr, nullptr,
                                                   plat::ads::ADS_SECURE_AUTHENTICATION, &container);
  if (hr < 0) {
    std::snprintf(line, sizeof line, "Unable to get path to Computers contaner: 0x%x (%s)", static_cast<unsigned>(hr),
                  ad_util_c::get_ADSI_error_message(hr, text));
    comp_rename_n::report(zktr, err, line);
    return false;
  }
  plat::ads::object_t moved;
  hr = container->move_here(account->dn(), "CN=" + plat::ads::escape_rdn_value(new_name), &moved);
  if (hr < 0) {
    std::snprintf(line, sizeof line, "Unable to rename account %s to %s : 0x%x", current, new_name,
                  static_cast<unsigned>(hr));
    comp_rename_n::report(zktr, err, line);
    return false;
  }
  if (!moved) {
    std::snprintf(line, sizeof line, "Unable to attach to renamed object : 0x%x", static_cast<unsigned>(plat::ads::E_FAIL));
    comp_rename_n::report(zktr, err, line);
    return false;
  }
  hr = moved->put("samAccountName", {std::string(new_name) + "$"});
  if (hr < 0) {
    std::snprintf(line, sizeof line, "Unable to rename samAccountName : 0x%x", static_cast<unsigned>(hr));
    comp_rename_n::report(zktr, err, line);
    return false;
  }
  hr = ad_util_c::set_info_with_attempt(moved);
  if (hr < 0) {
    std::snprintf(line, sizeof line, "Unable to save changed samAccountName : 0x%x", static_cast<unsigned>(hr));
    comp_rename_n::report(zktr, err, line);
    return false;
  }
  if (done) *done = true;
  return true;
}
