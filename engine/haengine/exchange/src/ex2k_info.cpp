// The server's Exchange configuration read from the directory: one search
// per kind of object, rows read as they come, every value placed in a filter
// escaped first.
#include "exchange/ex2k_info.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authentication/ad_util.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/accounts.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/mono_clock.h"
#include "netjoin/netjoin.h"
#include "network_services/service_mng.h"
#include "platform/utf.h"
#include "platform/version_info.h"
#include "sharepoint_iis/iis_info.h"
#include "utl/stream.h"

namespace ads = plat::ads;

// One row of a search as read: its distinguished name and the columns asked for.
struct ex2k_dir_entry_s {
  std::string dn;
  std::vector<std::pair<std::string, ads::values_t>> columns;
  const ads::values_t* column(const char* name) const {
    for (const auto& [n, v] : columns)
      if (strcasecmp(n.c_str(), name) == 0) return &v;
    return nullptr;
  }
};

namespace {

// The value bounded: longer ones read as missing.
bool exch_bounded(const std::string& value) { return value.size() <= ex2k_ad_info_c::max_value_bytes; }

bool exch_text(const ex2k_dir_entry_s& e, const char* name, std::string& out) {
  const ads::values_t* v = e.column(name);
  if (!v || v->empty() || !exch_bounded(v->front())) return false;
  out = v->front();
  return true;
}

bool exch_dword(const ex2k_dir_entry_s& e, const char* name, uint32_t& out) {
  std::string text;
  if (!exch_text(e, name, text) || text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool exch_object_text(const ads::object_t& object, const char* name, std::string& out) {
  ads::values_t v;
  if (!object || object->get(name, &v) < 0 || v.empty() || !exch_bounded(v.front())) return false;
  out = v.front();
  return true;
}

// "{xxxxxxxx-xxxx-...}" of a 16-byte GUID as the registry writes it.
bool exch_guid(const ex2k_dir_entry_s& e, std::string& out) {
  const ads::values_t* v = e.column("objectGUID");
  if (!v || v->empty() || v->front().size() != 16) return false;
  const std::string& b = v->front();
  auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u(3), u(2),
                u(1), u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13), u(14), u(15));
  out = buf;
  return true;
}

bool exch_has_class(const ex2k_dir_entry_s& e, const char* cls) {
  if (const ads::values_t* v = e.column("objectClass"))
    for (const std::string& c : *v)
      if (strcasecmp(c.c_str(), cls) == 0) return true;
  return false;
}

std::string exch_escaped(const std::string& value) {
  // The stream takes byte 1 as "empty the stream": the text between such
  // bytes is escaped run by run and the byte written as "\01".
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t one = value.find('\x01', from);
    utl_stream_c s;
    for (size_t i = from; i < (one == std::string::npos ? value.size() : one); ++i) s << value[i];
    ad_util_c::replace_special_symb_in_ldapquery_vals(s);
    out.append(s.c_str() ? s.c_str() : "", s.length());
    if (one == std::string::npos) return out;
    out += "\\01";
    from = one + 1;
  }
}

// The parent of a distinguished name: what follows its first unescaped ",".
std::string exch_parent_dn(const std::string& dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
      continue;
    }
    if (dn[i] == ',') return dn.substr(i + 1);
  }
  return {};
}

// The value of the first relative name ("CN=value,..."), its escapes undone;
// false without an "=" and a "," after it.
bool exch_first_rdn_value(const std::string& dn, std::string& out) {
  out.clear();
  const size_t eq = dn.find('=');
  if (eq == std::string::npos) return false;
  const size_t comma = dn.find(',');
  if (comma != std::string::npos && comma < eq) return false;
  for (size_t i = eq + 1; i < dn.size(); ++i) {
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      out += dn[++i];
      continue;
    }
    if (dn[i] == ',') return true;
    out += dn[i];
  }
  return false;
}

