// A migration plan carried out in the directory on the target server: mount
// and patch flags by state, the public-folder roles handed to the partner
// stores, and the log prefixes of a configured Exchange 2010 target checked
// and corrected.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "application_services/exchange_migration.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2000_mu.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace ads = plat::ads;

namespace {

bool exms_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

void exms_message(std::vector<std::string>& errors, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  errors.emplace_back(m.text());
}

std::string exms_ad_error(int32_t hr) {
  utl_stream_c text;
  return ad_util_c::get_ADSI_error_message(hr, text) ? text.c_str() : "";
}

// A DN a plan names must be one the directory can take as a name.
bool exms_sane_dn(const std::string& dn) {
  return !dn.empty() && dn.size() <= ex2k_ad_info_c::max_value_bytes && dn.find('\0') == std::string::npos &&
         dn.find('=') != std::string::npos;
}

// A log prefix of a plan: a letter and hexadecimal digits, as Exchange makes them.
bool exms_sane_prefix(const std::string& prefix) {
  if (prefix.size() < 2 || prefix.size() > 16 || !std::isalpha(static_cast<unsigned char>(prefix[0]))) return false;
  return std::all_of(prefix.begin() + 1, prefix.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

bool ex2k_ha_migration_c::migr_set_mount_flag_dbs(bool mount, ex2k_ha_migration_c& record, const char* dc,
                                                  int32_t state) {
  ZKTR_ENTRY("ex2k_ha_migration_c::migr_set_mount_flag_dbs");
  bool ok = true;
  for (ex2k_migration_sg_info_c* group : record.migration_groups())
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (db->get_state() != state) continue;
      utl_stream_c err;
      if (!exms_sane_dn(db->distinguished_name) ||
          !ex2000_mng::set_mount_flag_to_db_dn(db->distinguished_name.c_str(), mount, err, dc, nullptr)) {
        ZKTR_PRINT(TR_ERROR, "Unable to set the mount flag of %s. %s\n", db->distinguished_name.c_str(), err.c_str());
        ok = false;
      }
    }
  return ok;
}

bool ex2k_ha_migration_c::migr_set_mdbpatch_flag_dbs(const char* dc, int32_t state) {
  ZKTR_ENTRY("ex2k_ha_migration_c::migr_set_mdbpatch_flag_dbs");
  bool ok = true;
  for (ex2k_migration_sg_info_c* group : migration_groups())
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (db->get_state() != state) continue;
      utl_stream_c err;
      if (!exms_sane_dn(db->distinguished_name) ||
          !ex2000_mng::set_mdbpatch_flag_to_db_dn(db->distinguished_name.c_str(), err, dc, nullptr)) {
        ZKTR_PRINT(TR_ERROR, "Unable to set the patch flag of %s. %s\n", db->distinguished_name.c_str(), err.c_str());
        ok = false;
      }
    }
  return ok;
}

bool ex2k_ha_migration_c::migr_switch_siteFolderServer(const char* dc) {
  ZKTR_ENTRY("ex2k_ha_migration_c::migr_switch_siteFolderServer");
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  for (ex2k_migration_sg_info_c* group : migration_groups()) {
    if (group->get_state() == EX2K_MIGR_REMOVE) continue;
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      const ex2k_migration_mdb_info_c* partner = db->get_pair();
      if (db->private_mdb || !partner || !exms_sane_dn(db->distinguished_name)) continue;
      for (const std::string& admin_group : partner->maintained_adm_groups) {
        utl_stream_c err;
        ads::object_t object;
        if (!exms_sane_dn(admin_group) || ad.attach_to_object(admin_group.c_str(), &object, err, nullptr, true) < 0 ||
            !object) {
          ZKTR_PRINT(TR_ERROR, "Unable to bind to %s. %s\n", admin_group.c_str(), err.c_str());
          continue;
        }
        int32_t hr = object->put("siteFolderServer", {db->distinguished_name});
        if (hr < 0) {
          ZKTR_PRINT(TR_ERROR, "Unable to put value in %s. %s\n", admin_group.c_str(), exms_ad_error(hr).c_str());
          continue;
        }
        hr = ad_util_c::set_info_with_attempt(object);
        if (hr < 0)
          ZKTR_PRINT(TR_ERROR, "Unable to save changes for %s. %s\n", admin_group.c_str(), exms_ad_error(hr).c_str());
      }
    }
  }
  return true;
}

