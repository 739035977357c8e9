// Sync jobs: the differences of one root directory as a list of at most 100
// events that the replica applies in order. A job travels as a "SyncJob" XML
// file; an aggregate job's small files travel beside it in one data file of
// chunks (u64 big-endian length, the bytes; a zero length ends a file).
//
//   sync_job_c job(root_index, false);
//   job.add_event(new create_dir_sync_event_c("C:/data/sub", mtime, mode));
//   job.to_xml(spool_path, "C:/data");     // names become relative: "sub"
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utl/file_mode.h"

class xml_item_c;
class basic_file_c;
class FILE_c;
class file_security_c;
class bd_content_map_c;
class sync_target_c;
class xml_tree_c;
class overwrite_keep_c;

// "MaxSizeForAggregation" of the engine configuration, 65536 when absent:
// the largest chunk of an aggregate data file. Both hosts must agree.
uint64_t sync_job_max_size_for_aggregation();
// "SparseFileSupport" of the engine configuration, true when absent.
bool sync_sparse_file_support();

// The provider of the one reusable buffer of a synchronisation driver.
class memory_buffer_mng_i {
 public:
  virtual ~memory_buffer_mng_i() = default;
  // At least size bytes, contents undefined; null when none can be had.
  virtual void* get_buffer(uint64_t size) = 0;
};

// An aggregate job's data file as its receiver kept it in memory: pieces of
// one size, filled in order to size() bytes. Whoever made it frees them.
class job_bytes_c {
 public:
  job_bytes_c(const job_bytes_c&) = delete;
  job_bytes_c& operator=(const job_bytes_c&) = delete;
  virtual ~job_bytes_c() = default;
  uint64_t size() const { return _size; }
  uint64_t piece_size() const { return _piece_size; }
  const std::vector<char*>& pieces() const { return _pieces; }
  // Its job has come: the applier frees these bytes with no more input from
  // the stream, so a receiver short of room may wait for them.
  virtual void job_arrived() const {}

 protected:
  explicit job_bytes_c(uint64_t piece_size) : _piece_size(piece_size) {}
  uint64_t _piece_size;
  uint64_t _size = 0;
  std::vector<char*> _pieces;
};

// An aggregate job's data as its file updates read it: the opened data file,
// or the bytes the receiver kept in memory (read in place where a chunk lies
// in one piece).
class job_data_c {
 public:
  explicit job_data_c(FILE_c* file) : _file(file) {}
  job_data_c(const job_bytes_c* bytes, const char* name) : _bytes(bytes), _name(name) {}

  bool is_open() const;
  const char* name() const;
  int64_t tell() const;
  bool seek(int64_t at);
  // The next n bytes, or null when fewer are left: in place when held in
  // memory, else read into buffer (room for n).
  const char* take(char* buffer, uint64_t n);
  // The file's last error after a short take (0 in memory).
  uint32_t last_error() const;

 private:
  FILE_c* _file = nullptr;
  const job_bytes_c* _bytes = nullptr;
  uint64_t _at = 0;
  const char* _name = "";
};

// Names of events come from the parent: a relative path with '/' separators,
// no "..", "." or empty component, no drive colon (a leading ':' names a
// stream of the root), no NUL, no backslash, at most 4095 bytes. The empty
// name is the root itself.
bool sync_is_safe_relative_name(const std::string& name);

// One element of a job file as the readers of events see it: its name, its
// attributes and, when the XML library read it, its children. A job in the
// form to_xml writes is read straight from its bytes: its elements are then
// texts in the file's own buffer, without children.
class sync_job_element_c {
 public:
  explicit sync_job_element_c(const xml_item_c* item) : _item(item) {}
  // pairs holds count (attribute name, text) pairs in a row.
  sync_job_element_c(const char* name, const char* const* pairs, size_t count)
      : _name(name), _pairs(pairs), _count(count) {}
  bool name_is(const char* name) const;
  // The attribute's text, null without it; of two of one name the last, as
  // the XML library keeps them.
  const char* attribute(const char* name) const;
  const xml_item_c* first_child() const;

