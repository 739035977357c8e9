// The Exchange configuration migration on this server: the migration
// document's decisions carried out in the directory for Exchange 2000/2003
// (groups and stores removed with their files, made under new names or new,
// paths and flags set), by the helper program for later versions, and the
// updated plan written back into the document.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "application_services/exchange_migration.h"
#include "application_services/exchange_migration_data.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_records.h"
#include "authentication/ntdsapi.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k7_stub.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace {

// Unlike a log line, this reaches the caller's list; the entry carries no value of its own.
void exmc_append(ptr_string_list_c& messages, const std::string& text) {
  messages.append(text.c_str(), db_service_mng_c::as_data(db_service_mng_c::no_value));
}

// The parameters fill the message in the order given. They are plain pointers, so they must live
// until the call returns; a temporary string in the caller's argument list does.
void exmc_message(ptr_string_list_c& messages, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  exmc_append(messages, m.text());
}

bool exmc_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// "LDAP://<dc>/<dn>", or "LDAP://<dn>" without a controller.
std::string exmc_path(const std::string& dc, const std::string& dn) {
  return dc.empty() ? "LDAP://" + dn : "LDAP://" + dc + "/" + dn;
}

// Turns "no controller chosen" into the null the directory calls are given for it. The pointer
// belongs to dc and is valid only while that string lives unchanged.
const char* exmc_dc_or_none(const std::string& dc) { return dc.empty() ? nullptr : dc.c_str(); }

// A directory's host name: what a controller's name may be.
bool exmc_sane_dc(const std::string& dc) {
  // The name is put between the slashes of an LDAP path, so a slash, space or other separator in
  // it would make the path name something else.
  if (dc.empty() || dc.size() > 255) return false;
  // Taken as unsigned char because isalnum() is undefined for negative values, which a plain char
  // above 127 can give.
  for (unsigned char c : dc)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// Skips the three characters of "D:\" and splits the rest at either separator. The path must have
// at least three characters, or substr() throws; the caller checks the length first. "D:\ex\\sg1\"
// gives "ex", "" and "sg1": the empty part at the end is dropped, the one in the middle is kept so
// that the caller can reject it.
std::vector<std::string> exmc_components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path.substr(3)) {
    if (c == '\\' || c == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  return parts;
}

// Looks from the last dot on: "priv1.EDB" passes, "priv1.edb.bak" does not, and neither does
// "D:\a.edb\logs", whose tail is ".edb\logs".
bool exmc_has_store_extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = path.substr(dot);
  return exmc_equal(ext, ".edb") || exmc_equal(ext, ".stm") || exmc_equal(ext, ".slv");
}

// Resolves links and dot parts to an absolute path. Empty stands for every failure, among them a
// path that does not exist.
std::string exmc_real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The migration plan of the document, when it holds one.
bool exmc_read_plan(xml_tree_c& document, exch_migration_data_c& plan) {
  if (!plan.read_from_xmldoc(document)) {
    ZKTR_ENTRY("exmc_read_plan");
    ZKTR_PRINT(TR_WARNING, "The document holds no readable migration data\n");
    return false;
  }
  plan.target.adopt_records();
  plan.source.adopt_records();
  return true;
}

}  // namespace

// ---- paths the migration may delete

