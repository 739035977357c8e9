#include "scenario_conf/vkf_cdp.h"

#include <cstring>
#include <iterator>

#include "scenario_conf/db_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_validity.h"
#include "tlog/zktr.h"

namespace {

// Written into every new scenario item, whatever the object's own list holds.
const char* const kBuiltInMsgTypes[64] = {
    "IPM.Activity",
    "IPM.Appointment",
    "IPM.Contact",
    "IPM.Note",
    "IPM.StickyNote",
    "IPM.Schedule.Meeting.Canceled",
    "IPM.Schedule.Meeting.Request",
    "IPM.Schedule.Meeting.Resp.Neg",
    "IPM.Schedule.Meeting.Resp.Pos",
    "IPM.Schedule.Meeting.Resp.Tent",
    "IPM.Note.Secure",
    "IPM.Note.Secure.Sign",
    "IPM.Task",
    "IPM.TaskRequest.Accept",
    "IPM.TaskRequest.Decline",
    "IPM.TaskRequest",
    "IPM.TaskRequest.Update",
    "IPM.Note.SMIME.MultipartSigned",
    "IPM.Note.SMIME",
    "",
};

bool cdp_same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

const xml_item_c* next_below(const xml_item_c* node, const xml_item_c* top) {
  return static_cast<const xml_item_c*>(generic_links_n::next_in_order(node, false, top));
}

vkf_item_c* add_element(vkf_item_c* parent, const char* name) {
  vkf_item_c* item = new vkf_item_c(name);
  if (parent) xml_tree_attach(item, parent);
  return item;
}

void add_data(vkf_item_c* parent, const char* label, const char* val, const char* type) {
  vkf_item_c* d = add_element(parent, "data");
  d->set_attribute("label", label);
  d->set_attribute("val", val);
  d->set_attribute("type", type);
}

// Every node of a list's subtree adds its "val".
void append_vals(const xml_item_c* list_item, value_list_ct<vkf_value_c>& list) {
  for (const xml_item_c* n = next_below(list_item, list_item); n; n = next_below(n, list_item))
    if (const char* val = n->attribute_text("val")) list.append(vkf_value_c(val));
}

cdp_conf_creator_c g_cdp_creator;
db_conf_creator_c g_db_creator;

// Both registrations live in this unit: whoever looks a creator up links it,
// so neither can be dropped from a static link.
const bool g_registered = [] {
  conf_object_creator_c::register_creator(&g_cdp_creator);
  conf_object_creator_c::register_creator(&g_db_creator);
  return true;
}();

}  // namespace

// --------------------------------------------------------- the registry

conf_object_creator_c::~conf_object_creator_c() = default;

ptr_list_ct<conf_object_creator_c>& conf_object_creator_c::registry() {
  static auto* list = new ptr_list_ct<conf_object_creator_c>(true);
  return *list;
}

bool conf_object_creator_c::register_creator(conf_object_creator_c* creator) {
  if (!creator) return false;
  ptr_list_ct<conf_object_creator_c>& list = registry();
  // Look-ups come from several scenario threads; the walk is kept under the
  // list's lock so that a late registration cannot move it underneath them.
  mtk_lock_c lock(list.cs());
  for (conf_object_creator_c* c = list.first(); c; c = list.next(c))
    if (c->object_id() == creator->object_id()) return false;
  list.append(creator);
  return true;
}

conf_c* conf_object_creator_c::create_by_id(int32_t object_id, xml_item_c* item) {
  ptr_list_ct<conf_object_creator_c>& list = registry();
  conf_object_creator_c* found = nullptr;
  {
    mtk_lock_c lock(list.cs());
    for (conf_object_creator_c* c = list.first(); c && !found; c = list.next(c))
      if (c->object_id() == object_id) found = c;
  }
  return found ? found->create(item) : nullptr;
}

conf_c* cdp_conf_creator_c::create(xml_item_c* item) { return cdp_conf_c::from_item(item); }

// ---------------------------------------------------------- cdp_conf_c

cdp_conf_c::cdp_conf_c()
    : conf_c(object_id),
      _sql_instance_name(""),
      _sql_db_name(""),
      _spool_space_threshold(""),
      _free_space_threshold(""),
      _spool_dir(""),
      _db_con_timeout("1200"),
      _ad_page_size("1000"),
      _batch_size("10"),
      _max_attach_size("1024"),
      _batch_to_daily("10") {}

cdp_conf_c::~cdp_conf_c() = default;

const cdp_conf_c::field_s cdp_conf_c::top_fields[8] = {
    {"SqlInstanceName", &cdp_conf_c::_sql_instance_name, "String"},
    {"SqlDbName", &cdp_conf_c::_sql_db_name, "String"},
    {"SpoolSpaceThreshold", &cdp_conf_c::_spool_space_threshold, "Number"},
    {"FreeSpaceThreshold", &cdp_conf_c::_free_space_threshold, "Number"},
    {"SpoolDir", &cdp_conf_c::_spool_dir, "String"},
    {"DbConTimeOutInSec", &cdp_conf_c::_db_con_timeout, "Number"},
    {"AdPageSize", &cdp_conf_c::_ad_page_size, "Number"},
    {"BatchSizeInMb", &cdp_conf_c::_batch_size, "Number"},
};
const cdp_conf_c::field_s cdp_conf_c::filter_fields[2] = {
    {"MaxAttachSizeInKb", &cdp_conf_c::_max_attach_size, "Number"},
    {"Batch2DailyInMb", &cdp_conf_c::_batch_to_daily, "Number"},
};

