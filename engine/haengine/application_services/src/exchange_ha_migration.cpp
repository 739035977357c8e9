// The Exchange record of a migration: its own records, the public stores'
// tree facts from the directory, the drive and layout checks of a target,
// the maps of paired stores and its documents.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "application_services/exchange_migration.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ads = plat::ads;

namespace {


// The rows' "distinguishedName" of a search below on (at most max_children).
bool exhm_search_dns(ad_util_c& ad, const ads::object_t& on, const std::string& filter, std::vector<std::string>& out,
                     utl_stream_c& err) {
  const char* names[] = {"distinguishedName"};
  ad_util_c::search_handle_t h = nullptr;
  // False means the search could not start. A search that starts and finds nothing returns true
  // with out unchanged, so a caller that needs a hit must test out as well, as init_migration does
  // for the organization.
  if (ad.execute_paged_search(on, filter.c_str(), names, 1, ad_util_c::search_page_size, &h, err) < 0) return false;
  // The limit counts what out already holds, since rows are appended. Callers pass a new or
  // cleared vector so that the whole allowance goes to this search.
  while (out.size() < ex2k_ad_info_c::max_children) {
    const ads::hresult_t hr = ad_util_c::get_next_row(h);
    if (hr == ads::S_ADS_NOMORE_ROWS) {
      // The end of a page: the next call reads on while more data is pending.
      uint32_t code = 0;
      if (ads::last_error(&code, nullptr, nullptr) && code == plat::ERROR_MORE_DATA) continue;
      break;
    }
    if (hr != ads::S_OK) break;
    ads::values_t v;
    // A row without the column is passed over, so no empty name reaches the caller.
    if (ad_util_c::get_column(h, "distinguishedName", &v) >= 0 && !v.empty()) out.push_back(v.front());
  }
  // Every way out of the loop comes through here, so the handle of a started search is closed
  // whether the rows ran out, failed or hit the limit.
  ad_util_c::abandon_close_search_handle(on, h);
  return true;
}

// Makes a value fit to stand inside an LDAP filter. A distinguished name may hold parentheses,
// which would otherwise be read as part of the filter's own syntax. The escaping works in place on
// a stream, hence the copy in and out; an empty stream's null text becomes "".
std::string exhm_escaped(const std::string& value) {
  utl_stream_c s;
  for (char c : value) s << c;
  ad_util_c::replace_special_symb_in_ldapquery_vals(s);
  return std::string(s.c_str() ? s.c_str() : "", s.length());
}

}  // namespace

ex2k_ha_migration_c::ex2k_ha_migration_c() {
  ZKTR_ENTRY("ex2k_ha_migration_c::ex2k_ha_migration_c");
  ZKTR_PRINT(TR_DEBUG, "ex2k_ha_migration_c instance creating\n");
}

ex2k_ha_migration_c::~ex2k_ha_migration_c() = default;

// A new group gets its owner at birth because its path check asks this record for the drives and
// the version class. A store from new_store() below has no group yet and gets its owner later, in
// adopt_records or when a group is read.
std::unique_ptr<ex2k_storage_group_c> ex2k_ha_migration_c::new_storage_group() {
  auto group = std::make_unique<ex2k_migration_sg_info_c>();
  group->set_owner(this);
  return group;
}

std::unique_ptr<e2k_mdb_c> ex2k_ha_migration_c::new_store() { return std::make_unique<ex2k_migration_mdb_info_c>(); }

// Renews the back pointers from store to group and from group to this record. They are plain
// pointers that own nothing, so this must run after groups are loaded and before a check follows
// them. Records of another type fail the cast and are left alone.
void ex2k_ha_migration_c::adopt_records() {
  for (auto& [prefix, group] : storage_groups)
    if (auto* g = dynamic_cast<ex2k_migration_sg_info_c*>(group.get())) {
      g->set_owner(this);
      for (ex2k_migration_mdb_info_c* db : g->dbs()) db->set_owner(g);
    }
}

// The pointers are borrowed from storage_groups, in its order. Erasing a group, as
// drop_removed_records does, leaves a list taken earlier with dangling entries, so take a new one
// afterwards.
std::vector<ex2k_migration_sg_info_c*> ex2k_ha_migration_c::migration_groups() const {
  std::vector<ex2k_migration_sg_info_c*> out;
  for (const auto& [prefix, group] : storage_groups)
    if (auto* g = dynamic_cast<ex2k_migration_sg_info_c*>(group.get())) out.push_back(g);
  return out;
}

