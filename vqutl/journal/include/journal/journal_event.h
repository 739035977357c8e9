// Journal events: one object per record of a journal. Each class declares its
// record's type fields once (fields(v), see journal_fields_c), from which they
// are parsed, written back, carried in the item form, cleared, printed and
// described for the rewind view; it applies the event through a
// base_event_executor_c and re-targets it into a journal content map.
//
// Readers keep one object per class and refill it for every record; a
// record's data is pointed to, never owned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal_event_types.h"
#include "platform/reparse.h"
#include "utl/message.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

class FILE_c;
class xml_item_c;
class base_event_executor_c;
class journal_observer_subject_c;
class journal_content_map_c;
class journal_history_event_c;

// Trace lines of journal objects, switched off per read by the reader.
class jour_tr_c {
 public:
  void _jtrc(unsigned level, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void saftprint(int line, const char* text);
  bool enabled = true;
};

// An event in its serialised item form.
class journal_event_item_c : public base_serial_data_c {
 public:
  using base_serial_data_c::base_serial_data_c;
};

// What a Linux master's capture adds after the last field of a record that
// sets an entry's mode or time (create, close, change attributes, set reparse
// point): the entry's owner and group after the change, and the nanoseconds
// of the record's time. Its presence also says that the record's mode holds
// the entry's own permission bits. Absent when a record's fields end at their
// last field; readers without it never see it, as a record is read by its
// header size.
struct unix_facts_s {
  bool present = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nanoseconds = 0;  // below 1,000,000,000
  void clear() { *this = unix_facts_s(); }
};

class journal_event_c {
 public:
  static constexpr uint8_t no_event = 41;  // one past the last type code
  static constexpr uint8_t cancelled = jtype::cancelled;
  static constexpr uint8_t cancelled_write = jtype::cancelled_write;
  static constexpr uint16_t max_name_length = 4096;
  static constexpr uint16_t full_path_root = journal_full_path_root;
  static constexpr uint16_t fixed_header_size = 15;

  // Codes of the fields a parse can fail on.
  enum field_e {
    f_id = 0,
    f_name_len = 1,
    f_attr = 2,
    f_time = 3,
    f_offs = 4,
    f_is_dir = 5,
    f_sec_info = 6,
    f_usr_id = 7,
    f_app_id = 8,
    f_id2 = 9,
    f_app_type = 10,
    f_state = 11,
    f_set_v_unset = 12,
    f_vol_id = 13,
    f_root_indx = 14,
    f_name = 15,
    f_txf_id = 16,
    f_written_size = 17,
    f_file_size = 18,
    f_none = 19
  };

  // How the record names its subject.
  enum name_part_e { np_path, np_text, np_none };

  // Builds a record header of a declared size; appends beyond it are dropped
  // and remembered, so a writer never writes a short record.
  class event_serialized_header_c {
   public:
    void reset(uint16_t capacity);
    event_serialized_header_c& operator<<(uint8_t v);
    event_serialized_header_c& operator<<(uint16_t v);
    event_serialized_header_c& operator<<(uint32_t v);
    event_serialized_header_c& operator<<(uint64_t v);
    // Without the terminator; null appends nothing.
    event_serialized_header_c& operator<<(const char* text);
    bool _append(const void* bytes, size_t n);
    const unsigned char* data() const { return _buffer.data(); }
    uint32_t size() const { return static_cast<uint32_t>(_buffer.size()); }
    uint16_t capacity() const { return _capacity; }
    bool overflowed() const { return _overflow; }

   private:
    // What was appended; the declared capacity is a limit, not an allocation
    // (a measuring pass declares the largest header, 64 KiB, for every record).
    std::vector<unsigned char> _buffer;
    uint16_t _capacity = 0;
    bool _overflow = false;
  };

  journal_event_c();
  journal_event_c(const journal_event_c&) = delete;
  journal_event_c& operator=(const journal_event_c&) = delete;

