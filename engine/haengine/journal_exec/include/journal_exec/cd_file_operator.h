// The copy-and-replace file operator of on-file-close replication: writes,
// zeroed ranges and truncations of a file go into a temporary copy in the
// hidden ".zktmp" directory of its root, and replace() completes the copy with
// the parts of the target that were not written, gives it the recorded mode,
// time and descriptor and puts it over the target, so the replica never shows
// a half-applied file. A replacement that cannot be done now (the target is in
// use) waits in the executor's file_op_list_c for the "Replacement" thread.
//
//   cd_file_operator_c op("D:/data/a.txt", place, "D:/data/.zktmp", 1, false, nullptr);
//   op.open();
//   op.write(0, bytes, n, mtime);        // into the copy
//   op.close();
//   if (!op.replace(build_acl)) ...      // the target is in use: try later
#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "mtk/mutex.h"
#include "journal_exec/file_operator.h"

class cd_file_operator_c : public file_operator_c {
 public:
  // A written stretch of the copy, [offset, end).
  struct entry_s {
    int64_t offset = 0;
    int64_t end = 0;
    // Strictly before other: ends below its start (touching ranges merge).
    bool is_before(const entry_s& other) const { return end < other.offset; }
    bool is_after(const entry_s& other) const { return offset > other.end; }
  };

  // What goes onto the copy before it replaces the target.
  struct cd_attribute_s {
    virtual ~cd_attribute_s() = default;
    void clear();
    void set(uint32_t mode, bool compression, int32_t user, int32_t group);
    bool has_security() const { return !security.empty(); }
    uint32_t mode = 0;
    uint32_t user = 0;
    uint32_t group = 0;
    // The descriptor in the engine's byte form; empty when none is recorded.
    std::vector<unsigned char> security;
    bool compression = false;
  };

  // A fresh copy-and-replace operator waits this many rounds.
  static constexpr uint32_t new_file_delay = 10;
  static constexpr size_t max_base_name = 220;
  static constexpr const char* temporary_dir_name = ".zktmp";

  // path: the target's engine path; place: where it lives here (its root's
  // directory holds ".zktmp"); temporary_dir: the engine path of that
  // ".zktmp". The directory is made (hidden) and a temporary name chosen.
  cd_file_operator_c(const char* path, const replica_place_c& place, const std::string& temporary_dir,
                     uint32_t root_index, bool system_acl, void* transaction);
  // From a file written by store(): the file is read and removed; *ok tells
  // whether the state was whole. settle() gives the operator its place.
  cd_file_operator_c(const char* store_file, bool* ok, bool system_acl, void* transaction);
  ~cd_file_operator_c() override;

  void _serialize(base_serial_data_c& out) const override;
  bool _unserialize(base_serial_data_c& in) override;
  bool was_created() override { return _was_created; }
  uint64_t total_write() override { return _total_write; }
  bool clear(bool keep_directory) override;
  void reset_replace_attempts() { _replace_attempts = 0; }
  uint32_t get_replace_attempts() const { return _replace_attempts; }
  FILE_OPERATOR_CHANGE_OVERRIDES
  bool replace(bool with_security) override;
  bool is_open() override { return _is_open; }
  void flush() override {}
  // True when the operator may be tried in this round (a delay counts down first).
  bool count_down_delay();
  void set_delay(uint32_t rounds) { _delayed_attempts = rounds; }
  uint32_t delay() const { return _delayed_attempts; }
  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  // The creation record: the target will be this empty file (nothing on disk yet).
  bool create_record(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group);
  // The binary state into a file (engine path).
  bool store(const char* path);
  // After a restore: the operator's place and temporary directory; false (the
  // temporary name forgotten, nothing deleted) when the saved temporary name
  // does not lie in that directory.
  bool settle(const replica_place_c& place, const std::string& temporary_dir);