 private:
  const xml_item_c* _item = nullptr;
  const char* _name = nullptr;
  const char* const* _pairs = nullptr;
  size_t _count = 0;
};

class sync_job_event_c {
 public:
  enum : uint32_t {
    create_dir_t = 0,
    remove_t = 1,
    change_attr_t = 2,
    change_acl_t = 3,
    update_file_t = 4,
    bin_diff_t = 5,
    cancel_t = 6,
    sym_link_t = 7,
    p2v_t = 8,
    update_hlink_t = 9,
    rename_t = 10,
    special_file_t = 11,
  };
  static constexpr uint64_t no_number = ~uint64_t(0);

  sync_job_event_c() = default;
  explicit sync_job_event_c(const char* name) : file_name(name ? name : "") {}
  sync_job_event_c(const sync_job_event_c&) = delete;
  sync_job_event_c& operator=(const sync_job_event_c&) = delete;
  virtual ~sync_job_event_c();
  virtual uint32_t get_type() const = 0;
  virtual bool to_xml(xml_item_c* item, const char* root_path);
  virtual bool from_xml(const sync_job_element_c& item);
  // One attempt on the replica; the last error tells why it failed.
  virtual bool execute_self(sync_target_c& target) = 0;
  virtual void on_skip_self() {}
  // Every name the event carries is a safe relative name.
  virtual bool names_are_safe() const { return sync_is_safe_relative_name(file_name); }

  // The type's name, null above 11.
  static const char* type_name(uint32_t type);
  // A new event of the element's "EvType", or null (traced).
  static sync_job_event_c* create_event_from_xml(const sync_job_element_c& item);
  void print_to_trace() const;

  uint64_t event_number = no_number;
  std::string file_name;
  basic_file_c* open_file = nullptr;
  uint32_t done = 0;
  uint32_t attempts = 0;
};

