// Conf objects that the configuration model does not interpret itself: the
// process-wide registry of their creators, keyed by the scenario object's
// numeric id, and the CDP configuration object (id 6789, label "cdp").
//
//   conf_c* o = conf_object_creator_c::create_by_id(6789, item);  // null: no creator
#pragma once
#include <cstdint>

#include "mtk/rwlock.h"
#include "scenario_conf/conf.h"
#include "scenario_conf/vkf_value.h"
#include "utl/typed_list.h"
#include "utl/value_list.h"

class xml_item_c;

class conf_object_creator_c {
 public:
  explicit conf_object_creator_c(int32_t object_id) : _object_id(object_id) {}
  virtual ~conf_object_creator_c();
  conf_object_creator_c(const conf_object_creator_c&) = delete;
  conf_object_creator_c& operator=(const conf_object_creator_c&) = delete;

  // A new conf object made from the scenario item (null allowed), owned by the caller.
  virtual conf_c* create(xml_item_c* item) = 0;

  int32_t object_id() const { return _object_id; }

  // The registry: made on the first call (static registrations run before
  // any look-up) and never destroyed. It does not own the creators.
  static ptr_list_ct<conf_object_creator_c>& registry();
  // Appends the creator unless one with its id is listed; false then.
  static bool register_creator(conf_object_creator_c* creator);
  // The first listed creator of the id makes the object; null when none.
  static conf_c* create_by_id(int32_t object_id, xml_item_c* item);

 protected:
  int32_t _object_id;
};

class cdp_conf_c : public conf_c {
 public:
  static constexpr int32_t object_id = 6789;

  cdp_conf_c();
  ~cdp_conf_c() override;
  cdp_conf_c(const cdp_conf_c&) = delete;
  cdp_conf_c& operator=(const cdp_conf_c&) = delete;

  // The object's fields read from an item's subtree; null gives the defaults.
  static cdp_conf_c* from_item(const xml_item_c* item);

  xml_item_c* make_scenario_item() override;
  // Both need a non-empty "SqlInstanceName" and "SqlDbName" below the item.
  bool check_vkf_validity(vkf_validity_c* report, vkf_item_c* item) override;
  bool check_consistency(vkf_item_c* item) override;

  void add_msg_type(const char* text);
  void add_attach_file_type(const char* text);

  const char* spool_dir() { return _spool_dir.as_text(); }
  const char* spool_space_threshold() { return _spool_space_threshold.as_text(); }
  const char* free_space_threshold() { return _free_space_threshold.as_text(); }
  value_list_ct<vkf_value_c>& msg_types() { return _msg_types; }
  value_list_ct<vkf_value_c>& attach_file_types() { return _attach_file_types; }

 private:
  // Each data field once, for reading and writing the item: its label, its
  // value and its type.
  struct field_s {
    const char* label;
    vkf_value_c cdp_conf_c::*value;
    const char* type;
  };
  static const field_s top_fields[8];
  static const field_s filter_fields[2];

  bool _find_sql_names(const xml_item_c* item, bool* instance, bool* db);

  vkf_value_c _sql_instance_name;
  vkf_value_c _sql_db_name;
  vkf_value_c _spool_space_threshold;
  vkf_value_c _free_space_threshold;
  vkf_value_c _spool_dir;
  vkf_value_c _db_con_timeout;
  vkf_value_c _ad_page_size;
  vkf_value_c _batch_size;
  vkf_value_c _max_attach_size;
  vkf_value_c _batch_to_daily;
  value_list_ct<vkf_value_c> _msg_types;
  value_list_ct<vkf_value_c> _attach_file_types;
  single_writer_multi_reader_c _lock;
};

class cdp_conf_creator_c : public conf_object_creator_c {
 public:
  cdp_conf_creator_c() : conf_object_creator_c(cdp_conf_c::object_id) {}
  conf_c* create(xml_item_c* item) override;
};
