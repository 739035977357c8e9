/*
 * Keeps one fixed-size statistic record per history file in a main file, and two side lists, the
 * window of bookmark indexes and the bitmap of removed records, in group files shared by
 * neighbouring sequences. The statistic object works as a cursor: _position is the byte offset of
 * the loaded record, and each move reads that record and, unless it is empty, its side lists.
 * While appending, update changes the fields and writes the window and then the record in place.
 * Resuming must come first, as it cuts a torn tail and loads the last record.
 */
#include "history/history_stat.h"

#include <algorithm>

#include "history_disk.h"
#include "journal/history_record.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/dir_content.h"
#include "utl/file_manipulation.h"

namespace {

// Marks absence in several roles: as last it means an empty valid range, as bitmap_offset no
// bitmap, and as an argument of drop_after and rewind that nothing is kept.
constexpr uint32_t none32 = UINT32_MAX;
// A window holds at most one entry per record of its file.
constexpr uint32_t max_window = 100000;

bool open_for(FILE_c& file, const std::string& directory, const std::string& path, bool read_only) {
  // Done before every open, so the first write into a new location finds its directory.
  history_disk_n::make_directory(directory);
  return history_disk_n::open(file, directory, path, read_only, false);
}

}  // namespace

// ---- group files

std::string sub_stat_mng_c::path(uint32_t group) const {
  return _directory + "/" + _prefix + "_" + std::to_string(group) + ".sta";
}

// Sequences 0 to files_per_group - 1 share group 0, the next ones group 1, and so on. Must run
// before _open, which builds the path from _group; the old group's file is closed before the
// number changes.
bool sub_stat_mng_c::_select(uint32_t sequence) {
  const uint32_t group = sequence / files_per_group;
  if (group == _group) return true;
  if (!_close()) return false;
  _group = group;
  return true;
}

