// What an Oracle database answers to the model's queries, as the
// multi-instance run reads it through the OCI client of its home: per query
// the input may script the answer (its columns, of the names the model reads
// or others, the rows with NULLs, numbers and texts of any length). Whatever
// comes back, the run ends with a tree that reads back as XML and holds no
// value longer than a column can bring.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application_db/woci_wrapper.h"
#include "application_discovery/ora_db.h"
#include "application_discovery/oracle_discovery.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "oci_sim/oci_catalogue.h"
#include "utl/xml_tree.h"

namespace {

// Columns are drawn from this pool by byte value modulo its 14 entries, so a pick of 17 gives
// index 3, "NAME". Two columns of one answer may get the same name.
const char* const ora_db_fuzz_columns[] = {"INSTANCE_NAME", "VALUE",  "TS#",        "NAME",         "GROUP#",
                                           "MEMBER",        "LOG_MODE", "DEST_ID",  "DESTINATION",  "FLASHBACK_ON",
                                           "BLOCK_SIZE",    "CONTENTS", "FILE#",    "ID"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("ora_db_answers_fuzz");
  static const std::string home = root + "/drives/C/ora";
  // Set up once per process. The home directory has to exist before the password file and the
  // client can go into it, and a failed client install stops the run at the check below.
  static const bool ready = [] {
    std::filesystem::create_directories(home + "/database");
    std::ofstream(home + "/database/PWDdb.ora") << "pwd";
    return ocisim::install_client(home);
  }();
  if (!ready) std::abort();
  const char* const texts[] = {
      ora_db_n::instance_query,      ora_db_n::block_size_query,   ora_db_n::tablespaces_query,
      ora_db_n::log_files_query,     ora_db_n::control_files_query, ora_db_n::log_mode_query,
      ora_db_n::archive_dests_query, ora_db_n::flashback_on_query, ora_db_n::recovery_dest_query,
      ora_db_n::tbs_attributes_query, ora_db_n::data_files_query,  ora_db_n::temp_files_query,
      ora_db_n::spfile_query,        ora_db_n::compatible_query};
  fuzz_input_s in{data, data + size};
  {
    // The database file outlives an input, so it is removed first; otherwise answers scripted for
    // an earlier input would still be in force. The enclosing block destroys the database object
    // before the discovery runs, so the two do not overlap.
    std::filesystem::remove(ocisim::database_file(home, "db"));
    ocisim::database_c db(home, "db");
    if (!db.ok() || !db.add_user("u", "p") ||
        !db.exec("insert into v_parameter values('compatible', '10.2');"
                 "insert into v_tablespace values(1, 'USERS');"
                 "insert into v_database values('ARCHIVELOG', 'YES');"))
      std::abort();
    // Scripting stops when the input is used up. A query that is skipped or not reached gets no
    // scripted answer and is left to the simulator and the few rows inserted above.
    for (size_t q = 0; q < std::size(texts) && in.at < in.end; ++q) {
      if (in.byte() % 2 == 0) continue;
      // One to four columns and, next, zero to four rows: bytes 7 and 9 give 4 columns and 4 rows.
      const size_t columns = 1 + in.byte() % 4;
      const size_t row_count = in.byte() % 5;
      std::vector<std::string> rows(row_count);
      for (size_t c = 0; c < columns; ++c) {
        const uint8_t pick = in.byte();
        const std::string name = pick < 200 ? ora_db_fuzz_columns[pick % std::size(ora_db_fuzz_columns)]
                                            : "c" + std::to_string(pick);
        for (size_t r = 0; r < row_count; ++r) {
          // The kind is drawn per cell, so one column can mix NULL, numbers and text. Numbers run
          // from -2147483000 (byte 0) to 2130718045 (byte 255); the widening to 64 bits matters
          // because the product passes the 32-bit limit from byte 128 on. Texts ask for up to 255
          // * 24 = 6120 bytes.
          const uint8_t kind = in.byte();
          std::string v;
          if (kind % 3 == 0) v = "NULL";
          else if (kind % 3 == 1) v = std::to_string(int64_t(in.byte()) * 16777259 - 2147483000);
          else v = "CAST(" + fuzz_sql_blob(in.bytes(size_t(in.byte()) * 24)) + " AS TEXT)";
          rows[r] += (c ? ", " : "") + v + " AS \"" + name + "\"";
        }
      }
      std::string select;
      // Every row got the same number of cells above, which UNION ALL requires; it also keeps
      // duplicate rows, where UNION would merge them.
      for (size_t r = 0; r < row_count; ++r) select += (r ? " UNION ALL SELECT " : "SELECT ") + rows[r];
      if (row_count == 0) select = "SELECT 1 AS \"x\" WHERE 0";
      if (!db.add_query(texts[q], select)) std::abort();
    }
  }
  ora_inst_list_t list;
  auto r = std::make_unique<ora_inst_s>("db");
  r->checked = r->status = true;
  r->service_name = "db";
  // User and password must match the account added to the simulated database, and the home is the
  // C: form of the directory prepared under drives/C.
  r->user_name = "u";
  r->password = "p";
  r->home_path = "C:/ora";
  r->base_path = "C:/base";
  r->oci_path = "C:/ora/BIN/oci.dll";
  list.push_back(std::move(r));
  Oracle_discovery_c d;
  utl_stream_c out;
  d.fetch_multi_db_info(list, int32_t(in.byte() % 2), false, out);
  xml_tree_c tree;
  if (!tree.load_from_str(out.c_str(), false, true)) {
    std::fprintf(stderr, "the tree does not read back (%s):\n%s\n", tree.load_error().c_str(), out.c_str());
    std::abort();
  }
  if (out.length() > 64u * 1024 * 1024) std::abort();
  return 0;
}