  virtual const char* get_second_name();
  virtual uint16_t get_second_name_len();
  virtual uint16_t get_second_root_index();
  virtual bool is_dir();
  virtual uint8_t get_cancelled_type();
  virtual bool execute(base_event_executor_c* executor);
  virtual bool create_undo_event(const char* undo_dir, FILE_c* undo_journal, base_event_executor_c* executor,
                                 bool keep_files, bool forced);
  // The new name is the old one without its first prefix_length bytes.
  virtual bool add_to_map(journal_content_map_c* map, uint16_t root_index, uint32_t prefix_length,
                          journal_observer_subject_c* observers, uint16_t second_root_index,
                          uint32_t second_prefix_length);
  virtual bool add_to_map(journal_content_map_c* map, uint16_t root_index, const char* name,
                          journal_observer_subject_c* observers, uint16_t second_root_index, const char* second_name);
  virtual ~journal_event_c();
  virtual bool _to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir);
  virtual bool is_pathless();
  virtual bool _parse_fields(const unsigned char* buffer, size_t size, size_t* position);
  virtual bool _parse_txf_id(const unsigned char* buffer, size_t size, size_t* position);
  virtual bool _parse_name_field(const unsigned char* buffer, size_t size, size_t* position, char* name,
                                 uint16_t* name_length, uint16_t* root);
  virtual bool is_supported();
  virtual void _clear();
  virtual void _set_second_name_params(uint16_t root, uint16_t length);
  virtual void _set_second_name(const char* text);
  virtual void _print_specific(utl_stream_c& out);
  virtual bool _write_to_item(journal_event_item_c* item);
  virtual bool _read_from_item(journal_event_item_c* item);
  // Writers: the type fields in record order.
  virtual void _append_fields(event_serialized_header_c& header);
  virtual name_part_e _name_part();
  virtual bool _has_second_name() { return false; }

  static bool is_known_journal_event(unsigned code);

  void clear();
  // Parses the name part and the type fields that follow the fixed 15 bytes.
  bool _read_event_from_buffer(const unsigned char* buffer, size_t size, size_t* position);
  // The record header as it goes to a journal (declared size = bytes
  // appended); false when it does not fit a record.
  bool build_record_header(event_serialized_header_c& header);
  // Header then data_length bytes of data; false on any short write.
  bool write_record(FILE_c* file);
  // One undo record: header, extra bytes, then the length and "APOZ".
  bool _write_undo_event(FILE_c* undo_journal, const unsigned char* header, uint32_t header_count,
                         const unsigned char* extra, uint32_t extra_count);

  // The item form: the record's fields and nothing else (the facts of a
  // Linux master travel beside an item, unix_facts).
  bool serialize_to_item(journal_event_item_c* item);
  bool unserialize_from_item(journal_event_item_c* item);
  // The Linux facts of a class whose records carry them; null for the others.
  virtual unix_facts_s* unix_facts() { return nullptr; }
  void update_observers_as(journal_observer_subject_c* observers, uint16_t root_index, const char* name,
                           uint16_t second_root_index, const char* second_name);
  // Null and true: the event needs no record.
  bool create_history_event(journal_history_event_c** record);
  void print();
  void print(utl_stream_c& out);

  // Copies the record fields of another event (not its class members).
  void _fill_from(const journal_event_c& other);
  // False, and the name emptied, for a name longer than max_name_length.
  bool set_name(const char* text, size_t length);
  bool set_name(const char* text);
  const char* get_name() const { return substituted_name ? substituted_name : name; }
  const char* _failed_on_field_name();
  message_c* error() const { return error_message.get(); }
  void set_error(const message_c& m) { error_message = std::make_unique<message_c>(m); }
  void release_error() { error_message.reset(); }

  uint8_t type = no_event;
  uint16_t header_size = 0;
  uint32_t data_length = 0;
  const unsigned char* data = nullptr;
  uint64_t event_id = 0;
  uint64_t transaction_id = 0;
  uint64_t time = 0;
  uint16_t root_index = 0;
  char name[max_name_length + 1] = {};
  uint16_t name_length = 0;
  const char* substituted_name = nullptr;
  uint64_t journal_timestamp = 0;
  int64_t offset = 0;  // of the record in its journal
  // Fields changed since the record was read (a bookmark handed to another
  // scenario): a map takes a pathless record as its fields say, not its bytes.
  bool rewritten = false;
  int name_format = 3;
  int failed_field = f_none;
  utl_stream_c field_text;
  std::unique_ptr<message_c> error_message;
  jour_tr_c tracer;
  bool written_on_windows = false;

