// The migration plan's document and the links between its two halves.
#include "application_services/exchange_migration_data.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool exmd_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

xml_item_c* exmd_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

std::string exmd_path(const std::string& path) {
  char out[path_n::max_path];
  path_n::standard_dir_path(path.c_str(), out, sizeof out, true);
  return out;
}

// A half's live records: groups under their log prefix, stores under their DN.
struct exmd_half_s {
  std::vector<std::pair<std::string, ex2k_migration_sg_info_c*>> groups;
  std::vector<std::pair<std::string, ex2k_migration_mdb_info_c*>> dbs;
};

exmd_half_s exmd_collect(const ex2k_ha_migration_c& record) {
  exmd_half_s half;
  for (ex2k_migration_sg_info_c* group : record.migration_groups()) {
    if (group->get_state() != EX2K_MIGR_REMOVE) half.groups.emplace_back(group->base_name, group);
    for (ex2k_migration_mdb_info_c* db : group->dbs())
      if (db->get_state() != EX2K_MIGR_REMOVE) half.dbs.emplace_back(db->distinguished_name, db);
  }
  return half;
}

template <class T>
T* exmd_lookup(const std::vector<std::pair<std::string, T*>>& list, const std::string& key) {
  for (const auto& [k, v] : list)
    if (exmd_equal(k, key)) return v;
  return nullptr;
}

}  // namespace

bool exch_migration_data_c::load(xml_tree_c& tree) {
  if (tree.root()) read_from_xml(tree.root());
  return true;
}

bool exch_migration_data_c::store(xml_item_c* parent) {
  save_to_xml(parent);
  return true;
}

xml_item_c* exch_migration_data_c::save_to_xml(xml_item_c* parent) {
  if (!parent) return nullptr;
  xml_item_c* root = exmd_child(parent, "migration_data_root");
  if (!root) return nullptr;
  root->set_attribute("migration_type", 4294967295u);
  root->set_attribute("additional_migr_type", additional_migr_type);
  root->set_attribute("migration_recovery", recovery ? 1u : 0u);
  root->set_attribute("migration_erroneous", erroneous ? 1u : 0u);
  source.save_to_xml(exmd_child(root, "migration_source_root"));
  target.save_to_xml(exmd_child(root, "migration_target_root"));
  return root;
}

bool exch_migration_data_c::read_from_xml(xml_item_c* node) {
  ZKTR_ENTRY("exch_migration_data_c::read_from_xml");
  if (!node) return false;
  xml_item_c* root = node->name_equals("migration_data_root") ? node : xml_tree_find(node, "migration_data_root", true);
  if (!root) return false;
  if (const char* v = root->attribute_text("additional_migr_type")) {
    unsigned read = 0;
    if (std::sscanf(v, "%u", &read) == 1) additional_migr_type = read;
  }
  if (const char* v = root->attribute_text("migration_recovery")) recovery = std::atoi(v) != 0;
  if (const char* v = root->attribute_text("migration_erroneous")) erroneous = std::atoi(v) != 0;
  xml_item_c* source_root = root->child_named("migration_source_root");
  xml_item_c* target_root = root->child_named("migration_target_root");
  if (!source_root || !target_root) {
    ZKTR_PRINT(TR_ERROR, "The migration plan lacks a source or a target\n");
    return false;
  }
  if (!source.read_from_xml(source_root) || !target.read_from_xml(target_root)) {
    ZKTR_PRINT(TR_ERROR, "The migration plan's servers cannot be read\n");
    return false;
  }
  restore_pairs();
  return true;
}

void exch_migration_data_c::save_to_xmldoc(xml_tree_c& tree) {
  tree.clear();
  auto* root = new xml_item_c("migration_doc_root");
  if (!tree.add_child(root, nullptr, true)) {
    delete root;
    return;
  }
  save_to_xml(root);
}

bool exch_migration_data_c::read_from_xmldoc(xml_tree_c& tree) {
  xml_item_c* top = tree.root();
  if (!top) return false;
  xml_item_c* root = top->name_equals("migration_doc_root") ? top : xml_tree_find(top, "migration_doc_root", true);
  return root && read_from_xml(root);
}

