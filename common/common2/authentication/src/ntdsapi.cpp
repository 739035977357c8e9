#include "authentication/ntdsapi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "authentication/net_info.h"
#include "authentication/sid.h"
#include "directory/directory.h"
#include "mtk/thread.h"
#include "platform/accounts.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace ads = plat::ads;

namespace {

std::atomic<uint32_t> g_thread_counter{0};
std::atomic<uint32_t> g_last_options{0};

constexpr uint32_t DS_REPSYNCALL_ID_SERVERS_BY_DN = 0x4;
constexpr uint32_t DS_REPSYNCALL_PUSH_CHANGES_OUTWARD = 0x20;
constexpr uint32_t DS_REPSYNCALL_CROSS_SITE_BOUNDARIES = 0x40;

char* dup(const char* s) { return s ? ::strdup(s) : nullptr; }

bool sync_update(void* data, const ads::sync_update_s& u) {
  ZKTR_ENTRY("ntdsapi_c::SyncUpdateProc");
  const bool verbose = data && *static_cast<const bool*>(data);
  auto line = [&](unsigned level, const char* text) {
    if (verbose) std::fputs(text, stdout);
    else ZKTR_PRINT(level, "%s", text);
  };
  char buf[1024];
  switch (u.event) {
    case 1: line(TR_DEBUG, "DC Replication started\n"); break;
    case 2:
      std::snprintf(buf, sizeof(buf), "DC Replication\nFrom   %s\nTo     %s\nCompleted.\nDomain %s\n", u.source.c_str(),
                    u.destination.c_str(), u.context.c_str());
      line(TR_DEBUG, buf);
      break;
    case 3: line(TR_DEBUG, "DC Replication finished\n"); break;
    default:
      line(TR_ERROR, "DC Replication error\n");
      std::snprintf(buf, sizeof(buf), "Server %s\n", u.source.c_str());
      line(TR_ERROR, buf);
      if (u.error_kind == 0)
        std::snprintf(buf, sizeof(buf), "Error contacting server %x, (%s)\n", 0, plat::win_error_text(u.win32_error).c_str());
      else if (u.error_kind == 1)
        std::snprintf(buf, sizeof(buf), "Error DC replicating %x, (%s)\n", 1, plat::win_error_text(u.win32_error).c_str());
      else
        std::snprintf(buf, sizeof(buf), "Server unreachable %x\n", 2);
      line(TR_ERROR, buf);
  }
  return true;
}

std::string thread_name(const char* dc, const char* context) {
  return std::string("Synchronization DC ") + (dc ? dc : "Default") + " ,context " + context + "; " +
         std::to_string(++g_thread_counter);
}

bool start_and_wait(uint32_t ms, const char* context, const char* dc, bool is_dn) {
  ZKTR_ENTRY("ntdsapi_c::async_sync_dc_context");
  auto* param = new ntdsapi_c::sync_dc_patam_s(context, dc, false, is_dn);
  const std::string name = thread_name(dc, context);
  auto* thread = new mtk_thread_c(&ntdsapi_c::_sync_dc_thread_func, param, name.c_str(), 0);
  if (!thread->wait(ms)) ZKTR_PRINT(TR_DEBUG, "Leave thread %s, after %u milliseconds\n", name.c_str(), ms);
  // The thread runs on and frees its argument itself.
  delete thread;
  return true;
}

}  // namespace

ntdsapi_c::sync_dc_patam_s::sync_dc_patam_s(const char* c, const char* d, bool v, bool is_dn)
    : context(dup(c)), dc(dup(d)), verbose(v), context_is_dn(is_dn) {}

ntdsapi_c::sync_dc_patam_s::~sync_dc_patam_s() {
  std::free(context);
  std::free(dc);
}

bool ntdsapi_c::get_dc_name_4_bind(utl_stream_c& out, bool writable, const char* domain) {
  std::string name;
  const uint32_t flags = writable ? 0x1021 : 0x21;
  if (ads::get_dc_name(domain, flags, &name, nullptr) != 0) return false;
  out << name.c_str();
  return true;
}

