// Items of an application database tree: every fact sits in an attribute of
// the item ("type", "name", "path", "checked", "bs" ...). The readers work on
// any XML item, so plain copies of a tree read the same.
#pragma once
#include <cstdint>

#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/xml_tree.h"

class string_array_c;

// Type codes of the "type" attribute.
enum db_obj_type_e : int32_t {
  DB_OBJ_DBINSTANCE = 0,
  DB_OBJ_DATABASE = 1,
  DB_OBJ_NODE = 2,
  DB_OBJ_TBS = 3,
  DB_OBJ_CONTAINER = 4,
  DB_OBJ_LOG = 5,
  DB_OBJ_CTRL = 6,
  DB_OBJ_ARCHIVE = 7,
  DB_OBJ_EX2K_INFO_STORE_ROOT = 8,
  DB_OBJ_EX2K_INFO_STORE = 9,
  DB_OBJ_EX2K_SMTP = 10,
  DB_OBJ_EX2K_KEY = 11,
  DB_OBJ_EX2K_SA = 12,
  DB_OBJ_EX2K_DS = 13,
  DB_OBJ_EX2K_MTA = 14,
  DB_OBJ_TITLE = 15,
  DB_OBJ_ORA_SYS = 16,
  DB_OBJ_DB_ROOT = 17,
  DB_OBJ_DB_INCLUDE_NEW_SQL_DBS = 18,
  DB_OBJ_ERROR_MSG = 19,
  DB_OBJ_EX2K_SYS_PATH = 20,
  DB_OBJ_VIRTUAL_MACHINE = 21,
  DB_OBJ_SP_FARM = 22,
  DB_OBJ_SP_COMMON = 23,
  DB_OBJ_SP_FARM_INFO = 24,
  DB_OBJ_SP_DATA = 25,
  DB_OBJ_SP_PORTAL = 26,
  DB_OBJ_VC_DB_ROOT = 27,
  DB_OBJ_DB_EXCH_VER = 28,
  DB_OBJ_VOLUME = 29,
  DB_OBJ_EX2K_ORG_ROOT = 30,
  DB_OBJ_P2V_ADAPTER = 31,
  DB_OBJ_ORA_FLASHBACK = 32,
};

// Codes of the "path_type" attribute.
enum db_path_type_e : int32_t {
  DB_PATH_DIR = 2,
  DB_PATH_FILE = 3,
  DB_PATH_DISK = 4,
  DB_PATH_SUB_DIR = 5,
  DB_PATH_REG_KEY = 6,
  DB_PATH_OTHER = 7,
};

constexpr uint32_t db_obj_bs_none = 0xFFFFFFFFu;

class db_obj_c : public xml_item_c {
 public:
  db_obj_c();
  explicit db_obj_c(const char* name);
  // The name and attributes; with deep, copies of every descendant in order.
  db_obj_c(const xml_item_c& other, bool deep);

  void set_name(const char* name);
  // Stored as a standard directory path.
  void set_path(const char* path);
  void set_path_raw(const char* path);
  void set_link(const char* path);
  void set_iis_site_id(const char* id);
  // Only DB_PATH_DIR and DB_PATH_FILE are written.
  void set_path_type(int32_t code);
  // Codes without a written name take the fallback name.
  void set_type(int32_t code, const char* fallback);
  void set_checked(bool checked);
  // Nothing is written for db_obj_bs_none.
  void set_bs(uint32_t bs);
  void set_change_state(bool state);

  // One overlap of a FILESTREAM container (see db_obj_add_sql_info).
  struct conflict_db_s {
    utl_stream_c name;
    utl_stream_c instance;
    utl_stream_c path;
    uint32_t bs = db_obj_bs_none;
  };

  // One FILESTREAM container with the overlaps it owns.
  struct file_stream_s {
    file_stream_s() = default;
    ~file_stream_s() { files.remove_all(); }
    file_stream_s(const file_stream_s&) = delete;
    file_stream_s& operator=(const file_stream_s&) = delete;

    utl_stream_c instance;
    utl_stream_c db_name;
    utl_stream_c name;
    utl_stream_c path;
    ptr_list_ct<conflict_db_s> files;
  };
};

typedef xml_tree_ct<db_obj_c> db_obj_tree_c;

int32_t db_obj_type_by_name(const char* name);
int32_t db_obj_type(const xml_item_c* item);
// Absent reads as checked; any text but "True" as unchecked.
bool db_obj_is_checked(const xml_item_c* item);
bool db_obj_is_visible(const xml_item_c* item);
bool db_obj_change_state(const xml_item_c* item);
uint32_t db_obj_bs(const xml_item_c* item);
// 0 to 4 as stored, 5 for anything else.
int32_t db_obj_exchange_version(const xml_item_c* item);
int32_t db_obj_path_type(const xml_item_c* item);
// Attribute texts, null when absent.
const char* db_obj_name(const xml_item_c* item);
const char* db_obj_uuid(const xml_item_c* item);
const char* db_obj_path(const xml_item_c* item);
const char* db_obj_link(const xml_item_c* item);
const char* db_obj_iis_site_id(const xml_item_c* item);
const char* db_obj_err_state(const xml_item_c* item);

// The "path" of the first direct child of that type; null when it has none.
const char* db_obj_vm_definition_path(const xml_item_c* item);
const char* db_obj_vm_snapshot_path(const xml_item_c* item);
// Paths of the children of every "vm_VHD" child; false when none.
bool db_obj_vm_disk_paths(const xml_item_c* item, string_array_c& paths);

// The FILESTREAM containers of a SQL Server tree and the directories of
// database files they overlap: a record is one container (instance, db_name,
// name, path), its files the overlaps (name: the database, instance, path,
// bs: 0 equal lengths, 1 the container's directory shorter, 2 longer, unset
// when not known).
// Appends to root the "information" node of the records, each container a
// "fs_info" child with its overlaps as "db_info" children (the layout
// db_obj_read_sql_info reads); element is the tree's element name.
xml_item_c* db_obj_add_sql_info(xml_item_c* root, ptr_list_ct<db_obj_c::file_stream_s>& records, const char* element = "data");
// 0 for an item of type "sql_info" (any case), whose children are appended
// as database records with their files; otherwise the comparison's result
// and nothing is appended. The caller owns the records.
int db_obj_read_sql_info(const xml_item_c* item, ptr_list_ct<db_obj_c::file_stream_s>& records);
// True when the item is absent, has no "bs" or an unset one.
bool db_obj_bs_unset(const xml_item_c* item);
