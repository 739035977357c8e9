/*
 * Writes a report as one XML file through a single writer, which holds the stack of open nodes.
 * The header leaves its nodes open down to "data", the details append items there, and a summary
 * closes "data" and follows it. _close_report then closes what is still open and appends a comment
 * saying where the items lie in the file. The order is therefore initialize, header, details,
 * summary, close. data_begin, data_end and tbc are noted along the way and written out only at the
 * close. The journal and sync reports add their own host nodes through _on_add_report_header and
 * have their own summaries.
 */
#include "reports/xml_report.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>

#include "platform/clock.h"
#include "reports/report_base.h"
#include "tlog/zktr.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// "h2" and 2 give "h2(2)"; the index is cut to 32 bits for the text.
std::string name_and_index(const std::string& name, uint64_t index) {
  char text[64];
  std::snprintf(text, sizeof text, "(%u)", uint32_t(index));
  return name + text;
}

// "<program dir>/xml/<file>", a drive's "X://" written as "X:/".
std::string schema_path(int32_t kind) {
  utl_stream_c dir;
  utl_n::get_module_dir(nullptr, dir);
  // Only kind 1 takes the replication schema; the assessment kind, 0, shares the one of
  // synchronization and difference.
  std::string path = std::string(dir.c_str()) + "/xml/" + (kind == 1 ? "repl_report.xsd" : "sync_report.xsd");
  if (path.size() > 3 && path[1] == ':' && path[2] == '/' && path[3] == '/') path.erase(3, 1);
  return path;
}

}  // namespace

// The owner is borrowed and must outlive the report: header, items and summaries read names and
// directories through it.
xml_report_c::xml_report_c(report_base_c* owner_, int32_t kind_) : owner(owner_), kind(kind_) {}

xml_report_c::~xml_report_c() = default;

int64_t xml_report_c::now() const { return int64_t(plat::wall_now()); }

// The kind is the index into the table, so the order of the names matters: 1 gives "Replication".
// A kind outside 0 to 3 gives an empty text.
const char* xml_report_c::kind_name(int32_t k) {
  static const char* const names[] = {"Assessment Mode", "Replication", "Synchronization", "Difference"};
  return k >= 0 && k < 4 ? names[k] : "";
}

