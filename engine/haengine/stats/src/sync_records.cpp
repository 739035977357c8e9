/*
 * Keeps the progress of a synchronisation: one record for each root directory with totals of bytes
 * and files, and beneath it records for single large files. Callers report events such as a file
 * found, compared, sent or failed; each moves the root's totals and then the file's own record, if
 * there is one, found by its relative path in a list sorted by name. Remaining time is
 * extrapolated from the totals. to_xml and from_xml carry the records as attributes whose order
 * matters, so the two must be changed together. The short record holds just a name, a state and
 * two counters.
 */
#include "stats/sync_records.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "stats_xml.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

using namespace stats_xml_n;

namespace {

// A text's index is its state number, as file_state_name indexes the table directly. The texts are
// also what the XML holds, so a record written with a text that is no longer listed fails to load.
const char* const state_texts[] = {"Initial", "Compared", "ToSend/Sent", "CompareAndSend", "Finished"};
// 50 * 1024 * 1024 bytes, used when the setting is absent, unreadable or not positive.
constexpr int64_t default_threshold = 52428800;

const char* const shadow_prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

// Brings paths to one kind of slash so that they can be compared byte by byte; null gives an empty
// string.
std::string slashed(const char* text) {
  std::string s(text ? text : "");
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Counters that are decreased stop at 0 rather than wrapping.
void decrement(uint64_t& counter) {
  if (counter) --counter;
}

std::string date_text(int64_t seconds) {
  char buffer[128] = "";
  date_time_c(seconds).as_string(buffer, sizeof buffer, 5);
  return buffer;
}

// Attributes from index first on, matched against names in their order: the
// search for each goes on after the name matched last, so each is taken once
// and those present must keep the order. The first attribute that matches no
// remaining name ends the reading.
void read_in_order(xml_item_c* item, size_t first, const char* const* names, size_t count,
                   const std::function<void(size_t, labeled_value_c*)>& take) {
  // With the names FileName, State, InitTime, the attributes FileName and InitTime are taken as 0
  // and 2, and State is passed over. With State first, a FileName after it matches nothing and the
  // reading stops.
  size_t next = 0;
  for (size_t a = first; a < item->attribute_count(); ++a) {
    labeled_value_c* v = item->attribute_at(a);
    size_t n = next;
    while (n < count && !v->has_label(names[n])) ++n;
    if (n == count) return;
    take(n, v);
    next = n + 1;
  }
}

std::string text_of(labeled_value_c* v) {
  const char* t = v->as_text();
  return t ? t : "";
}

// The name, state, times and sizes a file's and a root directory's records
// start with; false for a later attribute.
template <class R>
bool read_leading_fields(R& r, size_t at, labeled_value_c* v) {
  // The cases are positions in the name tables of both from_xml methods, whose first six entries
  // must therefore stay the same.
  switch (at) {
    case 0: r.file_name = text_of(v); return true;
    case 1: r.state = sync_records_n::file_state_by_name(v->as_text()); return true;
    case 2: r.init_time = v->as_int64(); return true;
    case 3: r.past_time = v->as_int64(); return true;
    case 4: r.total_byte = v->as_int64(); return true;
    case 5: r.saved_byte = v->as_int64(); return true;
    default: return false;
  }
}

bool put_text(xml_item_c* item, const char* name, const std::string& text) {
  return item->set_attribute(name, text.c_str()) != nullptr;
}

}  // namespace

// ----- helpers

int32_t sync_records_n::file_state_by_name(const char* name) {
  // A text that is not in the table gives fs_none, by which from_xml knows an invalid record.
  return utl_n::position_in(name, state_texts, 5, fs_none);
}

// An out-of-range state gives an empty string, so the result can be used as text without a null
// test.
const char* sync_records_n::file_state_name(int32_t state) {
  return state >= 0 && state < 5 ? state_texts[state] : "";
}

// Starts with the largest unit that is not zero and then shows all smaller ones: 59 gives "59s",
// 3600 gives "1h 0m 0s" and 93784 gives "1days 2h 3m 4s". dump() shows a negative time as "?"
// instead of passing it here.
std::string sync_records_n::format_duration(int64_t seconds) {
  char buffer[96];
  const long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  if (seconds == 0) return "0";
  if (seconds < 60)
    snprintf(buffer, sizeof buffer, "%llds", s);
  else if (seconds < 3600)
    snprintf(buffer, sizeof buffer, "%lldm %llds", m, s);
  else if (seconds < 86400)
    snprintf(buffer, sizeof buffer, "%lldh %lldm %llds", h, m, s);
  else
    snprintf(buffer, sizeof buffer, "%llddays %lldh %lldm %llds", d, h, m, s);
  return buffer;
}

int64_t sync_records_n::large_file_threshold() {
  static cfg_setting_ct<int64_t> threshold([] {
    int64_t value = default_threshold;
    if (cfg_value_c* v = cfg_find_value("BDMaxFileSizeToSendWholly", nullptr)) {
      long long read = 0;
      // A value of 0 or less is ignored, as it would give every file with a path a record of its
      // own.
      if (v->try_int64(read) && read > 0) value = read;
    }
    return value;
  });
  return threshold.get();
}

// ----- synch_file_stat_data_s

namespace {

// Assumes that the rest goes at the pace so far: with total 1000 and 250 processed in 30 seconds,
// (1000 / 250 - 1) * 30 gives 90 seconds. -1 means that no estimate is possible, and a finished
// record has 0 left.
int64_t time_left_of(int32_t state, int64_t past, int64_t to_send, int64_t synch, int64_t saved, int64_t total) {
  if (state == fs_finished) return 0;
  if (past <= 0) return -1;
  const int64_t processed = sat_add(sat_add(to_send, synch), saved);
  // The first test prevents a division by zero, the second a negative result when more was
  // processed than the total says.
  if (processed > 0 && total >= processed)
    return truncated((static_cast<double>(total) / static_cast<double>(processed) - 1.0) * static_cast<double>(past));
  return -1;
}

}  // namespace

int64_t synch_file_stat_data_s::time_left() const {
  return time_left_of(state, past_time, to_send_byte, synch_byte, saved_byte, total_byte);
}

bool synch_file_stat_data_s::to_xml(xml_item_c* item) {
  if (!item) return false;
  // The names follow the order of the table in from_xml, without which read_in_order would lose
  // some of them. PastDateTime is the end time, start plus duration, and stays empty until the
  // file is finished. The first attribute that cannot be set ends the chain.
  const bool ok = put_text(item, "FileName", file_name) &&
                  put_text(item, "State", sync_records_n::file_state_name(state)) &&
                  put(item, "InitTime", init_time) && put(item, "PastTime", past_time) &&
                  put(item, "TotalByte", total_byte) && put(item, "SavedByte", saved_byte) &&
                  put(item, "ToSebdByte", to_send_byte) && put(item, "synch_byte", synch_byte) &&
                  put(item, "FailedFile", failed) && put_text(item, "InitDateTime", date_text(init_time)) &&
                  put_text(item, "PastDateTime", state == fs_finished ? date_text(sat_add(init_time, past_time)) : "");
  // Cleared even when an attribute could not be set; the result alone tells of the failure.
  changed = false;
  return ok;
}

bool synch_file_stat_data_s::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("synch_file_stat_data_s::from_xml");
  file_name.clear();
  init_time = past_time = total_byte = saved_byte = synch_byte = 0;
  state = fs_none;
  // A record that was read back counts as changed and is marked to be written out again.
  changed = in_xml = true;
  if (!item) return false;
  static const char* const names[] = {"FileName",  "State",      "InitTime",   "PastTime",
                                      "TotalByte", "SavedByte",  "ToSebdByte", "synch_byte",
                                      "FailedFile", "InitDateTime", "PastDateTime"};
  read_in_order(item, 0, names, 11, [&](size_t n, labeled_value_c* v) {
    if (read_leading_fields(*this, n, v)) return;
    switch (n) {
      case 6: to_send_byte = v->as_int64(); break;
      case 7: synch_byte = v->as_int64(); break;
      case 8: failed = v->as_bool(); break;
      // The two date texts are matched but dropped, since to_xml derives them from the times.
      default: break;
    }
  });
  // Only the name and a known state are required; other attributes may be absent.
  if (file_name.empty() || state == fs_none) {
    ZKTR_PRINT(TR_ERROR, "Invalid XML node \"%s\" of file statistics data\n", start_tag(item).c_str());
    return false;
  }
  return true;
}

