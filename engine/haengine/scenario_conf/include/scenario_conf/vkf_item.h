// Elements and the tree of a scenario's VKF text. An element classifies
// itself by its tag and, as attributes arrive, by "external" and "type":
// "object" elements group properties, "data" elements are properties,
// "title" elements group data; the contents of an external object stay
// plain xml_item_c elements that the configuration does not interpret.
#pragma once
#include <cstdint>

#include "utl/xml_tree.h"

class vkf_item_c : public xml_item_c {
 public:
  enum kind_e : int32_t {
    KIND_TITLE = 0,
    KIND_OBJECT = 1,
    KIND_DATA = 2,
    KIND_EXTERNAL = 3,
    KIND_OTHER = 4,
  };

  explicit vkf_item_c(const char* name = nullptr);
  // With deep, the subtree too; an external object's children are copied as
  // plain xml_item_c elements.
  vkf_item_c(const vkf_item_c& other, bool deep);
  ~vkf_item_c() override;
  // A new "data" item: its "label", "val" and "type" attributes.
  static vkf_item_c* new_data(const char* label, const char* val, const char* type);

  size_t name_length() const override;
  labeled_value_c* set_attribute(const char* name, const char* text) override;
  labeled_value_c* set_attribute(const char* name, unsigned long long value) override;
  labeled_value_c* set_attribute(const char* name, long long value) override;
  labeled_value_c* set_attribute(const char* name, unsigned long value) override;
  labeled_value_c* set_attribute(const char* name, long value) override;
  labeled_value_c* set_attribute(const char* name, unsigned int value) override;
  labeled_value_c* set_attribute(const char* name, int value) override;
  labeled_value_c* set_attribute(const char* name, unsigned short value) override;
  labeled_value_c* set_attribute(const char* name, short value) override;
  labeled_value_c* set_attribute(const char* name, char value) override;
  labeled_value_c* set_attribute(const char* name, bool value) override;
  labeled_value_c* set_attribute(const labeled_value_c& value) override;

  kind_e item_kind() const { return static_cast<kind_e>(_item_kind); }
  bool is_title() const { return _item_kind == KIND_TITLE; }
  bool is_object() const { return _item_kind == KIND_OBJECT || _item_kind == KIND_EXTERNAL; }
  bool is_data() const { return _item_kind == KIND_DATA; }
  bool is_external() const { return _item_kind == KIND_EXTERNAL; }
  uint32_t value_type() const { return _value_type; }
  uint32_t enum_index() const { return _enum_index; }
  bool fast_layout() const { return _fast_layout != 0; }

  // For a data element labelled so, its "val" attribute; else null.
  labeled_value_c* data_value(const char* label) const;

  // The element as a vkf_item_c, or null for a plain element (inside an
  // external object).
  static vkf_item_c* from(xml_item_c* item) { return dynamic_cast<vkf_item_c*>(item); }
  static const vkf_item_c* from(const xml_item_c* item) { return dynamic_cast<const vkf_item_c*>(item); }

 private:
  labeled_value_c* _after_attribute(labeled_value_c* stored, const char* name);

  int32_t _item_kind = KIND_OTHER;
  uint32_t _value_type = 12;
  uint32_t _enum_index = 18;
  uint8_t _fast_layout = 0;
};

// The tree of a scenario; loaded items classify themselves while they are built.
class mixed_vkf_xml_tree_c : public xml_tree_ct<vkf_item_c> {
 public:
  explicit mixed_vkf_xml_tree_c(vkf_item_c* root = nullptr) : xml_tree_ct<vkf_item_c>(root, true) {}
  // A copy of the declaration texts and a deep copy of the root.
  mixed_vkf_xml_tree_c(const mixed_vkf_xml_tree_c& other);
  mixed_vkf_xml_tree_c& operator=(const mixed_vkf_xml_tree_c&) = delete;

  // Below an external object, nodes become plain xml_item_c elements.
  vkf_item_c* item_from_node(const xml_node_c* node) override;
  // The walks below know that an external object's contents are plain
  // elements: searches do not enter them, removal and comparison take them
  // as xml_item_c.
  void remove_children(vkf_item_c* item) override;
  bool equals(const xml_tree_ct<vkf_item_c>& other) const override;
  vkf_item_c* find(vkf_item_c* start, const string_array_c* tags, const string_array_c* attrs,
                   bool recursive) override;
  vkf_item_c* find_with_attribute(vkf_item_c* start, const string_array_c* tags, const labeled_value_c* value,
                                  bool recursive) override;
  void collect(vkf_item_c* start, array_ct<vkf_item_c>& found, const string_array_c* tags,
               const string_array_c* attrs, bool recursive) override;

  virtual void save_to_document(xml_document_c& document);
  // A tree that has a root keeps it.
  virtual void load_from_document(xml_document_c& document);
  // False when the text is no XML; the tree is then unchanged.
  virtual bool load_from_text(const char* text);
};