// Zero stands for "no time" and gives an empty text, as does a time that cannot be converted. The
// text is local time without a zone: with TZ set to UTC, 1772874300 gives "2026-03-07T09:05:00".
std::string xml_report_c::local_time_text(int64_t t) {
  if (t == 0) return {};
  const time_t when = time_t(t);
  struct tm local {};
  if (!localtime_r(&when, &local)) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Joins with exactly one added slash where the root has none at its end: "C:/data" and "a" give
// "C:/data/a", "C:/" and "a" give "C:/a". A null path counts as empty, so "C:/data" alone becomes
// "C:/data/".
std::string xml_report_c::full_path(const std::string& root, const char* path) {
  const std::string rel = path ? path : "";
  // A stream of the root directory itself (":name") is appended as it is.
  if ((!rel.empty() && rel[0] == ':') || root.empty() || root.back() == '/') return root + rel;
  return root + "/" + rel;
}

std::string xml_report_c::full_second_path(const std::string& root, const char* path) {
  const std::string rel = path ? path : "";
  if (!rel.empty() && rel[0] == ':') return root + rel;
  return root + "/" + rel;
}

// Compares the whole name without regard to case, so "REPORT.XSL" matches but a name with a
// directory before it does not. Null gives false.
bool xml_report_c::is_xml_accompanied_files(const char* name) {
  return name && (strcasecmp(name, "report.xsl") == 0 || strcasecmp(name, "old_report.xsl") == 0);
}

// data_begin 0 and tbc -1 mean "not known": a report closed in this state gets -1 for offset, size
// and tbc.
void xml_report_c::_reset_metadata() {
  data_begin = 0;
  data_end = 0;
  tbc = -1;
  rep_records = 0;
}

bool xml_report_c::initialize(const char* path) {
  ZKTR_ENTRY("xml_report_c::initialize");
  _reset_metadata();
  const std::string schema = schema_path(kind);
  return writer.open_xml(path, "report.xsl", schema.c_str(), "zk_report");
}

void xml_report_c::print_header() { _print_header(now()); }

// start goes into the details' start_time, while the run_session node takes the owner's
// start_time; the two may differ.
void xml_report_c::_print_header(int64_t start) {
  ZKTR_ENTRY("xml_report_c::_add_report_header");
  _reset_metadata();
  if (!writer.is_open() || !owner) return;
  writer.open_node("application", xml_writer_c::kind_empty);
  writer.add_attribute("name", owner->get_product().c_str(), true);

  // This node, run_session and report_details are left open on purpose, so that items and summary
  // nest inside them; _close_report closes them.
  writer.open_node("scenario", xml_writer_c::kind_attributes);
  writer.add_attribute("name", owner->get_scenario_name().c_str(), false);
  writer.add_attribute_uint64("id", owner->get_scenario_id(), false);
  writer.add_attribute("type", "DisasterRecovery", true);
  writer.add_node_text("master_host", name_and_index(owner->get_host_name(1), 1).c_str());
  writer.add_node_text("server_type", owner->get_application().c_str());

  writer.open_node("run_session", xml_writer_c::kind_attributes);
  writer.add_attribute("start_time", local_time_text(owner->start_time).c_str(), true);

  // The id joins a sequence number and the local time to the second, as in "12_20260307090600".
  const time_t t = time_t(now());
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  char id[64];
  std::snprintf(id, sizeof id, "%" PRIu64 "_%s", uint64_t(utl_n::sequential_number()), stamp);
  writer.open_node("report_details", xml_writer_c::kind_attributes);
  writer.add_attribute("id", id, false);
  writer.add_attribute("type", kind_name(kind), true);

  // The derived report's nodes must come before start_time, inside report_details and ahead of
  // "data".
  _on_add_report_header();
  writer.add_node_text("start_time", local_time_text(start).c_str());
  writer.open_node("data", xml_writer_c::kind_content);
  data_begin = writer.position();
}

void xml_report_c::print_detail(uint32_t code, uint64_t root, const char* path, int64_t event_time, int64_t bytes,
                                const char* new_path) {
  // Codes from no_item upwards are events that have no item in the report.
  if (code >= no_item || !writer.is_open() || !owner) return;
  const std::string root_path = owner->get_root_dir_path(root);
  writer.open_node("item", xml_writer_c::kind_attributes);
  writer.add_attribute("event", report_base_c::_get_localized_string(code).c_str(), false);
  if (event_time != 0) writer.add_attribute("event_time", local_time_text(event_time).c_str(), false);
  // The tag is ended by a call of its own because event_time, which would be the last attribute,
  // may be left out.
  writer.end_open_tag();
  // A size of 0 is still written; -1 means there is none, and codes 0 and 1 carry no size whatever
  // is passed.
  if (code != 0 && code != 1 && bytes != -1) writer.add_node_int64("bytes", bytes);
  writer.add_node_text("filepath", full_path(root_path, path).c_str());
  if (new_path) writer.add_node_text("new_filepath", full_second_path(root_path, new_path).c_str());
  writer.close_node(nullptr);
}

// Returns the finish time even when no file is open, so a caller can still use it. Expects "data"
// to be the innermost open node, which holds because print_detail closes each item it opens.
int64_t xml_report_c::_close_report_details() {
  const int64_t finish = now();
  if (!writer.is_open()) return finish;
  // Taken before the node is closed, so that the closing tag stays out of the range of the items.
  data_end = writer.position();
  writer.close_node(nullptr);  // "data"
  writer.add_node_text("finish_time", local_time_text(finish).c_str());
  return finish;
}

bool xml_report_c::_close_report() {
  ZKTR_ENTRY("xml_report_c::_close_report");
  if (!writer.is_open()) return false;
  while (writer._cur_node_type() != 0) writer.close_node(nullptr);
  // Both stay -1 unless the header and the end of the details were reached. Positions 101 and 601
  // give offset 100 and size 500; equal positions give size 0, a report without items.
  int64_t offset = -1, size = -1;
  if (data_begin > 0 && data_end >= data_begin) {
    offset = data_begin - 1;
    size = data_end - data_begin;
  }
  // Three 64-bit numbers of up to 20 characters and one of up to 10 fit with room to spare.
  char meta[256];
  std::snprintf(meta, sizeof meta,
                "<?xml version=\"1.0\"?>\r\n<meta_data data_offset=\"%" PRId64 "\" data_size=\"%" PRId64
                "\" tbc=\"%" PRId64 "\" rep_records=\"%u\"/>\r\n",
                offset, size, tbc, rep_records);
  writer.add_comment(meta);
  // A write that failed earlier can show up only here, so the result decides whether the file is
  // whole.
  if (writer.close_xml()) return true;
  ZKTR_PRINT(TR_ERROR, "report file is incomplete (error %u)\n", writer.error());
  return false;
}

void journal_xml_report_c::_on_add_report_header() {
  writer.add_node_text("host", name_and_index(owner->get_host_name(), owner->host_index).c_str());
}

void journal_xml_report_c::_print_sums(const char* tag, const std::vector<report_dir_sum_s>& sums) {
  writer.open_node(tag, xml_writer_c::kind_content);
  const uint64_t roots = owner->num_root_dirs();
  for (uint64_t i = 0; i < roots; ++i) {
    // Each root directory gets a node: a list shorter than the roots is filled up with default
    // sums, and entries past the last root are ignored.
    const report_dir_sum_s s = i < sums.size() ? sums[i] : report_dir_sum_s();
    writer.open_node("dir_sum", xml_writer_c::kind_attributes);
    writer.add_attribute("was_changed", s.last_change ? "true" : "false", true);
    writer.add_node_text("dir_name", owner->get_root_dir_path(i).c_str());
    writer.add_node_uint64("replicated_bytes", s.replicated_bytes);
    writer.add_node_uint64("changed_files", s.changed_files);
    writer.add_node_uint64("removed_files", s.removed_files);
    writer.add_node_uint64("renamed_files", s.renamed_files);
    if (s.last_change) writer.add_node_text("last_change", local_time_text(s.last_change).c_str());
    writer.close_node(nullptr);
  }
  writer.close_node(nullptr);
}

void journal_xml_report_c::print_summary(int64_t* finish, int64_t bytes_changed,
                                         const std::vector<report_dir_sum_s>& period,
                                         const std::vector<report_dir_sum_s>& running) {
  // Comes first so that finish is set even if the report is not open.
  const int64_t end = _close_report_details();
  if (finish) *finish = end;
  if (!writer.is_open()) return;
  writer.open_node("summary", xml_writer_c::kind_content);
  writer.add_node_int64("bytes_changed", bytes_changed);
  // Kept for the metadata, so the summary has to be printed before _close_report.
  tbc = bytes_changed;
  _print_sums("current_sum", period);
  _print_sums("total_sum", running);
  writer.close_node(nullptr);
}

void sync_xml_report_c::_on_add_report_header() {
  writer.open_node("method", xml_writer_c::kind_content);
  writer.add_node_text("type", report_base_c::get_sync_type(sync_type).c_str());
  // The element states the opposite of the flag: comparing all files means none is skipped for
  // equal time and size.
  writer.add_node_text("ignore_same_time_size_files", compare_all_files ? "false" : "true");
  writer.close_node(nullptr);
  writer.open_node("participants", xml_writer_c::kind_content);
  // The host of this report is the replica; its parent in the scenario is named as the master.
  const uint64_t parent = owner->get_parent_host_index(owner->host_index);
  writer.add_node_text("master_host", name_and_index(owner->get_host_name(parent), parent).c_str());
  writer.add_node_text("replica_host", name_and_index(owner->get_host_name(), owner->host_index).c_str());
  writer.close_node(nullptr);
}

void sync_xml_report_c::print_summary(const counters_s& c) {
  _close_report_details();
  if (!writer.is_open()) return;
  // One counter other than zero is enough: a single kept file makes was_changed "true" even with
  // no bytes changed.
  const bool changed = c.bytes_changed || c.files_modified || c.attrs_modified || c.files_removed ||
                       c.files_kept || c.dirs_created || c.security_changes;
  writer.open_node("summary", xml_writer_c::kind_attributes);
  writer.add_attribute("was_changed", changed ? "true" : "false", true);
  writer.add_node_uint("files_removed", c.files_removed);
  writer.add_node_uint("files_kept", c.files_kept);
  writer.add_node_uint("files_modified", c.files_modified);
  writer.add_node_uint("dirs_created", c.dirs_created);
  writer.add_node_uint("attrs_modified", c.attrs_modified);
  writer.add_node_uint("security_changes", c.security_changes);
  writer.add_node_int64("bytes_changed", c.bytes_changed);
  writer.close_node(nullptr);
  tbc = c.bytes_changed;
}