void synch_file_stat_data_s::dump(utl_stream_c& stream) const {
  std::string out = "FileName " + file_name + " State " + sync_records_n::file_state_name(state) + "\n";
  out += "TotalByte " + std::to_string(total_byte) + " SavedByte " + std::to_string(saved_byte) + "\n";
  out += "ToSebdByte " + std::to_string(to_send_byte) + " synch_byte " + std::to_string(synch_byte);
  if (failed) out += " FailedFile 1";
  out += "\n";
  stream << out.c_str();
}

// ----- synch_root_dir_stat_data_s

synch_root_dir_stat_data_s::synch_root_dir_stat_data_s(const std::string& path)
    : threshold(sync_records_n::large_file_threshold()), file_name(path) {
  init_time = _now();
}

// Keeps file_name and threshold, so the record can start over for the same directory.
void synch_root_dir_stat_data_s::reset() {
  files.clear();
  changed = true;
  state = fs_initial;
  init_time = _now();
  past_time = total_byte = saved_byte = synch_byte = to_send_byte = failed_byte = orig_synch_byte = 0;
  total_num_files = saved_num_files = synch_file = mapped_num_files = failed_file = completed_num_files = 0;
}

bool synch_root_dir_stat_data_s::get_relative_path(const char* path, std::string& out) const {
  ZKTR_ENTRY("synch_root_dir_stat_data_s::get_relative_path");
  // A path that is not a full one is taken as relative already; null gives an empty path and still
  // succeeds.
  if (!path || !path_n::is_full_path_name(path)) {
    out = path ? path : "";
    return true;
  }
  const char* root = file_name.c_str();
  const size_t length = file_name.size();
  // The length test keeps path[length] below within the string.
  if (length && utl_n::utf8_prefix_strnicmp(root, path) == 0 && strlen(path) >= length) {
    // The slash proves that the match ends at a whole name: for the root "D:/data", "D:/data/a"
    // gives "a", while "D:/database/a" has a "b" in this place and is not taken.
    if (path[length] == '/') {
      out = path + length + 1;
      return true;
    }
    // A drive root such as "D:/" ends in its own slash, so the relative path begins right after
    // it: "D:/a" gives "a".
    if (length == 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '/') {
      out = path + 3;
      return true;
    }
    if (path_n::is_volume_guid_path(path, true)) {
      out = path + length;
      return true;
    }
  } else if (path_n::is_shadow_copy_path(path)) {
    // A shadow copy path does not begin with the root's drive or volume, so both sides are
    // compared without that part: for the root "D:/data" root_part is "data". This comparison is
    // by bytes and heeds case, unlike the prefix test above.
    const std::string inside = slashed(path_n::shadow_copy_relative_path(path));
    std::string root_part;
    if (path_n::is_volume_guid_path(root, true)) {
      const char* r = path_n::volume_guid_relative_path(root);
      root_part = slashed(r ? r : "");
    } else if (length >= 3) {
      root_part = slashed(root + 3);
    }
    if (inside.compare(0, root_part.size(), root_part) == 0) {
      size_t at = root_part.size();
      // Drops the slash between the root and the rest; for a path that is the root itself nothing
      // is left and out becomes empty.
      if (at < inside.size() && inside[at] == '/') ++at;
      out = inside.substr(at);
      return true;
    }
  } else if (path_n::is_volume_guid_path(path, true) && strlen(path) >= 49) {
    // The length was tested above, so rest points at most at the terminating zero.
    const char* rest = path + 49;
    if (*rest == '/') ++rest;
    out = rest;
    return true;
  }
  // out is left unchanged here. The counting methods then treat the file as one without a record,
  // and their totals still move.
  ZKTR_PRINT(TR_ERROR, "Invalid file path\"%s\" is passed to directory \"%s\"\n", path, root);
  return false;
}

