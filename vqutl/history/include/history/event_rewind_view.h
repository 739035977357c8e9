// Rewind views: one undo step of a replica's undo journals as an undo list
// handles it. Read from an item of the rewind-view form the journal writes
// ("e", "i", "t", "r", "n", "d" and the type's keys), marked by filtering and
// aggregation, written back as an "event" item of the list shown to the user.
//
//   std::unique_ptr<event_rewind_view_c> v = event_rewind_view_c::create(item_type);
//   if (v && v->init_from_xml(item)) ...   // null: no view for the type
//   v->save_to_xml(&event_item);          // "ID", "Name", ..., "Time", own keys
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class xml_item_c;

class event_rewind_view_c {
 public:
  // Flag bits.
  static constexpr uint8_t removed = 0x01;      // by time, type, root directory or full path
  static constexpr uint8_t outside = 0x02;      // outside the file filter
  static constexpr uint8_t shown = 0x04;        // one of the rewind points offered
  static constexpr uint8_t selected = 0x08;     // undone by a rewind at or before it
  static constexpr uint8_t directory = 0x10;
  static constexpr uint8_t latest = 0x20;       // latest checkpoint of its group
  static constexpr uint8_t point_only = 0x40;   // marks a point, is no step to undo
  static constexpr uint8_t kept_by_filter = 0x92;
  static constexpr uint8_t no_root = 255;
  static constexpr uint8_t no_aggregation = ';';

  // The view of the type's class; null for a type without one.
  static std::unique_ptr<event_rewind_view_c> create(unsigned type);

  virtual ~event_rewind_view_c() = default;
  event_rewind_view_c(const event_rewind_view_c&) = delete;
  event_rewind_view_c& operator=(const event_rewind_view_c&) = delete;

  // The common keys, then the type's own; false when one is missing.
  bool init_from_xml(const xml_item_c* item);
  bool save_to_xml(xml_item_c* item) const;
  void clear_aggr_info() {
    _aggr_type = no_aggregation;
    _aggr_data.reset();
  }

  // The second path of the event; null when the type has none.
  virtual const char* second_name() const { return nullptr; }

  uint32_t time() const { return _time; }
  void set_time(uint32_t t) { _time = t; }
  uint64_t id() const { return _id; }
  const char* name() const { return _name.c_str(); }
  uint8_t type() const { return _type; }
  uint8_t root_dir_id() const { return _root; }
  uint8_t aggr_type() const { return _aggr_type; }
  void set_aggr_type(uint8_t t) { _aggr_type = t; }
  // Null when absent.
  const char* aggr_data() const { return _aggr_data ? _aggr_data->c_str() : nullptr; }
  void set_aggr_data(std::string text) { _aggr_data = std::make_unique<std::string>(std::move(text)); }
  uint8_t flags() const { return _flags; }
  void set_flags(uint8_t f) { _flags |= f; }
  void clear_flags(uint8_t f) { _flags &= static_cast<uint8_t>(~f); }
  void reset_filter_flags() { _flags &= kept_by_filter; }
  bool is_selected() const { return (_flags & selected) != 0; }
  bool is_shown() const { return (_flags & shown) != 0; }
  bool is_dir() const { return (_flags & directory) != 0; }
  bool is_point_only() const { return (_flags & point_only) != 0; }

 protected:
  explicit event_rewind_view_c(uint8_t type) : _type(type) {}
  // The type's own keys, in their order.
  virtual bool _to_xml(xml_item_c*) const { return true; }
  virtual bool _from_xml(const xml_item_c*) { return true; }

 private:
  uint32_t _time = 0;
  uint64_t _id = 0;
  std::string _name;
  std::unique_ptr<std::string> _aggr_data;
  uint8_t _type;
  uint8_t _root = no_root;
  uint8_t _aggr_type = no_aggregation;
  uint8_t _flags = 0;
};

// The views without keys of their own: create, open, close, remove.
class plain_event_rewind_view_c : public event_rewind_view_c {
 public:
  explicit plain_event_rewind_view_c(uint8_t type) : event_rewind_view_c(type) {}
};
using create_event_rewind_view_c = plain_event_rewind_view_c;
using open_event_rewind_view_c = plain_event_rewind_view_c;
using close_event_rewind_view_c = plain_event_rewind_view_c;
using remove_event_rewind_view_c = plain_event_rewind_view_c;

// write (offset u64, length u32), set zero data (offset u64, length u64).
class write_event_rewind_view_c : public event_rewind_view_c {
 public:
  explicit write_event_rewind_view_c(uint8_t type = 2) : event_rewind_view_c(type) {}
  uint64_t offset() const { return _offset; }
  uint64_t length() const { return _length; }

 protected:
  bool _to_xml(xml_item_c* item) const override;
  bool _from_xml(const xml_item_c* item) override;

 private:
  uint64_t _offset = 0;
  uint64_t _length = 0;
};

// truncate, undo truncate, undo truncate-write: a size "o".
class trunc_event_rewind_view_c : public event_rewind_view_c {
 public:
  explicit trunc_event_rewind_view_c(uint8_t type = 3) : event_rewind_view_c(type) {}
  uint64_t size() const { return _size; }

 protected:
  bool _to_xml(xml_item_c* item) const override;
  bool _from_xml(const xml_item_c* item) override;

 private:
  uint64_t _size = 0;
};
using undo_trunc_event_rewind_view_c = trunc_event_rewind_view_c;
using undo_trunc_write_event_rewind_view_c = trunc_event_rewind_view_c;

// rename (new name) and hard link (the link's other path): "sr", "s".
class rename_event_rewind_view_c : public event_rewind_view_c {
 public:
  explicit rename_event_rewind_view_c(uint8_t type = 6) : event_rewind_view_c(type) {}
  const char* second_name() const override { return _second.c_str(); }
  uint8_t second_root_dir_id() const { return _second_root; }

 protected:
  bool _to_xml(xml_item_c* item) const override;
  bool _from_xml(const xml_item_c* item) override;

 private:
  uint8_t _second_root = no_root;
  std::string _second;
};

// change attributes ("a") and change security ("f"): one u32.
class change_attr_event_rewind_view_c : public event_rewind_view_c {
 public:
  explicit change_attr_event_rewind_view_c(uint8_t type = 7) : event_rewind_view_c(type) {}
  uint32_t attributes() const { return _value; }

 protected:
  bool _to_xml(xml_item_c* item) const override;
  bool _from_xml(const xml_item_c* item) override;

 private:
  const char* _key() const { return type() == 8 ? "f" : "a"; }
  uint32_t _value = 0;
};

// user ("j", "y") and application ("j", "y", text "s") events.
class usr_event_rewind_view_c : public event_rewind_view_c {
 public:
  explicit usr_event_rewind_view_c(uint8_t type = 9) : event_rewind_view_c(type) {}
  uint32_t first_code() const { return _first; }
  uint32_t second_code() const { return _second; }

 protected:
  bool _to_xml(xml_item_c* item) const override;
  bool _from_xml(const xml_item_c* item) override;

 private:
  uint32_t _first = 0;
  uint32_t _second = 0;
};
class app_event_rewind_view_c : public usr_event_rewind_view_c {
 public:
  app_event_rewind_view_c() : usr_event_rewind_view_c(10) {}
  const char* second_name() const override { return _text.c_str(); }

 protected:
  bool _to_xml(xml_item_c* item) const override;
  bool _from_xml(const xml_item_c* item) override;

 private:
  std::string _text;
};
