// Result rows as the Oracle select statement defines and fetches them from
// a client that answers anything: column counts, external types, data
// sizes, precisions, scales and names of the client's choosing, rows of
// NULLs, numbers and texts of any length, fetched one at a time or in
// blocks. Every field stays within its buffers and the walk ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application_db/woci_wrapper.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "oci_sim/oci_catalogue.h"

// Builds a scripted answer in the simulated database, then logs on through the engine's own
// wrapper and walks the rows, comparing the number fetched with the number scripted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("woci_rows_fuzz");
  static const std::string home = root + "/drives/C/ora";
  // Runs once per process, as the client library stays loaded between inputs. The install goes to
  // drives/C/ora under the host root, which the engine names C:/ora.
  static const bool ready = [] {
    std::filesystem::create_directories(home + "/database");
    std::ofstream(home + "/database/PWDdb.ora") << "pwd";
    return ocisim::install_client(home) && woci_wrapper_c::load_wocilib("db", "C:/ora/BIN/oci.dll");
  }();
  if (!ready) {
    std::fprintf(stderr, "the client of %s cannot be loaded\n", home.c_str());
    std::abort();
  }
  static const uint16_t types[] = {1, 2, 3, 4, 5, 8, 9, 12, 23, 68, 96, 156, 187};
  const char* const text = "select * from answers";
  fuzz_input_s in{data, data + size};
  const size_t columns = 1 + in.byte() % 8;
  const size_t row_count = in.byte() % 24;
  {
    // Starts each input from a new database, so no user, column or query of the last one remains.
    // The enclosing block closes it before the connection below logs on.
    std::filesystem::remove(ocisim::database_file(home, "db"));
    ocisim::database_c db(home, "db");
    if (!db.ok() || !db.add_user("u", "p")) {
      std::fprintf(stderr, "the database cannot be made\n");
      std::abort();
    }
    std::vector<std::string> rows(row_count);
    for (size_t c = 0; c < columns; ++c) {
      ocisim::column_s col;
      const uint8_t pick = in.byte();
      // Picks below 200 take a listed type, so 14 gives index 1, type 2; 200 to 255 are passed on
      // as raw type codes.
      col.type = pick < 200 ? types[pick % std::size(types)] : pick;
      col.size = uint16_t(in.byte() | in.byte() << 8);
      col.precision = int8_t(in.byte());
      col.scale = int8_t(in.byte());
      col.name = in.bytes(in.byte() % 40);
      // A byte divisible by 4 leaves this column without a declared description.
      if (in.byte() % 4 && !db.add_column(text, int32_t(c + 1), col)) std::abort();
      for (size_t r = 0; r < row_count; ++r) {
        // Numbers run from -2147483000 to 2130718045, close to both ends of a signed 32-bit
        // integer; fractions may be negative, and texts ask for up to 510 bytes.
        const uint8_t kind = in.byte();
        std::string v;
        if (kind % 4 == 0) v = "NULL";
        else if (kind % 4 == 1) v = std::to_string(int64_t(in.byte()) * 16777259 - 2147483000);
        else if (kind % 4 == 2) v = std::to_string(double(int8_t(in.byte())) / 3.0);
        else v = "CAST(" + fuzz_sql_blob(in.bytes(size_t(in.byte()) * 2)) + " AS TEXT)";
        rows[r] += (c ? ", " : "") + v;
      }
    }
    std::string select;
    // UNION ALL keeps equal rows; a plain UNION would merge them and upset the row count checked
    // at the end.
    for (size_t r = 0; r < row_count; ++r) select += (r ? " UNION ALL SELECT " : "SELECT ") + rows[r];
    // With no rows, two columns give "SELECT 1, 1 WHERE 0": the column count holds and the result
    // is empty.
    if (row_count == 0) {
      for (size_t c = 0; c < columns; ++c) select += std::string(c ? ", " : "SELECT ") + "1";
      select += " WHERE 0";
    }
    if (!db.add_query(text, select)) std::abort();
  }
  // Covers single rows, blocks with a partial last one (23 rows by 7 leave 2) and a block larger
  // than any result here.
  static const uint32_t sizes[] = {1, 2, 7, 15000};
  const uint32_t fetch_size = sizes[in.byte() % 4];
  woci_connection_c c("u", "p", "db");
  if (!c.initiate()) {
    std::fprintf(stderr, "no logon: %s\n", c.get_last_error());
    std::abort();
  }
  size_t fetched = 0;
  bool raised = false;
  try {
    auto* s = static_cast<woci_select_stmt_c*>(c.create_statment(2));
    s->set_fetch_array_size(fetch_size);
    s->set_sql_string(text, true);
    s->execute();
    while (woci_record_c* r = s->fetch()) {
      // Checked inside the loop, so a fetch that never ends is caught at the first surplus row.
      if (++fetched > row_count) {
        std::fprintf(stderr, "%zu rows fetched of %zu\n", fetched, row_count);
        std::abort();
      }
      utl_stream_c shown;
      r->get_display_string(shown, true);
      for (uint32_t i = 1; i <= r->num_of_fields(); ++i) {
        woci_field_c* f = (*r)[i];
        if (std::strlen(f->get_field_string_value()) >= woci_n::max_text_column) std::abort();
        uint32_t u = 0;
        int32_t n = 0;
        uint64_t b = 0;
        // The converted values are not compared; the conversions run for their reads of the
        // field's buffer, and one that raises ends the walk.
        u << *f;
        n << *f;
        b << *f;
      }
    }
  } catch (const woci_exc_common_c&) {
    raised = true;
  }
  // An exception is an accepted answer and may leave rows unfetched; without one, every row must
  // have arrived.
  if (!raised && fetched != row_count) {
    std::fprintf(stderr, "%zu rows fetched of %zu (block %u)\n", fetched, row_count, fetch_size);
    std::abort();
  }
  return 0;
}