bool sub_stat_mng_c::_open(bool read_only) {
  ZKTR_ENTRY("sub_stat_mng_c::_open");
  // A file open for writing also serves reads, so alternating between the two does not reopen it.
  // Only a read-only file that is now to be written is closed and opened again.
  if (_opened && (read_only || _read_only == read_only)) return true;
  const std::string p = path(_group);
  if (_opened) {
    if (!_close()) {
      ZKTR_PRINT(TR_ERROR, "Failed to switch open mode from read to write on file %s.\n", p.c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Successful switch open mode from read to write on file %s.\n", p.c_str());
  }
  if (!open_for(_file, _directory, p, read_only)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open %s group file.\n", p.c_str());
    return false;
  }
  _opened = true;
  _read_only = read_only;
  return true;
}

bool sub_stat_mng_c::_close() {
  ZKTR_ENTRY("sub_stat_mng_c::_close");
  if (!_opened) return true;
  // Cleared before the close is tried, so after a failure the next _open starts with a new open.
  // Closing what is not open succeeds, which lets callers call this freely.
  _opened = false;
  if (!_file.close()) {
    ZKTR_PRINT(TR_ERROR, "Failed to close %s group file.\n", path(_group).c_str());
    return false;
  }
  return true;
}

// Position and length count 4-byte words, not bytes: position 10 starts at byte 40. The offset is
// 64 bits wide because a 32-bit word position can reach past 4 GB.
bool sub_stat_mng_c::read_sub_stat(uint32_t sequence, uint32_t position, uint32_t words, void* buffer) {
  ZKTR_ENTRY("sub_stat_mng_c::read_sub_stat");
  if (!_select(sequence) || !_open(true)) return false;
  const int64_t offset = int64_t(position) * 4;
  if (!_file.seek(offset)) {
    ZKTR_PRINT(TR_ERROR, "Failed to seek to %lld on %s.\n", static_cast<long long>(offset), path(_group).c_str());
    return false;
  }
  const size_t length = size_t(words) * 4;
  // Zero words is a valid request, as for an empty bookmark window, whose buffer pointer may be
  // null. A short read counts as a failure.
  if (length && _file.read(buffer, length) != static_cast<int64_t>(length)) {
    ZKTR_PRINT(TR_ERROR, "Failed to read buffer from %s. offset = %lld buf_len = %d\n", path(_group).c_str(),
               static_cast<long long>(offset), static_cast<int>(length));
    return false;
  }
  return true;
}

// Takes the same word units as read_sub_stat, but opens the group for writing, which replaces a
// read-only handle.
bool sub_stat_mng_c::save_sub_stat(uint32_t sequence, uint32_t position, uint32_t words, const void* buffer) {
  ZKTR_ENTRY("sub_stat_mng_c::save_sub_stat");
  if (!_select(sequence) || !_open(false)) return false;
  const int64_t offset = int64_t(position) * 4;
  if (!_file.seek(offset)) {
    ZKTR_PRINT(TR_ERROR, "Failed to seek to %lld on %s.\n", static_cast<long long>(offset), path(_group).c_str());
    return false;
  }
  const size_t length = size_t(words) * 4;
  if (length && _file.write(buffer, length) != static_cast<int64_t>(length)) {
    ZKTR_PRINT(TR_ERROR, "Failed to write serialized_data to file %s. offset= %lld\n", path(_group).c_str(),
               static_cast<long long>(offset));
    return false;
  }
  return true;
}

// Gives the word position at the end of the group file. Nothing is reserved: until something is
// written there, a second call returns the same place.
uint32_t sub_stat_mng_c::get_new_offset(uint32_t sequence) {
  ZKTR_ENTRY("sub_stat_mng_c::get_new_offset");
  if (!_select(sequence) || !_open(false)) return 0;
  const int64_t size = _file.size();
  if (size < 0 || !_file.seek(size)) {
    ZKTR_PRINT(TR_ERROR, "Failed to seek to the end of %s (size %lld).\n", path(_group).c_str(),
               static_cast<long long>(size));
    return 0;
  }
  // Rounds up, so new data does not start inside a partial word: 41 bytes give word 11, which is
  // byte 44.
  return static_cast<uint32_t>((uint64_t(size) + 3) / 4);
}

bool sub_stat_mng_c::_remove_group(uint32_t group) {
  if (!_close()) return false;
  return history_disk_n::remove(path(group));
}

// A group file holds the data of several sequences, so in a removal from the front it can go only
// with the last of them. If a group had 10 files, sequence 8 would only close the file, and 9
// would delete group 0.
bool sub_stat_mng_c::remove_up_until_on_file(uint32_t sequence) {
  if (!_close()) return false;
  return (sequence + 1) % files_per_group != 0 || _remove_group(sequence / files_per_group);
}

// A rewind comes from the end, so here the group's first sequence is the last one to go. With
// groups of 10, sequence 10 deletes group 1, while 11 still leaves it for 10.
bool sub_stat_mng_c::rewind_up_until_on_file(uint32_t sequence) {
  if (!_close()) return false;
  return sequence % files_per_group != 0 || _remove_group(sequence / files_per_group);
}

bool sub_stat_mng_c::remove_all_files() {
  ZKTR_ENTRY("sub_stat_mng_c::remove_all_files");
  if (!_close()) return false;
  if (!file_manipulation_n::if_exists(_directory.c_str())) return true;
  dir_content_c list;
  // The prefix limits the search to this object's own group files; others in the directory stay.
  const std::string mask = _prefix + "_*.sta";
  if (!list.init(_directory.c_str(), false, mask.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to enumerate files in %s\n", _directory.c_str());
    return false;
  }
  file_prop_data_s entry;
  std::vector<std::string> names;
  while (list.next_entry(entry, false)) names.push_back(entry.name.c_str());
  if (list.enumeration_error()) {
    ZKTR_PRINT(TR_ERROR, "Error while enumerating files in directory %s\n", _directory.c_str());
    return false;
  }
  // The names were collected beforehand, so the directory does not change while it is being
  // listed. A file that cannot be removed is logged and does not stop the others.
  for (const std::string& name : names) {
    const std::string p = _directory + "/" + name;
    if (!file_manipulation_n::remove_path(p.c_str())) ZKTR_PRINT(TR_ERROR, "Unable to remove %s\n", p.c_str());
  }
  return true;
}

// ---- bookmark window

bool index_list_statistic_c::load_index_list() {
  // The count comes from disk and sets the size of the buffer, so it is checked before memory is
  // taken for it.
  if (count > max_window) return false;
  std::vector<unsigned char> words(size_t(count) * 4);
  // Read before the old list is cleared, so a failed read leaves indexes as it was.
  if (!groups.read_sub_stat(sequence, offset, count, words.data())) return false;
  indexes.clear();
  for (uint32_t i = 0; i < count; ++i) indexes.push_back(be_n::get32(words.data() + size_t(i) * 4));
  return true;
}

// Writes the whole window at its offset each time. The smaller of count and list size is used, so
// the loop cannot run past the list.
bool index_list_statistic_c::save_index_list() {
  const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(indexes.size()));
  std::vector<unsigned char> words(size_t(n) * 4);
  for (uint32_t i = 0; i < n; ++i) be_n::put32(words.data() + size_t(i) * 4, indexes[i]);
  return groups.save_sub_stat(sequence, offset, n, words.data());
}

void index_list_statistic_c::init(uint32_t s) {
  sequence = s;
  // The window starts behind everything already in the group file. It can grow in place only while
  // nothing is stored after it, that is, for the newest sequence of the group.
  offset = groups.get_new_offset(s);
  count = 0;
  indexes.clear();
}

// Drops the entries below index and keeps index itself; the list must be in rising order, which
// update ensures. Moving the offset shortens the stored window without rewriting it: with entries
// 2, 5, 9 at offset 40, drop_before(5) leaves 5, 9 at offset 41 and returns 1.
uint32_t index_list_statistic_c::drop_before(uint32_t index) {
  const auto end = std::lower_bound(indexes.begin(), indexes.end(), index);
  const auto n = static_cast<uint32_t>(end - indexes.begin());
  indexes.erase(indexes.begin(), end);
  offset += n;
  count = n > count ? 0 : count - n;
  return n;
}

// Drops the entries above index and keeps index itself, so 2, 5, 9 cut at 5 leaves 2, 5. The start
// of the window does not move, hence the offset stays.
uint32_t index_list_statistic_c::drop_after(uint32_t index) {
  // Needs its own case: as an ordinary index, none32 lies above every entry, and nothing would be
  // dropped.
  if (index == none32) {
    const uint32_t n = count;
    count = 0;
    indexes.clear();
    return n;
  }
  const auto from = std::upper_bound(indexes.begin(), indexes.end(), index);
  const auto n = static_cast<uint32_t>(indexes.end() - from);
  indexes.erase(from, indexes.end());
  count = n > count ? 0 : count - n;
  return n;
}

void index_list_statistic_c::append(uint32_t index) {
  indexes.push_back(index);
  ++count;
}

// ---- removal index

void removed_index_statistic_c::narrow(uint32_t a, uint32_t b) {
  // Sets the valid range to a..b, both included, and pulls its ends inward over removed records,
  // so first and last name records that are still there. A range without records is stored as
  // first 0 and last none32, the same pair that init sets.
  if (b == none32 || b < a) {
    first = 0;
    last = none32;
    return;
  }
  if (!has_bitmap) {
    first = a;
    last = b;
    return;
  }
  // Indexes past the bitmap's reach are no records at all.
  int64_t high = std::min<uint32_t>(b, max_index);
  while (high >= int64_t(a) && removed(static_cast<uint32_t>(high))) --high;
  // Every record in the range is removed. high is signed so that, with a at 0, the downward loop
  // can stop at -1 and does not wrap.
  if (high < int64_t(a)) {
    first = 0;
    last = none32;
    return;
  }
  // The search upward ends at high at the latest, which is known to be present. With a = 3, b = 9
  // and records 3, 4 and 9 removed, the range becomes 5..8.
  uint32_t low = a;
  while (low < high && removed(low)) ++low;
  first = low;
  last = static_cast<uint32_t>(high);
}

// Moves the start of the valid range up to index. From 3..9, disable(6) gives 6..9 and disable(10)
// gives the empty range. False means that nothing changed, because the range was empty or already
// started at index or later.
bool removed_index_statistic_c::disable(uint32_t index) {
  ZKTR_ENTRY("removed_index_statistic_c::disable");
  if (!empty() && first < index) {
    narrow(index, last);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Some records have been disabled in seq %d. current valid index is %u. new one is %u\n",
             static_cast<int>(sequence), first, index);
  return false;
}

// Moves the end of the valid range down to index, which stays valid: from 3..9, rewind(6) gives
// 3..6 and rewind(2) gives the empty range. False means there was nothing to cut.
bool removed_index_statistic_c::rewind(uint32_t index) {
  ZKTR_ENTRY("removed_index_statistic_c::rewind");
  // none32 asks for all records to go. The comparison with last below would never accept it, as no
  // value is larger.
  if (!empty() && index == none32) {
    narrow(first, none32);
    return true;
  }
  if (!empty() && index < last) {
    narrow(first, index);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Some records have been rewinded in seq %d. current valid index is %u. new one is %u\n",
             static_cast<int>(sequence), last, index);
  return false;
}

// Marks a..b, both included, as removed, in memory only until save_removed_stat writes it. The
// bounds check keeps the loop inside the bitmap.
bool removed_index_statistic_c::mark_removed(uint32_t a, uint32_t b) {
  if (a > max_index || b > max_index) return false;
  // The array may still hold the bits of a record loaded earlier, since one object serves as
  // cursor over many.
  if (!has_bitmap) std::fill(bitmap.begin(), bitmap.end(), 0);
  // One bit per record: index 13 is bit 5 of byte 1.
  for (uint32_t i = a; i <= b; ++i) bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | 1u << (i % 8));
  has_bitmap = true;
  // The marked records may lie at an end of the valid range, which then has to move inward.
  narrow(first, last);
  return true;
}

uint64_t removed_index_statistic_c::valid_count() const {
  if (empty()) return 0;
  // Without a bitmap the range has no gaps, so 3..9 counts 7. With one, the removed records in
  // between have to be left out one by one.
  if (!has_bitmap) return uint64_t(last) - first + 1;
  uint64_t n = 0;
  const uint32_t high = std::min(last, max_index);
  for (uint32_t i = first; i <= high; ++i) n += removed(i) ? 0 : 1;
  return n;
}

bool removed_index_statistic_c::load_removed_index() {
  if (!has_bitmap) return true;
  return groups.read_sub_stat(sequence, bitmap_offset, bitmap_words, bitmap.data());
}

bool removed_index_statistic_c::save_removed_index() {
  if (!has_bitmap) return true;
  // The first save takes a place at the end of the group file, and later saves overwrite that same
  // place, the bitmap being of fixed size.
  if (bitmap_offset == none32) bitmap_offset = groups.get_new_offset(sequence);
  return groups.save_sub_stat(sequence, bitmap_offset, bitmap_words, bitmap.data());
}

// ---- the statistic record

journal_history_statistic_c::journal_history_statistic_c(const std::string& directory)
    : bookmarks(directory), removed_index(directory), _directory(directory) {}

journal_history_statistic_c::~journal_history_statistic_c() { _close(); }

bool journal_history_statistic_c::_open(bool read_only) {
  ZKTR_ENTRY("journal_history_statistic_c::_open");
  // Any change of mode reopens the file, and _close takes the group files along, so they open
  // again on their next use.
  if (_opened && _read_only != read_only) _close();
  if (_opened) return true;
  const std::string p = path();
  if (!open_for(_file, _directory, p, read_only)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open file %s.\n", p.c_str());
    return false;
  }
  _opened = true;
  _read_only = read_only;
  return true;
}

bool journal_history_statistic_c::_close() {
  bool ok = true;
  if (_opened) {
    _opened = false;
    ok = _file.close();
  }
  // The close call stands before ok in each line, so both groups are closed even when an earlier
  // close failed.
  ok = bookmarks.groups._close() && ok;
  return removed_index.groups._close() && ok;
}

// Prepares the fields for a new history file. The record's own sequence and size are filled in by
// update, and _position is left alone, because _append derives the next slot from it.
void journal_history_statistic_c::init(uint32_t s) {
  size = 0;
  constant_a = 4096;
  constant_b = 0;
  sequence = 0;
  first_time = last_time = 0;
  record_count = events = 0;
  first_event_id = last_event_id = history_none;
  bookmarks.init(s);
  removed_index.sequence = s;
  removed_index.first = 0;
  removed_index.last = none32;
  removed_index.bitmap_offset = none32;
  removed_index.has_bitmap = false;
}

// Takes in the record just appended to file s, n being the file's count with that record included,
// so its index is n - 1. A count of 1 means that a new history file has begun.
bool journal_history_statistic_c::update(const journal_history_event_c* record, uint32_t s, uint32_t n) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::update");
  if (!record || n == 0) return false;
  if (n == 1) {
    // When the previous file has no valid records left, its group files may be due for deletion.
    // This must precede init, which overwrites the sequences that the deletion goes by. A failure
    // is logged and does not hold up the new record.
    if (_position != history_none && empty() && !remove_up_until_on_file())
      ZKTR_PRINT(TR_ERROR, "Failed to remove history files when new history file is added. \n");
    init(s);
  }
  record_count = n;
  // Types 9 and 10 both count as events, but only type 9 gets an entry in the bookmark window. As
  // n rises with each record, the window stays sorted.
  if (record->type == 9 || record->type == 10) ++events;
  if (record->type == 9) bookmarks.append(n - 1);
  sequence = s;
  // Without a first event yet, this record begins the valid range. That is the first record of a
  // new file, or a later one if the id was reset: for the third record, first becomes 2.
  if (first_event_id == history_none) {
    first_time = static_cast<int64_t>(record->time);
    first_event_id = record->event_id;
    removed_index.first = n - 1;
  }
  last_time = static_cast<int64_t>(record->time);
  last_event_id = record->event_id;
  removed_index.last = n - 1;
  size = record_bytes;
  // The first record of a file takes a new slot in the main file; each later one rewrites that
  // slot.
  return n == 1 ? _append() : _save_record();
}