bool db_service_mng_c::_migr_removable_path(const std::string& path, bool store_file) {
  // Checks the text first and the file system after it. True means that removal may be tried, not
  // that something is there. The shortest path accepted is a drive, a colon, a separator and one
  // character. An embedded null is refused because c_str() would end there and a shorter path than
  // the one checked would be removed.
  if (path.size() < 4 || path.size() > 4096 || path.find('\0') != std::string::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
    return false;
  const std::vector<std::string> parts = exmc_components(path);
  if (parts.empty()) return false;  // a drive root
  // An empty part, "." or ".." would let the path mean another place than its text shows;
  // "D:\ex\..\x.edb" is refused here.
  for (const std::string& p : parts)
    if (p.empty() || p == "." || p == "..") return false;
  if (store_file && !exmc_has_store_extension(path)) return false;
  // The volume is found from the first two characters, such as "D:". Without its directory or a
  // host path there is nothing to compare with, so the answer is no.
  const std::string root = plat::volume_dir(path.substr(0, 2));
  std::string host;
  if (root.empty() || !plat::map_engine_path(path, &host, false)) return false;
  const std::string real_root = exmc_real(root);
  if (real_root.empty()) return false;
  // The parent is reached without a link out of the volume: compared resolved.
  const std::string parent = host.substr(0, host.rfind('/'));
  const std::string real_parent = exmc_real(parent);
  if (real_parent.empty()) return true;  // nothing there: nothing to remove
  // The separator is part of the comparison. With the root "/vol/d", the parent "/vol/d/ex"
  // passes, while "/vol/d2/ex" fails, though it begins with the same six characters. A parent
  // equal to the root passes too.
  if (real_parent != real_root && real_parent.compare(0, real_root.size() + 1, real_root + "/") != 0) return false;
  struct stat st {};
  // lstat() looks at the entry itself, whereas stat() would follow a link and report its target.
  if (::lstat(host.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return false;
  // The kind on disk must match the kind asked for: a directory named "x.edb" is not removed as a
  // store file, nor a file as a log directory.
  if (store_file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  // Not a volume of the host's own, nor another drive's directory.
  return plat::volume_mounted_at(host).empty() && exmc_real(host) != real_root;
}

// Has no result, so callers go on whatever happens. An empty path, as for a store without a second
// file, is passed over silently; a refused one is logged and reported to the caller's messages; a
// removal that fails is only logged.
void db_service_mng_c::_migr_remove_path(const std::string& path, bool store_file, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_remove_path");
  if (path.empty()) return;
  if (!_migr_removable_path(path, store_file)) {
    ZKTR_PRINT(TR_ERROR, "The path %s is not removed: it is not a %s below a volume root\n", path.c_str(),
               store_file ? "store file" : "directory");
    exmc_message(messages, "SF00189", {path.c_str()});
    return;
  }
  if (!file_manipulation_n::remove_path(path.c_str())) ZKTR_PRINT(TR_ERROR, "Unable to remove %s\n", path.c_str());
}

// ---- the run

bool db_service_mng_c::config_migration_exchange(xml_tree_c& document, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::config_migration_exchange");
  exch_migration_data_c plan;
  exmc_read_plan(document, plan);
  ex2k_ha_migration_c& target = plan.target;
  if (target.get_exchange_version_class() >= 2) return _config_migration_exchange2(document, messages);

  ex2000_mng mng(3);
  utl_stream_c err;
  const bool cluster = _on_cluster_node();
  // Away from a cluster the server must answer before anything is changed; on a cluster node the
  // same init waits until the services are started.
  if (!cluster && !mng.init(err, target.cn_name.c_str(), true)) {
    exmc_append(messages, err.c_str());
    return false;
  }
  // On a cluster node mng is not yet initialised by this method, so the name may come from the
  // general lookup and is asked for again after the start.
  std::string dc;
  if (!_migr_get_dc_name(mng, dc, messages)) return false;
  _migr_set_mount_flag_dbs(false, target, dc, EX2K_MIGR_REMOVE);
  _migr_set_mount_flag_dbs(true, target, dc, EX2K_MIGR_GENERATE);

  ptr_string_list_c services;
  verify_service_list(target.cn_name.c_str(), app_exchange, nullptr, services);
  // The stream is used again, so text from an earlier call must not end up in front of a new
  // error.
  err.truncate(0);
  if (!start_services(services, target.address.c_str(), err, false)) {
    exmc_append(messages, err.c_str());
    return false;
  }
  if (cluster) {
    // The server's objects answer only once its group is up on this node.
    err.truncate(0);
    if (!mng.init(err, target.cn_name.c_str(), true)) {
      exmc_append(messages, err.c_str());
      return false;
    }
    ptr_string_list_c unused;
    // With the session open the server's own controller can now replace the first choice. If this
    // fails, dc keeps its earlier value, since the method writes its output only on success; hence
    // the messages are dropped.
    _migr_get_dc_name(mng, dc, unused);
  }

  // The order matters and the first failure ends the chain. Deleted objects go first; renamed
  // groups are then built under their new names and the old ones marked for removal, which is why
  // the removal runs a second time. Next, groups and stores that stay get their new paths, and
  // wholly new ones are created last.
  if (!_migr_remove_deleted_dbs(mng, target, dc, messages) || !_migr_generated_sg(target, dc, messages) ||
      !_migr_remove_deleted_dbs(mng, target, dc, messages) ||
      !_migr_reset_generated_objects(mng, target, dc, messages) || !_migr_create_added_dbs(target, dc, messages))
    return false;

  // Repeated because the stores created just now have been put into the GENERATE state and were
  // not covered by the first pass.
  _migr_set_mount_flag_dbs(true, target, dc, EX2K_MIGR_GENERATE);
  ntdsapi_c::async_sync_dc_context(300'000, "configurationNamingContext", dc.c_str());
  plan.save_to_xmldoc(document);
  return true;
}

// For class 2 and later the helper makes the changes and returns the updated document. This method
// prepares the cluster node, passes the document over as text and takes the result back; class 3
// then has its log file prefixes adjusted.
bool db_service_mng_c::_config_migration_exchange2(xml_tree_c& document, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_config_migration_exchange2");
  exch_migration_data_c plan;
  exmc_read_plan(document, plan);
  ex2k_ha_migration_c& target = plan.target;
  if (_on_cluster_node()) {
    // No controller has been chosen at this point; the empty name becomes null on the way to the
    // directory calls.
    _migr_set_mount_flag_dbs(false, target, "", EX2K_MIGR_REMOVE);
    _migr_set_mount_flag_dbs(true, target, "", EX2K_MIGR_GENERATE);
    ptr_string_list_c services;
    verify_service_list(target.cn_name.c_str(), app_exchange, nullptr, services);
    utl_stream_c err;
    if (!start_services(services, target.address.c_str(), err, false)) {
      exmc_append(messages, err.c_str());
      return false;
    }
  }
  utl_stream_c text;
  document.save_to_stream(text, false);
  ex2k7_stub_i* helper = &_helper();
  std::string result_file, error;
  if (!helper->config_exchange(target.cn_name.c_str(), text.c_str(), &result_file, &error)) {
    exmc_append(messages, error);
    return false;
  }
  // Loaded aside first: a result that does not load leaves the document as it was.
  xml_tree_c result;
  if (!exchange_helper_result(result_file, result)) {
    ZKTR_PRINT(TR_ERROR, "Unable to load the helper's result %s\n", result_file.c_str());
    return false;
  }
  utl_stream_c result_text;
  result.save_to_stream(result_text, false);
  document.clear();
  if (!document.load_from_str(result_text.c_str(), false, true)) return false;

  // The version comes from the plan read before the helper ran; the steps below use the plan read
  // again from its result.
  if (target.get_exchange_version_class() != 3) return true;
  exch_migration_data_c updated;
  exmc_read_plan(document, updated);
  ex2k_ad_info_c info;
  utl_stream_c err;
  // The helper's changes are already made and in the document, so a failed lookup here is logged
  // and the run still counts as done. Only the prefix adjustment itself can turn the result false
  // from here on.
  if (!info.init(ex2k_ad_info_c::databases_form, updated.target.cn_name.c_str(), false, err, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get HA info. %s\n", err.c_str());
    return true;
  }
  ex2000_mng mng(3);
  std::string dc;
  ptr_string_list_c unused;
  if (!_migr_get_dc_name(mng, dc, unused)) {
    ZKTR_PRINT(TR_ERROR, "dc name get failed\n");
    return true;
  }
  std::vector<std::string> errors;
  // First without a controller, then with the one found; the second call runs only if the first
  // succeeded. Texts collected in errors are reported in either case.
  bool ok = updated.target.migr_adjust_log_file_prefix(info, errors) &&
            updated.target.migr_adjust_log_file_prefix(exmc_dc_or_none(dc), info, errors);
  for (const std::string& e : errors) exmc_append(messages, e);
  return ok;
}

// Prefers the controller of the open session and falls back to the general lookup. Both names must
// pass the same check. out is written only on success, and a message is added only when both ways
// fail.
bool db_service_mng_c::_migr_get_dc_name(ex2000_mng& mng, std::string& out, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_get_dc_name");
  utl_stream_c name;
  if (mng.initialised() && mng.directory_server(name, 0) && name.length() > 0 && exmc_sane_dc(name.c_str())) {
    out = name.c_str();
    return true;
  }
  utl_stream_c bind;
  // The first two characters are skipped as the leading backslashes of the name: "\\dc1" gives
  // "dc1". The length test keeps the offset inside the text and leaves at least one character.
  if (ntdsapi_c::get_dc_name_4_bind(bind, false, nullptr) && bind.length() > 2 && exmc_sane_dc(bind.c_str() + 2)) {
    out = bind.c_str() + 2;
    return true;
  }
  exmc_message(messages, "SF00172", {});
  ZKTR_PRINT(TR_ERROR, "Unable to find DC for configuration Exchange server.\n");
  return false;
}

bool db_service_mng_c::_migr_set_mount_flag_dbs(bool mount, ex2k_ha_migration_c& record, const std::string& dc,
                                                int32_t state) {
  return ex2k_ha_migration_c::migr_set_mount_flag_dbs(mount, record, exmc_dc_or_none(dc), state);
}

bool db_service_mng_c::_migr_set_mdbpatch_flag_dbs(ex2k_ha_migration_c& record, const std::string& dc,
                                                   int32_t state) {
  return record.migr_set_mdbpatch_flag_dbs(exmc_dc_or_none(dc), state);
}

bool db_service_mng_c::_migr_switch_siteFolderServer(ex2k_ha_migration_c& record, const std::string& dc) {
  return record.migr_switch_siteFolderServer(exmc_dc_or_none(dc));
}

bool db_service_mng_c::_migr_switch_OAL(ex2k_ha_migration_c& record, const ex2k_ad_info_c& other,
                                        const std::string& dc, std::vector<std::string>& errors) {
  return record.migr_switch_OAL(other, exmc_dc_or_none(dc), errors);
}

// Deletes in two rounds: the mailbox stores of all groups, then group by group the public stores
// and the group itself. A mailbox store may have a public store of another group for its home, so
// none may be left to delete when the second round begins.
bool db_service_mng_c::_migr_remove_deleted_dbs(ex2000_mng& mng, ex2k_ha_migration_c& record, const std::string& dc,
                                                ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_remove_deleted_dbs");
  for (ex2k_migration_sg_info_c* group : record.migration_groups())
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (!db->private_mdb || db->get_state() != EX2K_MIGR_REMOVE) continue;
      const std::string path = exmc_path(dc, db->distinguished_name);
      ZKTR_PRINT(TR_NOTE, "Private mdb to delete: %s\n", path.c_str());
      utl_stream_c err;
      if (!mng.delete_prv_mdb_group_dn(path.c_str(), err)) {
        exmc_append(messages, err.c_str());
        ZKTR_PRINT(TR_ERROR, "Private mdb: %s unable to delete\n", path.c_str());
        return false;
      }
      // The files go only after the directory entry is gone; if that deletion fails, the method
      // returns before touching them.
      _migr_remove_path(db->edb_file, true, messages);
      _migr_remove_path(db->slv_file, true, messages);
    }
  for (ex2k_migration_sg_info_c* group : record.migration_groups()) {
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (db->private_mdb || db->get_state() != EX2K_MIGR_REMOVE) continue;
      const std::string path = exmc_path(dc, db->distinguished_name);
      ZKTR_PRINT(TR_NOTE, "Public mdb to delete: %s\n", path.c_str());
      utl_stream_c err;
      if (!mng.delete_pub_mdb_group_dn(path.c_str(), err)) {
        exmc_message(messages, "SF00173", {db->short_label().c_str(), err.c_str()});
        ZKTR_PRINT(TR_ERROR, "Public mdb: %s unable to delete\n", path.c_str());
        return false;
      }
      _migr_remove_path(db->edb_file, true, messages);
      _migr_remove_path(db->slv_file, true, messages);
    }
    // Reached after the group's own stores were handled, so those marked for removal are gone
    // before their group is deleted.
    if (group->get_state() != EX2K_MIGR_REMOVE) continue;
    const std::string path = exmc_path(dc, group->distinguished_name);
    ZKTR_PRINT(TR_NOTE, "Storage group to delete: %s\n", path.c_str());
    utl_stream_c err;
    if (!mng.delete_sg_group_dn(path.c_str(), err)) {
      exmc_append(messages, err.c_str());
      return false;
    }
    _migr_remove_path(group->log_file_path, false, messages);
    _migr_remove_path(group->system_path, false, messages);
  }
  // Without this the second run of the method in the same migration would try to delete objects
  // that are already gone. A failure returns earlier, so the records then stay.
  record.drop_removed_records();
  return true;
}

// Builds a group anew when its generated counterpart has another name. A group in the GENERATE
// state whose name stays the same is left to _migr_reset_generated_objects, which changes its
// paths in place.
bool db_service_mng_c::_migr_generated_sg(ex2k_ha_migration_c& record, const std::string& dc,
                                          ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_generated_sg");
  ZKTR_PRINT(TR_NOTE, "Process generated storage groups\n");
  for (ex2k_migration_sg_info_c* group : record.migration_groups()) {
    if (group->get_state() == EX2K_MIGR_REMOVE) continue;
    ex2k_migration_sg_info_c* generated = group->get_generated();
    if (!generated || group->get_state() == EX2K_MIGR_KEEP) continue;
    const bool renamed = group->cn_name != generated->cn_name;
    if (renamed)
      ZKTR_PRINT(TR_NOTE, "Storage group name %s has different name (%s) on replica\n", group->cn_name.c_str(),
                 generated->cn_name.c_str());
    if (group->get_state() != EX2K_MIGR_GENERATE || !renamed) continue;
    ZKTR_PRINT(TR_NOTE, "Creating Storage group name %s\n", generated->cn_name.c_str());
    if (!_migr_create_sg(record, *generated, dc, messages)) {
      ZKTR_PRINT(TR_ERROR, "Storage group name %s was not created\n", generated->cn_name.c_str());
      return false;
    }
    group->set_state(EX2K_MIGR_REMOVE);  // it goes in the next removal pass
    // Public stores first: the mailbox stores made next may have them for home.
    for (bool private_pass : {false, true})
      for (ex2k_migration_mdb_info_c* db : group->dbs()) {
        // Stores marked for removal are not carried over to the new group.
        const int32_t s = db->get_state();
        if (db->private_mdb != private_pass || (s != EX2K_MIGR_MOVE && s != EX2K_MIGR_KEEP && s != EX2K_MIGR_GENERATE))
          continue;
        ex2k_migration_mdb_info_c* made = nullptr;
        // The counterpart must be of the same kind and have the same name apart from case, so a
        // public and a mailbox store with equal names are not mixed up.
        for (ex2k_migration_mdb_info_c* g : generated->dbs())
          if (g->private_mdb == db->private_mdb && exmc_equal(g->cn_name, db->cn_name)) made = g;
        if (!made) {
          ZKTR_PRINT(TR_ERROR, "Store %s has no counterpart in %s\n", db->cn_name.c_str(), generated->cn_name.c_str());
          continue;
        }
        ZKTR_PRINT(TR_NOTE, private_pass ? "Creating private db name %s\n" : "Creating public db name %s\n",
                   made->cn_name.c_str());
        const bool ok = private_pass ? _migr_create_mail_db(record, *generated, *made, dc, messages)
                                     : _migr_create_pub_db(record, *generated, *made, dc, messages);
        if (!ok) {
          ZKTR_PRINT(TR_ERROR, private_pass ? "Private db name %s was not created\n" : "Public db name %s was not created\n",
                     made->cn_name.c_str());
          return false;
        }
        // KEEP takes both out of the later steps, which act on GENERATE or MOVE, so the new store
        // is neither reset nor created twice.
        db->set_state(EX2K_MIGR_KEEP);
        made->set_state(EX2K_MIGR_KEEP);
      }
    // The new group stays in the record; the old one goes with its removal.
    std::unique_ptr<ex2k_migration_sg_info_c> taken = group->take_generated();
    taken->set_state(EX2K_MIGR_KEEP);
    // The group was held by the old group until now; it must refer to the record that owns it from
    // here on.
    taken->set_owner(&record);
    // Copied out beforehand, as the group itself is handed over in the same call that needs its
    // prefix.
    const std::string prefix = taken->base_name;
    record.storage_groups.emplace_back(prefix, std::move(taken));
  }
  return true;
}

// Gives objects in the GENERATE state their new paths, all stores first and then the groups. A
// directory change comes before the removal of files each time, so a refused change leaves the
// files in place.
bool db_service_mng_c::_migr_reset_generated_objects(ex2000_mng& mng, ex2k_ha_migration_c& record,
                                                     const std::string& dc, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_reset_generated_objects");
  for (ex2k_migration_sg_info_c* group : record.migration_groups())
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      // A store without a pair has nothing it was generated from and is passed over.
      if (db->get_state() != EX2K_MIGR_GENERATE || !db->get_pair()) continue;
      utl_stream_c err;
      const bool ok = db->private_mdb ? mng.change_prv_mdb_paths_dn(db->distinguished_name.c_str(), db->edb_file.c_str(),
                                                                    db->slv_file.c_str(), err, nullptr, exmc_dc_or_none(dc))
                                      : mng.change_pub_mdb_paths_dn(db->distinguished_name.c_str(), db->edb_file.c_str(),
                                                                    db->slv_file.c_str(), err, nullptr, exmc_dc_or_none(dc));
      if (!ok) {
        exmc_append(messages, err.c_str());
        return false;
      }
      // The files come again from the master under these paths.
      _migr_remove_path(db->edb_file, true, messages);
      _migr_remove_path(db->slv_file, true, messages);
    }
  for (ex2k_migration_sg_info_c* group : record.migration_groups()) {
    ex2k_migration_sg_info_c* generated = group->get_generated();
    if (group->get_state() != EX2K_MIGR_GENERATE || !generated) continue;
    // Saved now because the group's fields are overwritten below, while the old directories are
    // removed only after that.
    const std::string old_logs = group->log_file_path, old_system = group->system_path;
    utl_stream_c err;
    if (group->cn_name != generated->cn_name) {
      _migr_create_sg(record, *generated, dc, messages);
      const std::string path = exmc_path(dc, group->distinguished_name);
      if (!mng.delete_sg_group_dn(path.c_str(), err)) {
        exmc_append(messages, err.c_str());
        return false;
      }
      group->cn_name = generated->cn_name;
      group->distinguished_name = generated->distinguished_name;
    } else if (!mng.change_sg_paths_dn(group->distinguished_name.c_str(), generated->log_file_path.c_str(),
                                       generated->system_path.c_str(), err, nullptr, exmc_dc_or_none(dc))) {
      exmc_append(messages, err.c_str());
      return false;
    }
    group->log_file_path = generated->log_file_path;
    group->system_path = generated->system_path;
    // The returned owner is discarded, which destroys the generated group. The paths must be
    // copied before this line, and the pointer generated must not be used after it.
    group->take_generated();
    _migr_remove_path(old_logs, false, messages);
    _migr_remove_path(old_system, false, messages);
  }
  return true;
}

// Creates what is in the MOVE state and sets it to GENERATE at once, so the final mount flag pass
// of the run includes the new stores. Groups marked for removal are left out in both rounds.
bool db_service_mng_c::_migr_create_added_dbs(ex2k_ha_migration_c& record, const std::string& dc,
                                              ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_create_added_dbs");
  for (ex2k_migration_sg_info_c* group : record.migration_groups()) {
    if (group->get_state() == EX2K_MIGR_REMOVE) continue;
    if (group->get_state() == EX2K_MIGR_MOVE) {
      // The group has to exist before a store can be created in it, so this comes ahead of the
      // loop over its stores.
      if (!_migr_create_sg(record, *group, dc, messages)) return false;
      group->set_state(EX2K_MIGR_GENERATE);
    }
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (db->private_mdb || db->get_state() != EX2K_MIGR_MOVE) continue;
      if (!_migr_create_pub_db(record, *group, *db, dc, messages)) return false;
      db->set_state(EX2K_MIGR_GENERATE);
    }
  }
  // A separate round, so the public stores of all groups exist before the first mailbox store is
  // made; one in the first group may need a public store of the last.
  for (ex2k_migration_sg_info_c* group : record.migration_groups()) {
    if (group->get_state() == EX2K_MIGR_REMOVE) continue;
    for (ex2k_migration_mdb_info_c* db : group->dbs()) {
      if (!db->private_mdb || db->get_state() != EX2K_MIGR_MOVE) continue;
      if (!_migr_create_mail_db(record, *group, *db, dc, messages)) return false;
      db->set_state(EX2K_MIGR_GENERATE);
    }
  }
  return true;
}
