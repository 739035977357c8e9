// Engine messages: a routing header (route letter, recipient, sender,
// answer time-out) and a tree of named typed values under the item "Gen".
// On the wire a message is one string record of a serial buffer holding the
// tree's XML text, with the header written into an "Inf" item last in "Gen".
//
//   z_c msg('R', 2);
//   msg.data()->add_generic_value("Name", "S1");
//   base_serial_data_c out;
//   msg._serialize(out);
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/xml_tree.h"

class base_serial_data_c;
class ptr_string_list_c;
class utl_stream_c;

// The value tree of a message. Scalars are attributes of "Gen"; string lists
// are child items of "Gen" with a list name and one "StrTg" per string.
class z_data_c : public xml_tree_c {
 public:
  z_data_c();
  ~z_data_c() override;
  z_data_c(const z_data_c&) = delete;
  z_data_c& operator=(const z_data_c&) = delete;

  // A value written again keeps its place and takes the new text.
  bool add_generic_value(const char* name, bool value);
  bool add_generic_value(const char* name, char value);
  bool add_generic_value(const char* name, unsigned char value);
  bool add_generic_value(const char* name, short value);
  bool add_generic_value(const char* name, unsigned short value);
  bool add_generic_value(const char* name, int value);
  bool add_generic_value(const char* name, unsigned int value);
  bool add_generic_value(const char* name, long value);
  bool add_generic_value(const char* name, unsigned long value);
  bool add_generic_value(const char* name, long long value);
  bool add_generic_value(const char* name, unsigned long long value);
  bool add_generic_value(const char* name, const char* text);
  // A text of exactly length bytes of data.
  bool add_generic_value(const char* name, const void* data, size_t length);
  // The anonymous string list (item "StrLst").
  bool add_generic_value(const char* list_name, ptr_string_list_c& list);
  bool add_generic_list_value(const char* item_name, const char* list_name,
                              ptr_string_list_c& list);

  // False when the value is absent; a text that does not convert gives what
  // the conversion gives.
  bool get_generic_value(const char* name, bool& value);
  bool get_generic_value(const char* name, char& value);
  bool get_generic_value(const char* name, short& value);
  bool get_generic_value(const char* name, unsigned short& value);
  bool get_generic_value(const char* name, int& value);
  bool get_generic_value(const char* name, unsigned int& value);
  bool get_generic_value(const char* name, long& value);
  bool get_generic_value(const char* name, unsigned long& value);
  bool get_generic_value(const char* name, long long& value);
  bool get_generic_value(const char* name, unsigned long long& value);
  // The stream is emptied, then receives the text.
  bool get_generic_value(const char* name, utl_stream_c& text);
  // The strings are appended to the list.
  bool get_generic_value(const char* list_name, ptr_string_list_c& list);
  bool get_generic_value(const char* item_name, const char* list_name, ptr_string_list_c& list);
  // Presence test.
  bool get_generic_value(const char* name);

  xml_item_c* _find_generic_node() const;
  // Creates "Gen" as the root when the tree has none.
  xml_item_c* _get_generic_node();
  // This tree becomes a copy of the other (through its XML text).
  bool copy(const z_data_c& other);

  // "Reason" (empty when absent) followed by the text becomes the new "Reason".
  static bool append_reason(z_data_c& data, const char* text);

 private:
  template <class V>
  bool _add(const char* name, V value);
  labeled_value_c* _find(const char* name) const;
  bool _add_list(const char* item_name, const char* list_name, ptr_string_list_c& list);
  bool _get_list(const char* item_name, const char* list_name, ptr_string_list_c& list);
};

class z_c {
 public:
  z_c();
  z_c(int32_t route, uint64_t recipient_id);
  z_c(const z_c& other);
  // Takes the other's value tree without copying it; the other keeps its
  // header and an empty tree.
  z_c(z_c&& other);
  z_c& operator=(const z_c&) = delete;
  virtual ~z_c();
  // Header and value tree; the result of the tree copy.
  virtual bool copy(const z_c& other);
  // Writes or reads the header attributes of "Inf".
  virtual bool to_xml(xml_item_c* item);
  virtual bool from_xml(xml_item_c* item);

  // Appends the wire record; the message itself is not changed.
  bool _serialize(base_serial_data_c& out);
  // Reads one wire record into this message; a malformed record marks the
  // buffer bad.
  bool _unserialize(base_serial_data_c& in);
  // Whether this host (with its parent) executes the message: z_route's
  // `here`.
  bool is_my_z(uint64_t self_index, uint64_t parent_index) const;

  int32_t route() const { return _route; }
  void set_route(int32_t route) { _route = route; }
  uint64_t recipient_id() const { return _recipient_id; }
  void set_recipient_id(uint64_t id) { _recipient_id = id; }
  uint64_t from_id() const { return _from_id; }
  void set_from_id(uint64_t id) { _from_id = id; }
  uint32_t timeout() const { return _timeout; }
  void set_timeout(uint32_t seconds) { _timeout = seconds; }
  z_data_c* data() const { return _data; }

 protected:
  int32_t _route;
  uint64_t _recipient_id;
  uint64_t _from_id = 0;
  uint32_t _timeout = 0;
  z_data_c* _data;
};

// What a host of a scenario's tree does with a message, by its route letter:
//   'A' every host executes it; a copy goes to every child but the one it
//       came from
//   'K' the children of its sender execute it; the sending host copies it to
//       every child
//   'P' the host that holds it executes it; never passed on
//   'R' the recipient executes it; every other host passes it on toward it
struct z_route_s {
  enum class kids_e : uint8_t { none, all, all_but_source };

  bool here = false;
  kids_e kids = kids_e::none;
  // Passed on through the connection that leads to the recipient.
  bool toward_recipient = false;

  bool to_kid(uint64_t kid_index, uint64_t source) const {
    return kids == kids_e::all || (kids == kids_e::all_but_source && kid_index != source);
  }
  // How many of `children` children get a copy.
  uint32_t kid_copies(uint32_t children) const {
    if (kids == kids_e::all) return children;
    return kids == kids_e::all_but_source && children ? children - 1 : 0;
  }
};

// The one routing rule: `self` is this host's index, `parent` its parent's
// (0 for none), `source` the host the message came from (self for a message
// made here).
z_route_s z_route(const z_c& message, uint64_t self, uint64_t parent, uint64_t source);