bool journal_history_statistic_c::_append() {
  if (!_open(false)) return false;
  // Slots follow each other without gaps, one per history file, starting at offset 0.
  // get_appending_file_sequence relies on this when it turns the file size into a sequence.
  _position = _position == history_none ? 0 : _position + record_bytes;
  return _save_record();
}

// The window goes first, so the main record does not count bookmarks that are not written yet. The
// bitmap is not part of this; save_removed_stat takes care of it.
bool journal_history_statistic_c::_save_record() { return bookmarks.save_index_list() && _save_stat(); }

bool journal_history_statistic_c::_save_stat() {
  ZKTR_ENTRY("journal_history_statistic_c::_save_stat");
  if (!_opened) return false;
  unsigned char bytes[record_bytes];
  serialize(bytes);
  if (!_file.seek(static_cast<int64_t>(_position))) {
    ZKTR_PRINT(TR_ERROR, "Fail to seek  history statistics file %s. offset=%llu", path().c_str(),
               static_cast<unsigned long long>(_position));
    return false;
  }
  if (_file.write(bytes, record_bytes) != record_bytes) {
    ZKTR_PRINT(TR_ERROR, "Fail to write data to history statistics file %s. offset=%lld", path().c_str(),
               static_cast<long long>(_position));
    return false;
  }
  return true;
}