 protected:
  // One field of `width` bytes: absent (kept as is) at the end of the
  // fields, a failure with `code` when cut.
  bool _parse_field(const unsigned char* b, size_t size, size_t* pos, uint8_t& v, int code);
  bool _parse_field(const unsigned char* b, size_t size, size_t* pos, uint16_t& v, int code);
  bool _parse_field(const unsigned char* b, size_t size, size_t* pos, uint32_t& v, int code);
  bool _parse_field(const unsigned char* b, size_t size, size_t* pos, uint64_t& v, int code);
  bool _parse_bytes(const unsigned char* b, size_t size, size_t* pos, void* out, size_t n, int code);
  // u16 length and text (no terminator) into out, limit max_name_length.
  bool _parse_str_field(const unsigned char* b, size_t size, size_t* pos, char* out, uint16_t* length);
  bool _parse_time(const unsigned char* b, size_t size, size_t* pos);
  void _set_event_time(uint64_t value);
  // The facts after a record's last field: absent at the end of the fields.
  bool _parse_facts(const unsigned char* b, size_t size, size_t* pos, unix_facts_s& f);
  static void _append_facts(event_serialized_header_c& h, const unix_facts_s& f);
  static void _print_facts(utl_stream_c& out, const unix_facts_s& f);
  void _append_txf(event_serialized_header_c& h);
  void _append_root(event_serialized_header_c& h, uint16_t root);
  size_t _root_width() const { return name_format == 1 ? 0 : 2; }
  // Set for the duration of an observer notification.
  struct retarget_s;
  void _notify_retargeted(journal_observer_subject_c* observers, uint16_t root, const char* new_name, uint16_t new_len,
                          uint16_t root2, const char* new_name2, uint16_t new_len2, uint16_t new_header_size);
  void _fail_field(int code);
};

// A second name with its root index and substitute, for renames, hard links
// and undo truncates.
struct second_name_s {
  char name[journal_event_c::max_name_length + 1] = {};
  uint16_t length = 0;
  uint16_t root = 0;
  const char* substituted = nullptr;
  void clear() {
    name[0] = 0;
    length = 0;
    root = 0;
    substituted = nullptr;
  }
  const char* get() const { return substituted ? substituted : name; }
  // False, and the name emptied, for a name longer than max_name_length.
  bool set(const char* text, uint16_t root);
};

// The type fields of an event class are declared once, in record order, by
// its fields(v); the visitors of journal_fields_c parse and write them,
// carry them in items, clear, print and describe them for the rewind view.
// A field takes part where its flags say, so a field that an item carries
// in another place than the record is listed twice.
namespace jf {
enum : unsigned {
  wire = 1,   // parsed from and written to the record
  item = 2,   // carried in the item form
  print = 4,  // printed with its label
  xml = 8,    // an attribute of the rewind view
};
}  // namespace jf

// What fields(v) may call, in the order the fields come:
//   v.num(member, code, flags, print label, xml name)  a number of the member's width
//   v.time(flags, label)      the record's time       v.txf()      the transaction id
//   v.facts(member)           the Linux facts          v.name(label) the name (print)
//   v.data_length(flags, label, xml name)             v.dir_or_file(member) (print)
//   v.second_wire(s), v.second_item_named(s), v.second_item_rooted(s), v.second_print(s, label)
//   v.category(text, length, flags)                   v.end_line()  (print)
//   v.view(code, journal stamp, with root)  the rewind view's common attributes
//   v.view_is_dir(), v.view_d(value)                  its "d" attribute
//   v.guid(member, present)   a reparse point's GUID, when its tag has one
//   v.reparse_data(target, data, link)  its link target or data; nothing
//                             after the GUID ends the record's fields
//   v.text(label, text)       a text (print)
// A class's _after_parse() adjusts what the record carried and _after_clear()
// sets what a cleared event holds other than zero (defaults: nothing).
template <class D>
class journal_fields_c : public journal_event_c {
 public:
  bool _parse_fields(const unsigned char* b, size_t size, size_t* pos) override;
  void _append_fields(journal_event_c::event_serialized_header_c& h) override;
  bool _write_to_item(journal_event_item_c* item) override;
  bool _read_from_item(journal_event_item_c* item) override;
  void _clear() override;
  void _print_specific(utl_stream_c& out) override;
  bool _to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) override;
  unix_facts_s* unix_facts() override;
  bool _after_parse() { return true; }
  void _after_clear() {}

 private:
  struct parse_v;
  struct append_v;
  struct item_write_v;
  struct item_read_v;
  struct clear_v;
  struct print_v;
  struct xml_v;
  D* _self() { return static_cast<D*>(this); }
};