// Runs the search and reads its rows (at most max_children); false when
// the search fails, with its result in *hr.
bool exch_search(ad_util_c& ad, const ads::object_t& on, const std::string& filter,
                 std::initializer_list<const char*> attributes, utl_stream_c& err, std::vector<ex2k_dir_entry_s>& rows,
                 ads::hresult_t* hr = nullptr) {
  rows.clear();
  std::vector<const char*> names(attributes);
  ad_util_c::search_handle_t h = nullptr;
  const ads::hresult_t r = ad.execute_search(on, filter.c_str(), names.data(), names.size(), &h, err);
  if (hr) *hr = r;
  if (r < 0) return false;
  while (rows.size() < ex2k_ad_info_c::max_children && ad_util_c::get_next_row(h) == ads::S_OK) {
    ex2k_dir_entry_s e;
    e.dn = ad_util_c::get_row_dn(h);
    for (const char* n : names) {
      ads::values_t v;
      if (ad_util_c::get_column(h, n, &v) >= 0) e.columns.emplace_back(n, std::move(v));
    }
    rows.push_back(std::move(e));
  }
  ad_util_c::abandon_close_search_handle(on, h);
  return true;
}

template <class T>
void exch_sort_by_name(std::vector<std::pair<std::string, T>>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.first.empty() || b.first.empty()) return !a.first.empty() && b.first.empty();
    return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
  });
}

void exch_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  err << m.text();
}

template <class record_t>
void exch_log_settings(const ex2k_dir_entry_s& e, record_t& r) {
  exch_text(e, "msExchESEParamLogFilePath", r.log_file_path);
  exch_text(e, "msExchESEParamSystemPath", r.system_path);
  exch_dword(e, "msExchESEParamCircularLog", r.circular_log);
  exch_dword(e, "msExchESEParamLogFileSize", r.log_file_size);
  exch_dword(e, "msExchESEParamZeroDatabaseDuringBackup", r.zero_database);
}

// What a store's entry says of itself, both forms alike.
void exch_store(const ex2k_dir_entry_s& e, e2k_mdb_c& store) {
  exch_text(e, "cn", store.cn_name);
  store.distinguished_name = e.dn;
  exch_text(e, "msExchEDBFile", store.edb_file);
  exch_text(e, "msExchSLVFile", store.slv_file);
  store.private_mdb = exch_has_class(e, "msExchPrivateMDB");
  exch_text(e, "legacyExchangeDN", store.legacy_exchange_dn);
  if (store.private_mdb) {
    exch_text(e, "msExchUseOAB", store.use_oab);
    exch_text(e, "msExchHomePublicMDB", store.home_public_mdb);
  } else {
    exch_text(e, "msExchOwningPFTree", store.owning_pf_tree);
  }
}

#define EXCH_ENTRY_ATTRIBUTES                                                                                       \
  {"objectClass", "cn", "distinguishedName", "objectGUID", "legacyExchangeDN", "msExchESEParamBaseName",            \
   "msExchESEParamLogFilePath", "msExchESEParamSystemPath", "msExchESEParamCircularLog", "msExchESEParamLogFileSize", \
   "msExchESEParamZeroDatabaseDuringBackup", "msExchEDBFile", "msExchSLVFile", "msExchUseOAB",                      \
   "msExchHomePublicMDB", "msExchOwningPFTree", "msExchOwningServer", "msExchMasterServerOrAvailabilityGroup"}

