// Registry facts of SQL Server instances: enabled protocols, start-up
// parameters, data root, versions and the FILESTREAM level. Every text is
// read within a bound: a longer value counts as unreadable.
#include <cstring>
#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace {

const char* const sqlmng_instance_map = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
const char* const sqlmng_instance_map_32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
// Units of a path or a value name; bytes of a start-up parameter.
constexpr uint32_t sqlmng_text_units = 4096;
constexpr uint32_t sqlmng_parameter_bytes = 8192;

// The key at path below HKEY_LOCAL_MACHINE, closed with the object.
class sqlmng_key_c {
 public:
  // view: 0 through _reg_open_key_ex; otherwise that view's flag alone.
  explicit sqlmng_key_c(const char* path, uint32_t view = 0) {
    if (view == 0) {
      _rc = sql_mng_c::_reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, path, 0, plat::KEY_QUERY_VALUE, &_key);
    } else {
      const std::u16string sub = plat::utf8_to_utf16(path);
      _rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE | view, &_key);
    }
  }
  ~sqlmng_key_c() {
    if (_key) plat::reg_close_key(_key);
  }
  sqlmng_key_c(const sqlmng_key_c&) = delete;
  sqlmng_key_c& operator=(const sqlmng_key_c&) = delete;

  bool is_open() const { return _rc == 0 && _key; }
  plat::hkey_t key() const { return _key; }

  // A REG_SZ or REG_EXPAND_SZ value as UTF-8 within units; false otherwise.
  bool text(const char* name, std::string* out, uint32_t units = sqlmng_text_units) const {
    std::u16string w;
    uint32_t type = 0;
    return raw(name, units, &w, &type) && (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ) &&
           (*out = plat::utf16_to_utf8(w.substr(0, w.find(u'\0'))), true);
  }
  // The texts of a REG_MULTI_SZ value.
  bool texts(const char* name, std::vector<std::string>* out) const {
    std::u16string w;
    uint32_t type = 0;
    if (!raw(name, sqlmng_text_units, &w, &type) || type != plat::REG_MULTI_SZ) return false;
    size_t at = 0;
    while (at < w.size()) {
      const size_t end = std::min(w.find(u'\0', at), w.size());
      if (end > at) out->push_back(plat::utf16_to_utf8(w.substr(at, end - at)));
      at = end + 1;
    }
    return true;
  }
  bool number(const char* name, uint32_t* out) const {
    uint32_t type = 0, size = 4;
    const std::u16string n = plat::utf8_to_utf16(name);
    return is_open() && plat::reg_query_value(_key, n.c_str(), &type, out, &size) == 0 && type == plat::REG_DWORD &&
           size == 4;
  }

 private:
  bool raw(const char* name, uint32_t units, std::u16string* out, uint32_t* type) const {
    if (!is_open()) return false;
    const std::u16string n = plat::utf8_to_utf16(name);
    std::vector<char16_t> buf(units + 1, u'\0');
    uint32_t size = units * 2;
    if (plat::reg_query_value(_key, n.c_str(), type, buf.data(), &size) != 0) return false;
    out->assign(buf.data(), size / 2);
    return true;
  }

  plat::hkey_t _key = nullptr;
  uint32_t _rc = 2;
};

std::string sqlmng_under_instances(const utl_stream_c& id, const char* rest) {
  return std::string("SOFTWARE\\Microsoft\\Microsoft SQL Server\\") + id.c_str() + rest;
}

}  // namespace

void sql_mng_c::_get_registry_name(const char* designation, utl_stream_c& name) {
  if (!_get_instance_name(designation, name)) name << "MSSQLSERVER";
}

bool sql_mng_c::_get_instance_id(const char* designation, utl_stream_c& id) {
  ZKTR_ENTRY("sql_mng_c::_get_instance_id");
  utl_stream_c name;
  _get_registry_name(designation, name);
  std::string value;
  const sqlmng_key_c map(sqlmng_instance_map);
  if (!map.is_open()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to open key HKEY_LOCAL_MACHINE\\%s\n", sqlmng_instance_map);
    return false;
  }
  bool read = map.text(name.c_str(), &value);
  // The map of a 32-bit installation on a 64-bit system.
  if (!read && plat::reg_is_64bit_system()) {
    const sqlmng_key_c map32(sqlmng_instance_map, plat::KEY_WOW64_32KEY);
    read = map32.text(name.c_str(), &value);
  }
  if (!read || value.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read parameter from HKEY_LOCAL_MACHINE\\%s\\%s\n", sqlmng_instance_map,
               name.c_str());
    return false;
  }
  id << value.c_str();
  return true;
}

