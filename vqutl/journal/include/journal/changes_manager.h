// The change tree of a scheduled scenario: what changed under each root
// directory since the tree was last saved. Files keep a block map, their
// truncation sizes and zeroed ranges; directory-level events that must reach
// the replica in order (create directory, remove, rename) are kept in a list;
// changes inside an open file-system transaction wait for its commit.
//
//   changes_manager_c tree(65536);
//   tree.add_root_dir();
//   tree.write_to_file(0, "dir/file", 0, 4096);
//   for (dirty_item_c* i = tree.first_dirty_item(0); i; i = tree.next_dirty_item(0, i)) ...
//
// Contents, attributes and security are read from the file when the changes
// are sent; the tree only says which parts changed.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mtk/rwlock.h"
#include "utl/sparse_bitmap.h"

namespace chg_flag {
inline constexpr uint32_t chaste = 0x01;
inline constexpr uint32_t subdir = 0x02;
inline constexpr uint32_t content = 0x04;
inline constexpr uint32_t removed = 0x08;
inline constexpr uint32_t renamed = 0x10;
inline constexpr uint32_t created = 0x20;
inline constexpr uint32_t prop = 0x40;
inline constexpr uint32_t acl = 0x80;
inline constexpr uint32_t erronious = 0x100;
}  // namespace chg_flag

class dirty_dir_c;

class dirty_item_c {
 public:
  dirty_item_c(std::string name, dirty_dir_c* parent) : name(std::move(name)), parent(parent) {}
  virtual ~dirty_item_c() = default;
  dirty_item_c(const dirty_item_c&) = delete;
  dirty_item_c& operator=(const dirty_item_c&) = delete;

  virtual bool is_file() const = 0;
  // One line per item, two blanks per depth level; a directory adds its items.
  virtual void print(std::string& out, int depth) const = 0;
  // What sending the item does (the codes of action_text); for an item whose
  // properties alone changed: the ACL 2, other properties 1, nothing 13.
  virtual int action_code() const;

  // Names of the ancestors below the root and the item's own, joined by "/";
  // empty for a root.
  std::string path() const;

  uint32_t flags = 0;
  std::string name;
  dirty_dir_c* parent = nullptr;

 protected:
  // The start of print's line: indent, kind, name and the action's text quoted.
  std::string _print_heading(int depth, const char* kind) const;
};

class dirty_file_c;

class dirty_dir_c : public dirty_item_c {
 public:
  using dirty_item_c::dirty_item_c;
  bool is_file() const override { return false; }
  void print(std::string& out, int depth) const override;

  // Sorted by name, case-insensitively (an empty name first).
  std::vector<std::unique_ptr<dirty_dir_c>> subdirs;
  std::vector<std::unique_ptr<dirty_file_c>> files;
};

class dirty_file_c : public dirty_item_c {
 public:
  using dirty_item_c::dirty_item_c;
  bool is_file() const override { return true; }
  void print(std::string& out, int depth) const override;
  int action_code() const override;
  // block_size times the set blocks, plus 1 for a truncation below the written end.
  uint64_t estimate(uint64_t block_size) const;

  int64_t written_end = 0;
  int64_t truncated_size = -1;
  std::unique_ptr<sparse_bitmap_c> block_map;  // absent while empty
  std::vector<int64_t> truncate_sizes;
  std::vector<std::pair<int64_t, int64_t>> zero_ranges;  // offset, first offset beyond
};

// A directory-level event that must reach the replica in order.
class rrc_event_c {
 public:
  static constexpr uint32_t remove = 8;
  static constexpr uint32_t rename = 16;
  static constexpr uint32_t create_dir = 32;

  uint32_t is_dir = 0;
  uint32_t kind = 0;
  uint64_t root_index = 0;
  uint64_t second_root_index = ~0ull;
  std::string path;
  std::string second_path;
};

// An open transaction: the changes held until its commit.
class transaction_c {
 public:
  // One held change (the journal's write_event_c is another class).
  struct write_event_c {
    enum kind_t : uint32_t { create = 0, remove = 1, rename = 2, security = 3, attributes = 4, write = 5, truncate = 6 };
    uint32_t kind = 0;
    uint32_t is_dir = 0;
    uint64_t root_index = 0;
    uint64_t second_root_index = ~0ull;
    std::string path;
    std::string second_path;
    int64_t offset = -1;
    uint64_t length = 0;
  };

  explicit transaction_c(int64_t number) : number(number) {}
  int64_t number;
  std::vector<write_event_c> records;
};

struct statistic_c {
  uint64_t bytes_written = 0;
  uint64_t pending_estimate = 0;
};