cdp_conf_c* cdp_conf_c::from_item(const xml_item_c* item) {
  cdp_conf_c* conf = new cdp_conf_c();
  if (!item) return conf;
  // A field without a value keeps its default.
  auto take = [conf](const field_s* fields, size_t count, const char* label, const char* val) {
    for (size_t i = 0; i < count; ++i)
      if (val && cdp_same(label, fields[i].label)) conf->*fields[i].value = val;
  };
  for (const xml_item_c* n = next_below(item, item); n; n = next_below(n, item)) {
    const char* label = n->attribute_text("label");
    take(top_fields, std::size(top_fields), label, n->attribute_text("val"));
    if (!cdp_same(label, "Filters")) continue;
    for (const xml_item_c* m = next_below(n, n); m; m = next_below(m, n)) {
      const char* inner = m->attribute_text("label");
      take(filter_fields, std::size(filter_fields), inner, m->attribute_text("val"));
      if (cdp_same(inner, "MsgTypes")) {
        append_vals(m, conf->_msg_types);
      } else if (cdp_same(inner, "AttachFileTypes")) {
        append_vals(m, conf->_attach_file_types);
      }
    }
  }
  return conf;
}

xml_item_c* cdp_conf_c::make_scenario_item() {
  vkf_item_c* object = add_element(nullptr, "object");
  object->set_attribute("id", static_cast<int>(object_id));
  object->set_attribute("label", "cdp");
  for (const field_s& f : top_fields) add_data(object, f.label, (this->*f.value).as_text(), f.type);

  vkf_item_c* filters = add_element(object, "object");
  filters->set_attribute("label", "Filters");
  filters->set_attribute("id", 6788);
  filters->set_attribute("status", "False");
  for (const field_s& f : filter_fields) add_data(filters, f.label, (this->*f.value).as_text(), f.type);
  vkf_item_c* msg_types = add_element(filters, "data");
  msg_types->set_attribute("label", "MsgTypes");
  msg_types->set_attribute("val", "String");
  msg_types->set_attribute("type", "MultiEntry");
  for (const char* const* t = kBuiltInMsgTypes; *t && **t; ++t) add_data(msg_types, "MsgTypes", *t, "String");
  vkf_item_c* attach = add_element(filters, "data");
  attach->set_attribute("label", "AttachFileTypes");
  attach->set_attribute("val", "String");
  attach->set_attribute("type", "MultiEntry");
  return object;
}

bool cdp_conf_c::_find_sql_names(const xml_item_c* item, bool* instance, bool* db) {
  *instance = *db = false;
  if (!item) return false;
  for (const xml_item_c* n = next_below(item, item); n; n = next_below(n, item)) {
    const char* val = n->attribute_text("val");
    if (!val || !*val) continue;
    const char* label = n->attribute_text("label");
    if (cdp_same(label, "SqlInstanceName")) *instance = true;
    if (cdp_same(label, "SqlDbName")) *db = true;
  }
  return *instance && *db;
}

bool cdp_conf_c::check_consistency(vkf_item_c* item) {
  ZKTR_ENTRY("cdp_conf_c::check_consistency");
  multi_reader_lock_c lock(_lock);
  bool instance = false, db = false;
  bool ok = false;
  try {
    ok = _find_sql_names(item, &instance, &db);
  } catch (...) {
    ZKTR_PRINT(TR_ERROR, "cdp vkf - check consistency [false]\n");
    return false;
  }
  ZKTR_PRINT(ok ? TR_DEBUG : TR_WARNING, "cdp vkf - check consistency [%s]\n", ok ? "OK" : "False");
  return ok;
}

bool cdp_conf_c::check_vkf_validity(vkf_validity_c* report, vkf_item_c* item) {
  ZKTR_ENTRY("cdp_conf_c::check_vkf_validity");
  multi_reader_lock_c lock(_lock);
  bool found[2] = {false, false};
  try {
    _find_sql_names(item, &found[0], &found[1]);
  } catch (...) {
    return false;
  }
  static const char* const kLabels[2] = {"SqlInstanceName", "SqlDbName"};
  for (int i = 0; i < 2; ++i) {
    if (found[i]) continue;
    ZKTR_PRINT(TR_WARNING, "cdp vkf - check validity missing [%s]\n", kLabels[i]);
    if (report) report->add(0, -1, kLabels[i], 3);
  }
  const bool ok = found[0] && found[1];
  ZKTR_PRINT(ok ? TR_DEBUG : TR_WARNING, "cdp vkf - check validity [%s]\n", ok ? "OK" : "False");
  return ok;
}

void cdp_conf_c::add_msg_type(const char* text) { _msg_types.append(vkf_value_c(text ? text : "")); }
void cdp_conf_c::add_attach_file_type(const char* text) {
  _attach_file_types.append(vkf_value_c(text ? text : ""));
}