class remove_sync_event_c : public sync_job_event_c {
 public:
  remove_sync_event_c() = default;
  remove_sync_event_c(const char* name, bool is_dir) : sync_job_event_c(name), is_dir(is_dir) {}
  uint32_t get_type() const override { return remove_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  bool is_dir = false;
};

class rename_sync_event_c : public sync_job_event_c {
 public:
  rename_sync_event_c() = default;
  rename_sync_event_c(const char* name, bool is_dir) : sync_job_event_c(name), is_dir(is_dir) {}
  uint32_t get_type() const override { return rename_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  bool names_are_safe() const override;
  bool is_dir = false;
  std::string source_name;
};

class update_hlink_sync_event_c : public sync_job_event_c {
 public:
  update_hlink_sync_event_c() = default;
  update_hlink_sync_event_c(const char* name, bool to_create) : sync_job_event_c(name), to_create(to_create) {}
  uint32_t get_type() const override { return update_hlink_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  bool names_are_safe() const override;
  std::string link;
  uint64_t link_root_index = no_number;
  // Replica side: the host's path of root directory link_root_index.
  const std::string* link_root_path = nullptr;
  bool to_create = false;
};

class change_attr_sync_event_c : public sync_job_event_c {
 public:
  change_attr_sync_event_c() = default;
  // Clears the sparse bit of mode when "SparseFileSupport" is off.
  change_attr_sync_event_c(const char* name, int64_t mtime, uint32_t mode);
  uint32_t get_type() const override { return change_attr_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  int64_t mtime = 0;
  // mtime's fraction of a second ("MTimeNs", written when known). Without
  // one the time is known to the second only: a replica's time within that
  // second is left as it is.
  static constexpr uint32_t mtime_ns_unknown = 0xFFFFFFFFu;
  uint32_t mtime_ns = mtime_ns_unknown;
  file_mode_c mode;
  int32_t uid = -1;
  int32_t gid = -1;
  bool apply_compression = true;
};

class acl_sync_event_c : public change_attr_sync_event_c {
 public:
  acl_sync_event_c();
  acl_sync_event_c(const char* name, int64_t mtime, uint32_t mode);
  ~acl_sync_event_c() override;
  uint32_t get_type() const override { return change_acl_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  // A copy of the given security (null: none).
  void set_acl(const file_security_c* security);
  // The security of the open file's path (owner, group, DACL; SACL with
  // SeSecurityPrivilege); false and none when it cannot be read.
  bool set_acl(basic_file_c* file, bool replace);
  const file_security_c* security() const { return _security.get(); }

 protected:
  // The ACL step alone.
  bool _apply_acl(sync_target_c& target);
  // The same on a file the event has open.
  bool _apply_acl_to(sync_target_c& target, int fd);

 private:
  std::unique_ptr<file_security_c> _security;
};

class create_dir_sync_event_c : public acl_sync_event_c {
 public:
  create_dir_sync_event_c() = default;
  create_dir_sync_event_c(const char* name, int64_t mtime, uint32_t mode) : acl_sync_event_c(name, mtime, mode) {}
  uint32_t get_type() const override { return create_dir_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
};

class file_update_sync_event_c : public acl_sync_event_c {
 public:
  enum : int32_t {
    flag_stream = 0x1,
    flag_security_chunk = 0x2,
    flag_dir_stream = 0x4,
    flag_nothing = 0x8,
  };
  file_update_sync_event_c() = default;
  file_update_sync_event_c(const char* name, int64_t mtime, uint32_t mode, bool to_create)
      : acl_sync_event_c(name, mtime, mode), to_create(to_create) {}
  uint32_t get_type() const override { return update_file_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  void on_skip_self() override;
  // The job's opened data file and the buffer provider; the data offset
  // becomes the data file's position when not yet set.
  void set_aggregate_info(job_data_c* data_file, memory_buffer_mng_i* buffers);

  int64_t size = 0;
  bool to_create = false;
  job_data_c* aggregate_file = nullptr;
  int32_t sync_flags = 0;
  memory_buffer_mng_i* aggregate_buffers = nullptr;
  int64_t data_offset = -1;
  bool remove_hlink = false;

 private:
  // The written file's descriptor in *kept_fd (a stream's is closed).
  // *found: the file was there at its name (sync_target_c::open_for_write).
  bool _extract(sync_target_c& target, int* kept_fd, bool* created, bool* found);
};

class bin_diff_sync_event_c : public file_update_sync_event_c {
 public:
  bin_diff_sync_event_c();
  // Takes the map.
  bin_diff_sync_event_c(const char* name, int64_t mtime, uint32_t mode, bd_content_map_c* map);
  ~bin_diff_sync_event_c() override;
  uint32_t get_type() const override { return bin_diff_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bd_content_map_c* content_map() const { return _map; }
  bool execute_self(sync_target_c& target) override;
  int64_t all_dirty_data_len = -1;

 private:
  bd_content_map_c* _map = nullptr;
};

class file_cancel_sync_event_c : public sync_job_event_c {
 public:
  file_cancel_sync_event_c() = default;
  file_cancel_sync_event_c(const char* name, bool is_file) : sync_job_event_c(name), is_file(is_file) {}
  uint32_t get_type() const override { return cancel_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  bool is_file = false;
};

class sym_link_sync_event_c : public change_attr_sync_event_c {
 public:
  sym_link_sync_event_c() = default;
  sym_link_sync_event_c(const char* name, int64_t mtime, uint32_t mode) : change_attr_sync_event_c(name, mtime, mode) {}
  uint32_t get_type() const override { return sym_link_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  // Three-mark link text: '*' inside the root, '(' symbolic link or ')'
  // junction, '&' link to a file, then the target.
  std::string link;
};

class special_file_sync_event_c : public change_attr_sync_event_c {
 public:
  special_file_sync_event_c() = default;
  special_file_sync_event_c(const char* name, int64_t mtime, uint32_t mode)
      : change_attr_sync_event_c(name, mtime, mode) {}
  uint32_t get_type() const override { return special_file_t; }
  bool to_xml(xml_item_c* item, const char* root_path) override;
  bool from_xml(const sync_job_element_c& item) override;
  bool execute_self(sync_target_c& target) override;
  uint64_t device = 0;
};

// A directory's last-write time on the master. The replica sets it once the
// root's last job is applied, after every entry beneath was made ("DirTime"
// children of a job, which readers of older builds pass over).
struct sync_dir_time_s {
  std::string name;  // relative to the root; "" is the root itself
  int64_t mtime = 0;
  uint32_t mtime_ns = change_attr_sync_event_c::mtime_ns_unknown;
  bool operator==(const sync_dir_time_s&) const = default;
};

class sync_job_c {
 public:
  static constexpr size_t max_events = 100;
  // Directory times a job carries at most (their elements are small).
  static constexpr size_t max_dir_times = 500;