synch_file_stat_data_s* synch_root_dir_stat_data_s::find_file(const std::string& relative) {
  for (auto& f : files) {
    const int c = f.file_name.compare(relative);
    if (c == 0) return &f;
    // The list is sorted by name, so a greater name proves that the one looked for is absent.
    if (c > 0) break;
  }
  return nullptr;
}

void synch_root_dir_stat_data_s::insert_sorted(synch_file_stat_data_s&& record) {
  // Stable among equal names: after the last record that does not sort after it.
  auto at = std::upper_bound(files.begin(), files.end(), record.file_name,
                             [](const std::string& name, const synch_file_stat_data_s& f) { return name < f.file_name; });
  files.insert(at, std::move(record));
}

// Null means that the file has no record of its own, and callers then move only the root's totals.
// The pointer leads into files, so it must not be kept across an insertion.
synch_file_stat_data_s* synch_root_dir_stat_data_s::_file(const char* path) {
  // Most roots have no large file recorded: no relative path made for each file counted.
  if (!path || files.empty()) return nullptr;
  std::string relative;
  if (!get_relative_path(path, relative)) return nullptr;
  return find_file(relative);
}

void synch_root_dir_stat_data_s::add_found_file(const char* path, int64_t size) {
  _touch();
  total_byte += size;
  ++total_num_files;
  // Every file is in the totals by now; only one of at least threshold bytes gets a record of its
  // own.
  if (size < threshold || !path) return;
  std::string relative;
  if (!get_relative_path(path, relative)) return;
  synch_file_stat_data_s record(relative, size, _now());
  // Every large file is recorded, but at most in_xml_limit of them, the largest, are marked for
  // the XML. If the smallest marked one has 60 MB, a new file of 80 MB takes over its mark, while
  // one of 55 MB or 60 MB goes into the list unmarked.
  if (static_cast<int64_t>(files.size()) >= in_xml_limit) {
    synch_file_stat_data_s* smallest = nullptr;
    for (auto& f : files)
      if (f.in_xml && (!smallest || f.total_byte < smallest->total_byte)) smallest = &f;
    if (smallest && smallest->total_byte < size)
      smallest->in_xml = false;
    else
      record.in_xml = false;
  }
  insert_sorted(std::move(record));
}

