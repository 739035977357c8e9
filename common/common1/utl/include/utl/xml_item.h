// The element of the typed XML trees: a tag, an optional text and an ordered
// set of named typed values that become the element's attributes. Items link
// into a tree through generic_node_c, which owns its subtree.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/array.h"
#include "utl/tree_links.h"
#include "utl/value.h"

class utl_stream_c;

template <class T>
class generic_tree_ct;

class generic_node_c : public tree_links_ct<generic_node_c> {
 public:
  generic_node_c() = default;
  // Destroys the children, last to first.
  virtual ~generic_node_c();
  generic_node_c(const generic_node_c&) = delete;
  generic_node_c& operator=(const generic_node_c&) = delete;

 private:
  friend struct generic_links_n;
};

// The raw link operations under the typed trees; no checks.
struct generic_links_n {
  // Links a detached node under parent before the given child (last when absent).
  static void link_before(generic_node_c* node, generic_node_c* parent, generic_node_c* before) {
    generic_node_c::attach_before(node, parent, before);
  }
  // Detaches a node from its parent and siblings.
  static void unlink(generic_node_c* node) { generic_node_c::detach_links(node); }
  static bool is_ancestor(const generic_node_c* candidate, const generic_node_c* node) {
    return generic_node_c::is_ancestor(candidate, node);
  }
  static const generic_node_c* topmost(const generic_node_c* node);
  // Document order; with skip_children the node's children are passed over.
  // Stops (absent) when the walk would leave the subtree of limit.
  static generic_node_c* next_in_order(const generic_node_c* node, bool skip_children,
                                       const generic_node_c* limit);
};

class xml_item_c : public generic_node_c {
 public:
  explicit xml_item_c(const char* name = nullptr);
  // Name and attributes (not the text); with with_children deep copies of the children.
  xml_item_c(const xml_item_c& other, bool with_children);
  ~xml_item_c() override;
  xml_item_c& operator=(const xml_item_c&) = delete;

  virtual size_t name_length() const;
  virtual size_t serialized_size(bool recursive) const;
  // Names, texts and attributes in order; children are not compared.
  virtual bool equals(const xml_item_c* other) const;
  virtual labeled_value_c* set_attribute(const char* name, const char* text);
  virtual labeled_value_c* set_attribute(const char* name, unsigned long long value);
  virtual labeled_value_c* set_attribute(const char* name, long long value);
  virtual labeled_value_c* set_attribute(const char* name, unsigned long value);
  virtual labeled_value_c* set_attribute(const char* name, long value);
  virtual labeled_value_c* set_attribute(const char* name, unsigned int value);
  virtual labeled_value_c* set_attribute(const char* name, int value);
  virtual labeled_value_c* set_attribute(const char* name, unsigned short value);
  virtual labeled_value_c* set_attribute(const char* name, short value);
  virtual labeled_value_c* set_attribute(const char* name, char value);
  virtual labeled_value_c* set_attribute(const char* name, bool value);
  virtual labeled_value_c* set_attribute(const labeled_value_c& value);

  const char* name() const { return _name; }
  const char* text() const { return _text; }
  void set_name(const char* text);
  void set_text(const char* text);
  // Name, text and attributes from the other (keeping attributes it lacks);
  // the children are replaced by copies of the other's.
  void assign(const xml_item_c& other);

  size_t attribute_count() const { return _attributes.count(); }
  labeled_value_c* find_attribute(const char* name) const;
  labeled_value_c* get_attribute(const char* name) const { return find_attribute(name); }
  const char* attribute_text(const char* name) const;
  // The attribute's text into out, emptied first; false, out untouched, without it.
  bool read_attribute_text(const char* name, utl_stream_c& out) const;
  // The attribute as `as` reads it (&value_c::as_uint, ...) into out; false,
  // out untouched, without it. A copy converts, so the attribute keeps its
  // own kind and error flag.
  template <class T, class R>
  bool read_attribute(const char* name, T& out, R (value_c::*as)()) const {
    labeled_value_c* a = find_attribute(name);
    if (!a) return false;
    value_c copy(*a);
    out = static_cast<T>((copy.*as)());
    return true;
  }
  labeled_value_c* attribute_at(size_t index) const;
  bool name_equals(const char* text) const;
  // Holds that very value, or one with the same label and an equal value.
  bool has_attribute(const labeled_value_c* value) const;
  labeled_value_c* find_attribute_if(const char* name, const labeled_value_c* value) const;

  // "<name attr=\"text\" ... />" unescaped, without a line end; the stream's text.
  const char* write_start_tag(utl_stream_c& stream) const;
  // First attribute texts (or names) from the root down, joined by ".".
  const char* get_path(utl_stream_c& stream) const;
  static const char* describe(const xml_item_c* item, utl_stream_c& stream, bool names_only);

  xml_item_c* parent_item() const { return static_cast<xml_item_c*>(parent()); }
  xml_item_c* first_child_item() const { return static_cast<xml_item_c*>(first_child()); }
  xml_item_c* next_sibling_item() const { return static_cast<xml_item_c*>(next_sibling()); }
  // The first child item with that name (name_equals); null when none.
  xml_item_c* child_named(const char* name) const;

 private:
  template <class V>
  labeled_value_c* _set(const char* name, V value);
  void _append_child_copies(const xml_item_c& other);

  char* _name = nullptr;
  char* _text = nullptr;
  array_ct<labeled_value_c> _attributes;
};
