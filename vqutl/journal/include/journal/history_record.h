// History records: the 45-byte trace of one applied journal event, built
// from the event (journal_event_c::create_history_event), stored in a history
// file with its names in the message file of the same sequence, and read back
// into the class of its stored type.
//
//   journal_history_event_c* rec = nullptr;
//   if (event->create_history_event(&rec) && rec) {
//     clamp.raise(rec);                      // the history's own latest time
//     rec->write(&history_file, &messages);  // names first, then 45 bytes
//   }
//
// Record frame, big-endian: 0 type (u8), 1 journal header size (u16), 3 event
// id (u64), 11 time (u64), 19 root directory (u16), 21 message-file sequence
// (u32), 25 name offset (u32), 29..44 the type's body, zero where unused.
// Names reach the message files only through base_message_manager_c, which
// the history library implements.
#pragma once
#include <cstddef>
#include <cstdint>

#include "journal/journal_event_types.h"
#include "utl/stream.h"

class FILE_c;
class xml_item_c;
class journal_event_c;
class journal_mess_c;

// Where a text lives: the message file's sequence and its entry's offset.
struct message_location_s {
  uint32_t sequence = 0;
  uint32_t offset = 0;
};

// The message files of one history directory as records see them. Loads read
// the current message file by the offset alone.
class base_message_manager_c {
 public:
  virtual bool store_name(const char* text, message_location_s* location) = 0;
  virtual bool store_message(journal_mess_c* message, message_location_s* location) = 0;
  virtual bool load_name(utl_stream_c* text, const message_location_s& location) = 0;
  virtual bool load_message(journal_mess_c* message, const message_location_s& location) = 0;
  virtual bool create(uint32_t sequence) = 0;
  virtual ~base_message_manager_c() {}
  virtual void clear() {}
  virtual bool open(uint32_t sequence) = 0;
  virtual bool suspend_appending() = 0;
  virtual bool resume_appending(int64_t sequence) = 0;
  virtual bool remove_message_file(int64_t sequence) = 0;
  // The names stored so far reach the disk (before the records naming them).
  virtual bool sync() { return true; }
};

// The 45 bytes of one record with a position, numbers big-endian. Writes and
// reads past the end are dropped and remembered.
class history_serial_c {
 public:
  static constexpr size_t size = 45;
  history_serial_c() = default;
  explicit history_serial_c(const unsigned char* bytes);
  void put8(uint8_t v);
  void put16(uint16_t v);
  void put32(uint32_t v);
  void put64(uint64_t v);
  uint8_t get8();
  uint16_t get16();
  uint32_t get32();
  uint64_t get64();
  void seek(size_t position) { _position = position; }
  size_t position() const { return _position; }
  bool overflowed() const { return _overflow; }
  const unsigned char* data() const { return _bytes; }

 private:
  bool _room(size_t n);
  unsigned char _bytes[size] = {};
  size_t _position = 0;
  bool _overflow = false;
};

class journal_history_event_c {
 public:
  static constexpr size_t record_size = history_serial_c::size;
  static constexpr size_t body_offset = 29;
  static constexpr uint16_t no_root = journal_full_path_root;
  static constexpr int aggregate_type = 59;

  journal_history_event_c() = default;
  // The common part of the event: type, header size, id, time, root and name.
  explicit journal_history_event_c(journal_event_c& event);
  journal_history_event_c(const journal_history_event_c&) = delete;
  journal_history_event_c& operator=(const journal_history_event_c&) = delete;

  virtual void serialize_body(history_serial_c& out) const;
  virtual void unserialize_body(history_serial_c& in);
  virtual bool _to_xml(xml_item_c* item) const;
  virtual bool flags() const;
  virtual ~journal_history_event_c();
  virtual const char* second_name() const;
  virtual void set_second_name(const char* text);
  // Sequence in the low 32 bits, offset in the high 32 bits.
  virtual void set_second_name_location(uint64_t location);
  virtual uint16_t second_root_dir() const;
  virtual uint64_t second_name_location() const;

  // Types whose body names a second message entry: rename, application,
  // hard link, symbolic link.
  static bool has_two_names(int type) { return type == 6 || type == 10 || type == 26 || type == 27; }
  // Types with a record class.
  static bool is_known_type(int type) { return (type >= 0 && type <= 10) || type == 22 || type == 26 || type == 27; }

  // Stores the names through the manager, then writes the 45 bytes at the
  // file's position.
  bool write(FILE_c* file, base_message_manager_c* messages);
  // Decodes the 45 bytes and loads the names from the current message file.
  bool read(const unsigned char* record, base_message_manager_c* messages);
  // The common part, then the body.
  void unserialize(history_serial_c& in);
  // The 45 bytes as they are stored.
  void serialize(history_serial_c& out) const;
  bool transfer_nameoffset_to_message(base_message_manager_c* messages);
  // The attributes of the answer's "event" item, common ones first.
  bool to_xml(xml_item_c* item) const;

