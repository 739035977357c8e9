// The rows of the instance's database list as the existence check reads
// them: any names (any bytes, any length) and any name looked for give an
// answer, and a name that is there, in any case, is found.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "fuzz_host_root.h"
#include "fuzz_odbc.h"
#include "sqlsim_odbc/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sysdatabases_fuzz");
  if (!fuzz_odbc_ready(root)) std::abort();

  // The name looked for, then the list's names, each ended by NUL.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back() += char(data[i]);
  }
  const std::string wanted = parts[0];
  sqlsim::catalogue_c db("MSSQLSERVER");
  if (!db.ok() || !db.exec("DELETE FROM sqlsim_databases; DELETE FROM sqlsim_log;")) std::abort();
  bool listed = false;
  for (size_t i = 1; i < parts.size() && i < 40; ++i) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.db(), "INSERT OR IGNORE INTO sqlsim_databases(name) VALUES(?)", -1, &st, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_bind_text(st, 1, parts[i].data(), int(parts[i].size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    // A plain ASCII name the client reads whole.
    bool plain = parts[i].size() == wanted.size() && parts[i].size() < 200;
    for (size_t k = 0; plain && k < wanted.size(); ++k) {
      const unsigned char a = parts[i][k], b = wanted[k];
      plain = a >= 0x20 && a < 0x7F && b >= 0x20 && b < 0x7F && std::tolower(a) == std::tolower(b);
    }
    listed = listed || (plain && !wanted.empty());
  }
  bool exists = false;
  const bool ran = sql_mng_c::check_db_existance(wanted.c_str(), "", &exists);
  bool usable = !wanted.empty();
  for (unsigned char c : wanted) usable = usable && c >= 0x20 && c != 0x7F;
  if (ran != usable || (listed && !exists)) std::abort();
  return 0;
}