// The bitmap must be saved first: its first save chooses bitmap_offset, which the main record then
// stores.
bool journal_history_statistic_c::save_removed_stat() { return removed_index.save_removed_index() && _save_stat(); }

// Fixed layout without padding, ending at byte 74, which unserialize has to mirror field by field.
// Of the side lists only offsets and the bookmark count are stored here, their contents being in
// the group files.
void journal_history_statistic_c::serialize(unsigned char* out) const {
  be_n::put16(out, record_bytes);
  be_n::put32(out + 2, constant_a);
  be_n::put32(out + 6, constant_b);
  be_n::put32(out + 10, sequence);
  be_n::put64(out + 14, static_cast<uint64_t>(first_time));
  be_n::put64(out + 22, static_cast<uint64_t>(last_time));
  be_n::put32(out + 30, record_count);
  be_n::put32(out + 34, events);
  be_n::put64(out + 38, first_event_id);
  be_n::put64(out + 46, last_event_id);
  be_n::put32(out + 54, bookmarks.offset);
  be_n::put32(out + 58, bookmarks.count);
  be_n::put32(out + 62, removed_index.first);
  be_n::put32(out + 66, removed_index.last);
  be_n::put32(out + 70, removed_index.bitmap_offset);
}

bool journal_history_statistic_c::unserialize(const unsigned char* in, size_t length) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::unserialize");
  // The size field doubles as a check that the bytes are a record of this layout; any other size
  // is refused.
  if (length < record_bytes || be_n::get16(in) != record_bytes) {
    ZKTR_PRINT(TR_ERROR, "Malformed statistic record: size %u.\n", length >= 2 ? be_n::get16(in) : 0u);
    return false;
  }
  size = record_bytes;
  constant_a = be_n::get32(in + 2);
  constant_b = be_n::get32(in + 6);
  sequence = be_n::get32(in + 10);
  first_time = static_cast<int64_t>(be_n::get64(in + 14));
  last_time = static_cast<int64_t>(be_n::get64(in + 22));
  record_count = be_n::get32(in + 30);
  events = be_n::get32(in + 34);
  first_event_id = be_n::get64(in + 38);
  last_event_id = be_n::get64(in + 46);
  bookmarks.offset = be_n::get32(in + 54);
  bookmarks.count = be_n::get32(in + 58);
  removed_index.first = be_n::get32(in + 62);
  removed_index.last = be_n::get32(in + 66);
  removed_index.bitmap_offset = be_n::get32(in + 70);
  // The side lists have no sequence of their own on disk; they need this one to find their group
  // file.
  bookmarks.sequence = removed_index.sequence = sequence;
  // No flag is stored for the bitmap: having an offset is what says that it exists.
  removed_index.has_bitmap = removed_index.bitmap_offset != none32;
  // A file holds at most 100000 records: a range or count past them is damage.
  if (record_count > removed_index_statistic_c::max_index + 1 ||
      (removed_index.last != none32 && removed_index.last > removed_index_statistic_c::max_index)) {
    ZKTR_PRINT(TR_ERROR, "Malformed statistic record of sequence %u: count %u, last valid index %u.\n", sequence,
               record_count, removed_index.last);
    return false;
  }
  return true;
}