// Text of an action code of dirty_item_c::action_code; "" outside 0..13.
const char* action_text(int code);

class changes_manager_c {
 public:
  explicit changes_manager_c(uint64_t block_size);
  // An empty tree with the other's block size and as many fresh roots.
  explicit changes_manager_c(const changes_manager_c& other);
  virtual ~changes_manager_c() = default;
  changes_manager_c& operator=(const changes_manager_c&) = delete;

  // Changes: false, with nothing changed, for a root out of range, a path that
  // is empty, too long or leaves its root, or a transaction not open. With a
  // transaction number the change waits for that transaction's commit.
  bool create_item(bool is_dir, uint64_t root, const char* path, int64_t transaction = 0);
  bool remove_item(bool is_dir, uint64_t root, const char* path, int64_t transaction = 0);
  bool rename_file(bool is_dir, uint64_t root, const char* path, uint64_t second_root, const char* second_path,
                   int64_t transaction = 0);
  bool touch_acl(bool is_dir, uint64_t root, const char* path, int64_t transaction = 0);
  bool touch_properties(bool is_dir, uint64_t root, const char* path, int64_t transaction = 0);
  bool write_to_file(uint64_t root, const char* path, int64_t offset, uint64_t length, int64_t transaction = 0);
  bool truncate_file(uint64_t root, const char* path, int64_t size, int64_t transaction = 0);
  bool set_zero_data(uint64_t root, const char* path, int64_t offset, int64_t end);

  bool transaction_open(int64_t number);
  bool transaction_rollback(int64_t number);
  bool transaction_commit(int64_t number);

  void add_root_dir();
  void remove_root_dir(uint64_t index);
  // Every root emptied (their number and the statistics stay), events and
  // open transactions dropped, the change count back to 0.
  void clear();

  // The walk: a directory, its files by name, then each subdirectory with
  // everything below it. One walk at a time, with no change in between.
  dirty_item_c* first_dirty_item(uint64_t root);
  dirty_item_c* next_dirty_item(uint64_t root, dirty_item_c* item);

  statistic_c get_statistics(uint64_t root);
  uint64_t block_size() const { return _block_size; }
  uint64_t roots_num() const;
  // The changes counted by write_to_file since the last clear.
  uint64_t count();
  const std::vector<std::unique_ptr<rrc_event_c>>& ordered_events() const { return _ordered_events; }
  dirty_dir_c* root(uint64_t index);

  // The diagnostic dump of every root and of the ordered events.
  std::string dump();
  std::string dump_events();

 private:
  // The path normalised into _path_buffer; null when refused.
  const char* _normal(const char* path);
  bool _check(uint64_t root, const char* path, std::string& out);
  bool _record(int64_t transaction, transaction_c::write_event_c e);
  // The change (path still to be checked) held in its transaction, or applied now.
  bool _change(int64_t transaction, const char* path, transaction_c::write_event_c e);
  bool _apply(const transaction_c::write_event_c& e);

  dirty_dir_c* _find_dir(uint64_t root, const std::string& path, bool create, bool* created = nullptr);
  dirty_file_c* _find_file(uint64_t root, const std::string& path, bool create, bool* created = nullptr);
  static void _mark_up(dirty_dir_c* d);
  static void _mark_content(dirty_file_c* f);

  bool _write(uint64_t root, const std::string& path, int64_t offset, uint64_t length);
  bool _truncate(uint64_t root, const std::string& path, int64_t size);
  void _truncate_file(dirty_file_c* f, int64_t size);
  bool _set_zero_data(uint64_t root, const std::string& path, int64_t offset, int64_t end);
  bool _touch(bool is_dir, uint64_t root, const std::string& path, uint32_t flag);
  bool _create_item(bool is_dir, uint64_t root, const std::string& path);
  bool _remove_item(bool is_dir, uint64_t root, const std::string& path);
  bool _rename_item(bool is_dir, uint64_t root, const std::string& path, uint64_t second_root,
                    const std::string& second_path);
  void _replay(const transaction_c::write_event_c& e, int64_t number);

  mutable single_writer_multi_reader_c _lock;
  uint64_t _block_size;
  std::vector<std::unique_ptr<dirty_dir_c>> _roots;
  std::vector<statistic_c> _statistics;
  std::vector<uint64_t> _cursors;
  std::vector<std::unique_ptr<rrc_event_c>> _ordered_events;
  std::map<int64_t, std::unique_ptr<transaction_c>> _transactions;
  char _path_buffer[4096];
  uint64_t _count = 0;
};
