/*
 * Rebuilds the list of undo journals from a directory and deletes the oldest when limits on age,
 * total size or free disk space are passed. Collection sorts the file names, cuts a torn tail off
 * each file, reads its header and appends an entry to _journals, then runs the retention pass and
 * sorts the list by sequence number. Retention works on that list from the front, so index 0 has
 * to be the oldest. Methods ending in _locked expect the caller to hold _list_lock, and the shared
 * spool figures are guarded separately by stats_lock, taken inside it.
 */
#include "journal_exec/undo_journal_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>  // renameat2
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "executor_internal.h"
#include "journal/execute_events.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal_exec/event_executor.h"
#include "journal_exec/file_operator.h"
#include "mtk/sync.h"
#include "platform/byte_order.h"
#include "platform/filetime.h"
#include "platform/fs.h"
#include "platform/signal_stack.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/journal_stats.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"
#include "utl/program_dirs.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace fs = std::filesystem;
using executor_internal_n::now_s;


#include "undo_journal_names.h"

namespace {

// A failed lookup gives 0, which the retention code reads as "this limit is off", so a missing
// setting never causes a deletion.
uint64_t host_uint(scenario_conf_c* conf, uint32_t row, uint64_t host) {
  vkf_value_c v;
  conf->get_host_data(row, host, v);
  return v.lookup_failed() ? 0 : v.as_uint64();
}

}  // namespace

// ---- collection

namespace {

// Whether a whole record (its head's lengths and its trailer agree) starts at
// or after from: a crash tears only the last record.
bool whole_record_after(int fd, int64_t from, int64_t size) {
  // Each block is read with three extra bytes so that a four-byte mark lying across a block
  // boundary is still found. A mark starting at offset 1048575 of a block ends at 1048578, the
  // last byte of the buffer; one starting at 1048576 belongs to the next block.
  constexpr size_t chunk = 1 << 20;
  std::vector<unsigned char> buf(chunk + 3);
  for (int64_t base = from; base < size; base += chunk) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - base, int64_t(chunk) + 3));
    if (plat::fs().pread(fd, buf.data(), want, base) != static_cast<ssize_t>(want)) return false;
    for (size_t i = 0; i + 4 <= want; ++i) {
      if (std::memcmp(buf.data() + i, "APOZ", 4) != 0) continue;
      // A record ends with its length in four little-endian bytes and then the mark, so the length
      // sits at end - 8 and leads back to the record's start.
      const int64_t end = base + int64_t(i) + 4;
      unsigned char trailer[4], head[7];
      if (end - 8 < from || plat::fs().pread(fd, trailer, 4, end - 8) != 4) continue;
      const int64_t start = end - int64_t(le_n::get32(trailer));
      if (start < from || plat::fs().pread(fd, head, sizeof head, start) != static_cast<ssize_t>(sizeof head)) continue;
      // The total is the 16-bit header size, the 32-bit data size and the 8-byte trailer: sizes of
      // 100 and 500 give 608. The sum is made in 64 bits so that a huge data size read from
      // garbage cannot wrap.
      const int64_t length = static_cast<int64_t>(be_n::get16(head + 1)) + be_n::get32(head + 3) + 8;
      // The mark can also occur by chance inside a record's data, so it counts only when the head
      // found through the trailer gives the same length back.
      if (be_n::get16(head + 1) >= journal_event_c::fixed_header_size && start + length == end) return true;
    }
  }
  return false;
}

}  // namespace