bool sql_mng_c::is_tcp_enabled_for_instance(const char* designation, bool* failed) {
  ZKTR_ENTRY("sql_mng_c::is_tcp_enabled_for_instance");
  *failed = false;
  utl_stream_c instance;
  std::string path = _get_instance_name(designation, instance)
                         ? std::string("SOFTWARE\\Microsoft\\Microsoft SQL Server\\") + instance.c_str() +
                               "\\MSSQLServer\\SuperSocketNetLib"
                         : "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib";
  std::vector<std::string> protocols;
  const sqlmng_key_c key(path.c_str());
  if (!key.texts("ProtocolList", &protocols)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read parameter from HKEY_LOCAL_MACHINE\\%s\\ProtocolList\n", path.c_str());
    *failed = true;
    return true;
  }
  for (const std::string& p : protocols)
    if (utl_stream_c(p.c_str(), false, nullptr).compare("tcp", false) == 0) return true;
  return false;
}

void sql_mng_c::_get_inst_master_db_path(const char* designation, utl_stream_c& key_path) {
  ZKTR_ENTRY("sql_mng_c::_get_inst_master_db_path");
  utl_stream_c instance;
  const std::string first = _get_instance_name(designation, instance)
                                ? std::string("SOFTWARE\\Microsoft\\Microsoft SQL Server\\") + instance.c_str() +
                                      "\\MSSQLServer\\Parameters"
                                : "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\Parameters";
  key_path = utl_stream_c();
  if (sqlmng_key_c(first.c_str()).is_open()) {
    key_path << first.c_str();
    return;
  }
  utl_stream_c id;
  if (_get_instance_id(designation, id)) key_path << sqlmng_under_instances(id, "\\MSSQLServer\\Parameters").c_str();
}

void sql_mng_c::_get_inst_master_db_path(const utl_stream_c& key_path, utl_stream_c& data_file,
                                         utl_stream_c& log_file) {
  ZKTR_ENTRY("sql_mng_c::_get_inst_master_db_path");
  const sqlmng_key_c key(key_path.c_str());
  if (!key_path.is_not_empty() || !key.is_open()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read parameters from HKEY_LOCAL_MACHINE\\%s\n", key_path.c_str());
    return;
  }
  for (uint32_t index = 0;; ++index) {
    char16_t name[256] = {};
    uint32_t name_len = 255, type = 0;
    const uint32_t rc = plat::reg_enum_value(key.key(), index, name, &name_len, &type);
    if (rc == 259) break;
    if (rc != 0) {
      ZKTR_PRINT(TR_DEBUG, "Unable to enumerate the parameters of HKEY_LOCAL_MACHINE\\%s: error %u\n",
                 key_path.c_str(), rc);
      break;
    }
    if (type != plat::REG_SZ) continue;
    std::string value;
    if (!key.text(plat::utf16_to_utf8(name).c_str(), &value, sqlmng_parameter_bytes / 2)) continue;
    if (value.size() <= 6 || value[0] != '-') continue;
    const char flag = char(value[1] | 0x20);
    if (flag == 'd')
      data_file << value.c_str() + 2;
    else if (flag == 'l')
      log_file << value.c_str() + 2;
  }
}

bool sql_mng_c::get_inst_master_db_path(const char* designation, utl_stream_c& data_file, utl_stream_c& log_file) {
  ZKTR_ENTRY("sql_mng_c::get_inst_master_db_path");
  data_file = utl_stream_c();
  log_file = utl_stream_c();
  utl_stream_c key_path;
  _get_inst_master_db_path(designation, key_path);
  _get_inst_master_db_path(key_path, data_file, log_file);
  const char* shown = designation && *designation ? designation : "Default instance";
  if (!data_file.is_not_empty()) ZKTR_PRINT(TR_DEBUG, "Unable to detect Master database path for instance %s\n", shown);
  if (!log_file.is_not_empty())
    ZKTR_PRINT(TR_DEBUG, "Unable to detect Master database Log file path for instance %s\n", shown);
  return true;
}

