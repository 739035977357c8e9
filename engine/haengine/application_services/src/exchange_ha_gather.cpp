// Gathering the Exchange record on a 2000/2003 host (services, store states,
// mailbox counts, public-folder replicas on the peer) and the corrections
// applied to a filled record.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/exchange_ha_info.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k7_stub.h"
#include "exchange/ex2k_users.h"
#include "ms_cluster/ms_cluster.h"
#include "network_services/service_mng.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

// A configuration value read as "True"; def when no file has the key.
bool exgather_cfg_true(const char* key, bool def) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  if (!v) return def;
  const char* text = v->current_string();
  return text && strcasecmp(text, "True") == 0;
}

// The value of a DN's first relative name ("CN=a\,b,OU=x" gives "a,b"); empty when it has none.
std::string exgather_first_rdn_value(const std::string& dn) {
  const size_t eq = dn.find('=');
  if (eq == std::string::npos) return "";
  std::string out;
  for (size_t i = eq + 1; i < dn.size(); ++i) {
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      out += dn[++i];
      continue;
    }
    if (dn[i] == ',') break;
    out += dn[i];
  }
  const size_t from = out.find_first_not_of(' '), to = out.find_last_not_of(' ');
  return from == std::string::npos ? "" : out.substr(from, to - from + 1);
}

bool exgather_system_mailbox(const std::string& name) {
  for (const char* prefix : {"SystemMailbox", "SMTP", "Microsoft System Attendant"})
    if (strncasecmp(name.c_str(), prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// Checked items of a type below item, depth first in document order.
void exgather_collect(const xml_item_c* item, int32_t type, std::vector<const xml_item_c*>& out) {
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (db_obj_type(c) == type && db_obj_is_checked(c)) out.push_back(c);
    exgather_collect(c, type, out);
  }
}

// The store manager over the host's management objects.
class exgather_host_store_manager_c : public ex2k_store_manager_i {
 public:
  exgather_host_store_manager_c() : _mng(1) {}
  bool init(const char* server, utl_stream_c& err) override { return _mng.init(err, server, false); }
  bool start_work_with_group(const char* group, utl_stream_c& err) override {
    return _mng.start_work_with_group(group, err);
  }
  bool get_dbs_status_list(std::vector<status_s>& out, utl_stream_c& err) override {
    db_status_list_c list;
    if (!_mng.get_dbs_status_list(list, err)) return false;
    for (db_status* s = list.first(); s; s = list.next()) out.push_back({s->name, s->public_db, s->mounted});
    return true;
  }
  void cancel_work_with_group() override { _mng.cancel_work_with_group(); }
  void release() override { _mng.release(); }
  bool list_pf_replicas_on_peer(const char*, const char*, const char* group, std::vector<std::string>&,
                                utl_stream_c&) override {
    ZKTR_ENTRY("exgather_host_store_manager_c::list_pf_replicas_on_peer");
    ZKTR_PRINT(TR_WARNING, "Public-folder replicas of %s are not listed on this host\n", group ? group : "");
    return true;
  }
  bool get_proper_owning_pf_tree(std::string& dn, utl_stream_c& err) override {
    utl_stream_c out;
    if (!ex2000_mng::get_proper_msExchOwningPFTree(out, err)) return false;
    dn = out.c_str() ? out.c_str() : "";
    return !dn.empty();
  }

 private:
  ex2000_mng _mng;
};

// The directory access object on a global catalog's controller, or the domain's.
void exgather_open_directory(ad_util_c& ad, const std::string& domain) {
  utl_stream_c gc;
  if (ad_util_c::get_GC_dc_name(gc) && gc.length() > 0 && gc.c_str())
    ad.init(gc.c_str());
  else if (!domain.empty())
    ad.init(domain.c_str());
}

void exgather_count_users(ad_util_c& ad, ex2k_ha_mdb_c& store) {
  std::vector<std::string> users;
  utl_stream_c err;
  if (ex2k_ha_mailbox_users(ad, store.distinguished_name.c_str(), store.cn_name.c_str(), users, err))
    store.users_count = static_cast<uint32_t>(users.size());
}

}  // namespace

std::unique_ptr<ex2k_store_manager_i> new_ex2k_host_store_manager() {
  return std::make_unique<exgather_host_store_manager_c>();
}

bool ex2k_ha_mailbox_users(ad_util_c& ad, const char* store_dn, const char* store_name, std::vector<std::string>& users,
                           utl_stream_c& err) {
  ZKTR_ENTRY("ex2k_ha_mailbox_users");
  if (!store_dn || !*store_dn) return false;
  ad_util_c::object_t store;
  if (ad.attach_to_object(store_dn, &store, err, nullptr, true) < 0 || !store) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to DB %s\n", store_name ? store_name : store_dn);
    return false;
  }
  plat::ads::values_t links;
  if (store->get("homeMDBBL", &links) < 0) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read properties of DB %s (Probably homeMDBBL is not set)\n",
               store_name ? store_name : store_dn);
    return true;
  }
  for (const std::string& dn : links) {
    const std::string name = exgather_first_rdn_value(dn);
    if (name.empty()) {
      ZKTR_PRINT(TR_WARNING, "Bad user path %s\n", dn.c_str());
      continue;
    }
    if (!exgather_system_mailbox(name)) users.push_back(dn);
  }
  return true;
}