void synch_root_dir_stat_data_s::add_found_files(uint64_t files, int64_t bytes) {
  _touch();
  total_byte += bytes;
  total_num_files += files;
}

void synch_root_dir_stat_data_s::file_compared(const char* path) {
  _touch();
  // Moved on only from fs_initial, so that a file compared late does not take back a root that is
  // already sending.
  if (state == fs_initial) state = fs_compared;
  if (synch_file_stat_data_s* f = _file(path)) {
    f->touch(_now());
    f->state = fs_compared;
  }
}

void synch_root_dir_stat_data_s::add_compared_bytes(const char* path, int64_t bytes, bool equal) {
  // Returns before _touch(), so an empty report leaves the record as it was.
  if (bytes == 0) return;
  _touch();
  if (equal)
    saved_byte += bytes;
  else
    to_send_byte += bytes;
  synch_file_stat_data_s* f = _file(path);
  if (!f) return;
  f->touch(_now());
  if (equal) {
    f->saved_byte += bytes;
    return;
  }
  // Both counters at 0 mean that no difference was known yet. The file is thus counted once, at
  // its first differing block, however many follow.
  if (f->to_send_byte == 0 && f->synch_byte == 0) {
    f->state = fs_compare_and_send;
    ++synch_file;
    ++mapped_num_files;
    if (state == fs_initial || state == fs_compared) state = fs_compare_and_send;
  }
  f->to_send_byte += bytes;
}

void synch_root_dir_stat_data_s::file_to_send(const char* path) {
  _touch();
  if (state == fs_initial || state == fs_compared || state == fs_compare_and_send) state = fs_to_send;
  if (synch_file_stat_data_s* f = _file(path)) {
    f->touch(_now());
    f->state = fs_to_send;
  }
}

void synch_root_dir_stat_data_s::switch_to_whole_file(const char* path, int64_t size, int64_t to_send_before) {
  _touch();
  if (state == fs_initial || state == fs_compared || state == fs_compare_and_send) state = fs_to_send;
  // The file no longer goes out as differing blocks, so it leaves the mapped files but stays
  // counted in synch_file.
  decrement(mapped_num_files);
  synch_file_stat_data_s* f = _file(path);
  const int64_t total = f ? f->total_byte : size;
  const int64_t equal = f ? f->saved_byte : 0;
  const int64_t before = f ? f->to_send_byte : to_send_before;
  // Takes the file's earlier share out of the totals and then adds its full size. With 30 saved
  // and 20 to send of a file of 100, root totals of 500 saved and 200 to send become 470 and 280.
  // The tests keep the totals from going negative.
  if (saved_byte >= equal) saved_byte -= equal;
  if (to_send_byte >= before) to_send_byte -= before;
  to_send_byte += total;
  if (f) {
    f->touch(_now());
    f->state = fs_to_send;
    f->saved_byte = 0;
    f->to_send_byte = f->total_byte;
  }
}