  // root_dir -1 and aggregate false for a job about to be read.
  sync_job_c(uint64_t root_dir, bool aggregate);
  virtual ~sync_job_c();
  sync_job_c(const sync_job_c&) = delete;
  sync_job_c& operator=(const sync_job_c&) = delete;

  // Takes the event and numbers it with the count before it.
  void add_event(sync_job_event_c* event);
  // The new event takes the old one's number and place; the old is deleted.
  void replace_event(sync_job_event_c* old_event, sync_job_event_c* new_event);
  void remove_event(sync_job_event_c* event);
  // The events from place from on move to a new job of the same id, root,
  // kind and data, their numbers kept (a part applied on its own); the
  // directory times and the last-job mark stay here.
  std::unique_ptr<sync_job_c> split_off(size_t from);
  void reset();
  bool is_full() const { return _events.size() == max_events || dir_times.size() >= max_dir_times; }
  void print_to_trace() const;
  // fresh: path is a name just made for this job, so no earlier file of the
  // same bytes can be there to keep (nothing is looked up first).
  bool to_xml(const char* path, const char* root_path, bool fresh = false);
  // True when every "SyncEvent" was read; the readable ones stay either way.
  // A file in the form to_xml writes is read from its bytes; any other goes
  // through the XML library, which reads it as it always has.
  bool from_xml(const char* path);
  // The same from a document in memory.
  bool from_xml_text(const char* text, const char* origin);
  // The file read through the XML library whatever its form: what from_xml
  // must equal.
  bool from_xml_through_library(const char* path);

  uint32_t job_id() const { return _id; }
  uint64_t root_dir() const { return _root_dir; }
  bool last_job = false;
  bool aggregate = false;
  std::string aggregate_file;
  // The data file's bytes when the receiver kept them (null: read the file).
  std::shared_ptr<const job_bytes_c> aggregate_bytes;
  std::string volume_mark;
  // Set when the job is applied in parts: the names its parts may write over
  // in place, kept for all of them at once (split_off shares it).
  std::shared_ptr<overwrite_keep_c> overwrite_keep;
  const std::vector<sync_job_event_c*>& events() const { return _events; }
  std::vector<sync_dir_time_s> dir_times;

 private:
  void _root_attributes(xml_item_c* root) const;
  // The document's elements as append_job_element writes them, after out's
  // declaration: 1 when written, 0 for a job the library must write, -1 when
  // an event cannot be written at all.
  int _write_direct(std::string& out, const char* root_path);
  bool _from_tree(xml_tree_c& tree, const char* origin);
  // Bytes in the form to_xml writes (changed in place); false, nothing read,
  // for any other form.
  bool _from_written_form(char* bytes, const char* origin, bool* all);
  // The root's own attributes; false (traced) without its id or root number.
  bool _read_root(const sync_job_element_c& root, const char* origin);
  // One child: a directory time, an event or an element passed over; false
  // once no more are read.
  bool _read_child(const sync_job_element_c& child, const char* origin, bool* all);
  // One "DirTime" child; false (traced) when it is not sound or one too many.
  bool _read_dir_time(const sync_job_element_c& item, const char* origin);
  uint32_t _id = 0;
  uint64_t _root_dir = 0;
  std::vector<sync_job_event_c*> _events;
};
