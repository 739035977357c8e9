#include "application_db/sqlmng.h"

#include <cstring>
#include <string>

#include "application_db/wsql_wrapper.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

bool sql_mng_c::_get_instance_name(const char* designation, utl_stream_c& instance) {
  const char* slash = designation ? std::strchr(designation, '\\') : nullptr;
  if (!slash) return false;
  instance << (slash + 1);
  return true;
}

void sql_mng_c::_get_port_key_path(const char* designation, utl_stream_c& path) {
  utl_stream_c instance;
  if (_get_instance_name(designation, instance))
    path << "SOFTWARE\\Microsoft\\Microsoft SQL Server\\" << instance << "\\MSSQLServer\\SuperSocketNetLib\\Tcp";
  else
    path << "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP";
}

uint32_t sql_mng_c::_reg_open_key_ex(plat::hkey_t root, const char* sub_key, uint32_t options, uint32_t access,
                                     plat::hkey_t* key) {
  ZKTR_ENTRY("sql_mng_c::_reg_open_key_ex");
  (void)options;
  const std::u16string sub = plat::utf8_to_utf16(sub_key ? sub_key : "");
  // The registry decides what a 64-bit system is: its views follow it.
  if (!plat::reg_is_64bit_system()) return plat::reg_open_key(root, sub.c_str(), access, key);
  uint32_t rc = plat::reg_open_key(root, sub.c_str(), access | plat::KEY_WOW64_64KEY, key);
  if (rc != 0) {
    ZKTR_PRINT(TR_DEBUG, "Key %s not found in the 64-bit view (%u), trying the 32-bit view\n", sub_key, rc);
    rc = plat::reg_open_key(root, sub.c_str(), access | plat::KEY_WOW64_32KEY, key);
  }
  return rc;
}

namespace {

bool sqlmng_is_port_number(const std::string& text) {
  if (text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint32_t(c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

bool sql_mng_c::get_instance_port(const char* designation, utl_stream_c& port) {
  ZKTR_ENTRY("sql_mng_c::get_instance_port");
  utl_stream_c path;
  _get_port_key_path(designation, path);
  // Ten units: at most nine characters and the terminator.
  char16_t value[10] = {};
  uint32_t size = sizeof value;
  uint32_t type = 0;
  plat::hkey_t key = nullptr;
  uint32_t rc = _reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, path.c_str(), 0, plat::KEY_QUERY_VALUE, &key);
  if (rc == 0) {
    rc = plat::reg_query_value(key, u"TcpPort", &type, value, &size);
    plat::reg_close_key(key);
    if (rc == 0 && type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) rc = 13;
  }
  std::string text;
  if (rc != 0) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read parameter from HKEY_LOCAL_MACHINE\\%s\\TcpPort\n", path.c_str());
  } else {
    // The value may come without its terminator: read within what was written.
    const size_t units = std::min<size_t>(size / 2, 10);
    size_t n = 0;
    while (n < units && value[n]) ++n;
    if (n < 10) text = plat::utf16_to_utf8(std::u16string_view(value, n));
  }
  // Only one port is used: a list ("1433,1500"), or anything but a number of
  // 1 to 65535, would make an address the driver cannot reach.
  if (!text.empty() && !sqlmng_is_port_number(text)) {
    ZKTR_PRINT(TR_DEBUG, "TcpPort of HKEY_LOCAL_MACHINE\\%s is not one port\n", path.c_str());
    text.clear();
  }
  if (text.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to detect SQL Server port. Use default port(1433)\n");
    text = "1433";
  }
  port << text.c_str();
  return true;
}

namespace {

// A database name goes into SQL texts only as a bracketed identifier: one
// holding NUL or control characters is refused before any statement.
bool sqlmng_is_usable_db_name(const char* name) {
  if (!name || !*name) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return false;
  return true;
}

}  // namespace

bool sql_mng_c::check_db_existance(const char* database, const char* designation, bool* exists) {
  ZKTR_ENTRY("sql_mng_c::check_db_existance");
  *exists = false;
  if (!sqlmng_is_usable_db_name(database)) {
    ZKTR_PRINT(TR_ERROR, "Database name refused: empty or holding control characters\n");
    return false;
  }
  wsql_connection_c conn("", "", "master", "(local)", designation ? designation : "", true, false);
  if (!conn.initiate()) {
    ZKTR_PRINT(TR_ERROR, "Unable to connect to SQL Server instance %s: %s\n", designation ? designation : "",
               conn.get_last_error());
    return false;
  }
  try {
    wsql_stmt_c* s = conn.create_statement(2);
    s->set_sql_string("select cast(name as nvarchar(260)) name from dbo.sysdatabases", true);
    s->execute();
    const utl_stream_c wanted(database, false, nullptr);
    while (wsql_record_c* r = s->fetch()) {
      wsql_field_c* name = r->get_field_by_name("name");
      if (name && !name->is_null() && wanted.compare(name->get_field_string_value(), false) == 0) {
        *exists = true;
        break;
      }
    }
    conn.close_statement(s);
  } catch (const wsql_exception_c& e) {
    ZKTR_PRINT(TR_ERROR, "Exception occurs when checking existance of database %s: %s\n", database,
               e.get_exception_message());
    return false;
  }
  return true;
}

bool sql_mng_c::delete_db_from_inst(const char* database, const char* designation, bool single_user_first) {
  ZKTR_ENTRY("sql_mng_c::delete_db_from_inst");
  bool exists = false;
  if (!check_db_existance(database, designation, &exists)) return false;
  if (!exists) return true;
  wsql_connection_c conn("", "", "master", "(local)", designation ? designation : "", true, true);
  if (!conn.initiate()) {
    ZKTR_PRINT(TR_ERROR, "Unable to connect to SQL Server instance %s: %s\n", designation ? designation : "",
               conn.get_last_error());
    return false;
  }
  const std::string name = wsql_n::quote_name(database);
  try {
    if (single_user_first)
      conn.one_time_command(("ALTER DATABASE " + name + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE").c_str());
    conn.one_time_command(("DROP DATABASE " + name).c_str());
  } catch (const wsql_exception_c& e) {
    ZKTR_PRINT(TR_ERROR, "Exception occurs when attempting to delete database %s: %s\n", database,
               e.get_exception_message());
    return false;
  }
  return true;
}