  int type = 0;
  uint16_t journal_header_size = 0;
  uint64_t event_id = 0;
  uint64_t time = 0;
  uint16_t root_dir = 0;
  utl_stream_c name;
  message_location_s name_location;
  base_message_manager_c* message_manager = nullptr;
};

// Record times never go back within one history, which the searches by time
// rely on: each history keeps its own latest time (seeded from its last stored
// record when appending resumes) and raises a record below it.
class history_time_clamp_c {
 public:
  void seed(uint64_t latest) { _latest = static_cast<int64_t>(latest); }
  void raise(journal_history_event_c* record);
  uint64_t latest() const { return static_cast<uint64_t>(_latest); }

 private:
  int64_t _latest = 0;
};

// The body of create and remove: the directory flag. Each type is a class of
// its own, so that a record is never taken for one of another type.
template <int Type>
class dir_flag_history_event_ct : public journal_history_event_c {
 public:
  dir_flag_history_event_ct() = default;
  explicit dir_flag_history_event_ct(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool flags() const override { return is_dir != 0; }
  uint8_t is_dir = 0;
};

class create_history_event_c : public dir_flag_history_event_ct<0> {
 public:
  create_history_event_c() = default;
  using dir_flag_history_event_ct<0>::dir_flag_history_event_ct;
};

class open_history_event_c : public journal_history_event_c {
 public:
  open_history_event_c() = default;
  using journal_history_event_c::journal_history_event_c;
};

class write_history_event_c : public journal_history_event_c {
 public:
  write_history_event_c() = default;
  explicit write_history_event_c(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  uint64_t offset = 0;
  uint32_t length = 0;
};

class truncate_history_event_c : public journal_history_event_c {
 public:
  truncate_history_event_c() = default;
  explicit truncate_history_event_c(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  uint64_t offset = 0;
};

class close_history_event_c : public journal_history_event_c {
 public:
  close_history_event_c() = default;
  using journal_history_event_c::journal_history_event_c;
};

class remove_history_event_c : public dir_flag_history_event_ct<5> {
 public:
  remove_history_event_c() = default;
  using dir_flag_history_event_ct<5>::dir_flag_history_event_ct;
};

// Rename and the two links: a second root and name with the directory flag.
template <int Type>
class two_names_history_event_ct : public journal_history_event_c {
 public:
  two_names_history_event_ct() = default;
  explicit two_names_history_event_ct(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  bool flags() const override { return is_dir != 0; }
  const char* second_name() const override { return second.c_str(); }
  void set_second_name(const char* text) override;
  void set_second_name_location(uint64_t location) override;
  uint16_t second_root_dir() const override { return second_root; }
  uint64_t second_name_location() const override;
  uint16_t second_root = no_root;
  utl_stream_c second;
  uint8_t is_dir = 0;
  message_location_s second_location;
};

class rename_history_event_c : public two_names_history_event_ct<6> {
 public:
  rename_history_event_c() = default;
  using two_names_history_event_ct<6>::two_names_history_event_ct;
};

class change_attr_history_event_c : public journal_history_event_c {
 public:
  change_attr_history_event_c() = default;
  explicit change_attr_history_event_c(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  uint32_t attributes = 0;
};

class change_security_history_event_c : public journal_history_event_c {
 public:
  change_security_history_event_c() = default;
  using journal_history_event_c::journal_history_event_c;
};

class usr_history_event_c : public journal_history_event_c {
 public:
  usr_history_event_c() = default;
  explicit usr_history_event_c(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  bool flags() const override { return true; }
  uint32_t number = 0;  // "j"
  uint32_t kind = 0;    // "y"; 4 is a consistency point
};

class app_history_event_c : public journal_history_event_c {
 public:
  app_history_event_c() = default;
  explicit app_history_event_c(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  bool flags() const override { return true; }
  const char* second_name() const override { return second.c_str(); }
  void set_second_name(const char* text) override;
  void set_second_name_location(uint64_t location) override;
  uint64_t second_name_location() const override;
  utl_stream_c second;  // the application's text
  message_location_s second_location;
  uint32_t number = 0;  // "j"
  uint32_t kind = 0;    // "y"
};

class set_zero_data_history_event_c : public journal_history_event_c {
 public:
  set_zero_data_history_event_c() = default;
  explicit set_zero_data_history_event_c(journal_event_c& event);
  void serialize_body(history_serial_c& out) const override;
  void unserialize_body(history_serial_c& in) override;
  bool _to_xml(xml_item_c* item) const override;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class hardlink_history_event_c : public two_names_history_event_ct<26> {
 public:
  hardlink_history_event_c() = default;
  using two_names_history_event_ct<26>::two_names_history_event_ct;
};

class softlink_history_event_c : public two_names_history_event_ct<27> {
 public:
  softlink_history_event_c() = default;
  using two_names_history_event_ct<27>::two_names_history_event_ct;
};

// A new, empty record of a stored type; null for a type without a class.
journal_history_event_c* new_history_event(int type);