bool exch_same_dn(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

e2k_mdb_c::~e2k_mdb_c() = default;

ex2k_storage_group_c::~ex2k_storage_group_c() = default;

std::unique_ptr<e2k_mdb_c> ex2k_storage_group_c::new_store() { return std::make_unique<e2k_mdb_c>(); }

void ex2k_storage_group_c::remove_store(const e2k_mdb_c* store) {
  if (!store) return;
  for (auto it = stores.begin(); it != stores.end(); ++it)
    if (it->second.get() == store) {
      stores.erase(it);
      return;
    }
}

void ex2k_storage_group_c::sort_stores_by_log_prefix() {
  std::vector<std::pair<std::string, std::unique_ptr<e2k_mdb_c>>> by_prefix;
  for (auto& [name, store] : stores) {
    std::string prefix = store ? store->base_name : std::string();
    by_prefix.emplace_back(std::move(prefix), std::move(store));
  }
  stores.clear();
  exch_sort_by_name(by_prefix);
  for (auto& [prefix, store] : by_prefix) {
    std::string name = store ? store->cn_name : std::string();
    stores.emplace_back(std::move(name), std::move(store));
  }
}

void ex2k_storage_group_c::sort_stores_by_name() { exch_sort_by_name(stores); }

ex2k_ad_info_c::ex2k_ad_info_c() {
  ZKTR_ENTRY("ex2k_ad_info_c::ex2k_ad_info_c");
  ZKTR_PRINT(TR_DEBUG, "ex2k_ad_info_c instance creating\n");
}

ex2k_ad_info_c::~ex2k_ad_info_c() {
  ZKTR_ENTRY("ex2k_ad_info_c::~ex2k_ad_info_c");
  ZKTR_PRINT(TR_DEBUG, "ex2k_ad_info_c Instance destroyed\n\n");
  _clear();
}

std::unique_ptr<ex2k_storage_group_c> ex2k_ad_info_c::new_storage_group() {
  return std::make_unique<ex2k_storage_group_c>();
}

std::unique_ptr<e2k_mdb_c> ex2k_ad_info_c::new_store() { return std::make_unique<e2k_mdb_c>(); }

void ex2k_ad_info_c::remove_storage_group(const ex2k_storage_group_c* group) {
  if (!group) return;
  for (auto it = storage_groups.begin(); it != storage_groups.end(); ++it)
    if (it->second.get() == group) {
      storage_groups.erase(it);
      return;
    }
}

void ex2k_ad_info_c::_clear() {
  initialized = false;
  for (std::string* s : {&cn_name, &distinguished_name, &data_path, &serial_number, &edition, &legacy_exchange_dn,
                         &install_path, &dns_domain_name, &org_dn, &org_cn, &dns_host_name, &operating_system,
                         &operating_system_sp, &operating_system_version, &routing_group, &routing_group_master,
                         &mta_database_path, &mta_name, &responsible_mta, &info_store_name})
    s->clear();
  computer_type = 2;
  oabs.clear();
  rus.clear();
  dags.clear();
  storage_groups.clear();
  web_site_bindings.clear();
}

void ex2k_ad_info_c::_fill_filter_4_serch_mdb_of_pdbs(std::string& filter, const char* pdb_dn, const char* server_dn) {
  filter = "(&(objectClass=msExchPrivateMDB)(msExchHomePublicMDB=" + exch_escaped(pdb_dn ? pdb_dn : "") + ")";
  if (server_dn) filter += "(!(msExchOwningServer=" + exch_escaped(server_dn) + "))";
  filter += ")";
}

int ex2k_ad_info_c::get_exchange_version_class() const {
  double v = 6.0;
  if (std::sscanf(serial_number.c_str(), "%*s %lf", &v) != 1) v = 6.0;
  if (v == 6.0) return 0;
  if (v > 14.9) return 4;
  if (v > 9.0) return 3;
  if (v >= 8.0) return 2;
  if (v > 6.0) return 1;
  return 0;
}

bool ex2k_ad_info_c::is_storage_group_version() const {
  const int c = get_exchange_version_class();
  return c != 3 && c != 4;
}

bool ex2k_ad_info_c::init(const char* server, bool skip_routing_master, utl_stream_c& err, const char* dc) {
  ZKTR_ENTRY("ex2k_ad_info_c::init");
  return _init(false, server, skip_routing_master, err, dc);
}

bool ex2k_ad_info_c::init(databases_form_t, const char* server, bool skip_routing_master, utl_stream_c& err,
                          const char* dc) {
  ZKTR_ENTRY("ex2k_ad_info_c::init");
  return _init(true, server, skip_routing_master, err, dc);
}


namespace {

// The availability groups of the organisation: the entries one level below
// the first availability-group container of the configuration.
bool exch_read_dags(ad_util_c& ad, const ads::object_t& config, std::vector<std::string>& dags, utl_stream_c& err) {
  ZKTR_ENTRY("ex2k_ad_info_c::init");
  std::vector<ex2k_dir_entry_s> rows;
  utl_stream_c scratch;
  if (!exch_search(ad, config, "(objectClass=msExchMDBAvailabilityGroupContainer)", {"distinguishedName", "cn"},
                   scratch, rows)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange DAG.\n");
    err << "Unable to find Exchange DAG.";
    return false;
  }
  ads::object_t container;
  const std::string dn = rows.empty() ? std::string() : rows.front().dn;
  if (dn.empty() || ad.attach_to_object(dn.c_str(), &container, scratch, nullptr, true) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to Exchange DAG.\n");
    err << "Unable to attach to Exchange DAG.";
    return false;
  }
  if (!exch_search(ad, container, "(objectClass=*)", {"distinguishedName"}, scratch, rows)) return true;
  for (const ex2k_dir_entry_s& e : rows)
    if (exch_same_dn(exch_parent_dn(e.dn), dn)) dags.push_back(e.dn);
  return true;
}

}  // namespace

bool ex2k_ad_info_c::_init(bool databases, const char* server, bool skip_routing_master, utl_stream_c& err,
                           const char* dc) {
  ZKTR_ENTRY(databases ? "ex2k_ad_info_c::init (databases)" : "ex2k_ad_info_c::init (storage groups)");
  if (!server) return false;
  _clear();
  const int64_t started = mono_clock_n::now_ms();
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0) return false;

  // The server object.
  std::vector<ex2k_dir_entry_s> rows;
  ads::hresult_t hr = 0;
  if (!exch_search(ad, config, "(&(objectClass=msExchExchangeServer)(cn=" + exch_escaped(server) + "))",
                   {"cn", "distinguishedName", "msExchDataPath", "serialNumber", "legacyExchangeDN",
                    "msExchInstallPath", "networkAddress", "msExchHomeRoutingGroup", "msExchResponsibleMTAServer"},
                   err, rows, &hr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange server %s. Error %x\n", server, unsigned(hr));
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", unsigned(hr));
    exch_message(err, "SF00075", {server, code});
    return false;
  }
  if (rows.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange server %s.\n", server);
    exch_message(err, "SF00076", {server});
    return false;
  }
  const ex2k_dir_entry_s& row = rows.front();
  exch_text(row, "cn", cn_name);
  distinguished_name = row.dn;
  exch_text(row, "msExchDataPath", data_path);
  exch_text(row, "serialNumber", serial_number);
  exch_text(row, "legacyExchangeDN", legacy_exchange_dn);
  exch_text(row, "msExchInstallPath", install_path);
  exch_text(row, "msExchHomeRoutingGroup", routing_group);
  exch_text(row, "msExchResponsibleMTAServer", responsible_mta);
  if (const ads::values_t* addresses = row.column("networkAddress"))
    for (const std::string& a : *addresses) {
      if (a.size() < 12 || strncasecmp(a.c_str(), "ncacn_ip_tcp", 12) != 0) continue;
      if (!plat::get_computer_name_ex(plat::ComputerNameDnsDomain, &dns_domain_name)) {
        ZKTR_PRINT(TR_ERROR, "Unable to get domain name\n");
        dns_domain_name.clear();
      }
      const size_t colon = a.find(':');
      if (colon != std::string::npos && exch_bounded(a)) dns_host_name = a.substr(colon + 1);
      break;
    }

  // The organisation, searched from then on.
  if (!exch_search(ad, config, "(objectClass=msExchOrganizationContainer)", {"distinguishedName", "cn"}, err, rows) ||
      rows.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange organization.\n");
    exch_message(err, "SF00077", {});
    return false;
  }
  const std::string organisation = rows.front().dn;
  if (databases) {
    org_dn = organisation;
    exch_text(rows.front(), "cn", org_cn);
    exch_read_dags(ad, config, dags, err);
  }
  config.reset();
  ads::object_t org;
  if (ad.attach_to_object(organisation.c_str(), &org, err, nullptr, true) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to Exchange organization.\n");
    exch_message(err, "SF00078", {});
    return false;
  }

  // Address books and recipient update services this server serves.
  utl_stream_c scratch;
  if (exch_search(ad, org, "(objectClass=msExchOAB)", {"distinguishedName", "offLineABServer", "siteFolderServer"},
                  scratch, rows))
    for (const ex2k_dir_entry_s& e : rows) {
      std::string generator, folder;
      if (!exch_text(e, "offLineABServer", generator)) {
        ZKTR_PRINT(TR_ERROR, "Unable to receive offLineABServer value from OAB %s.\n", e.dn.c_str());
        continue;
      }
      if (!exch_same_dn(generator, distinguished_name)) continue;
      if (!exch_text(e, "siteFolderServer", folder) || folder.empty()) folder = "Unavailable";
      oabs.emplace_back(e.dn, folder);
    }
  if (exch_search(ad, org, "(objectClass=msExchAddressListService)",
                  {"distinguishedName", "msExchAddressListServiceLink"}, scratch, rows))
    for (const ex2k_dir_entry_s& e : rows) {
      std::string link;
      if (!exch_text(e, "msExchAddressListServiceLink", link)) {
        ZKTR_PRINT(TR_ERROR, "Unable to receive msExchAddressListServiceLink value from RUS %s.\n", e.dn.c_str());
        continue;
      }
      if (exch_same_dn(link, distinguished_name)) rus.push_back(e.dn);
    }

  if (!skip_routing_master && !routing_group.empty()) {
    ads::object_t group;
    if (ad.attach_to_object(routing_group.c_str(), &group, scratch, nullptr, true) < 0)
      ZKTR_PRINT(TR_ERROR, "Unable to attach to Routing Group %s.\n", routing_group.c_str());
    else if (!exch_object_text(group, "msExchRoutingMasterDN", routing_group_master))
      ZKTR_PRINT(TR_ERROR, "Unable to receive msExchRoutingMasterDN value from Routing Group %s.\n",
                 routing_group.c_str());
  }

  // The information store (storage groups and their stores) or the
  // organisation's database container.
  ads::object_t server_object;
  if (ad.attach_to_object(distinguished_name.c_str(), &server_object, err, nullptr, true) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to Exchange server %s.\n", server);
    exch_message(err, "SF00079", {server});
    return false;
  }
  const bool found_store =
      databases ? exch_search(ad, org, "(objectClass=msExchMDBContainer)", {"cn", "distinguishedName"}, err, rows)
                : exch_search(ad, server_object, "(objectClass=msExchInformationStore)", {"cn", "distinguishedName"},
                              err, rows);
  if (!found_store) {
    ZKTR_PRINT(TR_ERROR, "Unable to  find Information Store.\n");
    return false;
  }
  if (!rows.empty()) {
    exch_text(rows.front(), "cn", info_store_name);
    const std::string store_dn = rows.front().dn;
    ads::object_t store_object;
    std::vector<ex2k_dir_entry_s> below;
    if (ad.attach_to_object(store_dn.c_str(), &store_object, err, nullptr, true) < 0 ||
        !exch_search(ad, store_object, "(objectClass=*)", EXCH_ENTRY_ATTRIBUTES, err, below)) {
      ZKTR_PRINT(TR_ERROR, "Unable to bind to Store context .\n");
      return false;
    }
    if (databases)
      _read_databases(store_dn, below);
    else
      _read_storage_groups(store_dn, below);
    exch_sort_by_name(storage_groups);
  }

  // The mailbox stores whose home public store each public store is.
  for (auto& [prefix, group] : storage_groups)
    for (auto& [name, store] : group->stores) {
      if (store->private_mdb) continue;
      std::string filter;
      _fill_filter_4_serch_mdb_of_pdbs(filter, store->distinguished_name.c_str(),
                                       distinguished_name.empty() ? nullptr : distinguished_name.c_str());
      ZKTR_PRINT(TR_DEVELOPMENT, "%s\n", filter.c_str());
      if (exch_search(ad, org, filter, {"distinguishedName"}, scratch, rows))
        for (const ex2k_dir_entry_s& e : rows) store->home_mdbs_of_pdb.push_back(e.dn);
    }
  org.reset();

  const int version = get_exchange_version_class();
  if (ms_cluster_utl_c::is_cluster_running() && version == 0) {
    initialized = true;
    return true;
  }

  // The server's computer account.
  if (!dns_domain_name.empty()) {
    ad.init(dns_domain_name.c_str());
  } else {
    utl_stream_c address;
    if (ntdsapi_c::get_dc_ip(address, false) && address.length() > 0) ad.init(address.c_str());
  }
  ads::object_t domain;
  if (ad.attach_to_DomainNamingContext(&domain, err, nullptr) < 0) return false;
  ads::object_t computer;
  bool found = false;
  ad.find_computer_account(server, domain, &computer, scratch, &found, nullptr);  // a failed search: not found
  if (found) {
    exch_object_text(computer, "operatingSystem", operating_system);
    exch_object_text(computer, "operatingSystemServicePack", operating_system_sp);
    exch_object_text(computer, "operatingSystemVersion", operating_system_version);
    const std::string net_name = "\\\\" + dns_host_name;
    plat::netjoin::server_info_101_s net_info;
    const uint32_t rc = plat::netjoin::NetServerGetInfo(plat::utf8_to_utf16(net_name).c_str(), 101, &net_info);
    if (rc == 0)
      computer_type = net_info.type;
    else
      ZKTR_PRINT(TR_NOTE, "Unable to obtain net server %s info, error %d\n", net_name.c_str(), static_cast<int>(rc));
    initialized = true;
    ZKTR_PRINT(TR_LOG, "\nTime for initializing exch ad info - %d (100 milsec)\n",
               int((mono_clock_n::now_ms() - started) / 10));
    return true;
  }
  if (version == 1) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange computer account %s.\n", server);
    exch_message(err, "SF00080", {server});
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Unable to find Exchange computer account %s. (Possible %s is cluster)\n", server, server);
  return true;
}

void ex2k_ad_info_c::_read_storage_groups(const std::string& store_dn, const std::vector<ex2k_dir_entry_s>& below) {
  for (const ex2k_dir_entry_s& child : below) {
    if (!exch_same_dn(exch_parent_dn(child.dn), store_dn)) continue;
    std::unique_ptr<ex2k_storage_group_c> group = new_storage_group();
    exch_text(child, "msExchESEParamBaseName", group->base_name);
    if (!group->base_name.empty() && group->base_name[0] == 'R') continue;  // the recovery group
    exch_text(child, "cn", group->cn_name);
    group->distinguished_name = child.dn;
    exch_log_settings(child, *group);
    for (const ex2k_dir_entry_s& e : below) {
      if (!exch_same_dn(exch_parent_dn(e.dn), child.dn)) continue;
      std::unique_ptr<e2k_mdb_c> store = new_store();
      exch_store(e, *store);
      std::string name = store->cn_name;
      group->stores.emplace_back(std::move(name), std::move(store));
    }
    group->sort_stores_by_name();
    std::string prefix = group->base_name;
    storage_groups.emplace_back(std::move(prefix), std::move(group));
  }
}

void ex2k_ad_info_c::_read_databases(const std::string& container_dn, const std::vector<ex2k_dir_entry_s>& below) {
  for (const ex2k_dir_entry_s& child : below) {
    if (!exch_same_dn(exch_parent_dn(child.dn), container_dn)) continue;
    std::string legacy;
    if (exch_text(child, "legacyExchangeDN", legacy) && legacy == "SERVER") continue;
    std::unique_ptr<ex2k_storage_group_c> group = new_storage_group();
    if (exch_text(child, "msExchESEParamBaseName", group->base_name) && !group->base_name.empty() &&
        group->base_name[0] == 'R')
      continue;
    exch_text(child, "cn", group->cn_name);
    group->distinguished_name = child.dn;
    exch_guid(child, group->guid);
    exch_log_settings(child, *group);
    std::string owner, owner_name;
    exch_text(child, "msExchOwningServer", owner);
    if (!exch_first_rdn_value(owner, owner_name) || strcasecmp(owner_name.c_str(), cn_name.c_str()) != 0) {
      uint32_t zero = 0;
      if (!exch_dword(child, "msExchESEParamZeroDatabaseDuringBackup", zero)) break;
      continue;
    }
    std::unique_ptr<e2k_mdb_c> store = new_store();
    store->holding_server = owner;
    exch_text(child, "msExchMasterServerOrAvailabilityGroup", store->holding_server);
    exch_store(child, *store);
    exch_guid(child, store->guid);
    // The database's own log settings, which the HA information compares.
    store->base_name = group->base_name;
    exch_log_settings(child, *store);
    std::string name = store->cn_name;
    group->stores.emplace_back(std::move(name), std::move(store));
    group->sort_stores_by_name();
    std::string prefix = group->base_name;
    storage_groups.emplace_back(std::move(prefix), std::move(group));
  }
}

void ex2k_ad_info_c::get_web_site() {
  ZKTR_ENTRY("ex2k_ad_info_c::get_web_site");
  ZKTR_PRINT(TR_LOG, "start web sites init\n");
  const int64_t started = mono_clock_n::now_ms();
  {
    iis_info_c iis(false);
    if (!iis.init(nullptr)) ZKTR_PRINT(TR_ERROR, "%s\n", iis.error_text().c_str());
    ZKTR_PRINT(TR_LOG, "Found %d web sites\n", static_cast<int>(iis.web_sites().size()));
    for (const std::string& path : iis.web_sites()) {
      ZKTR_PRINT(TR_LOG, "Web site %s\n", path.c_str());
      iis_site_info_c* site = iis.get_site_by_id(path, iis_site_info_c::web);
      if (!site) continue;
      utl_stream_c described;
      site->print(described);
      ZKTR_PRINT(TR_LOG, "%s", described.c_str());
      if (!site->is_exadmin_vd_running(path)) continue;
      ZKTR_PRINT(TR_LOG, "It is Exch Admin web site \n");
      if (site->init_network_info(nullptr)) {
        std::string ip, port, host;
        char16_t secure = 0;
        for (bool more = site->get_first_binding(&ip, &port, &host, &secure); more;
             more = site->get_next_binding(&ip, &port, &host, &secure)) {
          web_site_bindings.emplace_back(port, static_cast<uint16_t>(secure));
          ip.clear(), port.clear(), host.clear();
          secure = 0;
        }
      }
      break;
    }
  }
  ZKTR_PRINT(TR_LOG, "\nTime for initializing iis info - %d (100 milsec)\n",
             int((mono_clock_n::now_ms() - started) / 10));
}

int get_exchange_is_version() {
  ZKTR_ENTRY("get_exchange_is_version");
  char path[4096] = {};
  service_mng_c services;
  if (!services.get_service_exec_path("MSExchangeIS", path)) return 5;
  const uint32_t size = plat::get_file_version_info_size(path);
  if (size == 0) return 5;
  std::vector<char> block(size);
  if (!plat::get_file_version_info(path, size, block.data())) return 5;
  const void* value = nullptr;
  uint32_t length = 0;
  if (!plat::ver_query_value(block.data(), size, u"\\", &value, &length) || length < 52) return 5;
  uint32_t product_ms = 0;
  std::memcpy(&product_ms, static_cast<const char*>(value) + 16, sizeof product_ms);
  const unsigned major = product_ms >> 16, minor = product_ms & 0xFFFF;
  if (major == 15) return 4;
  if (major == 14) return 3;
  if (major == 8) return 2;
  if (major == 6) return minor == 5 ? 1 : 0;
  return 5;
}

bool exch_modify_dns_flag(const char*, const char*, utl_stream_c&) { return true; }
