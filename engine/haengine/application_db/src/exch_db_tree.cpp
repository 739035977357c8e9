#include "application_db/exch_db_tree.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

const char* exch_flag(bool value) { return value ? "True" : "False"; }

db_obj_c* exch_item(db_conf_c& tree, xml_item_c* parent, int32_t type, const char* name) {
  auto* item = new db_obj_c("data");
  item->set_type(type, nullptr);
  item->set_attribute("name", name);
  if (parent)
    xml_tree_attach(item, parent);
  else
    tree.tree().add_child(item, nullptr, true);
  return item;
}

db_obj_c* exch_path_item(db_conf_c& tree, xml_item_c* parent, int32_t type, const char* name, const std::string& path,
                         int32_t path_type, bool change_state) {
  db_obj_c* item = exch_item(tree, parent, type, name);
  item->set_path(path.c_str());
  item->set_path_type(path_type);
  item->set_checked(true);
  item->set_change_state(change_state);
  return item;
}

int64_t exch_prefix_number(const std::string& prefix) { return ex2k_log_prefix_number(prefix); }

void exch_fill(db_conf_c& tree, ex2k_ad_info_c* info, int32_t product, bool it_is_ar, bool exch14,
               bool disable_redirect_dns) {
  const bool lock_free = !it_is_ar && product != 1;
  const int version = info->get_exchange_version_class();
  tree.tree().clear();
  db_obj_c* root = exch_item(tree, nullptr, DB_OBJ_DBINSTANCE, "Microsoft Exchange Server");
  root->set_checked(true);
  root->set_change_state(!exch14);
  if (exch14) root->set_attribute("disable_redirect_dns", exch_flag(disable_redirect_dns));
  db_obj_c* server = exch_item(tree, root, DB_OBJ_DATABASE, info->cn_name.c_str());
  server->set_checked(true);
  server->set_change_state(!exch14);
  db_obj_c* store_root = exch_item(tree, server, DB_OBJ_EX2K_INFO_STORE_ROOT, info->info_store_name.c_str());
  store_root->set_checked(true);
  store_root->set_change_state(!exch14);
  const bool database_items = !exch14 || info->is_storage_group_version();
  const bool stm = exch14 ? version == 0 || version == 1 : version != 2;
  for (auto& [prefix, group] : info->storage_groups) {
    db_obj_c* g = exch_item(tree, store_root, DB_OBJ_EX2K_INFO_STORE, group->cn_name.c_str());
    const int64_t number = exch_prefix_number(group->base_name);
    g->set_bs(number < 0 ? 0u : static_cast<uint32_t>(number));
    g->set_checked(true);
    g->set_change_state(true);
    exch_path_item(tree, g, DB_OBJ_LOG, "Log File Path", group->log_file_path, DB_PATH_DIR, lock_free);
    exch_path_item(tree, g, DB_OBJ_EX2K_SYS_PATH, "System Path", group->system_path, DB_PATH_DIR, lock_free);
    for (auto& [name, store] : group->stores) {
      xml_item_c* files = g;
      if (database_items) {
        db_obj_c* db = exch_item(tree, g, DB_OBJ_TITLE, store->cn_name.c_str());
        db->set_checked(true);
        db->set_change_state(lock_free);
        db->set_attribute("is_priv", exch_flag(store->private_mdb));
        files = db;
      }
      exch_path_item(tree, files, DB_OBJ_ARCHIVE, "EDB File Path", store->edb_file, DB_PATH_FILE, lock_free);
      if (stm && database_items)
        exch_path_item(tree, files, DB_OBJ_ARCHIVE, "STM File Path", store->slv_file, DB_PATH_FILE, lock_free);
    }
  }
  db_obj_c* ver = exch_item(tree, root, DB_OBJ_DB_EXCH_VER, "exch_ver");
  ver->set_type(DB_OBJ_DB_EXCH_VER, "db_exch_ver");
  ver->set_attribute("val", static_cast<int>(version));
  ver->set_checked(true);
  ver->set_attribute("visible", "False");
}