  // The copy stays on disk when the operator goes (its saved state names it).
  void keep_copy() {
    _close_fd();
    _tmp_name.clear();
    _persistence_file.clear();
  }
  const std::string& temporary_name() const { return _tmp_name; }
  const std::list<entry_s>& ranges() const { return _ranges; }
  int64_t min_truncation() const { return _min_truncate; }
  int64_t pending_truncation() const { return _last_truncate; }
  bool copy_ready() const { return _copy_ready; }
  bool copy_open() const { return _fd >= 0; }

  // The process-wide part of temporary names (a stamp and a counter).
  static std::string _make_temporary_name(const std::string& directory, const std::string& target);

 private:
  void _renew_name_after_clear();
  // The copy's place beneath the target's root.
  replica_place_c _tmp_place() const;
  bool _open_copy();
  bool _write_or_zero(uint64_t offset, const void* data, uint64_t length, uint64_t time);
  void _add_range(int64_t offset, int64_t end);
  // The file's size as its changes so far leave it: the pending cut, else the
  // copy's after a cut, else the larger of the copy's and the target's.
  int64_t _current_size();
  bool _copy_gaps(int target, int64_t limit);
  // Bytes accounted for of [from, to) copied from the target into the copy.
  int64_t _copy_to_tmp_from_dst(int target, int64_t from, int64_t to);
  bool _deal_directly_with_dst_file(bool target_exists);
  bool _get_atr_from_disk(bool with_security);
  bool _save_attr_on_disk(const replica_place_c& where);
  bool _put_copy_in_place();
  bool _remove_copy();
  void _trace(const char* label, const char* extra = nullptr);

  std::string _tmp_name;
  std::string _tmp_dir;
  std::string _persistence_file;
  uint64_t _total_write = 0;
  uint32_t _replace_attempts = 0;
  int64_t _min_truncate = -1;
  int64_t _last_truncate = -1;
  cd_attribute_s _attributes;
  bool _copy_ready = false;
  bool _after_clear = false;
  bool _is_open = false;
  bool _was_created = false;
  bool _copy_sparse = false;
  std::list<entry_s> _ranges;
  uint32_t _delayed_attempts = 0;
};

// Operators waiting to replace their target, each with the time (seconds) it
// was added; owns them. The visiting position is the operator the
// replacement thread tries next. Callers hold lock().
class file_op_list_c {
 public:
  struct item_s {
    file_operator_c* op;
    int64_t added;
  };
  using list_t = std::list<item_s>;

  file_op_list_c() = default;
  ~file_op_list_c() {
    mtk_plain_lock_c hold(_lock);
    clean();
  }
  file_op_list_c(const file_op_list_c&) = delete;
  file_op_list_c& operator=(const file_op_list_c&) = delete;

  mtk_plain_mutex_c& lock() RETURN_CAPABILITY(_lock) { return _lock; }
  void append(file_operator_c* op, int64_t added) REQUIRES(_lock) { _items.push_back({op, added}); }
  // Same root index (any for -1), the same path (with case).
  file_operator_c* find_nm(const std::string& path, int64_t root_index) REQUIRES(_lock);
  // Takes the operator out (its delay cleared); the visiting position moves
  // on when it stood there. Answers the operator that followed, or null.
  file_operator_c* remove_cur(file_operator_c* op) REQUIRES(_lock);
  // Deletes every operator.
  void clean() REQUIRES(_lock);
  size_t size() const REQUIRES(_lock) { return _items.size(); }
  bool empty() const REQUIRES(_lock) { return _items.empty(); }
  // For a range-for under lock() (the analysis cannot follow the range's copy).
  list_t::iterator begin() NO_THREAD_SAFETY_ANALYSIS { return _items.begin(); }
  list_t::iterator end() NO_THREAD_SAFETY_ANALYSIS { return _items.end(); }

  // The replacement thread's walk.
  file_operator_c* visit_first() REQUIRES(_lock);
  file_operator_c* visit_next() REQUIRES(_lock);
  file_operator_c* visiting() const REQUIRES(_lock) { return _visit == _items.end() ? nullptr : _visit->op; }

 private:
  mtk_plain_mutex_c _lock;
  list_t _items GUARDED_BY(_lock);
  list_t::iterator _visit GUARDED_BY(_lock) = _items.end();
};
