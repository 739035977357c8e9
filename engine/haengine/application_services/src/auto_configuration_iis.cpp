// IIS: the comparison of the two hosts' settings texts and their apply on the
// replica. The apply keeps the metabase and the IIS 7 configuration file (the
// FTP data and sections go there) as they were before it, in files of their
// own, until it has finished: a failing apply puts both back, and an apply
// the engine never finished is put back before the next one and at start.
// The metabase's copy is written last and dropped first: while it is there,
// the configuration file's copy beside it is whole (none: there was no file).
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/ha_info.h"
#include "iis/metabase.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr const char* autocfg_iis_attr = "iis_setting";

std::string autocfg_iis_backup_file() { return plat::host_path("iis/metabase.autocfg"); }
std::string autocfg_iis_apphost_file() { return plat::host_path("iis/applicationHost.config"); }
std::string autocfg_iis_apphost_backup_file() { return plat::host_path("iis/applicationHost.autocfg"); }

xml_item_c* autocfg_iis_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  xml_tree_attach(item, parent);  // cannot fail for a fresh item under a live parent
  return item;
}

enum autocfg_iis_read_e { autocfg_iis_read, autocfg_iis_absent, autocfg_iis_unreadable };

autocfg_iis_read_e autocfg_iis_read_file(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? autocfg_iis_absent : autocfg_iis_unreadable;
  std::string all;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) all.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return autocfg_iis_unreadable;
  *text = std::move(all);
  return autocfg_iis_read;
}

bool autocfg_iis_read_backup(std::string* text) {
  return autocfg_iis_read_file(autocfg_iis_backup_file(), text) == autocfg_iis_read;
}

// The configuration file's text before the apply (none: no copy), then the
// metabase's, kept until it ends.
bool autocfg_iis_keep_metabase() {
  ZKTR_ENTRY("autocfg_iis_keep_metabase");
  iis::metabase_c mb;
  std::string error;
  if (!mb.load(&error)) {
    ZKTR_PRINT(TR_ERROR, "The IIS metabase cannot be read: %s\n", error.c_str());
    return false;
  }
  plat::make_dirs(plat::host_path("iis"));
  if (::unlink(autocfg_iis_apphost_backup_file().c_str()) != 0 && errno != ENOENT) {
    ZKTR_PRINT(TR_ERROR, "An old copy of the IIS configuration file cannot be removed (errno %d)\n", errno);
    return false;
  }
  std::string apphost;
  plat::lock_file_c lock(plat::host_path("iis/applicationHost.lock"));
  const autocfg_iis_read_e read = lock.open() ? autocfg_iis_read_file(autocfg_iis_apphost_file(), &apphost)
                                              : autocfg_iis_unreadable;
  if (read == autocfg_iis_unreadable ||
      (read == autocfg_iis_read && !plat::write_file_atomic(autocfg_iis_apphost_backup_file(), apphost, 0600))) {
    ZKTR_PRINT(TR_ERROR, "The IIS configuration file cannot be kept before the apply\n");
    return false;
  }
  return plat::write_file_atomic(autocfg_iis_backup_file(), mb.to_text(), 0600);
}

// The configuration file as it was before the apply: its copy's text, or
// no file when there was none.
bool autocfg_iis_put_back_apphost() {
  ZKTR_ENTRY("autocfg_iis_put_back_apphost");
  std::string kept;
  const autocfg_iis_read_e read = autocfg_iis_read_file(autocfg_iis_apphost_backup_file(), &kept);
  plat::lock_file_c lock(plat::host_path("iis/applicationHost.lock"));
  if (read == autocfg_iis_unreadable || !lock.open()) {
    ZKTR_PRINT(TR_ERROR, "The kept IIS configuration file cannot be put back\n");
    return false;
  }
  if (read == autocfg_iis_read) return plat::write_file_atomic(autocfg_iis_apphost_file(), kept, 0600);
  return ::unlink(autocfg_iis_apphost_file().c_str()) == 0 || errno == ENOENT;
}

bool autocfg_iis_put_back(const std::string& text) {
  ZKTR_ENTRY("autocfg_iis_put_back");
  iis::metabase_c mb;
  std::string error;
  if (!mb.load_text(text, &error)) {
    ZKTR_PRINT(TR_ERROR, "The kept IIS metabase is damaged: %s\n", error.c_str());
    return false;
  }
  plat::lock_file_c lock(plat::host_path("iis/metabase.lock"));
  return lock.open() && mb.save();
}

void autocfg_iis_drop_backup() {
  ::unlink(autocfg_iis_backup_file().c_str());
  ::unlink(autocfg_iis_apphost_backup_file().c_str());
}