// ----- documents

xml_item_c* ex2k_ha_migration_c::save_to_xml(xml_item_c* parent) {
  xml_item_c* node = ex2k_ha_info_c::save_to_xml(parent);
  // The same attribute name is written by write_server_request and read by read_from_xml and
  // init_from_server_request; a change here must be made in those places too.
  if (node) node->set_attribute("exch_ex2k_ha_migration_ip_str", address.c_str());
  return node;
}

xml_item_c* ex2k_ha_migration_c::read_from_xml(xml_item_c* start) {
  xml_item_c* node = ex2k_ha_info_c::read_from_xml(start);
  // Done before the null test, so whatever groups the base class holds by now have their owners
  // even when it returns no node.
  adopt_records();
  if (!node) return nullptr;
  const char* v = node->attribute_text("exch_ex2k_ha_migration_ip_str");
  // A missing, empty or overlong address leaves the current one standing.
  if (v && *v && std::char_traits<char>::length(v) <= max_value_bytes) address = v;
  return node;
}

void ex2k_ha_migration_c::save_to_xmldoc(xml_tree_c& tree) {
  tree.clear();
  auto* root = new xml_item_c("ex2k_ha_migration_doc_root");
  // The tree owns the root once add_child succeeds. On failure it is still ours to delete, and the
  // caller is left with an emptied tree.
  if (!tree.add_child(root, nullptr, true)) {
    delete root;
    return;
  }
  save_to_xml(root);
}

bool ex2k_ha_migration_c::read_from_xmldoc(xml_tree_c& tree) {
  if (!tree.root()) return false;
  // The document may be the tree itself or sit deeper inside a larger one, so the root is tested
  // first and then searched below.
  xml_item_c* root = tree.root()->name_equals("ex2k_ha_migration_doc_root")
                         ? tree.root()
                         : xml_tree_find(tree.root(), "ex2k_ha_migration_doc_root", true);
  return root && read_from_xml(root);
}

// ----- the public stores' facts