bool ntdsapi_c::get_dc_ip(utl_stream_c& out, bool writable) {
  std::string address;
  if (ads::get_dc_name(nullptr, writable ? 0x1221 : 0x221, nullptr, &address) != 0) return false;
  out << address.c_str() + 2;
  return true;
}

bool ntdsapi_c::sync_dc_context(utl_stream_c& err, const char* context, const char* dc, bool verbose,
                                bool context_is_dn) {
  ZKTR_ENTRY("ntdsapi_c::sync_dc_context");
  if (!context) return false;
  ZKTR_PRINT(TR_DEBUG, "Synchronization DC %s ,context %s; ", dc ? dc : "Default", context);
  ad_util_c ad;
  if (dc) ad.init(dc, nullptr, nullptr);
  ad_util_c::object_t root;
  if (ad.attach_to_object("rootDSE", &root, err, nullptr, true) < 0) return false;
  utl_stream_c text;
  ads::values_t host;
  ads::hresult_t hr = root->get("DnsHostName", &host);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get \"DnsHostName\" of DC. Error 0x%x. %s", hr,
               ad_util_c::get_ADSI_error_message(hr, text));
    char code[16];
    std::snprintf(code, sizeof(code), "0x%x", static_cast<uint32_t>(hr));
    message_c m("SF00115");
    m << code << text.c_str();
    err << m.text();
    return false;
  }
  const std::string server = "\\\\" + host.front();
  if (verbose) std::printf("Performed attach to %s\n", server.c_str());
  std::string nc = context;
  if (!context_is_dn) {
    ads::values_t v;
    hr = root->get(context, &v);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get path to \"%s\". Error 0x%x. %s", context, hr,
                 ad_util_c::get_ADSI_error_message(hr, text));
      char code[16];
      std::snprintf(code, sizeof(code), "0x%x", static_cast<uint32_t>(hr));
      message_c m("SF00094");
      m << context << code << text.c_str();
      err << m.text();
      return false;
    }
    nc = v.front();
  }
  root.reset();
  if (verbose) std::printf("Context to synchronize %s\n", nc.c_str());
  uint32_t rc = ads::ds_bind(server.c_str());
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to DC. %s.\n", plat::win_error_text(rc).c_str());
    return false;
  }
  if (verbose) std::printf("Performed bind to %s\n", server.c_str());
  uint32_t options = DS_REPSYNCALL_ID_SERVERS_BY_DN | DS_REPSYNCALL_PUSH_CHANGES_OUTWARD |
                     DS_REPSYNCALL_CROSS_SITE_BOUNDARIES;
  if (cfg_value_c* v = cfg_find_value("SynchronizesAcrossSiteBoundaries", nullptr)) {
    const char* s = v->current_string();
    if (!s || ::strcasecmp(s, "True") != 0) {
      ZKTR_PRINT(TR_DEBUG, "Synchronize in site boundaries only\n");
      options &= ~DS_REPSYNCALL_CROSS_SITE_BOUNDARIES;
    }
  }
  g_last_options = options;
  rc = ads::replica_sync_all(server.c_str(), nc.c_str(), options, &sync_update, &verbose);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Error occurred during DC(%s) replication. %s \n", server.c_str(),
               plat::win_error_text(rc).c_str());
    return false;
  }
  if (verbose) std::printf("Synchronization successful\n");
  return true;
}

uint32_t ntdsapi_c::replication_options() { return g_last_options; }

void ntdsapi_c::_sync_dc_thread_func(void* param) {
  auto* p = static_cast<sync_dc_patam_s*>(param);
  utl_stream_c err;
  sync_dc_context(err, p->context, p->dc, p->verbose, p->context_is_dn);
  delete p;
}

