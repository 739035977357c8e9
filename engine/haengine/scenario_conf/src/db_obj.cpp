#include "scenario_conf/db_obj.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utl/array.h"
#include "utl/path.h"

namespace {

// Written names by code; null where the setter has no name of its own.
const char* const kTypeNames[] = {
    "dbinstance", "database", "node", "tbs", "container", "log", "ctrl", "archive",
    "ex2k_info_store_root", "ex2k_info_store", "ex2k_smtp", "ex2k_key", "ex2k_sa", "ex2k_ds", "ex2k_mta",
    "title", "ora_sys", "db_root", "db_include_new_sql_dbs", "error_msg", "ex2k_sys_path", "VirtualMachine",
    "sp_farm", "sp_common", "sp_farm_info", "sp_data", "sp_portal", nullptr, nullptr, "volume",
    "ex2k_org_root", "P2V_adapter", "ora_flashback",
};
constexpr int32_t kTypeCount = sizeof kTypeNames / sizeof kTypeNames[0];

bool obj_same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

void set_bool(xml_item_c* item, const char* name, bool v) { item->set_attribute(name, v ? "True" : "False"); }

void copy_standard_path(utl_stream_c& to, const char* path) {
  to.truncate(0);
  if (!path) return;
  // Room for any prefix the standard form may add, never below one path.
  size_t size = std::strlen(path) * 2 + 16;
  if (size < path_n::max_path) size = path_n::max_path;
  char* standard = new char[size];
  path_n::standard_dir_path(path, standard, size, true);
  to << standard;
  delete[] standard;
}

void set_standard_path(xml_item_c* item, const char* name, const char* path) {
  utl_stream_c standard;
  copy_standard_path(standard, path ? path : "");
  item->set_attribute(name, standard.c_str());
}

// Reads a hexadecimal 32-bit number; false for anything else.
bool read_hex32(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 16);
  if (errno || *end || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

const char* child_path_of_type(const xml_item_c* item, const char* type) {
  if (!item) return nullptr;
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (obj_same(c->attribute_text("type"), type)) return c->attribute_text("path");
  return nullptr;
}

void copy_text(utl_stream_c& to, const char* text) {
  to.truncate(0);
  to << (text ? text : "");
}


}  // namespace

// ------------------------------------------------------------ db_obj_c

db_obj_c::db_obj_c() : xml_item_c("data") {}
db_obj_c::db_obj_c(const char* name) : xml_item_c(name) {}

db_obj_c::db_obj_c(const xml_item_c& other, bool deep) : xml_item_c(other, false) {
  if (!deep) return;
  for (const xml_item_c* c = other.first_child_item(); c; c = c->next_sibling_item())
    xml_tree_attach(new db_obj_c(*c, true), this);
}

void db_obj_c::set_name(const char* name) { set_attribute("name", name ? name : ""); }
void db_obj_c::set_path(const char* path) { set_standard_path(this, "path", path); }
void db_obj_c::set_path_raw(const char* path) { set_attribute("path", path ? path : ""); }
void db_obj_c::set_link(const char* path) { set_standard_path(this, "link", path); }
void db_obj_c::set_iis_site_id(const char* id) { set_attribute("iis_site_id", id ? id : ""); }

void db_obj_c::set_path_type(int32_t code) {
  if (code == DB_PATH_DIR) set_attribute("path_type", "dir");
  else if (code == DB_PATH_FILE) set_attribute("path_type", "file");
}

void db_obj_c::set_type(int32_t code, const char* fallback) {
  const char* name = code >= 0 && code < kTypeCount ? kTypeNames[code] : nullptr;
  set_attribute("type", name ? name : (fallback ? fallback : ""));
}

void db_obj_c::set_checked(bool checked) { set_bool(this, "checked", checked); }
void db_obj_c::set_change_state(bool state) { set_bool(this, "change_state", state); }

void db_obj_c::set_bs(uint32_t bs) {
  if (bs == db_obj_bs_none) return;
  char text[16];
  std::snprintf(text, sizeof text, "%X", bs);
  set_attribute("bs", text);
}

// ------------------------------------------------------------- readers

int32_t db_obj_type_by_name(const char* name) {
  if (!name) return DB_OBJ_TITLE;
  for (int32_t i = 0; i < kTypeCount; ++i)
    if (obj_same(name, kTypeNames[i])) return i;
  if (obj_same(name, "vc_db_root")) return DB_OBJ_VC_DB_ROOT;
  if (obj_same(name, "db_exch_ver")) return DB_OBJ_DB_EXCH_VER;
  if (obj_same(name, "arch")) return DB_OBJ_ARCHIVE;
  if (strcasecmp(name, "VirtualMachine") == 0) return DB_OBJ_VIRTUAL_MACHINE;
  return DB_OBJ_TITLE;
}

int32_t db_obj_type(const xml_item_c* item) {
  return db_obj_type_by_name(item ? item->attribute_text("type") : nullptr);
}

bool db_obj_is_checked(const xml_item_c* item) {
  const char* v = item ? item->attribute_text("checked") : nullptr;
  return !v || obj_same(v, "True");
}

bool db_obj_is_visible(const xml_item_c* item) {
  return !(item && obj_same(item->attribute_text("visible"), "False"));
}

bool db_obj_change_state(const xml_item_c* item) {
  return !(item && obj_same(item->attribute_text("change_state"), "False"));
}

uint32_t db_obj_bs(const xml_item_c* item) {
  uint32_t bs = db_obj_bs_none;
  if (item && read_hex32(item->attribute_text("bs"), &bs)) return bs;
  return db_obj_bs_none;
}

int32_t db_obj_exchange_version(const xml_item_c* item) {
  const char* v = item ? item->attribute_text("val") : nullptr;
  if (v && v[0] >= '0' && v[0] <= '4' && v[1] == 0) return v[0] - '0';
  return 5;
}

int32_t db_obj_path_type(const xml_item_c* item) {
  static const struct {
    const char* name;
    int32_t code;
  } kCodes[] = {{"dir", DB_PATH_DIR},
                {"file", DB_PATH_FILE},
                {"disk", DB_PATH_DISK},
                {"reg_key", DB_PATH_REG_KEY},
                {"sub_dir", DB_PATH_SUB_DIR}};
  const char* v = item ? item->attribute_text("path_type") : nullptr;
  for (const auto& c : kCodes)
    if (obj_same(v, c.name)) return c.code;
  return DB_PATH_OTHER;
}

const char* db_obj_name(const xml_item_c* item) { return item ? item->attribute_text("name") : nullptr; }
const char* db_obj_uuid(const xml_item_c* item) { return item ? item->attribute_text("UUID") : nullptr; }
const char* db_obj_path(const xml_item_c* item) { return item ? item->attribute_text("path") : nullptr; }
const char* db_obj_link(const xml_item_c* item) { return item ? item->attribute_text("link") : nullptr; }
const char* db_obj_iis_site_id(const xml_item_c* item) {
  return item ? item->attribute_text("iis_site_id") : nullptr;
}
const char* db_obj_err_state(const xml_item_c* item) {
  return item ? item->attribute_text("db_err_state") : nullptr;
}

const char* db_obj_vm_definition_path(const xml_item_c* item) {
  return child_path_of_type(item, "vm_definition_path");
}
const char* db_obj_vm_snapshot_path(const xml_item_c* item) { return child_path_of_type(item, "vm_snapshot_path"); }

bool db_obj_vm_disk_paths(const xml_item_c* item, string_array_c& paths) {
  paths.clear();
  if (!item) return false;
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (!obj_same(c->attribute_text("type"), "vm_VHD")) continue;
    for (const xml_item_c* d = c->first_child_item(); d; d = d->next_sibling_item())
      if (const char* p = d->attribute_text("path")) paths.add(p);
  }
  return paths.count() > 0;
}

