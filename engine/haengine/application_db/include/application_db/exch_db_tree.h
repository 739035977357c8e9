// The database tree a scenario shows for an Exchange server, filled from
// the directory's reading of the server (exchange/ex2k_info.h), and the
// reading cut down to what a scenario's tree selects.
//
//   ex2k_ad_info_c record;
//   if (record.init(ex2k_ad_info_c::databases_form, name, false, err, nullptr))
//     build_ex14_tree(tree, &record, ex2k_redirect_dns_disabled(3, false), product, it_is_ar);
#pragma once
#include <cstdint>
#include <string>

#include "exchange/ex2k_info.h"

class db_conf_c;

// The DNS-redirection setting of an Exchange host of that version class:
// for 2010 (class 3) disabled unless the engine's "ExDisableRedirectDNS"
// says "False"; other classes keep current.
bool ex2k_redirect_dns_disabled(int version_class, bool current);

// The number a log prefix carries after its letter, read as hexadecimal
// ("E0A": 10); -1 when it has none or one past 32 bits.
int64_t ex2k_log_prefix_number(const std::string& prefix);

// The tree of the 2000-to-2007 forms: the server, its information store,
// each storage group with its log and system paths and its stores with
// their files. Path and store items may change state only when neither
// it_is_ar nor product 1 locks them. A null record leaves the tree as it is.
void build_ex2k_tree(db_conf_c& tree, ex2k_ad_info_c* info, int32_t product, bool it_is_ar);
// The same for 2010 and later: the root carries "disable_redirect_dns", and
// each database (a storage group of the record) holds its database file.
void build_ex14_tree(db_conf_c& tree, ex2k_ad_info_c* info, bool disable_redirect_dns, int32_t product,
                     bool it_is_ar);
// Drops from the record the storage groups (and, unless groups_only, the
// stores) that the tree's checked items do not name.
void ex2k_uncheck_items_by_db_tree(ex2k_ad_info_c* info, db_conf_c* tree, bool groups_only);