void exch_migration_data_c::restore_pairs() {
  ZKTR_ENTRY("exch_migration_data_c::restore_pairs");
  const exmd_half_s from = exmd_collect(source);
  const exmd_half_s to = exmd_collect(target);
  for (const auto& [prefix, group] : from.groups) {
    if (group->pair_prefix().empty()) continue;
    ex2k_migration_sg_info_c* partner = exmd_lookup(to.groups, group->pair_prefix());
    if (!partner) {
      ZKTR_PRINT(TR_WARNING, "Storage group %s: no target group %s\n", group->cn_name.c_str(),
                 group->pair_prefix().c_str());
      continue;
    }
    if (partner->get_pair() && partner->get_pair() != group) {
      ZKTR_PRINT(TR_WARNING, "Storage group %s: target group %s is paired already\n", group->cn_name.c_str(),
                 partner->cn_name.c_str());
      continue;
    }
    group->set_pair(partner);
    partner->set_pair(group);
  }
  for (const auto& [dn, db] : from.dbs) {
    if (db->pair_dn().empty()) continue;
    ex2k_migration_mdb_info_c* partner = exmd_lookup(to.dbs, db->pair_dn());
    if (!partner) {
      ZKTR_PRINT(TR_WARNING, "Store %s: no target store %s\n", db->cn_name.c_str(), db->pair_dn().c_str());
      continue;
    }
    // One partner each: a second claim would leave a link the first one's end cannot undo.
    if (partner->get_pair() && partner->get_pair() != db) {
      ZKTR_PRINT(TR_WARNING, "Store %s: target store %s is paired already\n", db->cn_name.c_str(),
                 partner->cn_name.c_str());
      continue;
    }
    db->set_pair(partner);
    partner->set_pair(db);
  }
}

void exch_migration_data_c::reset_pairs() {
  const exmd_half_s from = exmd_collect(source);
  const exmd_half_s to = exmd_collect(target);
  for (const auto& [k, group] : from.groups) group->set_pair(nullptr);
  for (const auto& [k, db] : from.dbs) db->set_pair(nullptr);
  for (const auto& [k, group] : to.groups) {
    group->set_pair(nullptr);
    group->set_state(EX2K_MIGR_KEEP);
  }
  for (const auto& [k, db] : to.dbs) {
    db->set_pair(nullptr);
    db->set_state(EX2K_MIGR_KEEP);
  }
}

void exch_migration_data_c::make_path_map(std::vector<exch_path_pair_s>& out) const {
  for (const ex2k_migration_sg_info_c* group : source.migration_groups()) {
    const ex2k_migration_sg_info_c* partner = group->get_pair();
    if (partner && exmd_equal(partner->base_name, group->base_name)) {
      out.push_back({exmd_path(group->log_file_path), exmd_path(partner->log_file_path), true});
      out.push_back({exmd_path(group->system_path), exmd_path(partner->system_path), true});
    }
    for (const ex2k_migration_mdb_info_c* db : group->dbs()) {
      const ex2k_migration_mdb_info_c* p = db->get_pair();
      if (!p) continue;
      out.push_back({exmd_path(db->edb_file), exmd_path(p->edb_file), false});
      out.push_back({exmd_path(db->slv_file), exmd_path(p->slv_file), false});
    }
  }
}

bool exch_migration_data_c::all_source_dbs_paired() const {
  for (const auto& [dn, db] : exmd_collect(source).dbs)
    if (!db->get_pair()) return false;
  return true;
}

bool exch_migration_data_c::paths_differ() const {
  for (const auto& [dn, db] : exmd_collect(source).dbs) {
    const ex2k_migration_mdb_info_c* p = db->get_pair();
    if (p && (!exmd_equal(db->edb_file, p->edb_file) || !exmd_equal(db->slv_file, p->slv_file))) return true;
  }
  return false;
}