// Checked items of a type below item, depth first in document order.
void exch_collect(const xml_item_c* item, int32_t type, std::vector<const xml_item_c*>& out) {
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (db_obj_type(c) == type && db_obj_is_checked(c)) out.push_back(c);
    exch_collect(c, type, out);
  }
}

}  // namespace

int64_t ex2k_log_prefix_number(const std::string& prefix) {
  if (prefix.size() < 2) return -1;
  const std::string digits = prefix.substr(1);
  // Hexadecimal digits only: no blanks, sign or "0x" that strtoull would take, no NUL cutting the text.
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, 16);
  if (errno || *end || digits.empty() || digits[0] == '-' || digits[0] == '+' || v > 0xFFFFFFFEull) return -1;
  return static_cast<int64_t>(v);
}

bool ex2k_redirect_dns_disabled(int version_class, bool current) {
  ZKTR_ENTRY("ex2k_redirect_dns_disabled");
  if (version_class != 3) return current;
  cfg_value_c* v = cfg_find_value("ExDisableRedirectDNS", nullptr);
  const char* text = v ? v->current_string() : nullptr;
  if (text && strcasecmp(text, "False") == 0) {
    ZKTR_PRINT(TR_DEBUG, "haengine.cfg has the setting of ExDisableRedirectDNS = False.\n");
    return false;
  }
  return true;
}

void build_ex2k_tree(db_conf_c& tree, ex2k_ad_info_c* info, int32_t product, bool it_is_ar) {
  ZKTR_ENTRY("build_ex2k_tree");
  if (!info) return;
  exch_fill(tree, info, product, it_is_ar, false, false);
}

void build_ex14_tree(db_conf_c& tree, ex2k_ad_info_c* info, bool disable_redirect_dns, int32_t product,
                     bool it_is_ar) {
  ZKTR_ENTRY("build_ex14_tree");
  if (!info) return;
  exch_fill(tree, info, product, it_is_ar, true, disable_redirect_dns);
}

void ex2k_uncheck_items_by_db_tree(ex2k_ad_info_c* info, db_conf_c* tree, bool groups_only) {
  ZKTR_ENTRY("ex2k_uncheck_items_by_db_tree");
  if (!info || !tree) return;
  std::vector<const xml_item_c*> groups;
  if (const xml_item_c* root = tree->tree().root()) {
    if (db_obj_type(root) == DB_OBJ_EX2K_INFO_STORE && db_obj_is_checked(root)) groups.push_back(root);
    exch_collect(root, DB_OBJ_EX2K_INFO_STORE, groups);
  }
  // Walk a snapshot of the groups: removing one neither skips nor repeats another.
  std::vector<ex2k_storage_group_c*> present;
  for (auto& [prefix, group] : info->storage_groups) present.push_back(group.get());
  for (ex2k_storage_group_c* group : present) {
    const int64_t number = exch_prefix_number(group->base_name);
    const xml_item_c* item = nullptr;
    for (const xml_item_c* g : groups) {
      const uint32_t bs = db_obj_bs(g);
      if (number >= 0 && bs != db_obj_bs_none && bs == static_cast<uint64_t>(number)) {
        item = g;
        break;
      }
    }
    if (!item) {
      info->remove_storage_group(group);
      continue;
    }
    if (groups_only) continue;
    std::vector<e2k_mdb_c*> stores;
    for (auto& [name, store] : group->stores) stores.push_back(store.get());
    for (e2k_mdb_c* store : stores) {
      bool keep = false;
      for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
        const char* name = db_obj_name(c);
        if (!name || strcasecmp(name, store->cn_name.c_str()) != 0) continue;
        const char* checked = c->attribute_text("checked");
        keep = !checked || std::string(checked) == "True";
        break;
      }
      if (!keep) group->remove_store(store);
    }
  }
}