void ex2k_ha_info_c::_count_mailboxes_only(ad_util_c& ad) {
  for (auto& [prefix, group] : storage_groups)
    for (auto& [name, store] : group->stores)
      if (auto* ha = dynamic_cast<ex2k_ha_mdb_c*>(store.get())) exgather_count_users(ad, *ha);
}

void ex2k_ha_info_c::init_ex(const char* peer_host, const ex2k_ha_host_s& host) {
  ZKTR_ENTRY("ex2k_ha_info_c::init_ex");
  ZKTR_PRINT(TR_DEBUG, "ex2k_ha_info_c instance initializing\n");
  db_service_mng_c manager(host.exchange);
  ptr_string_list_c list;
  utl_stream_c err;
  manager._fill_service_list_ex2k(list, err);
  manager.verify_service_list(cn_name.c_str(), db_service_mng_c::app_exchange, nullptr, list);
  service_mng_c scm;
  auto add = [&](std::vector<app_service_s>& to, const char* name) {
    to.push_back({name, app_service_list_n::gather_word(scm, name)});
  };
  services.clear();
  additional_services.clear();
  for (const void* d = list.first(); d; d = list.next()) add(services, list.get_current_name());
  add(additional_services, "W3SVC");
  add(additional_services, "IISADMIN");
  if (peer_host && *peer_host) {
    utl_stream_c spn_err;
    if (!switch_ex2k_users().is_ex2k_spn_present(dns_host_name.c_str(), peer_host, local, foreign, spn_err))
      ZKTR_PRINT(TR_WARNING, "Service principal names of %s and %s not read: %s\n", dns_host_name.c_str(), peer_host,
                 spn_err.c_str() ? spn_err.c_str() : "");
  }

  bool store_up = false;
  if (host.cluster && host.cluster->is_cluster()) {
    store_up = host.cluster->is_db_online_by_name(cn_name.c_str());
  } else {
    const app_service_s* is = nullptr;
    for (const app_service_s& s : services)
      if (strcasecmp(s.name.c_str(), "MSExchangeIS") == 0) is = &s;
    store_up = is && is->word >= 0x10000u;
  }
  ad_util_c ad;
  exgather_open_directory(ad, dns_domain_name);
  if (!store_up) {
    _count_mailboxes_only(ad);
    return;
  }
  std::unique_ptr<ex2k_store_manager_i> own;
  ex2k_store_manager_i* mng = host.store_manager;
  if (!mng) {
    own = new_ex2k_host_store_manager();
    mng = own.get();
  }
  if (!mng->init(cn_name.c_str(), err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open the Exchange server %s: %s\n", cn_name.c_str(),
               err.c_str() ? err.c_str() : "");
    _count_mailboxes_only(ad);
    mng->release();
    return;
  }
  const bool check_pf = exgather_cfg_true("CheckPFonRun", true) && peer_host && std::strchr(peer_host, '.') &&
                        is_service_running("W3SVC");
  const std::string peer_short = peer_host ? std::string(peer_host).substr(0, std::string(peer_host).find('.')) : "";
  for (auto& [prefix, group] : storage_groups) {
    utl_stream_c group_err;
    if (!mng->start_work_with_group(group->cn_name.c_str(), group_err)) continue;
    std::vector<ex2k_store_manager_i::status_s> statuses;
    mng->get_dbs_status_list(statuses, group_err);
    for (const auto& status : statuses)
      for (auto& [name, store] : group->stores) {
        auto* ha = dynamic_cast<ex2k_ha_mdb_c*>(store.get());
        if (!ha || strcasecmp(status.name.c_str(), store->cn_name.c_str()) != 0) continue;
        ha->is_mount = status.mounted;
        if (!status.public_db) exgather_count_users(ad, *ha);
      }
    mng->cancel_work_with_group();
    if (check_pf) {
      std::vector<std::string> replicas;
      mng->list_pf_replicas_on_peer(peer_short.c_str(), cn_name.c_str(), group->cn_name.c_str(), replicas, group_err);
      if (auto* ha_group = dynamic_cast<ex2k_ha_sg_c*>(group.get()); ha_group && !replicas.empty())
        ha_group->foreign_in_replist = true;
    }
  }
  mng->release();
}