void ex2k_ha_migration_c::init_migration(ad_util_c* bound) {
  // Works down the directory: configuration naming context, Exchange organization, then the folder
  // tree of each public store. A failure in the first two steps is traced and ends the work with
  // the stores' facts untouched; a failure at one store skips to the next.
  ZKTR_ENTRY("ex2k_ha_migration_c::init_migration()");
  adopt_records();
  const auto groups = migration_groups();
  if (std::none_of(groups.begin(), groups.end(), [](const ex2k_migration_sg_info_c* g) {
        const auto dbs = g->dbs();
        return std::any_of(dbs.begin(), dbs.end(), [](const ex2k_migration_mdb_info_c* db) { return !db->private_mdb; });
      }))
    return;  // no public store: nothing to ask the directory
  ad_util_c own;
  // The local connection is set up just when the caller brought none and the domain is known. A
  // connection passed in is used as it is.
  if (!bound && !dns_domain_name.empty()) own.init(dns_domain_name.c_str());
  ad_util_c& ad = bound ? *bound : own;
  utl_stream_c err;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0 || !config) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to the configuration naming context. %s\n", err.c_str());
    return;
  }
  std::vector<std::string> orgs;
  if (!exhm_search_dns(ad, config, "(objectClass=msExchOrganizationContainer)", orgs, err) || orgs.empty()) {
    message_c m("SF00174");
    m << err.c_str();
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange organization.\n%s\n", m.text());
    return;
  }
  ads::object_t org;
  // The same stream serves every step, so it is emptied first; otherwise a message would repeat
  // the text of an earlier step.
  err.truncate(0);
  if (ad.attach_to_object(orgs.front().c_str(), &org, err, nullptr, true) < 0 || !org) {
    message_c m("SF00078");
    m << err.c_str();
    ZKTR_PRINT(TR_ERROR, "Unable to bind to Exchange organization.\n%s\n", m.text());
    return;
  }
  for (ex2k_migration_sg_info_c* group : migration_groups())
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (db->private_mdb) {
        ZKTR_PRINT(TR_DEBUG, "ex2k_ha_migration_c::_init_prv_db_migr\n");
        continue;
      }
      ZKTR_PRINT(TR_DEBUG, "ex2k_ha_migration_c::_init_pub_db_migr %s\n", db->cn_name.c_str());
      ads::object_t tree;
      err.truncate(0);
      // A store that names no tree, or whose tree cannot be bound, keeps the facts it had, and the
      // loop goes on with the others.
      if (db->owning_pf_tree.empty() ||
          ad.attach_to_object(db->owning_pf_tree.c_str(), &tree, err, nullptr, true) < 0 || !tree) {
        ZKTR_PRINT(TR_WARNING, "Unable to bind to the public folder tree of %s. %s\n", db->cn_name.c_str(),
                   err.c_str());
        continue;
      }
      ads::values_t v;
      if (tree->get("msExchPFTreeType", &v) >= 0 && !v.empty()) {
        // The type changes only if the value parses as a number. check_db_removal applies stricter
        // rules to type 1 than to the others, so a failed read must not overwrite it.
        unsigned type = 0;
        if (std::sscanf(v.front().c_str(), "%u", &type) == 1) db->pf_tree_type = type;
      }
      v.clear();
      // Emptied before filling so that a second run does not double the entries: check_db_removal
      // decides by the number of neighbours.
      db->pf_tree_neighbours.clear();
      if (tree->get("msExchOwningPFTreeBL", &v) >= 0)
        for (std::string& dn : v)
          if (db->pf_tree_neighbours.size() < max_children) db->pf_tree_neighbours.push_back(std::move(dn));
      db->have_other_available_repl = true;
      db->home_mdbs_of_pdb.clear();
      std::string filter;
      // The stores found here have this one as their public store. check_db_removal refuses to
      // remove it unless each of them is being removed as well.
      _fill_filter_4_serch_mdb_of_pdbs(filter, db->distinguished_name.c_str(), distinguished_name.c_str());
      err.truncate(0);
      if (!exhm_search_dns(ad, org, filter, db->home_mdbs_of_pdb, err)) {
        ZKTR_PRINT(TR_WARNING, "Unable to search the mailbox stores homed on %s. %s\n", db->cn_name.c_str(),
                   err.c_str());
        continue;
      }
      // Collects the administrative groups whose siteFolderServer names this store. If one is
      // left, a store in a tree of type 1 may not be removed.
      db->maintained_adm_groups.clear();
      exhm_search_dns(ad, org,
                      "(&(objectClass=msExchAdminGroup)(siteFolderServer=" + exhm_escaped(db->distinguished_name) +
                          "))",
                      db->maintained_adm_groups, err);
    }
}

// ----- drives and the target's layout

void ex2k_ha_migration_c::add_drive(const char* drive) {
  if (!drive || !*drive) return;
  std::string lower(drive);
  // Stored in lower case because is_on_available_drive compares the first character with a lowered
  // drive letter.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  drives.push_back(std::move(lower));
}

bool ex2k_ha_migration_c::is_on_available_drive(const std::string& path) const {
  // Needs a letter, a colon and a slash of either kind. "D:\logs" passes this test and then
  // matches a drive "d:"; "D:" alone is too short, and a path such as "\\host\share" has no colon
  // in second place.
  if (path.size() <= 2 || path[1] != ':' || (path[2] != '/' && path[2] != '\\')) return false;
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  return std::any_of(drives.begin(), drives.end(), [&](const std::string& d) { return !d.empty() && d[0] == letter; });
}