bool ex2k_ha_migration_c::migr_switch_OAL(const ex2k_ad_info_c& other, const char* dc,
                                          std::vector<std::string>& errors) {
  ZKTR_ENTRY("ex2k_ha_migration_c::migr_switch_OAL");
  if (oabs.empty()) return true;
  ex2k_pub_db_map_t pairs;
  for (ex2k_migration_sg_info_c* group : migration_groups())
    for (ex2k_migration_mdb_info_c* db : group->dbs())
      if (!db->private_mdb && db->pf_tree_type == 1 && db->get_pair()) {
        pairs.emplace_back(db->distinguished_name, pub_db_pair_s{db, db->get_pair()});
        break;  // the group's first MAPI store stands for it
      }
  if (pairs.empty()) return true;
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  utl_stream_c err;
  const bool ok = ex2000_mng::switch_oal_role_db_map(err, *this, other, ad, pairs, nullptr, false);
  if (err.length() > 0) errors.emplace_back(err.c_str());
  return ok;
}

bool ex2k_ha_migration_c::migr_adjust_log_file_prefix(const ex2k_ad_info_c& actual,
                                                      std::vector<std::string>& errors) const {
  ZKTR_ENTRY("ex2k_ha_migration_c::migr_adjust_log_file_prefix");
  std::vector<std::string> should_have_gone;
  bool ok = true;
  for (const ex2k_migration_sg_info_c* group : migration_groups())
    for (const ex2k_migration_mdb_info_c* db : group->dbs()) {
      switch (db->get_state()) {
        case EX2K_MIGR_MOVE:
        case EX2K_MIGR_GENERATE: {
          const bool made = std::any_of(actual.storage_groups.begin(), actual.storage_groups.end(), [&](const auto& g) {
            return exms_equal(g.second->distinguished_name, db->distinguished_name) &&
                   exms_equal(g.second->cn_name, db->cn_name);
          });
          if (made) {
            std::erase_if(should_have_gone, [&](const std::string& n) { return exms_equal(n, db->cn_name); });
          } else {
            ZKTR_PRINT(TR_ERROR, "%s isn't created\n", db->cn_name.c_str());
            exms_message(errors, "ER08026", {db->cn_name.c_str()});
            ok = false;
          }
          break;
        }
        case EX2K_MIGR_REMOVE:
          if (std::any_of(actual.storage_groups.begin(), actual.storage_groups.end(), [&](const auto& g) {
                return exms_equal(g.second->distinguished_name, db->distinguished_name) &&
                       exms_equal(g.second->log_file_path, db->log_file_path) &&
                       exms_equal(g.second->base_name, db->base_name);
              }))
            should_have_gone.push_back(db->cn_name);
          break;
        default:
          ZKTR_PRINT(TR_DEBUG, "%s is kept\n", db->cn_name.c_str());
          break;
      }
    }
  for (const std::string& name : should_have_gone) {
    ZKTR_PRINT(TR_ERROR, "%s isn't removed\n", name.c_str());
    exms_message(errors, "ER08027", {name.c_str()});
    ok = false;
  }
  return ok;
}

bool ex2k_ha_migration_c::migr_adjust_log_file_prefix(const char* dc, const ex2k_ad_info_c& actual,
                                                      std::vector<std::string>& errors) {
  ZKTR_ENTRY("ex2k_ha_migration_c::migr_adjust_log_file_prefix");
  bool ok = true;
  for (ex2k_migration_sg_info_c* group : migration_groups()) {
    group->sort_stores_by_log_prefix();
    std::vector<const ex2k_storage_group_c*> present;
    for (const auto& [prefix, g] : actual.storage_groups) present.push_back(g.get());
    const std::vector<ex2k_migration_mdb_info_c*> dbs = group->dbs();
    for (auto it = dbs.rbegin(); it != dbs.rend(); ++it) {
      ex2k_migration_mdb_info_c* db = *it;
      if (db->get_state() == EX2K_MIGR_REMOVE) continue;
      const ex2k_storage_group_c* conflict = nullptr;
      for (auto p = present.rbegin(); p != present.rend() && !conflict; ++p)
        if (exms_equal((*p)->base_name, db->base_name) && !exms_equal((*p)->distinguished_name, db->distinguished_name))
          conflict = *p;
      if (conflict) {
        ZKTR_PRINT(TR_ERROR, "%sis used by %s\n", db->base_name.c_str(), conflict->cn_name.c_str());
        exms_message(errors, "ER08025", {db->cn_name.c_str(), conflict->cn_name.c_str()});
        ok = false;
        continue;
      }
      if (db->get_state() != EX2K_MIGR_MOVE && db->get_state() != EX2K_MIGR_GENERATE) continue;
      utl_stream_c err;
      if (exms_sane_dn(db->distinguished_name) && exms_sane_prefix(db->base_name) &&
          ex2000_mng::adjust_log_prefix(db->distinguished_name.c_str(), db->base_name.c_str(), err, dc, nullptr)) {
        std::erase_if(present,
                      [&](const ex2k_storage_group_c* g) { return exms_equal(g->distinguished_name, db->distinguished_name); });
      } else {
        ZKTR_PRINT(TR_ERROR, "adjust log prefix failed for db %s\n", db->distinguished_name.c_str());
        ok = false;
      }
    }
  }
  return ok;
}