// ----- corrections

bool ex2k_ha_info_c::redress_msExchOwningPFTree(ex2k_store_manager_i* manager) {
  ZKTR_ENTRY("ex2k_ha_info_c::redress_msExchOwningPFTree");
  if (!exgather_cfg_true("IsUpdateRoutingTable", false)) return true;
  ZKTR_PRINT(TR_DEBUG, "save:IsUpdateRoutingTable is set to %s \n", "true");
  std::unique_ptr<ex2k_store_manager_i> own;
  if (!manager) {
    own = new_ex2k_host_store_manager();
    manager = own.get();
  }
  std::string tree;
  utl_stream_c err;
  if (!manager->get_proper_owning_pf_tree(tree, err)) {
    ZKTR_PRINT(TR_ERROR, "save:fail IsUpdateRoutingTable\n");
    return true;
  }
  for (auto& [prefix, group] : storage_groups)
    for (auto& [name, store] : group->stores) {
      if (store->private_mdb || !store->owning_pf_tree.empty()) continue;
      store->owning_pf_tree = tree;
      ZKTR_PRINT(TR_DEBUG, "save:redress IsUpdateRoutingTable to %s\n", tree.c_str());
    }
  return true;
}

void ex2k_ha_info_c::set_redirect_dns_param(int version_class) {
  ZKTR_ENTRY("ex2k_ha_info_c::set_redirect_dns_param");
  if (version_class != 3) return;
  disable_redirect_dns = true;
  cfg_value_c* v = cfg_find_value("ExDisableRedirectDNS", nullptr);
  const char* text = v ? v->current_string() : nullptr;
  if (text && strcasecmp(text, "False") == 0) {
    disable_redirect_dns = false;
    ZKTR_PRINT(TR_DEBUG, "haengine.cfg has the setting of ExDisableRedirectDNS = False.\n");
  }
}

void ex2k_ha_info_c::uncheck_unchecked_items_by_db3(ex2k_ha_info_c* record, db_conf_c* tree) {
  ZKTR_ENTRY("ex2k_ha_info_c::uncheck_unchecked_items_by_db3");
  if (!record || !tree) return;
  if (record->storage_groups.empty() || !record->storage_groups.front().second) {
    ZKTR_PRINT(TR_WARNING, "Running under incorrect state.\n");
    ZKTR_PRINT(TR_WARNING, "%s's sg is empty.\n", record->distinguished_name.c_str());
    return;
  }
  ex2k_storage_group_c& group = *record->storage_groups.front().second;
  std::vector<const xml_item_c*> roots;
  if (const xml_item_c* top = tree->tree().root()) {
    if (db_obj_type(top) == DB_OBJ_EX2K_INFO_STORE_ROOT && db_obj_is_checked(top)) roots.push_back(top);
    exgather_collect(top, DB_OBJ_EX2K_INFO_STORE_ROOT, roots);
  }
  const xml_item_c* root = roots.empty() ? nullptr : roots.front();
  group.sort_stores_by_log_prefix();
  // A snapshot: removing one store neither skips nor repeats another.
  std::vector<e2k_mdb_c*> stores;
  for (auto& [name, store] : group.stores) stores.push_back(store.get());
  for (e2k_mdb_c* store : stores) {
    bool keep = false;
    for (const xml_item_c* c = root ? root->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
      std::vector<const xml_item_c*> files;
      exgather_collect(c, DB_OBJ_ARCHIVE, files);
      if (files.empty()) continue;
      const char* path = files.front()->attribute_text("path");
      if (!path || path_n::pathcmp(path, store->edb_file.c_str()) != 0) continue;
      keep = db_obj_is_checked(c);
      break;
    }
    if (!keep) group.remove_store(store);
  }
}

