// What a walk of a root read of each entry besides its status (the attribute
// word and the in-place mark), kept for the next walk of the same root: an
// entry whose status shows no change since (same device and inode, change
// time, size and mode) takes what was read then instead of two attribute
// reads by name. Every attribute write moves the change time, so the status
// tells; an entry whose change time is not clearly older than the earlier
// walk's start is read again, as one changed within the same timestamp tick
// could show the same time.
//
//   walk_cache_c cache(spool + ".walk_0", host_root, true, start_ns);
//   cache.open(root_status);                 // the earlier walk's, if usable
//   cache.enter("sub", dir_status.st_dev);   // before the entries of each directory
//   if (!cache.find(st, &facts)) { /* read */ cache.keep(st, read_facts); }
//   cache.finish();                          // the new file replaces the earlier one
//
// The file is read and written directory by directory in the walk's order
// (each directory's section checked by its own sum before use), so only one
// directory's entries are held. Anything unreadable, of another version, of
// another walked directory or cut short is not used: every entry is read.
// find() may be called from several threads between two enter() calls; the
// rest from the walk's thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class walk_cache_c {
 public:
  struct facts_s {
    uint32_t word = 0;      // the attribute word, when has_word
    bool has_word = false;  // the attribute held exactly a word
    bool marked = false;    // the in-place mark (read only by walks with marks)
    bool operator==(const facts_s&) const = default;
  };
  static constexpr uint32_t format_version = 1;
  // Change times this close to (or after) the earlier walk's start are read
  // again: many times the clock's tick where stamps have nanoseconds, two
  // seconds where they have none (a file system of whole seconds).
  static constexpr int64_t racy_ns = 100'000'000;
  static constexpr int64_t racy_whole_seconds_ns = 2'000'000'000;
  // A directory's entries kept at most (the walk holds as many records).
  static constexpr size_t max_section = 100000;

  // path: the cache's host file; walked: the host directory walked; marks:
  // whether the walk reads in-place marks; start_ns: the walk's start (wall
  // clock, nanoseconds), taken before any entry's status.
  walk_cache_c(std::string path, std::string walked, bool marks, int64_t start_ns);
  ~walk_cache_c();
  walk_cache_c(const walk_cache_c&) = delete;
  walk_cache_c& operator=(const walk_cache_c&) = delete;

  // Opens the earlier walk's file and starts the new one, for a walk of the
  // root whose status is root_st; write: whether this walk's file replaces it.
  void open(const struct stat& root_st, bool write = true);
  // The directory whose entries follow (rel below the root, "" the root) and
  // its device (one not the root's: its entries are neither found nor kept).
  void enter(const std::string& rel, uint64_t dev);
  // The facts the earlier walk read of the entry of the directory entered
  // whose status is st, if they still hold.
  bool find(const struct stat& st, facts_s* out) const;
  // What this walk has of the entry (a definite answer only); found: from
  // the earlier walk.
  void keep(const struct stat& st, const facts_s& facts, bool found);
  // The walk ended whole: its file replaces the earlier one.
  bool finish();

  // Whether the earlier walk's file was usable when opened.
  bool earlier_usable() const { return _earlier_usable; }
  // How many entries the earlier walk kept of the directory entered.
  size_t earlier_entries() const { return _entries.size(); }
  // Entries kept that the earlier walk had.
  uint64_t found() const { return _found; }
  // Entries kept that were read (not found, or not trusted).
  uint64_t missed() const { return _missed; }
  // The file systems whose status changes with every attribute write, as
  // statfs(2) names them.
  static bool supported_fs(int64_t fs_type);

  struct entry_s {
    uint64_t ino = 0;
    int64_t ctime_s = 0;
    uint32_t ctime_ns = 0;
    uint32_t mode = 0;
    uint64_t size = 0;
    facts_s facts;
  };

 private:
  class reader_c;
  void _read_section(const std::string& rel);
  void _end_section();
  void _flush();
  void _remove_left_over();
  void _drop_earlier();

  const std::string _path;
  const std::string _walked;
  const bool _marks;
  const int64_t _start_ns;
  uint64_t _root_dev = 0;
  bool _earlier_usable = false;
  int64_t _earlier_start_ns = 0;
  // The new file: written through _buffer while _writing.
  int _out = -1;
  std::string _out_path;
  bool _writing = false;
  std::string _buffer;
  uint64_t _sections = 0;
  // The directory entered: its section being made, the earlier one's entries.
  uint64_t _dir_dev = 0;
  bool _dir_known = false;
  bool _section_open = false;
  std::string _section_rel;
  std::string _section;
  size_t _section_count = 0;
  std::vector<entry_s> _entries;  // by inode
  // The earlier file: its reader and the next section read, not yet reached.
  std::unique_ptr<reader_c> _in;
  bool _pending = false;
  std::string _pending_rel;
  std::string _payload;
  // The earlier walk's section of the directory entered, its sum after it.
  std::string _matched;
  std::string _out_payload;
  uint64_t _found = 0, _missed = 0;
};
