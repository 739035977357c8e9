// The FILESTREAM directory check: a container's directory against the
// directories of every database's data and log files, compared without a
// directory boundary, as the management side expects the overlaps.
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "application_discovery/mssql_discovery.h"
#include "utl/path.h"

namespace {

// The standard directory form within the check's 4096 bytes.
std::string mssql_fs_standard(const char* path) {
  std::vector<char> buffer(4096, '\0');
  path_n::standard_dir_path(path ? path : "", buffer.data(), buffer.size(), true);
  buffer.back() = '\0';
  return std::string(buffer.data());
}

// The directories of the files below a database node, FILESTREAM excluded.
std::vector<std::string> mssql_fs_db_dirs(const xml_item_c* db) {
  std::vector<std::string> dirs;
  for (const xml_item_c* group = db->first_child_item(); group; group = group->next_sibling_item()) {
    const char* group_name = db_obj_name(group);
    if (group_name && strcasecmp(group_name, "FILESTREAM Path") == 0) continue;
    for (const xml_item_c* file = group->first_child_item(); file; file = file->next_sibling_item()) {
      const char* path = db_obj_path(file);
      if (!path) continue;
      std::string dir = mssql_fs_standard(path);
      const size_t slash = dir.rfind('/');
      if (slash == std::string::npos) continue;
      dir.resize(slash);
      const bool known = std::any_of(dirs.begin(), dirs.end(),
                                     [&](const std::string& d) { return strcasecmp(d.c_str(), dir.c_str()) == 0; });
      if (!known) dirs.push_back(dir);
    }
  }
  return dirs;
}

}  // namespace

void check_fs_directories(xml_item_c* root, mssql_fs_records_t& records) {
  if (!root) return;
  for (const xml_item_c* inst = root->first_child_item(); inst; inst = inst->next_sibling_item()) {
    if (db_obj_type(inst) != DB_OBJ_DBINSTANCE) continue;
    for (const xml_item_c* db = inst->first_child_item(); db; db = db->next_sibling_item()) {
      if (db_obj_type(db) != DB_OBJ_DATABASE) continue;
      const std::vector<std::string> dirs = mssql_fs_db_dirs(db);
      for (db_obj_c::file_stream_s* r = records.first(); r; r = records.next(r)) {
        std::string fs = mssql_fs_standard(r->path.c_str());
        if (!fs.empty() && fs.back() != '/') fs += '/';
        for (const std::string& d : dirs) {
          const size_t n = std::min(fs.size(), d.size());
          if (strncasecmp(fs.c_str(), d.c_str(), n) != 0) continue;
          auto* c = new db_obj_c::conflict_db_s();
          c->instance << (db_obj_name(inst) ? db_obj_name(inst) : "");
          c->name << (db_obj_name(db) ? db_obj_name(db) : "");
          c->path << d.c_str();
          c->bs = fs.size() == d.size() ? 0u : fs.size() < d.size() ? 1u : 2u;
          r->files.append(c);
        }
      }
    }
  }
}

void add_fs_info_node(xml_item_c* root, mssql_fs_records_t& records) { db_obj_add_sql_info(root, records); }