// Loads the record at _position with its side lists. Null is returned at the end of the file and
// for damage alike, and only the log separates them: a position exactly at the file size is the
// normal end.
journal_history_statistic_c* journal_history_statistic_c::_read_statistic() {
  ZKTR_ENTRY("journal_history_statistic_c::_read_statistic");
  ++records_read;
  unsigned char bytes[record_bytes];
  const int64_t got = _opened && _file.seek(static_cast<int64_t>(_position)) ? _file.read(bytes, record_bytes) : -1;
  if (got < 2) {
    const int64_t total = _opened ? _file.size() : -1;
    if (total < 0)
      ZKTR_PRINT(TR_ERROR, "Failed to get properties of statistic file %s. offset = %lld buf_len = %d\n",
                 path().c_str(), static_cast<long long>(_position), int(record_bytes));
    else if (uint64_t(total) == _position)
      ZKTR_PRINT(TR_DEBUG, "Finish read statistic file %s. offset = %llu \n", path().c_str(),
                 static_cast<unsigned long long>(_position));
    else
      ZKTR_PRINT(TR_ERROR, "Failed to read header size from statistic file %s. offset = %lld buf_len = %d\n",
                 path().c_str(), static_cast<long long>(_position), 2);
    return nullptr;
  }
  // The size field is right but the rest is cut off, as after an interrupted write. A piece with
  // another size is left to unserialize, which refuses it.
  if (got < record_bytes && be_n::get16(bytes) == record_bytes) {
    ZKTR_PRINT(TR_ERROR, "Failed to read data from statistic file %s. offset = %lld buf_len = %d\n", path().c_str(),
               static_cast<long long>(_position), int(record_bytes) - 2);
    return nullptr;
  }
  if (!unserialize(bytes, static_cast<size_t>(got))) return nullptr;
  // The side lists of an empty record are not read, since their group files may have been deleted
  // already.
  if (!empty()) {
    if (!bookmarks.load_index_list()) {
      ZKTR_PRINT(TR_ERROR, "Failed to read data bookmark statistic\n");
      return nullptr;
    }
    if (!removed_index.load_removed_index()) {
      ZKTR_PRINT(TR_ERROR, "Failed to read data removed statistic.\n");
      return nullptr;
    }
  }
  return this;
}

