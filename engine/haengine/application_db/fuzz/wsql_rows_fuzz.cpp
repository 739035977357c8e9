// Result rows as a select statement binds and fetches them through unixODBC
// from the project's driver, the driver scripted by the input: the column
// count, each column's declared type, length and name, the rows and their
// NULLs, the fetch array size. Whatever the driver answers, the statement
// raises or delivers at most the rows there are, each field's text within
// its element.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "application_db/wsql_wrapper.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "fuzz_odbc.h"
#include "sqlsim_odbc/catalogue.h"

namespace {

const char* const wsql_fuzz_types[] = {"WVARCHAR", "WCHAR", "CHAR", "VARCHAR", "DATE", "TIME", "BIGINT", "DOUBLE",
                                       "NUMERIC", "DECIMAL", "INTEGER", "SMALLINT", "FLOAT", "REAL", "BIT",
                                       "TINYINT", "VARBINARY", "TIMESTAMP", "WLONGVARCHAR"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("wsql_rows_fuzz");
  if (!fuzz_odbc_ready(root)) std::abort();

  fuzz_input_s in{data, data + size};
  const size_t columns = 1 + in.byte() % 6;
  const int64_t fetch_size = 1 + in.byte() % 7;
  std::string types, select, create = "CREATE TABLE f(", insert;
  for (size_t i = 0; i < columns; ++i) {
    const uint8_t t = in.byte();
    const uint8_t length = in.byte();
    // Names up to 40 characters, any bytes but '"' and NUL (SQLite quotes them).
    std::string name = in.bytes(in.byte() % 41);
    for (char& c : name)
      if (c == '"' || c == 0) c = '_';
    if (name.empty()) name = "c" + std::to_string(i);
    types += (i ? "," : "") + std::string(wsql_fuzz_types[t % std::size(wsql_fuzz_types)]);
    if (length & 1) types += "(" + std::to_string(length >> 1) + ")";
    select += (i ? ", " : "") + std::string("c") + std::to_string(i) + " AS \"" + name + "\"";
    create += (i ? ", c" : "c") + std::to_string(i);
  }
  const size_t rows = in.byte() % 12;
  for (size_t r = 0; r < rows; ++r) {
    insert += "INSERT INTO f VALUES(";
    for (size_t i = 0; i < columns; ++i) {
      const uint8_t kind = in.byte();
      insert += i ? ", " : "";
      if (kind % 4 == 0)
        insert += "NULL";
      else if (kind % 4 == 1)
        insert += std::to_string(int64_t(in.byte()) * 1000003 - 127000000);
      else if (kind % 4 == 2)
        insert += std::to_string(double(in.byte()) / 7.0);
      else
        insert += "CAST(" + fuzz_sql_blob(in.bytes(in.byte() % 300)) + " AS TEXT)";
    }
    insert += ");";
  }
  {
    sqlsim::catalogue_c db("MSSQLSERVER");
    if (!db.ok() || !db.exec("DROP TABLE IF EXISTS f; DELETE FROM sqlsim_log;") || !db.exec(create + ");") ||
        !db.exec(insert) || !db.add_query("rows", "SELECT " + select + " FROM f", types))
      std::abort();
  }

  static wsql_connection_c* const conn = [] {
    auto* c = new wsql_connection_c("", "", "master", "(local)", "", true, true);
    if (!c->initiate()) std::abort();
    return c;
  }();
  try {
    auto* s = static_cast<wsql_select_stmt_c*>(conn->create_statement(2));
    s->set_fetch_array_size(fetch_size);
    try {
      s->set_sql_string("rows", true);
      s->execute();
      size_t got = 0;
      while (wsql_record_c* r = s->fetch()) {
        if (++got > rows) std::abort();
        utl_stream_c line;
        r->get_display_string(line, true);
        for (uint64_t f = 1; f <= r->num_of_fields(); ++f) {
          wsql_field_c* field = (*r)[f];
          if (field->get_field_sql_type() == wsql_n::kind_text &&
              std::string(field->get_field_string_value()).size() > field->get_field_size() * 3 / 2)
            std::abort();
          uint32_t u = 0;
          int32_t i = 0;
          uint64_t w = 0;
          u << *field;
          i << *field;
          w << *field;
        }
      }
      if (got != rows) std::abort();
    } catch (const wsql_exception_c&) {
    }
    conn->close_statement(s);
  } catch (const wsql_exception_c&) {
    std::abort();  // allocating a statement on a live connection
  }
  return 0;
}