// An event with a second name (renames, hard links, undo truncates).
template <class D>
class journal_second_name_c : public journal_fields_c<D> {
 public:
  const char* get_second_name() override { return second.get(); }
  uint16_t get_second_name_len() override { return second.length; }
  uint16_t get_second_root_index() override { return second.root; }
  void _set_second_name_params(uint16_t root, uint16_t length) override {
    second.root = root;
    second.length = length;
  }
  void _set_second_name(const char* text) override { second.substituted = text; }
  bool _has_second_name() override { return true; }
  bool set_second_name(const char* text, uint16_t root) { return second.set(text, root); }
  second_name_s second;
};

// An event named by a text, not a path (user and application events).
template <class D>
class journal_text_event_c : public journal_fields_c<D> {
 public:
  bool is_dir() override { return true; }
  bool is_pathless() override { return true; }
  // The text alone, without a root before it.
  bool _parse_name_field(const unsigned char* b, size_t size, size_t* pos, char* name, uint16_t* length,
                         uint16_t*) override {
    *length = 0;
    name[0] = 0;
    return this->_parse_str_field(b, size, pos, name, length);
  }
  journal_event_c::name_part_e _name_part() override { return journal_event_c::np_text; }
};

// An event without a name (state changes, transaction ends).
template <class D>
class journal_nameless_event_c : public journal_fields_c<D> {
 public:
  bool is_pathless() override { return true; }
  bool _parse_name_field(const unsigned char*, size_t, size_t*, char*, uint16_t*, uint16_t*) override { return true; }
  journal_event_c::name_part_e _name_part() override { return journal_event_c::np_none; }
};

// The GUID of a reparse point in the machine's order.
struct reparse_guid_s {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// Setting and deleting a reparse point: cancelled as writes are, nothing of
// their own in the rewind view; the tag, and the GUID of a tag not Microsoft's.
template <class D>
class journal_reparse_event_c : public journal_fields_c<D> {
 public:
  static constexpr uint32_t tag_mount_point = plat::IO_REPARSE_TAG_MOUNT_POINT;
  uint8_t get_cancelled_type() override { return journal_event_c::cancelled_write; }
  bool _to_xml_undo_event_in_rewind_view_format(xml_item_c*, const char*) override { return true; }
  void _after_clear() { tag = tag_mount_point; }
  bool has_guid() const { return (tag & 0x80000000u) == 0; }
  uint32_t tag = tag_mount_point;
  reparse_guid_s guid;
};

class create_event_c : public journal_fields_c<create_event_c> {
 public:
  bool is_dir() override { return (mode & 1) != 0; }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(5, true);
    v.view_is_dir();
    v.name(", name ");
    v.num(mode, f_attr, jf::wire | jf::item | jf::print, ", attr ");
    v.time(jf::wire | jf::print, ", tm ");
    v.txf();
    v.facts(facts);
    v.end_line();
  }
  // Directories are never created read-only.
  bool _after_parse();
  uint32_t mode = 0;
  unix_facts_s facts;
};

class open_event_c : public journal_fields_c<open_event_c> {
 public:
  open_event_c() = default;
  open_event_c(const char* name, uint16_t root_index);
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(4, false);
    v.name(", name ");
    v.txf();
    v.end_line();
  }
};

class write_event_c : public journal_fields_c<write_event_c> {
 public:
  uint8_t get_cancelled_type() override { return cancelled_write; }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(2, false);
    v.name(", name ");
    v.num(write_offset, f_offs, jf::wire | jf::item | jf::print | jf::xml, ", offs ", "o");
    v.data_length(jf::print | jf::xml, ", size ", "w");
    v.time(jf::wire | jf::print, ", tm ");
    v.txf();
    v.num(written_size, f_written_size, jf::wire | jf::item);
    v.end_line();
  }
  uint64_t write_offset = 0;
  uint32_t written_size = 0;
};

class truncate_event_c : public journal_fields_c<truncate_event_c> {
 public:
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(3, false);
    v.name(", name ");
    v.num(new_length, f_offs, jf::wire | jf::item | jf::print | jf::xml, ", len ", "o");
    v.txf();
    v.end_line();
  }
  uint64_t new_length = 0;
};

class undo_truncate_write_event_c : public truncate_event_c {
 public:
  bool _to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) override;
};

class close_event_c : public journal_fields_c<close_event_c> {
 public:
  close_event_c() = default;
  close_event_c(const char* name, uint16_t root_index, uint64_t time);
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(1, true);
    v.name(", name ");
    v.time(jf::wire | jf::print, ", last tm ");
    v.txf();
    v.facts(facts);
    v.end_line();
  }
  unix_facts_s facts;
};

