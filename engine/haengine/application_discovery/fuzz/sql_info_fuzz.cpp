// The "information" node of a SQL Server tree as the management side hands
// a scenario back: any XML text. The reader takes every "sql_info" node; the
// records written again read back the same; the directory check over the
// same tree adds only overlaps whose relation is 0, 1 or 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application_discovery/mssql_discovery.h"
#include "fuzz_host_root.h"
#include "scenario_conf/db_conf.h"

namespace {

void sql_info_fuzz_same(ptr_list_ct<db_obj_c::file_stream_s>& a, ptr_list_ct<db_obj_c::file_stream_s>& b) {
  if (a.num() != b.num()) std::abort();
  for (db_obj_c::file_stream_s *x = a.first(), *y = b.first(); x && y; x = a.next(x), y = b.next(y)) {
    if (std::strcmp(x->name.c_str(), y->name.c_str()) || std::strcmp(x->instance.c_str(), y->instance.c_str()) ||
        std::strcmp(x->db_name.c_str(), y->db_name.c_str()) || x->files.num() != y->files.num())
      std::abort();
    for (db_obj_c::conflict_db_s *f = x->files.first(), *g = y->files.first(); f && g; f = x->files.next(f), g = y->files.next(g))
      if (f->bs != g->bs || std::strcmp(f->name.c_str(), g->name.c_str())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sql_info_fuzz");
  (void)root;
  utl_stream_c text;
  text << std::string(reinterpret_cast<const char*>(data), size).c_str();
  db_conf_c tree;
  if (!tree.load_from_text(text) || !tree.tree().root()) return 0;
  xml_item_c* top = tree.tree().root();
  ptr_list_ct<db_obj_c::file_stream_s> records;
  if (db_obj_read_sql_info(top, records) != 0)
    for (xml_item_c* c = top->first_child_item(); c; c = c->next_sibling_item()) db_obj_read_sql_info(c, records);
  // Written again below a root of its own and read back: the same records.
  xml_item_c again("data");
  xml_item_c* info = db_obj_add_sql_info(&again, records);
  ptr_list_ct<db_obj_c::file_stream_s> back;
  if (!info || db_obj_read_sql_info(info, back) != 0) std::abort();
  sql_info_fuzz_same(records, back);
  back.remove_all();
  // The records' overlaps with the tree's own databases.
  for (db_obj_c::file_stream_s* r = records.first(); r; r = records.next(r)) r->files.remove_all();
  check_fs_directories(top, records);
  for (db_obj_c::file_stream_s* r = records.first(); r; r = records.next(r))
    for (db_obj_c::conflict_db_s* f = r->files.first(); f; f = r->files.next(f))
      if (f->bs > 2) std::abort();
  records.remove_all();
  return 0;
}
