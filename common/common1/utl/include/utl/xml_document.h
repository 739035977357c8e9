// The document object for XML text: a declaration plus a tree of elements,
// each with an ordered attribute list and an optional text. Read by the XML
// reader, built by hand, and written back in one fixed layout: one tab per
// level, LF line ends, the four special characters escaped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "utl/array.h"
#include "utl/generic_tree.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

class FILE_c;

class xml_attr_c {
 public:
  xml_attr_c() = default;
  // Nothing is set when the name is absent.
  xml_attr_c(const char* name, const char* value);
  xml_attr_c(const xml_attr_c& other);
  xml_attr_c& operator=(const xml_attr_c& other);
  ~xml_attr_c();

  const char* name() const { return _name; }
  const char* value() const { return _value; }
  // An absent name frees both the name and the value.
  void set_name(const char* text);
  void set_value(const char* text);

  // Equal when both names are present and equal and both values are equal.
  bool operator==(const xml_attr_c& other) const;
  bool operator!=(const xml_attr_c& other) const;
  // The name equals the text when both are present and equal byte for byte.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;

 private:
  char* _name = nullptr;
  char* _value = nullptr;
};

// The attributes of one node, in the order added. The list has its own lock;
// the locked_ forms take it around one typed-list operation.
class xml_attr_list_c : public ptr_list_ct<xml_attr_c> {
 public:
  xml_attr_list_c();
  ~xml_attr_list_c() override;
  // Deletes every attribute, last to first, under the list's lock.
  void clear() override;
  // The same without the lock.
  void remove_all() override;

  void locked_append(xml_attr_c* attr);
  void locked_insert(xml_attr_c* attr);
  xml_attr_c* locked_remove_current(xml_attr_c* attr);
  void locked_move_before_current(xml_attr_c* attr);
  void locked_move_after_current(xml_attr_c* attr);
  void locked_insert_before_current(xml_attr_c* attr);
  void locked_insert_after_current(xml_attr_c* attr);

  // The current element first, then from the head: the first attribute whose
  // name equals the text byte for byte.
  xml_attr_c* find(const char* name);
};

class xml_node_c : public node_c {
 public:
  enum { kind_element = 1, kind_text = 3 };

  explicit xml_node_c(const char* name = nullptr, void* user_data = nullptr, int complete = 0);
  xml_node_c(const xml_node_c& other);
  ~xml_node_c() override;
  xml_node_c& operator=(const xml_node_c&) = delete;

  // Copies name, complete flag, kind, text (kind 3) and attributes; not the links.
  virtual void assign(const xml_node_c& other);
  virtual void write_line_end(utl_stream_c& stream);

  void set_name(const char* text) { node_c::set_name(text); }
  int complete() const { return _complete; }
  void set_complete(int complete) { _complete = complete; }
  int kind() const { return _kind; }
  void set_kind(int kind) { _kind = kind; }
  // The line of its start tag in the text it was read from; 0 for a node made otherwise.
  uint32_t line() const { return _line; }
  void set_line(uint32_t line) { _line = line; }
  utl_stream_c& text() { return _text; }
  const utl_stream_c& text() const { return _text; }
  // Stores the text and makes the node a text element (kind 3).
  void set_text(const char* text);

  xml_attr_list_c* attributes() const { return _attributes; }
  void set_attribute(const char* name, const char* value);
  void add_attribute(const char* name, const char* value);
  // The list takes the record over when its name is present; true then.
  bool add_attribute_object(xml_attr_c* attr);
  const char* get_attribute(const char* name) const;
  void remove_attribute(const char* name);

  void write_start_tag(utl_stream_c& stream);
  void write_end_tag(utl_stream_c& stream);
  void write_close_tag(utl_stream_c& stream);
  void dump(utl_stream_c& stream);

  // The node reached after n next-sibling steps, absent when the chain ends first.
  static xml_node_c* sibling_at(xml_node_c* node, size_t n);

  xml_node_c* parent_node() const { return static_cast<xml_node_c*>(parent()); }
  xml_node_c* first_child_node() const { return static_cast<xml_node_c*>(first_child()); }
  xml_node_c* next_sibling_node() const { return static_cast<xml_node_c*>(next_sibling()); }

 private:
  void _ensure_attributes();
  xml_attr_list_c* _attributes = nullptr;
  int _complete = 0;
  int _kind = kind_element;
  uint32_t _line = 0;
  utl_stream_c _text;
};

