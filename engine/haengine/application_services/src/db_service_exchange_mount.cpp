// The application's data brought up after its services: the Exchange storage
// groups the tree protects, mounted through the 2000/2003 manager or the
// helper program, the 2010/2013 databases renamed between the two servers,
// and the start with data of every application type.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "authentication/ad_util.h"
#include "authentication/ntdsapi.h"
#include "db_service_tree.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "hyperv_mng/hyperv_mng.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/scm.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

constexpr uint32_t svmnt_dc_sync_ms = 120000;
constexpr uint32_t svmnt_offline_sync_ms = 300000;
constexpr uint32_t svmnt_repl_stop_ms = 1800000;
// The start deadline no start outlives (seconds since 1970).
constexpr int64_t svmnt_longest_deadline = 0x7FFFFFFE;
constexpr const char* svmnt_repl_service = "MSExchangeRepl";
// A log prefix number has at most eight hexadecimal digits.
constexpr size_t svmnt_max_hex = 8;

void svmnt_message(ptr_string_list_c& messages, const std::string& text) {
  messages.append(text.c_str(), svm::as_data(svm::no_value));
}

std::string svmnt_text(const char* id, std::initializer_list<const char*> params = {}) {
  message_c m(id);
  for (const char* p : params) m << (p ? p : "");
  return m.text();
}