// Gives true when the file was already whole or its tail was cut and synced; false when it cannot
// be opened or examined, when damage lies before whole records, or when the cut fails. Collection
// goes on whatever the result.
bool undo_journal_manager_c::trim_torn_records(const std::string& path) {
  ZKTR_ENTRY("undo_journal_manager_c::trim_torn_records");
  const std::string host = undo_names_n::host_of(path);
  const int fd = host.empty() ? -1 : plat::fs().open(host.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (plat::fs().fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const int64_t size = st.st_size;
  // A file no longer than the header skips the walk and is left as it is.
  int64_t at = journal_header_s::size_on_disk;
  unsigned char head[7], trailer[8];
  // Records are walked forward by their own lengths; the first one that
  // does not end in its trailer, and all after it, go.
  while (at < size) {
    if (plat::fs().pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) break;
    const int64_t length = static_cast<int64_t>(be_n::get16(head + 1)) + be_n::get32(head + 3) + 8;
    // The bounds are tested before the trailer is read, and the minimum header size makes sure the
    // walk moves forward. With at = 1000, a length of 608 and a file of 1500 bytes, the record
    // would end at 1608, so the walk stops and 1000 becomes the cut point.
    if (be_n::get16(head + 1) < journal_event_c::fixed_header_size || at + length > size) break;
    if (plat::fs().pread(fd, trailer, sizeof trailer, at + length - 8) != static_cast<ssize_t>(sizeof trailer) ||
        le_n::get32(trailer) != static_cast<uint32_t>(length) || std::memcmp(trailer + 4, "APOZ", 4) != 0)
      break;
    at += length;
  }
  bool ok = true;
  if (at < size && whole_record_after(fd, at, size)) {
    // Damage, not a crash's torn tail: cutting would drop the newest records.
    ZKTR_PRINT(TR_ERROR, "Undo journal %s: damaged record at %lld before whole ones\n", path.c_str(),
               static_cast<long long>(at));
    ok = false;
  } else if (at < size) {
    ZKTR_PRINT(TR_WARNING, "Undo journal %s: torn record at %lld cut off\n", path.c_str(), static_cast<long long>(at));
    ok = plat::fs().ftruncate(fd, at) == 0 && plat::fs().sync(fd, false) == 0;
  }
  ::close(fd);
  return ok;
}

bool undo_journal_manager_c::_collect_undo_journal(const std::string& name, const std::string& directory) {
  ZKTR_ENTRY("undo_journal_manager_c::_collect_undo_journal");
  uint64_t n = 0, m = 0;
  if (!undo_names_n::parse_undo_name(name, &n, &m)) {
    ZKTR_PRINT(TR_ERROR, "Wrong format of undo journal name %s.\n", name.c_str());
    return false;
  }
  const std::string path = directory + "/" + name;
  // Only names whose second number is 0 have a sequence number; the others are recorded as -1.
  const int64_t number = m == 0 ? static_cast<int64_t>(n) : -1;
  // This has to come before the sizes are taken and the reader is opened, so that both see the
  // file without its torn tail.
  trim_torn_records(path);
  // A file no longer than a header (a crash while it was made) holds nothing to undo.
  struct stat before {};
  // A file that cannot be examined is taken to hold records, so a later failure lists it in
  // _unreadable instead of passing over it.
  const bool holds_records = plat::fs().fstatat(AT_FDCWD, undo_names_n::host_of(path).c_str(), &before, 0) != 0 ||
                             before.st_size > static_cast<off_t>(journal_header_s::size_on_disk);
  undo_journal_reader_c reader(path.c_str());
  if (reader.state() == journal_reader_c::st_failed) {
    if (reader.error()) _notify(reader.error()->id(), {reader.error()->text()});
    if (holds_records) _unreadable.push_back(number);
    return false;
  }
  struct stat st {};
  journal_header_s header;
  if (plat::fs().fstatat(AT_FDCWD, undo_names_n::host_of(path).c_str(), &st, 0) != 0 || !header.read(path.c_str())) {
    _notify("ER00049", {path});
    if (holds_records) _unreadable.push_back(number);
    return false;
  }
  // A journal with a header and no records is a success but gets no list entry.
  if (st.st_size <= header.header_size) return true;
  bool valid = false;
  // The entry reports through valid whether it could be built; it is kept only if that was set.
  auto info = std::make_unique<undo_journal_info_c>(path, _stats, static_cast<int64_t>(st.st_size),
                                                    static_cast<int64_t>(header.timestamp), &valid, nullptr);
  if (!valid) {
    _notify("ER00049", {path});
    _unreadable.push_back(number);
    return true;
  }
  ZKTR_PRINT(TR_NOTE, "Journal is appended to the undo journals list %s.\n", path.c_str());
  _journals.push_back(std::move(info));
  return true;
}

bool undo_journal_manager_c::_collect_undo_journals(const char* directory) {
  mtk_plain_lock_c hold(_list_lock);
  return _collect_undo_journals_locked(directory);
}

// Starts from nothing each time: the old entries, their figures and the unreadable list go first.
// The caller holds _list_lock.
bool undo_journal_manager_c::_collect_undo_journals_locked(const char* directory) {
  ZKTR_ENTRY("undo_journal_manager_c::_collect_undo_journals");
  if (!_journals.empty()) {
    _journals.clear();
    if (_stats) {
      mtk_lock_c l(&_stats->stats_lock());
      _stats->clear();
    }
  }
  _unreadable.clear();
  std::string dir;
  // Without a directory the configured one is worked out again and used; a given directory is
  // scanned without changing _undo_dir.
  if (!directory) {
    if (!_reset_undo_dir_name()) return false;
    dir = _undo_dir;
  } else {
    dir = directory;
  }
  if (dir.empty()) return false;
  std::error_code ec;
  std::vector<std::pair<std::string, uint64_t>> names;
  for (fs::directory_iterator it(undo_names_n::host_of(dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    names.emplace_back(it->path().filename().string(), 0);
  }
  // If the listing breaks off, the names gathered so far are not used, since a partial list would
  // have gaps. Retention still runs and the result is still true.
  if (ec) {
    _notify("ER00065", {dir});
  } else {
    // Oldest first, so that each record's time since the previous one is right.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
      uint64_t na = 0, ma = 0, nb = 0, mb = 0;
      const bool pa = undo_names_n::parse_undo_name(a.first, &na, &ma), pb = undo_names_n::parse_undo_name(b.first, &nb, &mb);
      // Names that do not parse, or whose second number is not 0, sort as -1 and so come first:
      // (7, 0) sorts as 7, (7, 2) as -1.
      const int64_t sa = pa && ma == 0 ? static_cast<int64_t>(na) : -1,
                    sb = pb && mb == 0 ? static_cast<int64_t>(nb) : -1;
      return sa < sb;
    });
    for (const auto& [name, size] : names) {
      // The sum counts the slash, so the longest path let through has 4095 characters and fits a
      // 4096-byte buffer with its terminator.
      if (dir.size() + 1 + name.size() >= 4096) {
        ZKTR_PRINT(TR_WARNING, "Skipping long journal name %s in directory %s (length %d)\n", name.c_str(), dir.c_str(),
                   static_cast<int>(dir.size() + 1 + name.size()));
        continue;
      }
      _collect_undo_journal(name, dir);
    }
  }
  _clean_old_undo_journals_locked(0);
  std::stable_sort(_journals.begin(), _journals.end(),
                   [](const auto& a, const auto& b) { return a->_seq_number() < b->_seq_number(); });
  return true;
}

// ---- retention

bool undo_journal_manager_c::_free_bytes(uint64_t* free) {
  // A colon as second character marks a drive path; the length test keeps the index in range.
  if (_undo_dir.size() < 2 || _undo_dir[1] != ':') {
    // A host path: the file system's own figure.
    struct statvfs sv {};
    // f_bavail leaves out blocks reserved for the superuser. Blocks are counted in f_frsize units,
    // with f_bsize as the fallback where that is 0.
    if (plat::fs().statvfs(undo_names_n::host_of(_undo_dir).c_str(), &sv) != 0) return false;
    *free = static_cast<uint64_t>(sv.f_bavail) * (sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    return true;
  }
  const std::string root = _undo_dir.substr(0, 2) + "\\";
  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0, total = 0;
  // The 64-bit cluster count comes first in the product, so it is not worked out in 32 bits:
  // 1000000 clusters of 8 sectors of 512 bytes give 4096000000.
  if (!plat::get_disk_free_space(root, &spc, &bps, &free_clusters, &total)) return false;
  *free = free_clusters * spc * bps;
  return true;
}

void undo_journal_manager_c::_clean_old_undo_journals(int64_t cutoff) {
  mtk_plain_lock_c hold(_list_lock);
  _clean_old_undo_journals_locked(cutoff);
}

// A cutoff other than 0 removes just the journals older than it; 0 applies the configured limits
// in turn: age, total size, free space.
void undo_journal_manager_c::_clean_old_undo_journals_locked(int64_t cutoff) {
  ZKTR_ENTRY("undo_journal_manager_c::_clean_old_undo_journals");
  if (cutoff != 0) {
    // Counting stops at the first journal that is not older, which relies on the list running from
    // oldest to newest.
    size_t n = 0;
    while (n < _journals.size() && _journals[n]->timestamp < cutoff) ++n;
    _remove_oldest(n);
    return;
  }
  if (!_conf || !_stats) return;
  // The figures are read through short locked calls, so stats_lock is not held when _remove_oldest
  // reaches _unlist_stats, which takes it itself.
  auto span = [this] {
    mtk_lock_c l(&_stats->stats_lock());
    return _stats->spool_end_time - _stats->spool_begin_time;
  };
  auto size = [this] {
    mtk_lock_c l(&_stats->stats_lock());
    return _stats->spool_size;
  };
  // The oldest go while the span of the rest is over the interval: with the
  // first n gone, the span starts at the next one's time.
  const int64_t interval = static_cast<int64_t>(host_uint(_conf, host_row::recovery_interval, _host_index));
  // With an interval of 100 and times 10, 50, 120 and 200, the span is 190. The first goes at
  // once, the second too since 200 - 50 = 150, and the third stays since 200 - 120 = 80, so n is
  // 2.
  if (interval > 0 && interval < span()) {
    const int64_t end = [this] {
      mtk_lock_c l(&_stats->stats_lock());
      return _stats->spool_end_time;
    }();
    size_t n = 1;
    while (n < _journals.size() && interval < end - _journals[n]->timestamp) ++n;
    _remove_oldest(n);
  }
  // The setting is in units of 1048576 bytes: 512 becomes 536870912.
  const uint64_t max_bytes = host_uint(_conf, host_row::max_disk_size, _host_index) << 20;
  if (max_bytes > 0 && max_bytes < size()) {
    // Each undo journal gone takes its files' size off.
    for (uint64_t before = 0; !_journals.empty() && max_bytes < size() && before != size();) {
      before = size();
      uint64_t left = before;
      size_t n = 0;
      // Works out beforehand how many must go, so that one call removes them together. With a
      // limit of 100 and sizes 60, 50 and 40, removing the first leaves 90 and n is 1. The outer
      // loop looks at the real total again and ends if a pass did not change it.
      while (n < _journals.size() && max_bytes < left) {
        const uint64_t taken = static_cast<uint64_t>(std::max<int64_t>(0, _journals[n]->data_size) + _journals[n]->size);
        left = left > taken ? left - taken : 0;
        ++n;
      }
      _remove_oldest(n);
    }
    _space_notice_sent = false;
  }
  const uint64_t threshold = host_uint(_conf, host_row::free_space_threshold, _host_index);
  uint64_t free = 0;
  // If the free space cannot be measured, it is not treated as low and nothing is deleted for it.
  const bool low = threshold != 0 && _free_bytes(&free) && free < threshold;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    _low_space = low;
  }
  if (!low) return;
  // Blanks first: they hold nothing to undo.
  _drop_blanks();
  // Dropping the blanks may have been enough, so the space is measured again before a real journal
  // is given up.
  if (!_free_bytes(&free) || free >= threshold) return;
  ZKTR_PRINT(TR_WARNING, "Deleting undo journals: no space left on %s\n", _undo_dir.c_str());
  // Deleted at once: the space must be free before the next look.
  while (!_journals.empty() && free < threshold) {
    // One journal goes per round, oldest first. A failed measurement ends the loop, because going
    // on with a stale figure could empty the whole list.
    _remove_current_journal_info(0, true, true, true);
    if (!_free_bytes(&free)) break;
  }
  // The notice goes out once and is not repeated until a size clean-up or a clear resets the flag.
  if (!_space_notice_sent) {
    _notify("ER00050", {});
    _space_notice_sent = true;
  }
}

void undo_journal_manager_c::_remove_oldest(size_t n) {
  ZKTR_ENTRY("undo_journal_manager_c::_remove_oldest");
  n = std::min(n, _journals.size());
  if (n == 0) return;
  // The history up to the newest of them at once: a cut takes every record
  // up to its id, so one cut leaves what a cut for each would.
  _remove_old_journal_history(n - 1);
  // The history cut above reads the journals' files, so they are removed only after it. Entries
  // are erased after the loop, which keeps the indexes steady, and each is unlisted as the first
  // because those before it are already accounted for.
  for (size_t i = 0; i < n; ++i) {
    _retire_journal(_journals[i]->path);
    _unlist_stats(i, true);
  }
  _journals.erase(_journals.begin(), _journals.begin() + static_cast<std::ptrdiff_t>(n));
}

// Without remove_files only the list entry goes and the history stays too. With it, now chooses
// between deleting the files here and handing them to _retire_journal.
void undo_journal_manager_c::_remove_current_journal_info(size_t index, bool remove_history, bool remove_files,
                                                          bool now) {
  ZKTR_ENTRY("undo_journal_manager_c::_remove_current_journal_info");
  if (index >= _journals.size()) return;
  undo_journal_info_c* j = _journals[index].get();
  if (remove_files) {
    if (remove_history) _remove_old_journal_history(index);
    if (now)
      remove_journal(j->path, _undo_dir);
    else
      _retire_journal(j->path);
  }
  _unlist_stats(index, index == 0);
  _journals.erase(_journals.begin() + static_cast<std::ptrdiff_t>(index));
}

// Must run before the entry is erased, since it finds the neighbours by index.
void undo_journal_manager_c::_unlist_stats(size_t index, bool first) {
  if (!_stats) return;
  undo_journal_info_c* j = _journals[index].get();
  mtk_lock_c l(&_stats->stats_lock());
  if (index + 1 < _journals.size()) {
    undo_journal_info_c* next = _journals[index + 1].get();
    if (first) {
      next->since_previous = next->timestamp;
      _stats->spool_begin_time = next->timestamp;
    } else {
      // The next journal takes over the gap: with times 10, 50 and 120, dropping the middle one
      // makes its value 120 - 10 = 110. The index is above 0 here, because first is passed as true
      // for index 0.
      next->since_previous = next->timestamp - _journals[index - 1]->timestamp;
    }
  } else {
    // Dropping the last journal moves the end back to the one before it: at time 120 with 70 since
    // the previous, the end becomes 50. For a sole journal the two values are equal, so the end is
    // 0 and the begin is reset with it.
    _stats->spool_end_time = j->timestamp - j->since_previous;
    if (_stats->spool_end_time == 0) _stats->spool_begin_time = 0;
  }
}

bool undo_journal_manager_c::_remove_old_journal_history(size_t newest) {
  ZKTR_ENTRY("undo_journal_manager_c::_remove_old_journal_history");
  if (!_history) {
    ZKTR_PRINT(TR_ERROR, "Journal history manager isn't initialized.\n");
    return false;
  }
  // An undo journal that cannot be read leaves the cut at the one before it.
  uint64_t id = 0;
  bool found = false;
  // k is one above the index it looks at, so the unsigned count stops at 0 without wrapping. If
  // journal 4 cannot be read, the id of journal 3 is used and the later history stays.
  for (size_t k = std::min(newest + 1, _journals.size()); k > 0 && !found; --k) {
    const undo_journal_info_c* journal = _journals[k - 1].get();
    undo_journal_reader_c reader(journal->path.c_str());
    journal_event_c* e = reader.state() == journal_reader_c::st_failed ? nullptr : reader.read_event_header(false);
    if (!e) {
      ZKTR_PRINT(TR_ERROR, "Fail to get event id from undo journal file %s.\n", journal->path.c_str());
      continue;
    }
    id = e->event_id;
    found = true;
  }
  if (!found) return false;
  const bool ok = _history->remove_history_records_up_until(id);
  if (ok)
    ZKTR_PRINT(TR_NOTE, "Successfully remove history records up until event id %llu.\n",
               static_cast<unsigned long long>(id));
  else
    ZKTR_PRINT(TR_ERROR, "Fail to remove history records up until event id %llu.\n",
               static_cast<unsigned long long>(id));
  return ok;
}

// The history is left alone here. The caller holds _list_lock.
void undo_journal_manager_c::_clean_undo_journals(bool remove_files) {
  while (!_journals.empty()) _remove_current_journal_info(0, false, remove_files, true);
  if (remove_files && !_undo_dir.empty()) {
    // Undo journals that were never listed go too.
    std::error_code ec;
    for (fs::directory_iterator it(undo_names_n::host_of(_undo_dir), ec), end; !ec && it != end; it.increment(ec)) {
      // Errors of single deletions go to a separate code, so that one entry that cannot be removed
      // does not end the walk.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

void undo_journal_manager_c::clear(bool remove_files) {
  mtk_plain_lock_c hold(_list_lock);
  _clear_locked(remove_files);
}

void undo_journal_manager_c::_clear_locked(bool remove_files) {
  ZKTR_ENTRY("undo_journal_manager_c::clear");
  // The open journal is closed and the sweeper stopped before files are deleted, and _undo_dir is
  // emptied only afterwards because the deletion needs it.
  if (_file.is_open()) _close_undo_journal_locked();
  _stop_sweeper();
  _clean_undo_journals(remove_files);
  _space_notice_sent = false;
  _undo_dir.clear();
  _numbered_dir.clear();
  _current_path.clear();
  _current_data_dir.clear();
  if (_own_stats) {
    mtk_lock_c l(&_own_stats->stats_lock());
    _own_stats->clear();
  }
}

void undo_journal_manager_c::_recount_stats() {
  if (!_stats) return;
  mtk_lock_c l(&_stats->stats_lock());
  _stats->clear();
  for (const auto& j : _journals) {
    _stats->spool_size += static_cast<uint64_t>(std::max<int64_t>(0, j->data_size) + j->size);
    if (_stats->spool_begin_time == 0) _stats->spool_begin_time = j->timestamp;
    // The end time still holds the previous journal's time here, so it is updated only after this
    // line. Times 10 and 50 give 10 and 40; the first journal's value equals its own time, which
    // _unlist_stats relies on to reach 0.
    j->since_previous = j->timestamp - _stats->spool_end_time;
    _stats->spool_end_time = j->timestamp;
  }
}