// A view of a node and its following siblings.
class xml_node_list_c {
 public:
  // With from_node the view starts at the node, otherwise at its parent's first child.
  xml_node_list_c(xml_node_c* node, bool from_node);
  size_t count() const { return _count; }
  xml_node_c* item(size_t i) const { return xml_node_c::sibling_at(_start, i); }

 private:
  xml_node_c* _start = nullptr;
  size_t _count = 0;
};

// A stored entity: the name in the base stream, the value beside it.
class xml_entity_c : public utl_stream_c {
 public:
  xml_entity_c(const utl_stream_c& name, const utl_stream_c& value);
  utl_stream_c& value() { return _value; }

 private:
  utl_stream_c _value;
};

// Whether text opens with an XML declaration ("<?xml ", white space before
// it allowed): the check a load asks for when its input may come with one
// or without, as a load without the check takes a declaration for an element.
bool xml_declared(const char* text);

class xml_document_c {
 public:
  explicit xml_document_c(const char* name = nullptr);
  virtual ~xml_document_c();
  virtual void write_line_end(utl_stream_c& stream);
  // True when all bytes were written.
  virtual bool _write_xml_buf_to_file(const char* text, size_t length, FILE_c* file);
  xml_document_c(const xml_document_c&) = delete;
  xml_document_c& operator=(const xml_document_c&) = delete;

  bool load(const char* path, bool check_declaration);
  bool load_from_str(const char* text, bool check_declaration, bool ignore_text);
  // A text that may hold secrets (passwords) is not quoted in the trace when
  // it fails to parse.
  void set_quote_on_failure(bool on) { _quote_on_failure = on; }
  // Why the last load failed, with the line ("line 3: ..."); empty after a success.
  const std::string& parse_error() const { return _parse_error; }

  void set_name(const char* text);
  void set_version(const char* text);
  void set_encoding(const char* text);
  void set_style_sheet(const char* text);
  void set_xml_file(const char* text);
  // "no" clears standalone, "yes" sets it; other texts change nothing.
  void set_standalone(const char* text);
  const char* name() const { return _name; }
  const char* version() const { return _version; }
  const char* encoding() const { return _encoding; }
  const char* style_sheet() const { return _style_sheet; }
  const char* xml_file() const { return _xml_file; }
  bool standalone() const { return _standalone; }

  tree_c* tree() const { return _tree; }
  xml_node_c* root() const { return _tree ? static_cast<xml_node_c*>(_tree->root()) : nullptr; }
  array_ct<xml_entity_c>& entities() { return _entities; }

  bool add_node(xml_node_c* node, xml_node_c* parent);
  bool add_entity(const utl_stream_c& name, const utl_stream_c& value);
  xml_node_c* get_by_tag_name(const char* name, xml_node_c* start = nullptr) const;
  xml_node_c* get_node_by_path(const utl_stream_c& path) const;
  void remove_node(xml_node_c* node);
  void remove_children(xml_node_c* node);
  // Adds a deep copy of the source under the parent; the result of the last link.
  bool copy_subtree(const xml_node_c* source, xml_node_c* parent);
  // False for an absent parent; otherwise copies and gives true.
  bool copy_subtree_under(const xml_node_c* source, xml_node_c* parent);

  void write_declaration(utl_stream_c& stream);
  // An absent node writes the whole document (the declaration when asked).
  void write_node(xml_node_c* node, utl_stream_c& stream, bool with_declaration);
  bool store(xml_node_c* node, FILE_c* file);
  bool _store(xml_node_c* node, utl_stream_c& stream, FILE_c* file);

  static bool validate_xml_name(const char* name);
  bool validate_xml_tree(xml_node_c* start) const;
  bool check_xml_tree(xml_node_c* start) const;

 private:
  void _write_subtree(xml_node_c* node, utl_stream_c& stream);
  bool _copy(const xml_node_c* source, xml_node_c* parent);

  char* _name = nullptr;
  char* _version = nullptr;
  char* _encoding = nullptr;
  bool _standalone = true;
  char* _style_sheet = nullptr;
  char* _xml_file = nullptr;
  array_ct<xml_entity_c> _entities;
  tree_c* _tree = nullptr;
  std::string _parse_error;
  bool _quote_on_failure = true;
};