journal_history_statistic_c* journal_history_statistic_c::get_first() {
  ZKTR_ENTRY("journal_history_statistic_c::get_first");
  if (!_opened || _file.size() <= 0) {
    _position = history_none;
    return nullptr;
  }
  _position = 0;
  return _read_statistic();
}

// Accepts only a position on a record boundary with the whole record inside the file. Anything
// else clears _position, so that get_next and get_prev return null until the cursor is placed
// again.
journal_history_statistic_c* journal_history_statistic_c::_read_at(uint64_t position) {
  const int64_t total = _opened ? _file.size() : -1;
  if (total < 0 || position % record_bytes != 0 || position + record_bytes > uint64_t(total)) {
    _position = history_none;
    return nullptr;
  }
  _position = position;
  return _read_statistic();
}

journal_history_statistic_c* journal_history_statistic_c::get_next() {
  if (_position == history_none) return nullptr;
  // The position moves even when no record follows. It then stands at the file's end, from where
  // get_prev leads back to the last record.
  _position += record_bytes;
  return _read_statistic();
}

journal_history_statistic_c* journal_history_statistic_c::get_last() {
  ZKTR_ENTRY("journal_history_statistic_c::get_last");
  const int64_t total = _opened ? _file.size() : -1;
  // Covers a closed file, an empty one and one with only a piece of a record.
  if (total < record_bytes) {
    _position = history_none;
    return nullptr;
  }
  // A torn tail is no record: the last whole one is.
  _position = uint64_t(total) / record_bytes * record_bytes - record_bytes;
  return _read_statistic();
}