void synch_root_dir_stat_data_s::file_identical(const char* path, int64_t size) {
  _touch();
  ++saved_num_files;
  ++completed_num_files;
  synch_file_stat_data_s* f = _file(path);
  // The size in the record is preferred to the caller's.
  saved_byte += f ? f->total_byte : size;
  if (f) {
    f->touch(_now());
    f->state = fs_finished;
    // Nothing is left to send, so the whole size moves to saved_byte and the three counters again
    // add up to the total.
    f->synch_byte = 0;
    f->to_send_byte = 0;
    f->saved_byte = f->total_byte;
  }
}

void synch_root_dir_stat_data_s::file_saved(const char* path, bool not_finished) {
  _touch();
  ++saved_num_files;
  // A file that is not finished counts as saved but not yet as completed. Unlike file_identical,
  // this method leaves the root's byte totals alone.
  if (!not_finished) ++completed_num_files;
  if (synch_file_stat_data_s* f = _file(path)) {
    f->touch(_now());
    f->state = fs_finished;
    f->synch_byte = 0;
    f->to_send_byte = 0;
    f->saved_byte = f->total_byte;
  }
  _check();
}

void synch_root_dir_stat_data_s::file_failed(const char* path, int64_t size) {
  _touch();
  ++failed_file;
  ++completed_num_files;
  if (synch_file_stat_data_s* f = _file(path)) {
    failed_byte += f->total_byte;
    // Bytes to send show that the file was counted as one to synchronise, and this takes the count
    // back. A record without any was not counted that way, so the counters stay.
    if (f->to_send_byte > 0) {
      decrement(synch_file);
      decrement(mapped_num_files);
    }
    f->touch(_now());
    f->state = fs_finished;
    f->failed = true;
  } else {
    failed_byte += size;
    // Without a record there is no telling whether the file was counted; decrement() at least
    // stops at 0.
    decrement(synch_file);
    decrement(mapped_num_files);
  }
  _check();
}

void synch_root_dir_stat_data_s::update_overall_data(uint64_t files_count, int64_t bytes, bool equal,
                                                     const char* path) {
  _touch();
  if (equal) {
    // Null and empty differ: a null path reports totals for files without a name and is counted,
    // while an empty one only moves the state.
    if (!path || *path) {
      saved_byte += bytes;
      completed_num_files += files_count;
      saved_num_files += files_count;
    }
    if (state == fs_initial) state = fs_compared;
  } else {
    to_send_byte += bytes;
    if (state == fs_initial || state == fs_compared) state = fs_compare_and_send;
  }
  // Only a report on one named file can be applied to a file's record.
  if (path && *path && files_count == 1)
    if (synch_file_stat_data_s* f = _file(path)) {
      f->touch(_now());
      if (equal) {
        f->state = fs_finished;
        f->saved_byte = bytes;
      } else {
        f->state = fs_to_send;
        f->to_send_byte = bytes;
        // What need not be sent counts as saved: 30 bytes to send of a file of 100 leave 70 saved.
        if (bytes < f->total_byte) f->saved_byte = f->total_byte - bytes;
      }
    }
  _check();
}

void synch_root_dir_stat_data_s::add_finished_files(uint64_t count, bool failed) {
  _touch();
  completed_num_files += count;
  if (failed)
    failed_file += count;
  else
    synch_file += count;
  _check();
}

void synch_root_dir_stat_data_s::file_acknowledged(const char* path, int64_t bytes, bool finished) {
  _touch();
  if (finished) ++completed_num_files;
  if (synch_file_stat_data_s* f = _file(path)) {
    f->changed = true;
    // The bytes are not added here; they only show that data has arrived. synch_byte is raised by
    // add_sent_bytes, so if that ran first for the same data, this test would find it above 0 and
    // leave the file uncounted.
    if (f->synch_byte == 0 && bytes > 0) {
      ++synch_file;
      ++mapped_num_files;
    }
    if (finished) f->state = fs_finished;
  }
  if (finished) _check();
}

