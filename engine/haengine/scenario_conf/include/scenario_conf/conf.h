// Bases of the configuration objects: conf_c (an object id) and vkf_conf_c
// (an owned VKF tree), with the look-ups by label that every property access
// goes through and the checks of one element's attributes. Callers hold the
// owning scenario's lock; nothing here locks.
#pragma once
#include <cstdint>

#include "scenario_conf/vkf_item.h"

class utl_stream_c;
class vkf_validity_c;

class conf_c {
 public:
  explicit conf_c(int32_t id = 0) : _id(id) {}
  virtual ~conf_c();
  // The object as a new scenario item owned by the caller; null in the base.
  virtual xml_item_c* make_scenario_item();
  virtual bool check_vkf_validity(vkf_validity_c* report, vkf_item_c* item);
  virtual bool check_consistency(vkf_item_c* item);
  virtual bool same_id(const conf_c* other) const;

  int32_t id() const { return _id; }

 protected:
  int32_t _id;
};

class vkf_conf_c : public conf_c {
 public:
  // Takes the tree; null makes an empty one.
  explicit vkf_conf_c(mixed_vkf_xml_tree_c* tree = nullptr);
  ~vkf_conf_c() override;
  vkf_conf_c(const vkf_conf_c&) = delete;
  vkf_conf_c& operator=(const vkf_conf_c&) = delete;

  // "tag.label => tag.label ..." from the element up to the root.
  virtual const char* get_item_text(const xml_item_c* item, utl_stream_c& stream);
  // A new empty tree replaces the old one.
  virtual mixed_vkf_xml_tree_c* reset_tree();
  virtual bool equals(const vkf_conf_c* other) const;
  bool save_to_file(const char* path);
  void save_to_stream(utl_stream_c& stream);

  mixed_vkf_xml_tree_c* tree() const { return _tree; }

  // Which elements _find_object matches.
  enum find_kind_e { FIND_OBJECTS = 0, FIND_DATA = 1 };
  // children_mode: the start's children, entering non-objects only;
  // otherwise the subtree and what follows it, stopping at an object that
  // bears the start's own label.
  vkf_item_c* _find_object(const char* label, find_kind_e kind, vkf_item_c* start, bool children_mode) const;
  labeled_value_c* _find_property(const char* object_label, const char* property_label, vkf_item_c* start,
                                  vkf_item_c** holder) const;
  labeled_value_c* _find_data_in_object(vkf_item_c* object, const char* property_label,
                                        vkf_item_c** holder) const;
  bool _swap_properties(const char* label, vkf_item_c* a, vkf_item_c* b);
  // Nothing when the row's property is missing or the tables do not know it.
  void _report_row_error(vkf_validity_c* report, uint32_t row, int32_t code) const;
  void _report_item_error(vkf_validity_c* report, const xml_item_c* item, int32_t code,
                          const char* detail) const;
  const char* _check_object_content_get_name(vkf_item_c* object, bool* ok, vkf_validity_c* report,
                                             int32_t* id);
  // What a data item's attributes give; null for an attribute it lacks.
  struct data_content_s {
    const char* label = nullptr;
    const char* val = nullptr;
    const char* type = nullptr;
    const char* mandatory = nullptr;  // set only when "True"
    const char* check_kids_if_val = nullptr;
    const char* check_if = nullptr;
    bool has_limits = false;
  };
  bool _check_data_content(vkf_validity_c* report, vkf_item_c* data, bool strict, data_content_s* out);
  // The same into separate outputs, each optional.
  bool _check_data_content(vkf_validity_c* report, vkf_item_c* data, bool strict, const char** label,
                           const char** val, const char** type, const char** mandatory,
                           const char** check_kids_if_val, const char** check_if, bool* has_limits);

 protected:
  mixed_vkf_xml_tree_c* _tree;
};