// A whole text of 1 to 8 hexadecimal digits; anything else is no number.
std::optional<uint32_t> svmnt_hex(const char* s) {
  if (!s || !*s || std::strlen(s) > svmnt_max_hex) return std::nullopt;
  uint32_t v = 0;
  for (const char* p = s; *p; ++p) {
    const char c = *p;
    uint32_t d;
    if (c >= '0' && c <= '9') d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// The number of a record's log prefix, its first character (the letter) left
// out; none for a prefix shorter than 2 characters.
std::optional<uint32_t> svmnt_group_number(const std::string& prefix) {
  if (prefix.size() < 2) return std::nullopt;
  return svmnt_hex(prefix.c_str() + 1);
}

std::optional<uint32_t> svmnt_item_number(const xml_item_c* item) { return svmnt_hex(item->attribute_text("bs")); }

const std::string& svmnt_prefix(const std::string& key, const ex2k_storage_group_c& group) {
  return group.base_name.empty() ? key : group.base_name;
}

// "{abc}" gives "abc": the first character and the first '}' dropped.
std::string svmnt_bare_guid(const std::string& guid) {
  std::string s = guid.substr(1);
  const size_t close = s.find('}');
  if (close != std::string::npos) s.erase(close, 1);
  return s;
}

const ex2k_storage_group_c* svmnt_matching(const ex2k_ad_info_c& info, std::optional<uint32_t> number) {
  if (!number) return nullptr;
  for (const auto& [key, group] : info.storage_groups)
    if (group && svmnt_group_number(svmnt_prefix(key, *group)) == number) return group.get();
  return nullptr;
}

const e2k_mdb_c* svmnt_first_db(const ex2k_storage_group_c* group) {
  return group && !group->stores.empty() ? group->stores.front().second.get() : nullptr;
}

void svmnt_sync_dcs(string_list_c& dcs, uint32_t ms, std::initializer_list<const char*> contexts) {
  ZKTR_ENTRY("db_service_mng_c::sync_dcs");
  const uint64_t n = dcs.num_strings();
  uint64_t i = 0;
  for (const char* dc = dcs.first_string(); dc && i < n; dc = dcs.next_string(), ++i) {
    ZKTR_PRINT(TR_DEBUG, "{DEBUG} server name %s\n", dc);
    for (const char* c : contexts) ntdsapi_c::async_sync_dc_context(ms, c, dc);
  }
}

// The information of server, the databases form for 2010.
bool svmnt_init_info(ex2k_ad_info_c& info, const char* server, int32_t version, utl_stream_c& err) {
  return version == 3 ? info.init(ex2k_ad_info_c::databases_form, server, false, err, nullptr)
                      : info.init(server, false, err, nullptr);
}

}  // namespace

ex2k7_stub_i& db_service_mng_c::_helper() {
  return _ex2k7 ? *_ex2k7 : ex2k7_program_helper();
}

bool db_service_mng_c::_helper_arg_ok(const char* name, bool bare) {
  if (!name || !*name || *name == '-') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (*p < 0x20 || *p == 0x7F || *p == '"' || (bare && *p == ' ')) return false;
  return true;
}

bool db_service_mng_c::_make_ex2k_sg_names_list_by_dbtree(std::vector<std::string>& out, const ex2k_ad_info_c& info,
                                                         db_conf_c* tree) {
  ZKTR_ENTRY("db_service_mng_c::_make_ex2k_sg_names_list_by_dbtree");
  if (!tree) {
    ZKTR_PRINT(TR_ERROR, "Invalid DBTree in _make_ex2k_sg_names_list_by_dbtree\n");
    return false;
  }
  const int cls = info.get_exchange_version_class();
  for (const xml_item_c* item : db_service_selected_nodes(tree, "ex2k_info_store")) {
    const std::optional<uint32_t> number = svmnt_item_number(item);
    if (!number) continue;
    for (const auto& [key, group] : info.storage_groups) {
      if (!group || svmnt_group_number(svmnt_prefix(key, *group)) != number) continue;
      out.push_back(cls == 3 && group->guid.size() > 2 ? svmnt_bare_guid(group->guid) : group->cn_name);
    }
  }
  if (!out.empty()) return true;
  ZKTR_PRINT(TR_WARNING, "Unable to find SG by autodiscovery in Exchange Server %s\n", info.cn_name.c_str());
  return false;
}

bool db_service_mng_c::_mount_ex2k_by_sglist(utl_stream_c& err, const char* server,
                                             const std::vector<std::string>& names, bool mailbox_only) {
  ZKTR_ENTRY("db_service_mng_c::_mount_ex2k_by_sglist");
  const int32_t version = _exchange_version_class(nullptr);
  if (version < 2) {
    ex2000_mng mng(3);
    if (!mng.init(err, server, true)) {
      mng.release();
      return false;
    }
    const unsigned kind = mailbox_only ? 2 : 0;
    if (names.empty()) {
      mng.mount_unmount_all_dbs(true, err, false, kind);
    } else {
      for (const std::string& n : names) {
        if (!mng.start_work_with_group(n.c_str(), err)) continue;
        mng.mount_unmount_group_dbs(true, err, false, kind);
        mng.cancel_work_with_group();
      }
    }
    mng.release();
    return true;
  }
  bool started_here = false;
  if (version == 3) {
    int state = 0;
    utl_stream_c state_err;
    const bool known = get_service_state(svmnt_repl_service, &state, state_err);
    if (!known || state != int(plat::scm::SERVICE_RUNNING)) {
      ZKTR_PRINT(TR_DEBUG, "Start service [%s] for mount database.\n", svmnt_repl_service);
      utl_stream_c why;
      if (!start_service(svmnt_repl_service, why, svmnt_longest_deadline)) {
        ZKTR_PRINT(TR_ERROR, "Failed to start service [%s].Reason:%s\n", svmnt_repl_service, why.c_str());
        err << svmnt_text("ER00632", {svmnt_repl_service}).c_str();
        return false;
      }
      started_here = true;
    }
  }
  ex2k7_stub_i& helper = _helper();
  const bool server_ok = _helper_arg_ok(server, true);
  if (!server_ok) {
    ZKTR_PRINT(TR_ERROR, "The Exchange server name is not one the helper takes\n");
    err << "Invalid name for the Exchange 2007 helper";
  } else if (names.empty()) {
    helper.mount_unmount_dbs(server, true, nullptr, mailbox_only, err);
  } else {
    for (const std::string& n : names) {
      if (!_helper_arg_ok(n.c_str(), false)) {
        ZKTR_PRINT(TR_ERROR, "A storage group name the helper cannot take was passed over\n");
        continue;
      }
      helper.mount_unmount_dbs(server, true, n.c_str(), mailbox_only, err);
    }
  }
  if (started_here) {
    utl_stream_c why;
    if (!stop_service(svmnt_repl_service, why, true, svmnt_repl_stop_ms))
      ZKTR_PRINT(TR_ERROR, "Failed to stop service [%s] for mount database.Reason:%s\n", svmnt_repl_service,
                 why.c_str());
  }
  return true;
}

bool db_service_mng_c::mount_unmount_exch_dbs_by_dbtree(db_conf_c* tree, const char* address,
                                                        ptr_string_list_c& messages, bool mailbox_only) {
  ZKTR_ENTRY("db_service_mng_c::mount_unmount_exch_dbs_by_dbtree");
  char server[4096] = {};
  if (!exch_get_host_name(server, address, _cluster)) {
    svmnt_message(messages, svmnt_text("SF00041", {plat::win_error_text(plat::last_error()).c_str()}));
    server[0] = 0;
  }
  ex2k_ad_info_c info;
  utl_stream_c err;
  if (!svmnt_init_info(info, server, _exchange_version_class(nullptr), err)) {
    svmnt_message(messages, err.c_str() ? err.c_str() : "");
    return false;
  }
  std::vector<std::string> names;
  if (tree && tree->tree().root()) _make_ex2k_sg_names_list_by_dbtree(names, info, tree);
  const bool ok = _mount_ex2k_by_sglist(err, info.cn_name.c_str(), names, mailbox_only);
  if (err.length() > 0) svmnt_message(messages, err.c_str());
  return ok;
}

bool db_service_mng_c::_adjust_ex_db_info_by_dbtree(utl_stream_c& err, const ex2k_ad_info_c& source,
                                                    const ex2k_ad_info_c& target, db_conf_c* tree,
                                                    int32_t scenario_id) {
  ZKTR_ENTRY("db_service_mng_c::_adjust_ex_db_info_by_dbtree");
  const int cls = source.get_exchange_version_class();
  if (cls < 3) return true;
  const std::vector<const xml_item_c*> items = db_service_selected_nodes(tree, "ex2k_info_store");
  string_list_c dcs;
  for (const ex2k_ad_info_c* info : {&source, &target}) {
    ad_util_c ad;
    ad.init(info->dns_domain_name.empty() ? nullptr : info->dns_domain_name.c_str());
    ad_util_c::object_t context;
    utl_stream_c bind_err;
    ad.attach_to_DomainNamingContext(&context, bind_err, &dcs);
  }
  bool has_public = false;
  for (const xml_item_c* item : items) {
    const e2k_mdb_c* db = svmnt_first_db(svmnt_matching(source, svmnt_item_number(item)));
    if (db && !db->private_mdb) has_public = true;
  }
  ex2k7_stub_i& helper = _helper();
  const char* s_server = source.cn_name.c_str();
  const char* t_server = target.cn_name.c_str();
  if (!_helper_arg_ok(s_server, true) || !_helper_arg_ok(t_server, true)) {
    ZKTR_PRINT(TR_ERROR, "The Exchange server names are not ones the helper takes\n");
    err << "Invalid name for the Exchange 2007 helper";
    return true;
  }
  for (const xml_item_c* item : items) {
    const std::optional<uint32_t> number = svmnt_item_number(item);
    const ex2k_storage_group_c* s_group = svmnt_matching(source, number);
    const ex2k_storage_group_c* t_group = svmnt_matching(target, number);
    const e2k_mdb_c* db = svmnt_first_db(s_group);
    if (!s_group || !t_group || !db) continue;
    const std::string& s_guid = s_group->guid;
    const std::string& t_guid = t_group->guid;
    const char* name = item->attribute_text("name");
    const std::string item_name = name ? name : "";
    if (!_helper_arg_ok(s_guid.c_str(), false) || !_helper_arg_ok(t_guid.c_str(), false) ||
        !_helper_arg_ok(item_name.c_str(), false)) {
      ZKTR_PRINT(TR_ERROR, "A database name the helper cannot take was passed over\n");
      continue;
    }
    if (cls == 3) {
      const bool is_public = !db->private_mdb;
      if (db->private_mdb) helper.adjust_db_name(s_server, s_guid.c_str(), t_server, t_guid.c_str(), 1, false, err);
      const std::string renamed = item_name + "_" + std::to_string(scenario_id);
      if (strcasecmp(renamed.c_str(), s_group->cn_name.c_str()) != 0) {
        helper.adjust_db_name(s_server, s_guid.c_str(), t_server, renamed.c_str(), has_public ? 4 : 2, is_public,
                              err);
        svmnt_sync_dcs(dcs, svmnt_dc_sync_ms, {"defaultNamingContext", "configurationNamingContext"});
      }
      if (strcasecmp(t_group->cn_name.c_str(), item_name.c_str()) != 0)
        helper.adjust_db_name(s_server, t_guid.c_str(), t_server, item_name.c_str(), has_public ? 5 : 3, is_public,
                              err);
    } else {
      for (uint32_t op = 1; op <= 4; ++op)
        helper.adjust_db_name(s_server, s_guid.c_str(), t_server, t_guid.c_str(), op, false, err);
    }
  }
  if (cls == 4) helper.adjust_db_name(s_server, s_server, t_server, t_server, 5, false, err);
  svmnt_sync_dcs(dcs, svmnt_dc_sync_ms, {"defaultNamingContext", "configurationNamingContext"});
  return true;
}

bool db_service_mng_c::start_srv_mount_dbs(int32_t type, db_conf_c* tree, ptr_string_list_c& services,
                                           const char* address, ptr_string_list_c& messages, bool integrity) {
  ZKTR_ENTRY("db_service_mng_c::start_srv_mount_dbs");
  const bool avoid_public = integrity && _avoid_pf_replication();
  utl_stream_c err;
  if (type == app_exchange) {
    char server[4096] = {};
    const bool found = exch_get_host_name(server, address, _cluster);
    if (!found) {
      err << svmnt_text("SF00041", {plat::win_error_text(plat::last_error()).c_str()}).c_str();
      svmnt_message(messages, err.c_str());
    } else {
      string_list_c dcs;
      if (avoid_public) {
        if (ex2000_mng::set_mount_flag_to_all_dbs(false, server, err, 1, &dcs))
          svmnt_sync_dcs(dcs, svmnt_offline_sync_ms, {"configurationNamingContext"});
        else
          svmnt_message(messages, err.c_str() ? err.c_str() : "");
      }
      if (_on_cluster_node()) ex2000_mng::set_mdbpatch_flag_to_all_dbs(server, err, &dcs, true);
    }
    for (const void* d = services.first(); d; d = services.next()) {
      const char* n = services.get_current_name();
      if (n && strcasecmp(n, "MSExchangeHM") == 0) {
        utl_stream_c ignored;
        set_autostart(n, false, ignored);
        break;
      }
    }
  }
  if (type == app_crm) _order_crm_service_list(services);
  utl_stream_c start_err;
  if (!start_services(services, address, start_err, avoid_public)) {
    svmnt_message(messages, start_err.c_str() ? start_err.c_str() : "");
    return false;
  }
  switch (type) {
    case app_exchange:
      return mount_unmount_exch_dbs_by_dbtree(tree, address, messages, avoid_public);
    case app_iis:
      return _start_stop_iis_sites(tree, address, messages, true);
    case app_hyperv: {
      ZKTR_PRINT(TR_LOG, "starting VM.\n");
      for (const xml_item_c* vm : db_service_selected_nodes(tree, "VirtualMachine")) {
        const char* uuid = vm->attribute_text("UUID");
        if (!uuid || !*uuid) {
          ZKTR_PRINT(TR_ERROR, "Unable to get VM GUID.\n");
          continue;
        }
        if (!hyperv_mng_n::start_vm(uuid)) ZKTR_PRINT(TR_ERROR, "Unable to start VM %s.\n", uuid);
        bool named = false;
        for (int q = 0; q < vm_host_queries && !named; ++q) {
          hyperv_mng_n::vm_host_s host;
          if (!hyperv_mng_n::get_vm_host(uuid, &host)) {
            ZKTR_PRINT(TR_ERROR, "Can't get VM host detail\n");
            return false;
          }
          named = !host.host_name.empty();
          if (!named) plat::sleep_for_ms(vm_host_pause_ms);
        }
        if (!named) {
          err.truncate(0);
          err << svmnt_text("ER00313").c_str();
          svmnt_message(messages, err.c_str());
        }
      }
      return true;
    }
    case app_sharepoint:
      if (!_start_stop_sharepoint_sites(messages, true) || !_start_stop_sharepoint_db_alias(tree, messages, true))
        return false;
      _verify_sharepoint_server_id(tree, std::string());
      return true;
    case app_crm:
      return _start_stop_crm_sites(tree, messages, true) && _start_stop_crm_db_alias(tree, messages, true) &&
             _start_stop_rs_db_alias(tree, messages, true);
    default:
      break;
  }
  if (type > app_custom) {
    svmnt_message(messages, svmnt_text("SF00125") + "[" + std::to_string(type) + "]");
    return false;
  }
  return true;
}