void synch_root_dir_stat_data_s::file_sent(const char* path, int64_t size, bool failed) {
  _touch();
  ++completed_num_files;
  if (failed) {
    failed_byte += size;
    ++failed_file;
  } else {
    ++synch_file;
  }
  if (synch_file_stat_data_s* f = _file(path)) {
    f->changed = true;
    f->state = fs_finished;
    if (failed) f->failed = true;
  }
  _check();
}

void synch_root_dir_stat_data_s::add_sent_bytes(const char* path, int64_t bytes, std::optional<int64_t> second) {
  // Capped, so that progress never exceeds what is to be sent: 90 sent plus 20 with 100 to send
  // gives 100.
  synch_byte = std::min(synch_byte + bytes, to_send_byte);
  // second, when given, replaces bytes here and in the file's record; without it, both totals grow
  // by the same amount.
  orig_synch_byte = std::min(orig_synch_byte + second.value_or(bytes), to_send_byte);
  // This name counts in the root's totals but is never looked up as a file.
  if (!path || strcmp(path, "SyncJobData") == 0) return;
  if (synch_file_stat_data_s* f = _file(path)) {
    f->synch_byte += second.value_or(bytes);
    // The record is touched only when the file's last byte is sent, not at every block.
    if (f->synch_byte >= f->to_send_byte) {
      f->synch_byte = f->to_send_byte;
      f->touch(_now());
    }
  }
}

void synch_root_dir_stat_data_s::finish(bool keep_file_states) {
  // Makes the totals agree, so that saved plus to send equals the total. With total 1000 and 300
  // to send, 500 saved is raised to 700, while 800 saved raises the total to 1100.
  if (to_send_byte + saved_byte < total_byte)
    saved_byte = total_byte - to_send_byte;
  else
    total_byte = to_send_byte + saved_byte;
  orig_synch_byte = to_send_byte;
  if (completed_num_files != total_num_files) {
    completed_num_files = total_num_files;
    state = fs_finished;
  }
  if (!keep_file_states)
    for (auto& f : files) f.state = fs_finished;
}

void synch_root_dir_stat_data_s::volume_confirom_receive(const char* volume, bool failed) {
  ZKTR_ENTRY("synch_root_dir_stat_data_s::volume_confirom_receive");
  const char* v = volume ? volume : "";
  ZKTR_PRINT(TR_DEBUG, "Statistic: Confirm %s to receive on volume [%s]\n", failed ? "failed" : "succeed", v);
  ZKTR_PRINT(TR_DEBUG, "Statistic: To be sent length is %lld, already sync length is %lld on volume [%s]\n",
             static_cast<long long>(to_send_byte), static_cast<long long>(synch_byte), v);
  // A confirmation closes the volume either way: failed only changes the trace, and everything to
  // be sent then counts as sent.
  synch_byte = to_send_byte;
  state = fs_finished;
  _touch();
}

int64_t synch_root_dir_stat_data_s::time_left() const {
  return time_left_of(state, past_time, to_send_byte, synch_byte, saved_byte, total_byte);
}

bool synch_root_dir_stat_data_s::to_xml(xml_item_c* item) {
  if (!item) return false;
  bool ok = put_text(item, "FileName", file_name) &&
            put_text(item, "State", sync_records_n::file_state_name(state)) && put(item, "InitTime", init_time) &&
            put(item, "PastTime", past_time) && put(item, "TotalByte", total_byte) &&
            put(item, "SavedByte", saved_byte) && put(item, "synch_byte", synch_byte) &&
            put(item, "ToSebdByte", to_send_byte) && put(item, "TotalNumFiles", total_num_files) &&
            put(item, "SavedNumFiles", saved_num_files) && put(item, "synch_file", synch_file) &&
            put(item, "MappedNumFiles", mapped_num_files) && put(item, "CompletedNumFiles", completed_num_files) &&
            put(item, "FailedByte", failed_byte) && put(item, "FailedFile", failed_file) &&
            put_text(item, "InitDateTime", date_text(init_time)) &&
            put_text(item, "PastDateTime", state == fs_finished ? date_text(sat_add(init_time, past_time)) : "") &&
            put(item, "Orig_synch_byte", orig_synch_byte);
  // Records without the mark exist only in memory. The first record that cannot be written stops
  // the others.
  for (auto& f : files)
    if (ok && f.in_xml) ok = f.to_xml(new_child(item, "FileData"));
  changed = false;
  return ok;
}

