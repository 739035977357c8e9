// The engine's one configuration built from the built-in scenario schema:
// the source of every default (a new scenario is a copy of its "Scenario"
// object, a new object a copy of its definition), each copy adapted to the
// scenario's product, application and assured-recovery flag, and the
// one-time proof that the schema, the enumeration table and the index tables
// agree.
//
//   generic_conf_builder_c builder;  // at start, before any scenario loads
//   vkf_item_c* node = generic_configurator()->get_default_object(17, 1, 0, false);
//   ...                              // the caller owns node
//   delete node;
#pragma once
#include <cstdint>

#include "scenario_conf/scenario_conf.h"

struct vkf_table_row_s;

// The index tables the checks hold the schema against.
struct generic_conf_tables_s {
  const vkf_table_row_s* objects = nullptr;
  uint32_t object_count = 0;
  const vkf_table_row_s* scenario = nullptr;
  uint32_t scenario_count = 0;
  const vkf_table_row_s* host = nullptr;
  uint32_t host_count = 0;

  // object_tag_table, scenario_data_table and host_data_table.
  static generic_conf_tables_s builtin();
};

class generic_conf_c : public scenario_conf_c {
 public:
  // Empty: no tree content, every field cleared.
  generic_conf_c();
  ~generic_conf_c() override;
  generic_conf_c(const generic_conf_c&) = delete;
  generic_conf_c& operator=(const generic_conf_c&) = delete;

  // Takes the built-in schema (from its build-time table), finds its parts
  // and runs the checks; false leaves an instance nobody may use.
  bool _fill_content();
  // The same over another schema text and other tables (the tables must
  // outlive the instance).
  bool _fill_content(const char* schema_text, const generic_conf_tables_s& tables);

  // Both work on a detached copy the caller owns; the item itself is not
  // examined; null is ignored.
  void _set_appl_prod_defaults(vkf_item_c* item, uint32_t product, uint32_t application,
                               bool assured_recovery) const;
  void _remove_irrelevant_items(vkf_item_c* item, uint32_t product, uint32_t application,
                                bool assured_recovery) const;

  // A copy (owned by the caller) of the default object of an object_tag_table
  // row with both steps applied; null when there is none.
  vkf_item_c* get_default_object(uint32_t row, uint32_t product, uint32_t application, bool assured_recovery);
  // A copy without the default steps: "Group", "ScenarioInfo" or a definition.
  vkf_item_c* get_group_default_object(uint32_t row);
  // The definition whose "id" text is exactly id; not copied.
  vkf_item_c* find_definition_by_id(const char* id) const;

  bool _check_array_enums();
  bool _check_tables_consistentcy();
  bool _check_object_tag_table();
  bool _check_scen_data_tables();

  vkf_item_c* objects_item() const { return _objects; }
  vkf_item_c* enums_item() const { return _enums; }
  vkf_item_c* scenario_item() const { return _scenario; }
  vkf_item_c* group_item() const { return _group; }
  vkf_item_c* scenario_info_item() const { return _scenario_info; }
  uint32_t vkf_version() const { return _vkf_version; }
  uint32_t group_version() const { return _group_version; }

 private:
  bool _check_filled();
  void _find_parts();
  int64_t _object_row_by_label(const char* label) const;
  vkf_item_c* _replica_node() const;
  vkf_item_c* _definition_by_number(uint32_t id) const;

  vkf_item_c* _objects = nullptr;
  vkf_item_c* _enums = nullptr;
  vkf_item_c* _scenario = nullptr;
  uint32_t _vkf_version = 0;
  uint32_t _group_version = 0;
  vkf_item_c* _group = nullptr;
  vkf_item_c* _scenario_info = nullptr;
  bool _has_vkf_version = false;
  bool _has_group_version = false;
  generic_conf_tables_s _tables;
};

// Makes, fills and installs the process-wide configurator (and the built-in
// index tables); the engine program holds one for its whole run, before any
// scenario is loaded. A failed fill leaves no configurator.
class generic_conf_builder_c {
 public:
  generic_conf_builder_c();
  // From another schema text and other tables (they must outlive the builder).
  generic_conf_builder_c(const char* schema_text, const generic_conf_tables_s& tables);
  ~generic_conf_builder_c();
  generic_conf_builder_c(const generic_conf_builder_c&) = delete;
  generic_conf_builder_c& operator=(const generic_conf_builder_c&) = delete;

  // Null when the fill failed.
  generic_conf_c* configurator() const { return _conf; }

 private:
  // Without tables: the built-in schema and tables.
  generic_conf_builder_c(const char* schema_text, const generic_conf_tables_s* tables);
  generic_conf_c* _conf = nullptr;
};