journal_history_statistic_c* journal_history_statistic_c::get_prev() {
  ZKTR_ENTRY("journal_history_statistic_c::get_prev");
  // At the first record the position stays where it is, so the cursor does not run below 0.
  if (_position == 0 || _position == history_none) {
    ZKTR_PRINT(TR_DEBUG, "The first record has been skipped.\n");
    return nullptr;
  }
  _position -= record_bytes;
  return _read_statistic();
}

// Brings the main file to a whole number of records and loads the last one, so that update
// continues it. Truncating needs the file open for writing.
bool journal_history_statistic_c::_recover_updating_status() {
  ZKTR_ENTRY("journal_history_statistic_c::_recover_updating_status");
  const int64_t total = _file.size();
  if (total < 0) return false;
  const uint64_t whole = uint64_t(total) / record_bytes * record_bytes;
  // A record write a crash cut goes: the next record lands on its own place.
  if (whole != uint64_t(total) && !_file.truncate(whole)) {
    ZKTR_PRINT(TR_ERROR, "Failed to cut statistic file %s to %llu.\n", path().c_str(),
               static_cast<unsigned long long>(whole));
    return false;
  }
  // No record at all is a valid start: _append will then use offset 0.
  if (whole == 0) {
    _position = history_none;
    return true;
  }
  _position = whole - record_bytes;
  if (!_read_statistic()) {
    ZKTR_PRINT(TR_ERROR, "Failed to load statistic information from %llu on statistic file.\n",
               static_cast<unsigned long long>(_position));
    // A last record that cannot be read makes the resume fail, so appending does not go on from
    // its damaged values.
    _position = history_none;
    return false;
  }
  return true;
}