bool synch_root_dir_stat_data_s::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("synch_root_dir_stat_data_s::from_xml");
  // Attributes that are absent therefore read as 0 instead of keeping values from before.
  reset();
  if (!item) return false;
  static const char* const names[] = {
      "FileName",       "State",         "InitTime",     "PastTime",          "TotalByte",  "SavedByte",
      "synch_byte",     "ToSebdByte",    "TotalNumFiles", "SavedNumFiles",    "synch_file", "MappedNumFiles",
      "CompletedNumFiles", "FailedByte", "FailedFile",   "InitDateTime",      "PastDateTime", "Orig_synch_byte"};
  // Starts at attribute 1: the item's first attribute is not among these names and would end the
  // reading at once.
  read_in_order(item, 1, names, 18, [&](size_t n, labeled_value_c* v) {
    if (read_leading_fields(*this, n, v)) return;
    switch (n) {
      case 6: synch_byte = v->as_int64(); break;
      case 7: to_send_byte = v->as_int64(); break;
      case 8: total_num_files = v->as_uint64(); break;
      case 9: saved_num_files = v->as_uint64(); break;
      case 10: synch_file = v->as_uint64(); break;
      case 11: mapped_num_files = v->as_uint64(); break;
      case 12: completed_num_files = v->as_uint64(); break;
      case 13: failed_byte = v->as_int64(); break;
      case 14: failed_file = v->as_uint64(); break;
      case 17: orig_synch_byte = v->as_int64(); break;
      default: break;
    }
  });
  bool ok = true;
  // Only noted in ok: the file records below are still read, so that as much as possible is kept,
  // but the caller gets false.
  if (file_name.empty() || state == fs_none) {
    ZKTR_PRINT(TR_ERROR, "Invalid XML node \"%s\" of directory statistics data\n", start_tag(item).c_str());
    ok = false;
  }
  // As many file records as are written: the largest ten.
  size_t taken = 0;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("FileData")) {
      ZKTR_PRINT(TR_ERROR, "Invalid XML node \"%s\", %s is expected\n", start_tag(c).c_str(), "FileData");
      ok = false;
      continue;
    }
    // Surplus records are skipped without making the result false, unlike foreign elements and
    // invalid records.
    if (taken == static_cast<size_t>(in_xml_limit)) {
      ZKTR_PRINT(TR_ERROR, "File record \"%s\" beyond the %lld written is skipped\n", start_tag(c).c_str(),
                 static_cast<long long>(in_xml_limit));
      continue;
    }
    synch_file_stat_data_s f;
    if (f.from_xml(c)) {
      // Put in place by name, since find_file needs the order and the XML need not have it.
      insert_sorted(std::move(f));
      ++taken;
    } else {
      ok = false;
    }
  }
  return ok;
}

void synch_root_dir_stat_data_s::dump(utl_stream_c& stream) const {
  using sync_records_n::file_state_name;
  // Negative when no estimate is possible, shown as "?". In the lines below, "C" marks a record
  // changed since it was last written to XML and "N" one that was not.
  const int64_t left = time_left();
  std::string out = "\tRood Directory " + file_name + " " + file_state_name(state) + " " + (changed ? "C" : "N") + "\n";
  out += "\t\tTime:  init =" + std::to_string(init_time) + " /\\=" + std::to_string(past_time) +
         " left=" + (left < 0 ? std::string("?") : sync_records_n::format_duration(left)) + "\n";
  out += "\t\tSize:  total=" + std::to_string(total_byte) + " saved=" + std::to_string(saved_byte) +
         " tobe_sent=" + std::to_string(to_send_byte) + " sync=" + std::to_string(synch_byte) + "\n";
  out += "\t\tFiles: total=" + std::to_string(total_num_files) + " saved=" + std::to_string(saved_num_files) +
         " sync=" + std::to_string(synch_file) + " map_sync=" + std::to_string(mapped_num_files) +
         " original sync=" + std::to_string(orig_synch_byte) + " finished=" + std::to_string(completed_num_files) +
         "\n";
  if (failed_byte || failed_file)
    out += "\t\tFAILED to Synchronize " + std::to_string(failed_file) + " files, " + std::to_string(failed_byte) +
           " bytes\n";
  for (const auto& f : files) {
    out += "\t\tFile " + f.file_name + " " + file_state_name(f.state) + " " + (f.changed ? "C" : "N") + " " +
           (f.in_xml ? "XML Yes" : "XML No") + (f.failed ? " FAILED tobe SYNCHRONIZED\n" : "\n");
    out += "\t\t\tTime: initial =" + std::to_string(f.init_time) + " /\\=" + std::to_string(f.past_time) +
           " left=" + std::to_string(f.time_left()) + "\n";
    out += "\t\t\tSize: original=" + std::to_string(f.total_byte) + " saved=" + std::to_string(f.saved_byte) +
           " sync=" + std::to_string(f.synch_byte) + "\n";
  }
  stream << out.c_str();
}

