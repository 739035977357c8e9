// Event items of the journal consolidator: one class per journal event type a
// scheduled scenario keeps, the event-items file (kind 17) they are written
// to and read back from, the queue of such files, and the saver that turns a
// change tree into items.
//
//   event_item_writer_c w(&manipulator);
//   chmgr_saver_c(&w, &tree, 1024, 65536).save();
//   queue.add_file(w.file_name(), w.written());
//   event_item_reader_c r(&queue, &manipulator, &factory);
//   for (event_item_c* i = r.first(); i; i = r.next()) i->apply(other_tree);
//
// The items file never leaves the master; paths keep the change tree's "/".
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "journal/journal_event_types.h"

class base_serial_data_c;
class changes_manager_c;
class file_serial_data_c;
class journal_consolidate_content_map_c;

// Bounds of what an items file may carry (a path of the change tree).
inline constexpr size_t event_item_max_path = 4096;

class event_item_c {
 public:
  virtual ~event_item_c() = default;
  virtual uint8_t type() const = 0;
  virtual const char* second_path() const { return nullptr; }
  virtual uint16_t second_root_index() const { return journal_full_path_root; }
  virtual bool is_dir() const { return false; }
  virtual bool is_consistency_bookmark() const { return false; }
  virtual bool apply(changes_manager_c& tree) = 0;
  // The item as one journal record of a consolidated map.
  virtual bool add_to_map(journal_consolidate_content_map_c* map);
  virtual uint16_t header_size() const = 0;
  // The whole record of the items file, type code first.
  virtual bool serialize(base_serial_data_c* data) const;
  // The record after its type code; false when it could not be read whole.
  virtual bool deserialize(base_serial_data_c* data);
  virtual uint32_t data_length() const { return 0; }
  virtual uint64_t data_offset() const { return 0; }
  // The map record's fields after the paths.
  virtual void write_type_fields(base_serial_data_c& record) const = 0;

  uint64_t event_id = 0;
  int64_t time = 0;
  uint64_t transaction_id = 0;
  uint16_t root_index = 0;
  std::string path;

 protected:
  virtual void _save_fields(base_serial_data_c*) const {}
  virtual void _load_fields(base_serial_data_c*) {}
};

// What every item class with a record of its own declares: the record's size
// and its fields in a map; and, for an item with fields of its own, their
// writing and reading in the items file.
#define EVENT_ITEM_RECORD_OVERRIDES \
  uint16_t header_size() const override; \
  void write_type_fields(base_serial_data_c& record) const override
#define EVENT_ITEM_FIELD_OVERRIDES \
 protected: \
  void _save_fields(base_serial_data_c* d) const override; \
  void _load_fields(base_serial_data_c* d) override

class create_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::create; }
  bool is_dir() const override { return mode & 1; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint32_t mode = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class write_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::write; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint32_t data_length() const override { return length; }
  uint64_t data_offset() const override { return offset; }
  uint64_t offset = 0;
  uint32_t length = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class truncate_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::truncate; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint64_t size = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class close_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::close; }
  bool apply(changes_manager_c&) override { return true; }
  EVENT_ITEM_RECORD_OVERRIDES;
};

class remove_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::remove; }
  bool is_dir() const override { return dir != 0; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint8_t dir = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class rename_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::rename; }
  const char* second_path() const override { return second.c_str(); }
  uint16_t second_root_index() const override { return second_root; }
  bool is_dir() const override { return dir != 0; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint16_t second_root = 0;
  std::string second;
  uint8_t dir = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class change_attributes_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::change_attributes; }
  bool is_dir() const override { return mode & 1; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint32_t mode = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class change_security_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::change_security; }
  bool is_dir() const override { return dir != 0; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  // The file's security descriptor takes its place when the map is packed.
  uint32_t data_length() const override { return 1; }
  uint32_t security_info = 0;
  uint8_t dir = 0;
  uint8_t security_flag = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class usr_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::user; }
  bool is_dir() const override { return true; }
  bool is_consistency_bookmark() const override { return path == "consistency bookmark"; }
  bool apply(changes_manager_c&) override { return true; }
  bool add_to_map(journal_consolidate_content_map_c* map) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint32_t user_id = 0;
  uint32_t user_type = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

class transaction_commit_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::transaction_commit; }
  bool apply(changes_manager_c& tree) override;
  uint16_t header_size() const override { return 0; }
  void write_type_fields(base_serial_data_c&) const override {}
};

class transaction_rollback_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::transaction_rollback; }
  bool apply(changes_manager_c& tree) override;
  uint16_t header_size() const override { return 0; }
  void write_type_fields(base_serial_data_c&) const override {}
};

class set_zero_data_event_item_c : public event_item_c {
 public:
  uint8_t type() const override { return jtype::set_zero_data; }
  bool apply(changes_manager_c& tree) override;
  EVENT_ITEM_RECORD_OVERRIDES;
  uint64_t offset = 0;
  uint64_t end = 0;