bool journal_history_statistic_c::suspend_appending() {
  ZKTR_ENTRY("journal_history_statistic_c::suspend_appending");
  // Saves only if a record is loaded and the file is open for writing, so suspending after a mere
  // read writes nothing. The files are closed even when the save fails.
  if (_position != history_none && _opened && !_read_only && !_save_record()) {
    ZKTR_PRINT(TR_ERROR, "Fail to save statistic when suspend appending work mode.\n");
    _close();
    return false;
  }
  if (!_close()) {
    ZKTR_PRINT(TR_ERROR, "Fail to close statistic object when suspend appending work mode.\n");
    return false;
  }
  return true;
}

bool journal_history_statistic_c::resume_appending() {
  ZKTR_ENTRY("journal_history_statistic_c::resume_appending");
  return history_disk_n::resumed(
      zktr, _open(false), "Failed to open statistic when resume appending.\n",
      [this] { return _recover_updating_status(); }, "Failed to recover statistic status when resume appending.\n");
}

// Uses a handle of its own, so it works while the object is closed and does not move _position.
uint32_t journal_history_statistic_c::get_appending_file_sequence() {
  ZKTR_ENTRY("journal_history_statistic_c::get_appending_file_sequence");
  FILE_c f;
  const int64_t total = history_disk_n::exists(path()) && f.open(path().c_str(), "r") ? f.size() : -1;
  if (total < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get properties of statistic file %s.\n", path().c_str());
    return none32;
  }
  // Slot k belongs to sequence k, so three records give 2, and a torn tail falls away in the
  // division. For an empty file, 0 - 1 wraps, and the cast yields none32, the same answer as for a
  // missing file.
  return static_cast<uint32_t>(uint64_t(total) / record_bytes - 1);
}

bool journal_history_statistic_c::is_missing() { return !history_disk_n::exists(path()); }

bool journal_history_statistic_c::remove() {
  ZKTR_ENTRY("journal_history_statistic_c::remove");
  _close();
  _position = history_none;
  _removal_from = 0;
  // The main file goes first, so no stored record is left pointing into deleted group files if a
  // later step fails.
  if (!history_disk_n::remove(path())) {
    ZKTR_PRINT(TR_ERROR, "Failed to remove main statistic file.\n");
    return false;
  }
  if (!bookmarks.groups.remove_all_files()) {
    ZKTR_PRINT(TR_ERROR, "Failed to remove last bookmark files.\n");
    return false;
  }
  if (!removed_index.groups.remove_all_files()) {
    ZKTR_PRINT(TR_ERROR, "Failed to remove last removed bitmap file.\n");
    return false;
  }
  return true;
}

// Lets the group files of the loaded record go if it stands at the edge of its group, the
// direction deciding which edge counts. The choice is a pointer to member, so both directions
// share the order and the error handling.
bool journal_history_statistic_c::_up_until_on_file(bool forward) {
  ZKTR_ENTRY(forward ? "journal_history_statistic_c::remove_up_until_on_file"
                     : "journal_history_statistic_c::rewind_up_until_on_file");
  const auto drop = forward ? &sub_stat_mng_c::remove_up_until_on_file : &sub_stat_mng_c::rewind_up_until_on_file;
  const char* verb = forward ? "remove rewind" : "rewind";
  if (!(bookmarks.groups.*drop)(bookmarks.sequence)) {
    ZKTR_PRINT(TR_ERROR, "Failed to %s bookmark statistic files.\n", verb);
    return false;
  }
  if (!(removed_index.groups.*drop)(removed_index.sequence)) {
    ZKTR_PRINT(TR_ERROR, "Failed to %s removed statistic files.\n", verb);
    return false;
  }
  return true;
}