// ----- synch_root_dir_short_stat_data_s

bool synch_root_dir_short_stat_data_s::get_relative_path(const char* path, std::string& out) const {
  ZKTR_ENTRY("synch_root_dir_short_stat_data_s::get_relative_path");
  // Works like the full record's method but has no branch for shadow copy paths.
  if (!path || !path_n::is_full_path_name(path)) {
    out = path ? path : "";
    return true;
  }
  const size_t length = file_name.size();
  if (length && utl_n::utf8_prefix_strnicmp(file_name.c_str(), path) == 0 && strlen(path) >= length) {
    if (path[length] == '/') {
      out = path + length + 1;
      return true;
    }
    if (length == 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '/') {
      out = path + 3;
      return true;
    }
  } else if (path_n::is_volume_guid_path(path, true) && strlen(path) >= 49) {
    const char* rest = path + 49;
    if (*rest == '/') ++rest;
    out = rest;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Invalid file path\"%s\" is passed to directory \"%s\"\n", path, file_name.c_str());
  return false;
}

bool synch_root_dir_short_stat_data_s::to_xml(xml_item_c* item) {
  if (!item) return false;
  bool ok = put_text(item, "FileName", file_name) && put_text(item, "State", sync_records_n::file_state_name(state));
  // Counters of 0 are left out to keep the record small, so from_xml has to treat both as
  // optional.
  if (ok && synch_byte) ok = put(item, "synch_byte", synch_byte);
  if (ok && synch_file) ok = put(item, "synch_file", synch_file);
  changed = false;
  return ok;
}

bool synch_root_dir_short_stat_data_s::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("synch_root_dir_short_stat_data_s::from_xml");
  reset();
  if (!item) return false;
  // Gives null beyond the last attribute, so a short item needs no separate count tests.
  auto attribute = [item](size_t at) { return at < item->attribute_count() ? item->attribute_at(at) : nullptr; };
  // The name and the state must stand at exactly these places; nothing is searched for, unlike in
  // the full record.
  labeled_value_c* name = attribute(1);
  labeled_value_c* st = attribute(2);
  const bool placed = name && st && name->has_label("FileName") && st->has_label("State");
  if (placed) {
    file_name = text_of(name);
    state = sync_records_n::file_state_by_name(st->as_text());
    // Moves on only when synch_byte is present, so synch_file is found at 4 after it and at 3
    // without it.
    size_t at = 3;
    labeled_value_c* v = attribute(at);
    if (v && v->has_label("synch_byte")) {
      synch_byte = v->as_int64();
      v = attribute(++at);
    }
    if (v && v->has_label("synch_file")) synch_file = v->as_uint64();
  }
  if (!placed || file_name.empty() || state == fs_none) {
    ZKTR_PRINT(TR_ERROR, "Invalid XML node \"%s\" of directory statistics data\n", start_tag(item).c_str());
    return false;
  }
  return true;
}

void synch_root_dir_short_stat_data_s::dump(utl_stream_c& stream) const {
  std::string out = "\tRood Directory " + file_name + " " + sync_records_n::file_state_name(state) + " " +
                    (changed ? "C" : "N") + "\n";
  out += "\t\tSynch length=" + std::to_string(synch_byte) + " Synch files=" + std::to_string(synch_file) + "\n";
  stream << out.c_str();
}