bool sql_mng_c::get_inst_default_data_path(const char* designation, utl_stream_c& path) {
  ZKTR_ENTRY("sql_mng_c::get_inst_default_data_path");
  utl_stream_c id;
  if (!_get_instance_id(designation, id)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open key [%s]\n", sqlmng_instance_map);
    return false;
  }
  const std::string setup = sqlmng_under_instances(id, "\\Setup");
  const sqlmng_key_c key(setup.c_str());
  if (!key.is_open()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open key [%s]\n", setup.c_str());
    return false;
  }
  std::string root;
  if (!key.text("SQLDataRoot", &root)) {
    ZKTR_PRINT(TR_ERROR, "Unable to query value [SQLDataRoot] under key [%s]\n", setup.c_str());
    return false;
  }
  path = utl_stream_c();
  path << root.c_str() << "\\data";
  return true;
}

uint8_t sql_mng_c::sql_inst_ver(const char* designation) {
  ZKTR_ENTRY("sql_mng_c::sql_inst_ver");
  utl_stream_c id;
  if (!_get_instance_id(designation, id)) return 80;
  const std::string path = sqlmng_under_instances(id, "\\MSSQLServer\\CurrentVersion");
  std::string version;
  if (!sqlmng_key_c(path.c_str()).text("CurrentVersion", &version)) return 80;
  ZKTR_PRINT(TR_DEBUG, "SQL Server version is: %s\n", version.c_str());
  uint32_t major = 0;
  for (size_t i = 0; i < version.size() && version[i] >= '0' && version[i] <= '9' && major < 1000; ++i)
    major = major * 10 + uint32_t(version[i] - '0');
  return major == 10 ? 100 : 90;
}

bool sql_mng_c::sql_detail_ver_info(const char* designation, utl_stream_c& version, utl_stream_c& service_pack,
                                    utl_stream_c& edition) {
  ZKTR_ENTRY("sql_mng_c::sql_detail_ver_info");
  utl_stream_c name;
  _get_registry_name(designation, name);
  const bool wide = plat::reg_is_64bit_system();
  std::string id;
  const char* software = "SOFTWARE";
  if (!sqlmng_key_c(sqlmng_instance_map, wide ? plat::KEY_WOW64_64KEY : 0).text(name.c_str(), &id)) {
    if (!wide || !sqlmng_key_c(sqlmng_instance_map_32, plat::KEY_WOW64_64KEY).text(name.c_str(), &id)) return false;
    software = "SOFTWARE\\Wow6432Node";
  }
  const std::string setup = std::string(software) + "\\Microsoft\\Microsoft SQL Server\\" + id + "\\Setup";
  const sqlmng_key_c key(setup.c_str(), plat::KEY_WOW64_64KEY);
  std::string v, e;
  if (!key.text("Version", &v)) return false;
  version << v.c_str();
  uint32_t sp = 0;
  if (key.number("SP", &sp)) {
    service_pack = utl_stream_c();
    service_pack << sp;
  }
  if (!key.text("edition", &e)) return false;
  edition << e.c_str();
  return true;
}

uint16_t sql_mng_c::file_stream_level_for_instance(const char* designation, bool* failed) {
  ZKTR_ENTRY("sql_mng_c::file_stream_level_for_instance");
  *failed = false;
  utl_stream_c id;
  if (!_get_instance_id(designation, id)) return 0;
  const std::string path = sqlmng_under_instances(id, "\\MSSQLServer\\Filestream");
  const sqlmng_key_c key(path.c_str());
  if (!key.is_open()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to open key HKEY_LOCAL_MACHINE\\%s\n", path.c_str());
    *failed = true;
    return 0;
  }
  uint32_t value = 0;
  if (!key.number("EnableLevel", &value)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read parameter from HKEY_LOCAL_MACHINE\\%s\\EnableLevel\n", path.c_str());
    *failed = true;
    return 0;
  }
  const int16_t level = int16_t(value & 0xFFFF);
  if (level < 0 || level > 3) {
    ZKTR_PRINT(TR_ERROR, "Incorrect FILESTREAM level %d of HKEY_LOCAL_MACHINE\\%s\n", int(level), path.c_str());
    *failed = true;
    return 0;
  }
  return uint16_t(level);
}

void sql_mng_c::sql_instance_service_names(const char* designation, utl_stream_c& service, utl_stream_c& agent) {
  utl_stream_c instance;
  if (_get_instance_name(designation, instance)) {
    service << "MSSQL$" << instance;
    agent << "SQLAgent$" << instance;
  } else {
    service << "MSSQLServer";
    agent << "SQLServerAgent";
  }
}