// ----- the serial number

ex2k_serial_s ex2k_parse_serial_number(const char* text) {
  ex2k_serial_s out;
  if (!text) return out;
  // "Version 6.5 (Build 7638.2: Service Pack 2)": word, number, word, build "." revision ":", two words, number.
  const char* p = text;
  auto skip_space = [&] {
    while (*p == ' ' || *p == '\t') ++p;
  };
  auto skip_token = [&] {
    skip_space();
    while (*p && *p != ' ' && *p != '\t') ++p;
  };
  auto digits_until = [&](char stop, unsigned& value) {
    unsigned long long v = 0;
    bool any = false;
    while (*p && *p != stop) {
      if (*p >= '0' && *p <= '9' && v < 0xFFFFFFFFull) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        any = true;
      }
      ++p;
    }
    if (*p == stop) ++p;
    if (any) value = static_cast<unsigned>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v);
  };
  skip_token();
  skip_space();
  char* end = nullptr;
  const double version = std::strtod(p, &end);
  if (end == p) return out;
  out.version = version;
  p = end;
  skip_token();
  digits_until('.', out.build);
  digits_until(':', out.build_revision);
  skip_token();
  skip_token();
  skip_space();
  unsigned sp = 0;
  if (std::sscanf(p, "%u", &sp) == 1) out.service_pack = sp;
  return out;
}

void ex2k_ha_migration_c::_parse_serial() {
  // Read again only when the record was refilled with another serial number.
  if (_serial_parsed && _parsed_serial == serial_number) return;
  _serial = ex2k_parse_serial_number(serial_number.c_str());
  _parsed_serial = serial_number;
  _serial_parsed = true;
}

unsigned ex2k_ha_migration_c::get_build() {
  _parse_serial();
  return _serial.build;
}

unsigned ex2k_ha_migration_c::get_build_revision() {
  _parse_serial();
  return _serial.build_revision;
}

unsigned ex2k_ha_migration_c::get_service_pack() {
  _parse_serial();
  return _serial.service_pack;
}

// ----- this host's Exchange layer

uint32_t exchange_host_support_c::version_class() { return static_cast<uint32_t>(get_exchange_is_version()); }

bool exchange_host_support_c::read_directory(ex2k_ha_migration_c& record, const std::string& server, bool exclude_pf,
                                             std::string* error) {
  utl_stream_c err;
  const bool read = record.init(server.c_str(), exclude_pf, err, nullptr);
  if (!read && error) *error = err.c_str() ? err.c_str() : "";
  return read;
}

bool exchange_host_support_c::init_info(const std::string& server, const std::string& peer_fqdn, bool exclude_pf,
                                        std::string* result_file, std::string* error) {
  ZKTR_ENTRY("exchange_host_support_c::init_info");
  if (result_file) result_file->clear();
  ex2k7_stub_c helper;
  utl_stream_c file, err;
  const bool asked =
      helper.init_info(server.c_str(), false, peer_fqdn.empty() ? nullptr : peer_fqdn.c_str(), exclude_pf, file, err);
  if (asked && result_file) *result_file = file.c_str() ? file.c_str() : "";
  if (!asked && error) *error = err.c_str() ? err.c_str() : "";
  return asked;
}

void exchange_host_support_c::restart_helper_service() { ex2k7_stub_c::restart_helper_service(); }
