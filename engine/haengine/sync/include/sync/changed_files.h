// What a master noted of the files its journals changed, kept on disk so that
// a resynchronisation after its restart (or after its spool was exceeded)
// compares only those files. A journal's names are noted and made durable
// before the journal leaves, so no acknowledged journal has names the record
// lacks; names whose journals every replica acknowledged are forgotten. The
// record is bounded: past its limit (or damaged, or missing) it says
// "overflowed" and the resynchronisation compares the whole tree. Beside the
// spool below a capture mount, it is reached beneath the mount as the spool is
// (platform/beneath_mount.h): the daemon serving the mount may be lost at any
// time, and a record it served would then be neither written nor removed.
//
//   changed_files_c record(host_path, {.files = 100000});
//   record.load();                          // what the last run left
//   record.note(0, "dir/a.txt");            // for each name of a journal
//   if (!record.make_durable()) ...         // before the journal is sent
//   const uint64_t mark = record.noted();   // later, once all acknowledged:
//   record.forget_through(mark);
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class changed_files_c {
 public:
  struct limits_s {
    size_t files = 100000;      // names kept at most; one more overflows
    size_t path_bytes = 4096;   // a longer name overflows
    size_t name_bytes = 16u << 20;  // all names together; more overflows
  };

  explicit changed_files_c(std::string host_path);
  changed_files_c(std::string host_path, limits_s limits);
  ~changed_files_c();
  changed_files_c(const changed_files_c&) = delete;
  changed_files_c& operator=(const changed_files_c&) = delete;

  // Reads the record an earlier run left. A record that is missing, damaged
  // or larger than the limits allow reads as overflowed. Starts the file
  // afresh with what it read.
  void load();
  // A name relative to root index root, as the journal gave it; a name that is
  // not a plain relative path ("..", empty or NUL parts) overflows.
  void note(uint32_t root, std::string_view rel);
  // A journal whose names the caller cannot read: overflows until a
  // synchronisation that began after it ends (acknowledgements do not end it).
  void note_unreadable();
  // Writes what was noted since the last call and syncs it. False when it
  // could not: the record is then removed, so that a restart finds none; the
  // next call writes it whole again.
  bool make_durable();
  // A mark: the number of notes so far.
  uint64_t noted() const;
  // Every journal noted up to mark was acknowledged (or a synchronisation
  // that began at mark ended): names not noted again since are forgotten, an
  // overflow before mark too. The file is rewritten only once it holds many
  // forgotten names (until then it holds more than it must, which is safe).
  void forget_through(uint64_t mark);

  // Journals may have been dropped unacknowledged (a spool exceeded or
  // cleared, a synchronisation begun): names are then forgotten only through
  // a synchronisation that began after the hold. A loaded record starts held.
  void hold();
  // Every journal noted up to mark was acknowledged by every replica.
  void acknowledged(uint64_t mark);
  // A synchronisation of the whole tree that began at mark ended.
  void synchronised(uint64_t mark);

  bool overflowed() const;
  size_t size() const;
  // The names per root, sorted; empty when overflowed.
  std::map<uint32_t, std::vector<std::string>> files() const;
  // Plain relative names only: no leading '/', no empty, "." or ".." part, no NUL.
  static bool plain_relative(std::string_view rel, size_t max_bytes);

 private:
  struct entry_s {
    uint64_t index;  // the note that last named it
  };
  using key_t = std::pair<uint32_t, std::string>;
  void _overflow_locked(uint64_t index);
  void _forget(uint64_t mark, bool by_synchronisation);
  // With _write_lock held, _lock not (the order is always _write_lock, then _lock).
  bool _rewrite(const std::string& content, uint64_t records);
  bool _keep(uint64_t records);
  void _drop_file();
  std::string _content_locked() const;

  const std::string _path;
  const limits_s _limits;
  mutable std::mutex _lock;   // the names and counts, never held across I/O
  std::mutex _write_lock;     // the file: one writer at a time
  std::map<key_t, entry_s> _entries;
  std::string _pending;           // records not yet written
  uint64_t _pending_records = 0;
  uint64_t _name_bytes = 0;       // of the names kept
  uint64_t _held_at = 1;          // the mark of the last hold; 0: none
  bool _sticky = false;           // the overflow ends only through a synchronisation
  uint64_t _notes = 0;
  uint64_t _overflow_at = 0;      // the last note not kept for an overflow; 0: none
  uint64_t _file_records = 0;     // records the file holds, forgotten ones too
  int _fd = -1;
};

// The names a walk keeps when it walks only what a record named: a named
// entry, all beneath a named directory, and the directories on the way to
// them (their other entries left out on both sides alike).
class changed_subset_c {
 public:
  explicit changed_subset_c(std::vector<std::string> names);
  // rel: an entry's name relative to the root ("a/b/c").
  bool wants(std::string_view rel) const;
  // The entries of directory rel that a walk keeps, when rel lies only on the
  // way to named entries: the next component of each name beneath it, sorted,
  // once each, so that the walk looks them up instead of listing rel. False
  // when rel is named or beneath a named directory (all of it is kept).
  bool entries_of(std::string_view rel, std::vector<std::string>* out) const;
  size_t size() const { return _names.size(); }
  const std::vector<std::string>& names() const { return _names; }  // sorted

 private:
  std::vector<std::string> _names;  // sorted
};

// The names a master sends its replicas for such a walk ("ChangedOnly"):
// "v1;" then "<root>:<length>:<name>" for each.
namespace changed_wire_n {
// A longer list is not sent: the tree is compared whole instead.
constexpr size_t max_bytes = size_t(4) << 20;
constexpr size_t max_names = 200000;
constexpr uint32_t max_root = 0xFFFE;
// Empty when it would pass the limits.
std::string encode(const std::map<uint32_t, std::vector<std::string>>& files);
// A peer's list, every bound checked (plain relative names, roots, counts,
// lengths); false with why set, out untouched, when it is not one.
bool decode(std::string_view text, std::map<uint32_t, std::vector<std::string>>* out, std::string* why);
}  // namespace changed_wire_n