int db_obj_read_sql_info(const xml_item_c* item, ptr_list_ct<db_obj_c::file_stream_s>& records) {
  const char* type = item ? item->attribute_text("type") : nullptr;
  const int cmp = strcasecmp(type ? type : "", "sql_info");
  if (cmp != 0) return cmp;
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    db_obj_c::file_stream_s* db = new db_obj_c::file_stream_s();
    copy_text(db->instance, c->attribute_text("instance"));
    copy_text(db->db_name, c->attribute_text("db_name"));
    copy_text(db->name, c->attribute_text("name"));
    copy_standard_path(db->path, c->attribute_text("path"));
    for (const xml_item_c* f = c->first_child_item(); f; f = f->next_sibling_item()) {
      db_obj_c::conflict_db_s* file = new db_obj_c::conflict_db_s();
      copy_text(file->name, f->attribute_text("name"));
      copy_text(file->instance, f->attribute_text("instance"));
      copy_standard_path(file->path, f->attribute_text("path"));
      file->bs = db_obj_bs(f);
      db->files.append(file);
    }
    records.append(db);
  }
  return 0;
}

xml_item_c* db_obj_add_sql_info(xml_item_c* root, ptr_list_ct<db_obj_c::file_stream_s>& records, const char* element) {
  if (!root) return nullptr;
  const char* tag = element && *element ? element : "data";
  auto* info = new db_obj_c(tag);
  info->set_attribute("name", "information");
  info->set_attribute("type", "sql_info");
  info->set_attribute("checked", "False");
  for (db_obj_c::file_stream_s* r = records.first(); r; r = records.next(r)) {
    auto* fs = new db_obj_c(tag);
    fs->set_attribute("name", r->name.c_str());
    fs->set_attribute("type", "fs_info");
    fs->set_attribute("instance", r->instance.c_str());
    fs->set_attribute("db_name", r->db_name.c_str());
    fs->set_attribute("path", r->path.c_str());
    for (db_obj_c::conflict_db_s* f = r->files.first(); f; f = r->files.next(f)) {
      auto* overlap = new db_obj_c(tag);
      overlap->set_attribute("name", f->name.c_str());
      overlap->set_attribute("type", "db_info");
      overlap->set_attribute("instance", f->instance.c_str());
      overlap->set_attribute("path", f->path.c_str());
      if (f->bs != db_obj_bs_none) {
        char bs[16];
        std::snprintf(bs, sizeof bs, "%X", unsigned(f->bs));
        overlap->set_attribute("bs", bs);
      }
      xml_tree_attach(overlap, fs);
    }
    xml_tree_attach(fs, info);
  }
  xml_tree_attach(info, root);
  return info;
}

bool db_obj_bs_unset(const xml_item_c* item) { return db_obj_bs(item) == db_obj_bs_none; }