class remove_event_c : public journal_fields_c<remove_event_c> {
 public:
  remove_event_c() = default;
  remove_event_c(const char* name, uint16_t root_index);
  bool is_dir() override { return directory != 0; }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(0, false);
    v.view_is_dir();
    v.name(", name ");
    v.num(directory, f_is_dir, jf::wire | jf::item);
    v.dir_or_file(directory);
    v.txf();
    v.end_line();
  }
  uint8_t directory = 0;
};

class rename_event_c : public journal_second_name_c<rename_event_c> {
 public:
  bool is_dir() override { return directory != 0; }
  bool execute(base_event_executor_c* executor) override;
  bool _to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) override;
  template <class V>
  void fields(V& v) {
    v.second_wire(second);
    v.name(", source ");
    v.second_print(second, ", target ");
    v.num(directory, f_is_dir, jf::wire | jf::item);
    v.second_item_named(second);
    v.dir_or_file(directory);
    v.txf();
    v.end_line();
  }
  // The file left the scenario: a remove of the source takes the rename's place.
  bool add_to_map_as_rename_out(journal_content_map_c* map, uint16_t root_index, const char* name,
                                journal_observer_subject_c* observers);
  bool add_to_map_as_rename_out(journal_content_map_c* map, uint16_t root_index, uint32_t prefix_length,
                                journal_observer_subject_c* observers);
  uint8_t directory = 0;
};

class change_attributes_event_c : public journal_fields_c<change_attributes_event_c> {
 public:
  change_attributes_event_c() = default;
  change_attributes_event_c(const char* name, uint16_t root_index, uint32_t mode);
  bool is_dir() override { return (mode & 1) != 0; }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(7, true);
    v.name(", name ");
    v.num(mode, f_attr, jf::wire | jf::item | jf::print | jf::xml, ", attr ", "a");
    v.time(jf::wire | jf::print, ", tm ");
    v.txf();
    v.facts(facts);
    v.end_line();
  }
  // Without "SparseFileSupport" the sparse attribute is dropped.
  bool _after_parse();
  uint32_t mode = 0;
  unix_facts_s facts;
};

class change_security_event_c : public journal_fields_c<change_security_event_c> {
 public:
  bool is_dir() override { return directory != 0; }
  uint8_t get_cancelled_type() override { return cancelled_write; }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(8, false);
    v.name(", name ");
    v.num(security_information, f_sec_info, jf::wire | jf::item | jf::print, ", sec info ");
    v.time(jf::print, ", tm ");
    v.num(directory, f_is_dir, jf::wire | jf::item);
    v.dir_or_file(directory);
    v.num(security_flag, f_sec_info, jf::wire | jf::item);
    v.txf();
    v.end_line();
  }
  uint32_t security_information = 0;
  uint8_t directory = 0;
  uint8_t security_flag = 0;
};

class usr_event_c : public journal_text_event_c<usr_event_c> {
 public:
  bool execute(base_event_executor_c* executor) override;
  bool _to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) override;
  template <class V>
  void fields(V& v) {
    v.name(", msg ");
    v.num(user_id, f_usr_id, jf::wire | jf::item | jf::print, ", id ");
    v.num(user_type, f_app_type, jf::wire | jf::item | jf::print, ", type ");
    v.time(jf::wire, nullptr);
    v.end_line();
  }
  // The text, or the "name" of the first item that has one when the text is XML.
  std::string history_name();
  uint32_t user_id = 0;
  uint32_t user_type = 0;
};

class app_event_c : public journal_text_event_c<app_event_c> {
 public:
  // The item carries the type before the id, the record the id first.
  template <class V>
  void fields(V& v) {
    v.view(10, false, false);
    v.name(", msg ");
    v.category(category, category_length);
    v.num(app_id, f_app_id, jf::wire | jf::print | jf::xml, ", id ", "j");
    v.num(app_event_type, f_app_type, jf::wire | jf::item | jf::print | jf::xml, ", type ", "y");
    v.num(app_id, f_app_id, jf::item);
    v.time(jf::wire, nullptr);
    v.end_line();
  }
  char category[max_name_length + 1] = {};
  uint16_t category_length = 0;
  uint32_t app_event_type = 0;
  uint32_t app_id = 0;
};