bool ntdsapi_c::async_sync_dc_context(uint32_t ms, const char* context, const char* dc) {
  ZKTR_ENTRY("ntdsapi_c::async_sync_dc_context");
  if (!context) return true;
  return start_and_wait(ms, context, dc, false);
}

bool ntdsapi_c::async_sync_dns_context(const char* dc) {
  ZKTR_ENTRY("ntdsapi_c::async_sync_dns_context");
  ad_util_c ad;
  if (dc) ad.init(dc, nullptr, nullptr);
  ad_util_c::object_t root;
  utl_stream_c err;
  if (ad.attach_to_object("rootDSE", &root, err, nullptr, true) < 0) return false;
  string_list_c contexts;
  ad.get_str_multi_value(root, "namingContexts", contexts, err);
  root.reset();
  start_and_wait(10000, "defaultNamingContext", dc, false);
  std::vector<std::string> dns;
  const size_t n = contexts.num_strings();
  size_t i = 0;
  for (const char* c = contexts.first_string(); c && i < n; c = contexts.next_string(), ++i) {
    const std::string s(c);
    std::string lower(s);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("domaindnszones") != std::string::npos || lower.find("forestdnszones") != std::string::npos)
      dns.push_back(s);
  }
  for (const auto& c : dns) start_and_wait(10000, c.c_str(), dc, true);
  return true;
}

bool ntdsapi_c::is_comp_joined_to_domain() {
  ZKTR_ENTRY("ntdsapi_c::is_comp_joined_to_domain");
  // A running cluster node counts as joined (the domain configuration's
  // "cluster_node"; the cluster library stands above this one).
  plat::domain_config_s config;
  if (plat::get_domain_config(&config) && config.cluster_node) return true;
  const int32_t os = sys_info_n::os_ver();
  if (!((os >= 3 && os <= 16) || (os >= 1000 && os <= 1099))) {
    ZKTR_PRINT(TR_DEBUG, "Unable to determine join status. Unsupported operating system.");
    return false;
  }
  uint32_t status = 0;
  if (ads::get_join_information(nullptr, &status) != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to determine join status.");
    return false;
  }
  return status == 3;
}

bool ntdsapi_c::convert_username_2_SamCompatible(const char* name, utl_stream_c& out) {
  if (!name) return false;
  const std::string n(name);
  if (n.size() > 2 && n[0] == '.' && n[1] == '\\') {
    utl_stream_c netbios;
    if (!net_names_c::get_computer_name(plat::ComputerNameNetBIOS, netbios)) return false;
    out << netbios.c_str() << n.c_str() + 1;
    return true;
  }
  if (n.find('@') != std::string::npos) {
    std::string sam;
    if (!ads::translate_upn_to_sam(n, &sam)) return false;
    out << sam.c_str();
    return true;
  }
  if (n.empty() || n.find('\\') != std::string::npos) {
    out << n.c_str();
    return true;
  }
  utl_stream_c netbios;
  if (!net_names_c::get_computer_name(plat::ComputerNameNetBIOS, netbios)) return false;
  out << netbios.c_str() << "\\" << n.c_str();
  return true;
}

bool ntdsapi_c::set_privilege_on_account(const char* account, const char* right, bool grant) {
  ZKTR_ENTRY("ntdsapi_c::set_privilege_on_account");
  if (!account || !right) return false;
  sid_c sid;
  if (!sid.set_values_by_account_name(account)) return false;
  std::string bytes(68, '\0');
  if (!sid.get_values(bytes.data(), bytes.size(), false)) return false;
  bytes.resize(8 + 4 * sid.subauthority_count());
  std::u16string r;
  for (const char* p = right; *p; ++p) r += static_cast<char16_t>(static_cast<unsigned char>(*p));
  const uint32_t rc = grant ? plat::lsa_add_account_rights(bytes, {r}) : plat::lsa_remove_account_rights(bytes, false, {r});
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to change security policy. %s", plat::win_error_text(rc).c_str());
    return false;
  }
  return true;
}
