// The Exchange server's HA information: the directory's reading of the
// server (exchange/ex2k_info.h) with what the HA scenario adds to it, the
// DNS-redirection setting of a 2010 host; the migration record the
// discovery and the replica's configuration fill; and the database tree a
// scenario shows for it.
//
//   ex2k_ha_migration_c record;
//   if (record.init(ex2k_ad_info_c::databases_form, name, false, err, nullptr))
//     build_ex14_tree(tree, &record, product, it_is_ar);
#pragma once
#include <cstdint>

#include "exchange/ex2k_info.h"

class db_conf_c;

class ex2k_ha_info_c : public ex2k_ad_info_c {
 public:
  // Exchange 2010 (class 3): redirection off unless the engine's
  // "ExDisableRedirectDNS" says "False"; other classes change nothing.
  void set_redirect_dns_param(int version_class);

  bool disable_redirect_dns = false;
};

class ex2k_ha_migration_c : public ex2k_ha_info_c {};

// The tree of the 2000-to-2007 forms: the server, its information store,
// each storage group with its log and system paths and its stores with
// their files. Path and store items may change state only when neither
// it_is_ar nor product 1 locks them. A null record leaves the tree as it is.
void build_ex2k_tree(db_conf_c& tree, ex2k_ha_info_c* info, int32_t product, bool it_is_ar);
// The same for 2010 and later: the root carries "disable_redirect_dns", and
// each database (a storage group of the record) holds its database file.
void build_ex14_tree(db_conf_c& tree, ex2k_ha_info_c* info, int32_t product, bool it_is_ar);
// Drops from the record the storage groups (and, unless groups_only, the
// stores) that the tree's checked items do not name.
void ex2k_uncheck_items_by_db_tree(ex2k_ad_info_c* info, db_conf_c* tree, bool groups_only);