bool ex2k_ha_migration_c::check_target_layout(std::string& errors) const {
  ZKTR_ENTRY("ex2k_ha_migration_c::check_target_layout");
  // Each used path under its first holder; each later holder noted as a duplicate.
  typedef std::vector<std::pair<std::string, std::string>> exhm_path_list_t;
  exhm_path_list_t used_dirs, dup_dirs, used_files, dup_files;
  auto register_path = [](exhm_path_list_t& used, exhm_path_list_t& dups, const std::string& label,
                          const std::string& path) {
    // A group with an empty path arrives here as the bare suffix "::SYS" or "::LOG". Two groups
    // without a path must not count as sharing one.
    if (path.empty() || path == "::SYS" || path == "::LOG") return true;  // nothing planned there
    for (const auto& [p, l] : used)
      if (p == path) {
        dups.emplace_back(path, label);
        return false;
      }
    used.emplace_back(path, label);
    return true;
  };
  auto first_holder = [](const exhm_path_list_t& used, const std::string& path) {
    // Every duplicate has an entry in the used list, because register_path notes a duplicate only
    // after finding the path there. The empty string is just the fallback.
    for (const auto& [p, l] : used)
      if (p == path) return l;
    return std::string();
  };
  bool ok = true;
  for (const ex2k_migration_sg_info_c* group : migration_groups()) {
    // The result is noted and the loop goes on, so errors gathers the faults of all groups in one
    // run.
    if (!group->check_sg_paths(errors)) ok = false;
    const std::string label = "[...\\" + cn_name + "\\" + group->cn_name + "]";
    if (group->get_state() == EX2K_MIGR_REMOVE) continue;
    // The suffix keeps the two roles apart. One group with "D:\a" for both gives "D:\a::SYS" and
    // "D:\a::LOG", which do not clash, while two groups with logs in "D:\a" do. The &= matters
    // too: with && the call would be skipped after the first failure and later paths would go
    // unregistered.
    ok &= register_path(used_dirs, dup_dirs, label, group->system_path + "::SYS");
    ok &= register_path(used_dirs, dup_dirs, label, group->log_file_path + "::LOG");
    for (const ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (db->get_state() == EX2K_MIGR_REMOVE) continue;
      const std::string db_label = "[...\\" + cn_name + "\\" + group->cn_name + "\\" + db->cn_name + "]";
      ok &= register_path(used_files, dup_files, db_label, db->slv_file);
      ok &= register_path(used_files, dup_files, db_label, db->edb_file);
    }
  }
  for (const auto& [path, label] : dup_dirs) {
    message_c m("SF00146");
    // The role is read back from the last three letters of the suffix added above.
    const bool sys = path.size() >= 3 && path.compare(path.size() - 3, 3, "SYS") == 0;
    m << first_holder(used_dirs, path).c_str() << label.c_str() << (sys ? "system" : "log");
    errors += m.text();
  }
  for (const auto& [path, label] : dup_files) {
    // The message names the kind of file by its ending, so "D:\mdb\Pub.EDB" gives "edb".
    std::string tail = path.size() >= 3 ? path.substr(path.size() - 3) : path;
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    message_c m("SF00147");
    m << first_holder(used_files, path).c_str() << label.c_str() << tail.c_str();
    errors += m.text();
  }
  return ok;
}

// ----- maps of paired stores

bool ex2k_ha_migration_c::make_prvdb_map(ex2k_mdb_map_t& map) const {
  // Adds to the map without clearing it, from this record's store name to its partner's. Stores
  // without a partner are left out, so the pairing, for instance by compare_servers, has to come
  // first.
  for (const ex2k_migration_sg_info_c* group : migration_groups())
    for (const ex2k_migration_mdb_info_c* db : group->dbs())
      if (db->private_mdb && db->get_pair()) map.emplace_back(db->distinguished_name, db->get_pair()->distinguished_name);
  return true;
}

// The entries hold plain pointers to both stores, so the map must not be used after either record
// drops them.
bool ex2k_ha_migration_c::make_pubdb_map(ex2k_pub_db_map_t& map) const {
  for (const ex2k_migration_sg_info_c* group : migration_groups())
    for (const ex2k_migration_mdb_info_c* db : group->dbs())
      if (!db->private_mdb && db->get_pair()) map.emplace_back(db->distinguished_name, pub_db_pair_s{db, db->get_pair()});
  return true;
}

void ex2k_ha_migration_c::drop_removed_records() {
  // Whole groups go first, then the removed stores of the groups that stay. The records'
  // destructors clear the partner's pointer, so nothing on the other side still points at an
  // erased record.
  std::erase_if(storage_groups, [](const auto& entry) {
    const auto* g = dynamic_cast<const ex2k_migration_sg_info_c*>(entry.second.get());
    return g && g->get_state() == EX2K_MIGR_REMOVE;
  });
  for (ex2k_migration_sg_info_c* group : migration_groups()) group->delete_removed_dbs();
}