class change_state_event_c : public journal_nameless_event_c<change_state_event_c> {
 public:
  template <class V>
  void fields(V& v) {
    v.num(app_type, f_app_type, jf::wire | jf::item);
    v.num(state, f_state, jf::wire | jf::item);
    v.num(set_or_unset, f_set_v_unset, jf::wire | jf::item);
  }
  uint32_t app_type = 0;
  uint8_t state = 0;
  uint8_t set_or_unset = 0;
};

class undo_truncate_event_c : public journal_second_name_c<undo_truncate_event_c> {
 public:
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(3, false);
    v.second_wire(second);
    v.num(tail_offset, f_offs, jf::wire | jf::item | jf::xml, nullptr, "o");
    v.second_item_rooted(second);
  }
  uint64_t tail_offset = 0;
};

class transaction_commit_event_c : public journal_nameless_event_c<transaction_commit_event_c> {
 public:
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.txf();
  }
};

class transaction_rollback_event_c : public transaction_commit_event_c {
 public:
  bool execute(base_event_executor_c* executor) override;
};

class whole_file_create_c : public journal_fields_c<whole_file_create_c> {
 public:
  whole_file_create_c() = default;
  whole_file_create_c(const char* name, uint16_t root_index, uint64_t file_size);
  template <class V>
  void fields(V& v) {
    v.num(file_size, f_file_size, jf::wire | jf::item);
    v.txf();
  }
  // The file's bytes follow the record.
  bool _after_parse();
  uint64_t file_size = 0;
};

class set_zero_data_event_c : public journal_fields_c<set_zero_data_event_c> {
 public:
  bool execute(base_event_executor_c* executor) override;
  bool _to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) override;
  template <class V>
  void fields(V& v) {
    v.name(", name ");
    v.num(zero_offset, f_offs, jf::wire | jf::item | jf::print, ", offs ");
    v.num(zero_end, f_offs, jf::wire | jf::item | jf::print, ", beyond final zero ");
    v.time(jf::wire | jf::print, ", tm ");
    v.txf();
    v.end_line();
  }
  uint64_t zero_offset = 0;
  uint64_t zero_end = 0;  // first offset beyond the zeroed range
};

class whole_file_update_c : public journal_event_c {
 public:
  whole_file_update_c() = default;
  whole_file_update_c(const char* name, uint16_t root_index, uint32_t data_length);
};

class set_reparse_point_c : public journal_reparse_event_c<set_reparse_point_c> {
 public:
  static constexpr uint32_t tag_symlink = plat::IO_REPARSE_TAG_SYMLINK;
  set_reparse_point_c() { _clear(); }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.text(",target name ", target.c_str());
    v.num(tag, f_attr, jf::wire | jf::item | jf::print, ",reparse tag ");
    v.guid(guid, has_guid());
    v.reparse_data(target, reparse_data, is_link());
    v.time(jf::wire, nullptr);
    v.txf();
    v.facts(facts);
  }
  bool is_link() const { return tag == tag_mount_point || tag == tag_symlink; }
  utl_stream_c target;                      // mount points and symbolic links, UTF-8
  std::vector<unsigned char> reparse_data;  // other tags
  unix_facts_s facts;
};

class del_reparse_point_c : public journal_reparse_event_c<del_reparse_point_c> {
 public:
  del_reparse_point_c() { _clear(); }
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.num(tag, f_attr, jf::wire | jf::item | jf::print, ",reparse tag ");
    v.guid(guid, has_guid());
    v.time(jf::wire, nullptr);
    v.txf();
  }
};

class hardlink_event_c : public journal_second_name_c<hardlink_event_c> {
 public:
  bool execute(base_event_executor_c* executor) override;
  template <class V>
  void fields(V& v) {
    v.view(5, false);
    v.view_d(false);
    v.second_wire(second);
    v.second_item_named(second);
    v.txf();
  }
};

// A new, cleared event object for a type code the readers parse; null for others.
journal_event_c* new_journal_event(unsigned type);

// One reusable event object per type code (0 to 40), made on first use.
class journal_event_factory_c {
 public:
  journal_event_factory_c() = default;
  journal_event_factory_c(const journal_event_factory_c&) = delete;
  journal_event_factory_c& operator=(const journal_event_factory_c&) = delete;
  ~journal_event_factory_c();
  // The cleared object of the type, or null for a type without a class.
  journal_event_c* _map_event_instance_by_type(unsigned type);

 private:
  journal_event_c* _events[41] = {};
  bool _created = false;
};
