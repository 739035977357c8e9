/*
 * Answers a report's questions about its scenario from the configuration snapshot it was given.
 * The lookups tolerate a null snapshot, an unknown host or an index out of range and return a
 * fallback, mostly an empty string, so report writers need no checks of their own. Display texts
 * go through the message store, and file names take their number from the engine's sequence.
 */
#include "reports/report_base.h"

#include <cstdio>

#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Falls back to the message id itself when the store is not loaded or lacks the message, so the
// caller still gets a text to show.
std::string message_text(const char* id) {
  utl_stream_c text;
  if (message_store_c::is_loaded() && message_store_c::_find_message(id, text)) return text.c_str();
  return id;
}

}  // namespace

// The snapshot is kept by pointer and not copied, so it must outlive the report.
report_base_c::report_base_c(const report_conf_s* conf_, uint64_t host, std::string dir, int64_t start,
                             int32_t kind_)
    : host_index(host), start_time(start), conf(conf_), report_dir(std::move(dir)), kind(kind_) {}

report_base_c::~report_base_c() = default;

uint32_t report_base_c::get_scenario_id() const { return conf ? conf->scenario_id : 0; }

std::string report_base_c::get_scenario_name() const { return conf ? conf->scenario_name : std::string(); }

std::string report_base_c::get_host_name(uint64_t host) const {
  if (!conf) return {};
  auto it = conf->hosts.find(host);
  return it == conf->hosts.end() ? std::string() : it->second.name;
}

// Gives 1 for a null snapshot and an unknown host as well as for a host without a parent, so the
// result alone does not tell these cases apart.
uint64_t report_base_c::get_parent_host_index(uint64_t host) const {
  if (!conf) return 1;
  auto it = conf->hosts.find(host);
  return it == conf->hosts.end() || it->second.parent == 0 ? 1 : it->second.parent;
}

// Root directories are those of the reported host, host_index, counted from 0; an index past the
// end gives an empty path.
std::string report_base_c::get_root_dir_path(uint64_t root) const {
  if (!conf) return {};
  auto it = conf->hosts.find(host_index);
  if (it == conf->hosts.end() || root >= it->second.root_dirs.size()) return {};
  return it->second.root_dirs[root];
}

uint64_t report_base_c::num_root_dirs() const {
  if (!conf) return 0;
  auto it = conf->hosts.find(host_index);
  return it == conf->hosts.end() ? 0 : it->second.root_dirs.size();
}

std::string report_base_c::get_application() const {
  // The position is the application index, so the order must stay as it is; an index past the
  // table gives an empty name.
  static const char* const names[] = {"FileServer", "Exchange",   "Oracle", "DB2",  "SQL",
                                      "IIS",        "ControlService", "HyperV", "SharePoint",
                                      "vCenter",    "CRM",        "FullSystem", "CustomApp"};
  if (!conf || conf->application >= sizeof names / sizeof names[0]) return {};
  return names[conf->application];
}

std::string report_base_c::get_product() const {
  // A null snapshot takes the same message as any product other than 0 and 1.
  const uint32_t product = conf ? conf->product : 2;
  return message_text(product == 0 ? "IG03087" : product == 1 ? "IG03088" : "IG03089");
}

std::string report_base_c::get_sync_type(uint32_t type) {
  static const char* const names[] = {"FileSynchronization", "BlockSynchronization", "VolumeSynchronization"};
  return type < 3 ? names[type] : "";
}

std::string report_base_c::_get_localized_string(uint32_t code) {
  ZKTR_ENTRY("report_base_c::_get_localized_string");
  char id[16];
  // Code 3 gives "IM03055". The buffer holds even a ten-digit number: 3 + 10 characters and the
  // end mark.
  std::snprintf(id, sizeof id, "IM0%u", code + 3052);
  std::string text = message_text(id);
  ZKTR_PRINT(TR_NOTE, "mgs_id=%s, msg=%s\n", id, text.c_str());
  return text;
}

// Takes a new number from the sequence, so call it once per report and keep the result, as
// assessment_report_c::init() does.
std::string report_base_c::next_report_path() const {
  // Never cut short: a cut path names another file, the whole one fails to open.
  return report_dir + "/report_" + std::to_string(utl_n::sequential_number()) + ".xml";
}