  EVENT_ITEM_FIELD_OVERRIDES;
};

// The twelve prototypes a reader fills, in the order of the types above.
class event_item_factory_c {
 public:
  event_item_factory_c();
  // Null for a type without an item class.
  event_item_c* prototype(uint8_t type);

 private:
  std::array<std::unique_ptr<event_item_c>, 12> _items;
};

// Where items files are made and kept alive by reference; the owner deletes
// a file at its last release.
class event_item_file_manipulator_c {
 public:
  virtual ~event_item_file_manipulator_c() = default;
  // A new, empty file (one reference, the caller's); its path in *name.
  virtual bool get_file(std::string* name) = 0;
  virtual bool add_file_ref(const std::string& name) = 0;
  virtual bool release_file(const std::string& name) = 0;
  virtual bool on_change_tree(changes_manager_c*) { return true; }
  virtual bool query_change_tree(changes_manager_c*) { return true; }
  virtual bool on_auto_recover_complete() { return true; }
};

// Items files in the order written; the first removed_events_num items were
// consumed already. Each queued file holds one reference of the owner.
class events_queue_c {
 public:
  struct ev_file_info_s {
    std::string name;
    uint64_t events_num = 0;
  };

  explicit events_queue_c(event_item_file_manipulator_c* owner = nullptr) : _owner(owner) {}
  // The other's files, each with a reference of its own.
  events_queue_c(const events_queue_c& other);
  events_queue_c& operator=(const events_queue_c& other);
  virtual ~events_queue_c();
  // Every reference released, nothing consumed.
  virtual void clear();

  // Items still to read; throws std::logic_error when more were consumed than queued.
  uint64_t num() const;
  void add_file(const std::string& name, int64_t number);
  void add_file(const ev_file_info_s* record);
  void add_files(const events_queue_c& other);
  // Releases the files consumed whole; the consumed items left over.
  uint64_t drop_consumed();
  bool operator==(const events_queue_c& other) const;

  void set_owner(event_item_file_manipulator_c* owner) { _owner = owner; }
  event_item_file_manipulator_c* owner() const { return _owner; }
  const std::deque<ev_file_info_s>& files() const { return _files; }
  uint64_t removed_events_num() const { return _removed_events_num; }
  void set_removed_events_num(uint64_t n) { _removed_events_num = n; }

 private:
  std::deque<ev_file_info_s> _files;
  uint64_t _removed_events_num = 0;
  event_item_file_manipulator_c* _owner;
};

// Writes items to a file the manipulator makes at the first item.
class event_item_writer_c {
 public:
  explicit event_item_writer_c(event_item_file_manipulator_c* manipulator);
  ~event_item_writer_c();
  event_item_writer_c(const event_item_writer_c&) = delete;
  event_item_writer_c& operator=(const event_item_writer_c&) = delete;

  bool write(const event_item_c& item);
  // Closes the file and releases the writer's reference.
  void finish();
  // Items written, and whether every one reached the file.
  const std::string& file_name() const { return _file_name; }
  uint64_t written() const { return _written; }
  bool failed() const { return _failed; }
  uint64_t remaining() const { return 0; }

 private:
  event_item_file_manipulator_c* _manipulator;
  std::unique_ptr<file_serial_data_c> _stream;
  std::string _file_name;
  uint64_t _written = 0;
  bool _failed = false;
};

// Reads a queue's files in turn, skipping the consumed items. An item
// returned is one of the factory's and is overwritten by the next read.
class event_item_reader_c {
 public:
  event_item_reader_c(events_queue_c* queue, event_item_file_manipulator_c* manipulator,
                      event_item_factory_c* item_factory);
  ~event_item_reader_c();
  event_item_reader_c(const event_item_reader_c&) = delete;
  event_item_reader_c& operator=(const event_item_reader_c&) = delete;

  uint64_t remaining() const { return _queue->num(); }
  event_item_c* first();
  event_item_c* next();
  // Files whose reading ended at a damaged record.
  uint64_t damaged_files() const { return _damaged; }

 private:
  bool _open(size_t index);

  events_queue_c* _queue;
  event_item_file_manipulator_c* _manipulator;
  event_item_factory_c* _factory;
  std::unique_ptr<file_serial_data_c> _stream;
  size_t _file_index = 0;
  uint64_t _damaged = 0;
};

// Turns a change tree into items: the ordered directory events first, then
// each root's files and directories in walk order.
class chmgr_saver_c {
 public:
  chmgr_saver_c(event_item_writer_c* writer, changes_manager_c* tree, uint32_t block_size, uint32_t write_block_size);
  bool save_ordered_events();
  bool save_rest();
  bool save() { return save_ordered_events() && save_rest(); }

 private:
  event_item_writer_c* _writer;
  changes_manager_c* _tree;
  uint32_t _block_size;
  uint32_t _write_block_size;
};