bool autocfg_iis_fail(utl_stream_c& message, const char* trace) {
  ZKTR_ENTRY("autocfg_iis_fail");
  ZKTR_PRINT(TR_ERROR, "%s", trace);
  message_c m("ER00644");
  message << m.text();
  return false;
}

}  // namespace

bool auto_configuration_iis_c::restore_interrupted_apply() {
  ZKTR_ENTRY("auto_configuration_iis_c::restore_interrupted_apply");
  std::string kept;
  if (!autocfg_iis_read_backup(&kept)) return true;
  ZKTR_PRINT(TR_WARNING,
             "An IIS configuration was interrupted: the metabase and configuration file before it are put back\n");
  if (!autocfg_iis_put_back_apphost() || !autocfg_iis_put_back(kept)) return false;
  autocfg_iis_drop_backup();
  return true;
}

bool auto_configuration_iis_c::_compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                                   utl_stream_c& out, std::vector<message_c>& messages, bool& needed,
                                                   bool& possible) {
  ZKTR_ENTRY("auto_configuration_iis_c::_compare_db_configs");
  if (!scenario) {
    ZKTR_PRINT(TR_ERROR, "Unknown parameter.  IIS configurations can't be compared.\n");
    messages.emplace_back("ER00642");
    return false;
  }
  if (!master.initialised || !replica.initialised) {
    ZKTR_PRINT(TR_ERROR, "IIS HA information is not initialized.\n");
    messages.emplace_back("ER00643");
    return false;
  }
  xml_tree_c tree(new xml_item_c("migration_doc_root"));
  xml_item_c* data = autocfg_iis_child(tree.root(), "migration_data_root");
  autocfg_iis_child(data, "migration_source_root")->set_attribute(autocfg_iis_attr, "");
  xml_item_c* target = autocfg_iis_child(data, "migration_target_root");
  target->set_attribute(autocfg_iis_attr, "");
  xml_item_c* state = autocfg_iis_child(target, "autoconfig_state_info");
  xml_item_c* config = autocfg_iis_child(tree.root(), "rep_config_info");
  const std::string& ours = master.iis_record.settings_text();
  const std::string& theirs = replica.iis_record.settings_text();
  needed = ours.size() != theirs.size() || strcasecmp(ours.c_str(), theirs.c_str()) != 0;
  if (needed) {
    config->set_attribute(autocfg_iis_attr, ours.c_str());
    state->set_attribute(autocfg_iis_attr, 3u);
  }
  possible = true;
  out.truncate(0);
  tree.save_to_stream(out, true);
  return true;
}

bool auto_configuration_iis_c::_autoconfig_replica(const utl_stream_c& text, utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_iis_c::_autoconfig_replica");
  xml_tree_c tree;
  if (!_parse_text(text.c_str(), tree)) return true;  // no "rep_config_info" in it
  xml_item_c* config = _first_item(tree.root(), {"rep_config_info"});
  if (!config || !config->find_attribute(autocfg_iis_attr)) return true;
  const char* settings = config->attribute_text(autocfg_iis_attr);
  xml_tree_c document;
  if (!settings || std::strlen(settings) > max_settings_bytes ||
      !document.load_from_secret_str(settings, std::strncmp(settings, "<?xml", 5) == 0))
    return autocfg_iis_fail(message, "Failed to read IIS setting.\n");
  if (!document.root()) return autocfg_iis_fail(message, "Failed to apply metadata to IIS sever.\n");

  // A key without data items writes nothing; the writer refuses the master
  // root's empty key that the export lists first.
  for (xml_item_c* key = document.root()->first_child_item(); key;) {
    xml_item_c* next = key->next_sibling_item();
    if (key->name_equals("MDKey") && !key->first_child_item()) document.remove(key);
    key = next;
  }
  if (!restore_interrupted_apply()) return autocfg_iis_fail(message, "Failed to init IIS config.\n");
  iis_auto_config_c writer;
  if (!writer.init(nullptr, "localhost")) return autocfg_iis_fail(message, "Failed to init IIS config.\n");
  if (!autocfg_iis_keep_metabase()) {
    writer.release();
    return autocfg_iis_fail(message, "Failed to init IIS config.\n");
  }
  const int32_t status = writer._set_all_keys(document.root(), {});
  writer.release();
  if (status != 0) {
    // The apply stopped part way: the metabase goes back to what it was.
    restore_interrupted_apply();
    return autocfg_iis_fail(message, "Failed to apply metadata to IIS sever.\n");
  }
  autocfg_iis_drop_backup();
  return true;
}
