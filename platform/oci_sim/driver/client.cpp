// The OCI client of a simulated Oracle home: the entry points of
// platform/oci.h over the home's SQLite database files (oci_catalogue.h).
// Every handle belongs to the environment it was made under and is freed
// with it; the library counts live handles and logs each call with the
// handles it names (passwords never), for the tests to read through
// ocisim_calls and ocisim_live_handles.
#include <dlfcn.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oci_sim/oci_catalogue.h"
#include "platform/oci.h"

using namespace oci;

namespace {

// Mark of a live handle: the constructor sets it, the destructor zeroes it, and ocisim_as,
// ocisim_name and OCIHandleFree compare it before they treat a caller's pointer as a handle.
constexpr uint32_t ocisim_magic = 0x0C15A11Cu;

// Atomic, as is the id counter, because handles of different environments may be made and freed on
// several threads at once.
std::atomic<long> ocisim_live{0};
// One sequence for the whole process, shared by the handle types and not restarted by
// ocisim_clear_calls. The first environment is env#1 and an error handle made next is err#2, so a
// test must not expect err#1.
std::atomic<unsigned> ocisim_next_id{0};

struct ocisim_calls_s {
  std::mutex lock;
  std::vector<std::string> lines;
};
// Goes with the library when the process unloads it.
ocisim_calls_s& ocisim_calls_log() {
  static ocisim_calls_s c;
  return c;
}

// Past 100000 lines new ones are dropped silently, which bounds the memory of a long run. A test
// that makes very many calls has to clear the log in between.
void ocisim_call(const std::string& line) {
  auto& c = ocisim_calls_log();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.lines.size() < 100000) c.lines.push_back(line);
}

struct ocisim_env_s;

// Base of the things handed out as void*. It carries what the entry points need to check a pointer
// (magic, type) and to name it in the log (id). env is set by adopt, so it stays null for an
// environment itself and for binds, defines and params, which their statement owns.
struct ocisim_handle_s {
  uint32_t magic = ocisim_magic;
  ub4 type;
  unsigned id;
  ocisim_env_s* env = nullptr;
  explicit ocisim_handle_s(ub4 t) : type(t), id(++ocisim_next_id) { ++ocisim_live; }
  // Virtual because OCIHandleFree and the environment delete through the base pointer; without it
  // a service context would not close its database, nor a statement drop its binds.
  virtual ~ocisim_handle_s() {
    magic = 0;
    --ocisim_live;
  }
  std::string name() const {
    // Indexed by the handle type, so the order of the entries must match the htype_ values. The
    // test against 10 equals the length of this table; types from 10 up are shown as "param".
    static const char* const kinds[] = {"?", "env", "err", "svc", "stmt", "bind", "define", "?", "server", "session"};
    return std::string(type < 10 ? kinds[type] : "param") + "#" + std::to_string(id);
  }
};

// Lets the entry points log their arguments before they validate them: a null pointer prints as
// "null" and a handle without the mark as "bad", so refused calls show up in the log too.
std::string ocisim_name(const void* h) {
  auto* b = static_cast<const ocisim_handle_s*>(h);
  if (!b) return "null";
  if (b->magic != ocisim_magic) return "bad";
  return b->name();
}

struct ocisim_env_s : ocisim_handle_s {
  ocisim_env_s() : ocisim_handle_s(htype_env) {}
  ~ocisim_env_s() override {
    // Each child is taken off the list before it is deleted, newest first. The children's
    // destructors do not call release, so nothing else changes the vector during this loop.
    while (!children.empty()) {
      ocisim_handle_s* c = children.back();
      children.pop_back();
      delete c;
    }
  }
  std::vector<ocisim_handle_s*> children;
  // Passes ownership to the environment. Whoever deletes an adopted handle earlier must call
  // release first, or the destructor above would delete it a second time.
  void adopt(ocisim_handle_s* h) {
    h->env = this;
    children.push_back(h);
  }
  void release(ocisim_handle_s* h) { children.erase(std::remove(children.begin(), children.end(), h), children.end()); }
};

// Holds the outcome of the last call that reported through it. Code 0 means no error, and
// OCIErrorGet then answers no_data. Calls that reach a database, and OCIStmtPrepare, reset it with
// set(0, "") once their handles are accepted.
struct ocisim_error_s : ocisim_handle_s {
  ocisim_error_s() : ocisim_handle_s(htype_error) {}
  sb4 code = 0;
  std::string message;
  void set(sb4 c, std::string m) {
    code = c;
    message = std::move(m);
  }
};

// Only remembers a name that was found to open; no connection is kept here. OCISessionBegin opens
// the database again from connect_name.
struct ocisim_server_s : ocisim_handle_s {
  ocisim_server_s() : ocisim_handle_s(htype_server) {}
  std::string connect_name;
  bool attached = false;
};

struct ocisim_session_s : ocisim_handle_s {
  ocisim_session_s() : ocisim_handle_s(htype_session) {}
  std::string user, password;
};

// The service context owns its SQLite connection but merely points to the server and session,
// which belong to the environment. db is null until a logon or session begin succeeds, and again
// after OCISessionEnd.
struct ocisim_svc_s : ocisim_handle_s {
  ocisim_svc_s() : ocisim_handle_s(htype_svcctx) {}
  // sqlite3_close does nothing on null, so a context that never logged on needs no test. It
  // refuses to close while a prepared statement is open, which is why the functions below finalize
  // theirs on each path, errors included.
  ~ocisim_svc_s() override { sqlite3_close(db); }
  ocisim_server_s* server = nullptr;
  ocisim_session_s* session = nullptr;
  sqlite3* db = nullptr;
  // Tells a context made by OCILogon from one made by OCIHandleAlloc; OCILogoff accepts just the
  // first kind.
  bool from_logon = false;
};

// Holds the caller's addresses, not a copy of the value. The buffers are read when the statement
// executes, so they must still be valid then, and a program may change them between two executions
// without binding again.
struct ocisim_bind_s : ocisim_handle_s {
  ocisim_bind_s() : ocisim_handle_s(htype_bind) {}
  void* value = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  sb2* indicator = nullptr;
};

// Describes the caller's output arrays for one column. value points to elements of size bytes
// each, indicator and length to one entry per row; OCIStmtFetch writes row k of a fetch to element
// k of each.
struct ocisim_define_s : ocisim_handle_s {
  ocisim_define_s() : ocisim_handle_s(htype_define) {}
  void* value = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  sb2* indicator = nullptr;
  ub2* length = nullptr;
};

struct ocisim_param_s : ocisim_handle_s {
  ocisim_param_s() : ocisim_handle_s(dtype_param) {}
  ocisim::column_s column;
};

// One value of a result row, copied out of SQLite. For a non-null value text is filled in even
// when number is true, so ocisim_store can write a numeric column into a text buffer.
struct ocisim_cell_s {
  bool null = true;
  bool number = false;
  double value = 0;
  std::string text;
};

// A statement and its whole result. Prepare sets the text and drops the rest, bind fills binds,
// execute fills columns and rows, define needs those columns, and fetch walks next through rows.
// Binds and defines survive an execution, so a statement can be run again with them.
struct ocisim_stmt_s : ocisim_handle_s {
  ocisim_stmt_s() : ocisim_handle_s(htype_stmt) {}
  std::string text;
  std::vector<std::unique_ptr<ocisim_bind_s>> binds;  // by position - 1
  // Also by position - 1. Slots of positions that were skipped hold null, in binds as well, so
  // loops over either vector have to test the pointer.
  std::vector<std::unique_ptr<ocisim_define_s>> defines;
  std::vector<std::unique_ptr<ocisim_param_s>> params;
  std::vector<ocisim::column_s> columns;
  std::vector<std::vector<ocisim_cell_s>> rows;
  size_t next = 0;
  // Rows fetched since the last execution, not the size of the result.
  ub4 row_count = 0;
  sqlite3* db = nullptr;  // of the last execution
};

// Checks a caller's pointer and gives the typed handle, or null for a null pointer, a missing mark
// or another type. The void* is cast straight to the base, so a handle type must keep
// ocisim_handle_s as its first, non-virtual base, where both have the same address.
template <class T>
T* ocisim_as(const void* h, ub4 type) {
  auto* base = static_cast<ocisim_handle_s*>(const_cast<void*>(h));
  if (!base || base->magic != ocisim_magic || base->type != type) return nullptr;
  return static_cast<T*>(base);
}

// A negative length means the text ends at its terminator. Callers with an unsigned length cast it
// to sb4, so 0xFFFFFFFF arrives as -1 and takes that path; a length of 0 gives an empty string.
std::string ocisim_text(const text_t* t, sb4 len) {
  if (!t) return {};
  if (len < 0) return reinterpret_cast<const char*>(t);
  return std::string(reinterpret_cast<const char*>(t), size_t(len));
}

// The home this library stands in: the folder above its own BIN folder.
std::string ocisim_home() {
  // dladdr on a function of this library gives the file it was loaded from. Two cuts at the last
  // slash then remove the file name and its folder: "/opt/home/bin/lib.so" becomes
  // "/opt/home/bin", then "/opt/home". A path with too few slashes gives an empty home.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ocisim_home), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  for (int i = 0; i < 2; ++i) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
  }
  return path;
}

// Writes to the ocisim_log table inside the database, apart from the call log kept in memory. It
// is best effort: without a database, or when the insert cannot be prepared or run, the entry is
// lost and the caller goes on.
void ocisim_log(sqlite3* db, const char* op, const std::string& detail) {
  sqlite3_stmt* s = nullptr;
  if (!db || sqlite3_prepare_v2(db, "insert into ocisim_log(op, detail) values(?, ?)", -1, &s, nullptr) != SQLITE_OK)
    return;
  sqlite3_bind_text(s, 1, op, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, detail.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(s);
  sqlite3_finalize(s);
}

// A scripted answer of the text (a statement or a call's name): its
// status, code and message, one use spent. No fault: success.
struct ocisim_fault_s {
  bool hit = false;
  sword status = success;
};

// Looks for the first row for this text with uses left, in rowid order, so several rows play in
// turn. With remaining 2 and then 1, calls one and two get the first row, call three the second,
// and call four finds none. The scripted message goes to err, which must not be null.
ocisim_fault_s ocisim_fault(sqlite3* db, const std::string& text, ocisim_error_s* err) {
  ocisim_fault_s f;
  sqlite3_stmt* s = nullptr;
  if (!db || sqlite3_prepare_v2(db,
                                "select rowid, code, message, remaining, status from ocisim_faults where text = ? and "
                                "remaining != 0 order by rowid",
                                -1, &s, nullptr) != SQLITE_OK)
    return f;
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  int64_t row = 0, remaining = 0;
  if (sqlite3_step(s) == SQLITE_ROW) {
    f.hit = true;
    row = sqlite3_column_int64(s, 0);
    const auto* m = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    err->set(sqlite3_column_int(s, 1), m ? m : "");
    remaining = sqlite3_column_int64(s, 3);
    // A NULL status stands for error, so a script row needs to name a status only for another
    // answer, such as success with information.
    f.status = sqlite3_column_type(s, 4) == SQLITE_NULL ? error : sword(sqlite3_column_int(s, 4));
  }
  sqlite3_finalize(s);
  // Only a positive count is spent. A negative one passes the "remaining != 0" test and is not
  // counted down, so that row answers each time. The select is finalized before this update runs
  // on the same connection.
  if (f.hit && remaining > 0) {
    const std::string upd = "update ocisim_faults set remaining = remaining - 1 where rowid = " + std::to_string(row);
    sqlite3_exec(db, upd.c_str(), nullptr, nullptr, nullptr);
  }
  return f;
}

sqlite3* ocisim_open_file(const std::string& connect_name) {
  const std::string file = ocisim::database_file(ocisim_home(), connect_name);
  sqlite3* db = nullptr;
  // The flags do not include SQLITE_OPEN_CREATE, so a name whose file is missing fails here
  // instead of making an empty database.
  const bool opened =
      !file.empty() && sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  // Another session of the same database may be writing (its log): the
  // schema step waits for it rather than failing as an unknown name.
  if (opened) sqlite3_busy_timeout(db, 5000);
  if (!opened || !ocisim::ensure_schema(db)) {
    // sqlite3_open_v2 can hand back a connection even when it fails, so it is closed on this path
    // too; on null the close does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Opens the database the connect name names and checks the user (and
// its SYSDBA mark when asked); the error handle tells why not. A scripted
// answer of logon_kind is given back in `fault` (its status, the session
// opened when that is success with information).
sqlite3* ocisim_open(const std::string& connect_name, const std::string& user, const std::string& password,
                     const char* logon_kind, bool as_sysdba, ocisim_error_s* err, sword& status) {
  status = error;
  sqlite3* db = ocisim_open_file(connect_name);
  if (!db) {
    err->set(ora_unknown_connect, "ORA-12154: TNS:could not resolve the connect identifier specified");
    return nullptr;
  }
  // The scripted answer comes before the user check, so a test can have a logon refused whatever
  // the password. Success with information falls through: the credentials must still be right, and
  // the scripted message stays in err.
  const ocisim_fault_s f = ocisim_fault(db, logon_kind, err);
  if (f.hit && f.status != success_with_info) {
    status = f.status;
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_stmt* s = nullptr;
  bool allowed = false, sysdba = false;
  // User names match without regard to case, as lower() folds them, while the password must match
  // exactly. If several rows fit both, the last one read decides the SYSDBA mark.
  if (sqlite3_prepare_v2(db, "select password, sysdba from ocisim_users where lower(name) = lower(?)", -1, &s,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (p && password == p) {
        allowed = true;
        sysdba = sqlite3_column_int(s, 1) != 0;
      }
    }
    sqlite3_finalize(s);
  }
  // An empty user is refused even if the table has a row for it. status is still error here, as
  // set at the start.
  if (!allowed || user.empty()) {
    sqlite3_close(db);
    err->set(ora_logon_denied, "ORA-01017: invalid username/password; logon denied");
    return nullptr;
  }
  if (as_sysdba && !sysdba) {
    sqlite3_close(db);
    err->set(1031, "ORA-01031: insufficient privileges");
    return nullptr;
  }
  ocisim_log(db, logon_kind, user + "@" + connect_name);
  status = f.hit ? success_with_info : success;
  return db;
}

// The ":name" placeholders of a statement text in order (none inside quotes).
std::vector<std::string> ocisim_placeholders(const std::string& text) {
  std::vector<std::string> out;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;
    if (quoted || text[i] != ':') continue;
    size_t j = i + 1;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    if (j > i + 1) out.push_back(text.substr(i, j - i));
    // The loop's ++i then lands on j, the first character after the name, so a quote or colon
    // there is still looked at.
    i = j - 1;
  }
  return out;
}

bool ocisim_bind_null(const ocisim_bind_s& b) { return b.indicator && *b.indicator == -1; }

// A bound value as the log shows it.
std::string ocisim_bind_text(const ocisim_bind_s& b) {
  // A bind without a buffer shows as empty text in the log, though ocisim_bind_sqlite passes it on
  // as NULL.
  if (!b.value) return "";
  if (ocisim_bind_null(b)) return "NULL";
  char buf[64];
  switch (b.dty) {
    case sqlt_int: {
      int32_t v;
      // Copied with memcpy, here and below, because the caller's buffer may not be aligned for the
      // type.
      std::memcpy(&v, b.value, 4);
      return std::to_string(v);
    }
    case sqlt_uin: {
      uint32_t v;
      std::memcpy(&v, b.value, 4);
      return std::to_string(v);
    }
    case sqlt_flt:
      if (b.size == 4) {
        float v;
        std::memcpy(&v, b.value, 4);
        std::snprintf(buf, sizeof buf, "%g", double(v));
      } else {
        double v;
        std::memcpy(&v, b.value, 8);
        std::snprintf(buf, sizeof buf, "%g", v);
      }
      return buf;
    default:
      // The text ends at its terminator or at the bound size, whichever comes first, so a buffer
      // filled to its last byte is not read past its end.
      return std::string(static_cast<const char*>(b.value), strnlen(static_cast<const char*>(b.value), size_t(b.size)));
  }
}

// Binds the value of b to SQLite parameter at.
void ocisim_bind_sqlite(sqlite3_stmt* s, int at, const ocisim_bind_s& b) {
  if (!b.value || ocisim_bind_null(b)) {
    sqlite3_bind_null(s, at);
    return;
  }
  switch (b.dty) {
    case sqlt_int: {
      int32_t v;
      std::memcpy(&v, b.value, 4);
      sqlite3_bind_int64(s, at, v);
      return;
    }
    case sqlt_uin: {
      uint32_t v;
      std::memcpy(&v, b.value, 4);
      sqlite3_bind_int64(s, at, v);
      return;
    }
    case sqlt_flt: {
      double v;
      if (b.size == 4) {
        float f;
        std::memcpy(&f, b.value, 4);
        v = f;
      } else {
        std::memcpy(&v, b.value, 8);
      }
      sqlite3_bind_double(s, at, v);
      return;
    }
    default: {
      const auto* t = static_cast<const char*>(b.value);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the caller's bytes.
      sqlite3_bind_text(s, at, t, int(strnlen(t, size_t(b.size))), SQLITE_TRANSIENT);
    }
  }
}

ocisim_cell_s ocisim_cell(sqlite3_stmt* s, int i) {
  ocisim_cell_s c;
  // The type has to be read first: sqlite3_column_text may convert the value in place, after which
  // sqlite3_column_type is no longer reliable. The byte count is likewise asked for after the
  // text, so that it is the length of the text form.
  const int t = sqlite3_column_type(s, i);
  if (t == SQLITE_NULL) return c;
  c.null = false;
  c.number = t == SQLITE_INTEGER || t == SQLITE_FLOAT;
  c.value = sqlite3_column_double(s, i);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  c.text = text ? std::string(text, size_t(sqlite3_column_bytes(s, i))) : std::string();
  return c;
}

// A text value is read as far as it looks like a number: "12 kg" gives 12, and "kg" gives 0.
double ocisim_number(const ocisim_cell_s& c) { return c.number ? c.value : std::strtod(c.text.c_str(), nullptr); }

// Writes a value into an output buffer of an external type; false for a
// type the client cannot convert to.
bool ocisim_store(const ocisim_cell_s& c, ub2 dty, void* at, sb4 size, ub2* length) {
  // Nothing to write to counts as done, not as a type that cannot be converted.
  if (!at || size <= 0) return true;
  const double d = ocisim_number(c);
  switch (dty) {
    case sqlt_int: {
      if (size < 4) return false;
      // Clamped before the cast, since converting a double outside the range of the integer type
      // is undefined in C++. So 3000000000 is stored as 2147483647, and 2.9 is cut to 2. The
      // unsigned case below likewise turns -5 into 0.
      const int32_t v = d < -2147483648.0 ? INT32_MIN : d > 2147483647.0 ? INT32_MAX : int32_t(d);
      std::memcpy(at, &v, 4);
      return true;
    }
    case sqlt_uin: {
      if (size < 4) return false;
      const uint32_t v = d < 0 ? 0 : d > 4294967295.0 ? UINT32_MAX : uint32_t(d);
      std::memcpy(at, &v, 4);
      return true;
    }
    case sqlt_flt:
      if (size == 4) {
        const float v = float(d);
        std::memcpy(at, &v, 4);
      } else if (size >= 8) {
        std::memcpy(at, &d, 8);
      } else {
        return false;
      }
      return true;
    case sqlt_odt: {
      if (size < 8) return false;
      date_s v{};
      // Parts that sscanf does not find stay 0, so "2024-05-01" is stored as midnight of that day.
      int y = 0, mo = 0, da = 0, h = 0, mi = 0, se = 0;
      std::sscanf(c.text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &da, &h, &mi, &se);
      v.year = sb2(y);
      v.month = uint8_t(mo);
      v.day = uint8_t(da);
      v.hour = uint8_t(h);
      v.minute = uint8_t(mi);
      v.second = uint8_t(se);
      std::memcpy(at, &v, 8);
      return true;
    }
    case sqlt_str:
    case sqlt_chr:
    case sqlt_afc: {
      // Only sqlt_str reserves a byte for the terminator; the other two may fill the buffer and
      // get none. "HELLO" into 4 bytes becomes "HEL" plus the terminator as sqlt_str, with length
      // 3, and "HELL" otherwise. The cut text still returns true.
      const size_t n = std::min<size_t>(c.text.size(), size_t(size) - (dty == sqlt_str ? 1 : 0));
      std::memcpy(at, c.text.data(), n);
      if (dty == sqlt_str) static_cast<char*>(at)[n] = 0;
      if (length) *length = ub2(n);
      return true;
    }
    default:
      return false;
  }
}

// "BEGIN name(args); END;": the name, or empty for another text.
std::string ocisim_block_name(const std::string& text) {
  const std::string head = "BEGIN ", tail = "; END;";
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return {};
  std::string call = text.substr(head.size(), text.size() - head.size() - tail.size());
  const size_t open = call.find('(');
  return open == std::string::npos ? call : call.substr(0, open);
}

// A PL/SQL block: the procedure's query runs with the binds as ?1..?n and
// its first row's values go to the binds of their positions (NULL: left).
sword ocisim_run_block(ocisim_svc_s* svc, ocisim_stmt_s* st, const std::string& name, ocisim_error_s* err) {
  std::string answer;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(svc->db, "select answer from ocisim_procedures where name = ?", -1, &q, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0))
      answer = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
  }
  // A procedure that is not in the table and one with an empty answer end alike, as an undeclared
  // identifier.
  if (answer.empty()) {
    err->set(6550, "ORA-06550: PLS-00201: identifier '" + name + "' must be declared");
    return error;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(svc->db, answer.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    err->set(600, "ORA-00600: internal error code");
    return error;
  }
  // Binds beyond the query's highest parameter number are skipped, because the procedure may use
  // some of them for output only.
  for (size_t i = 0; i < st->binds.size() && int(i) < sqlite3_bind_parameter_count(s); ++i)
    if (st->binds[i]) ocisim_bind_sqlite(s, int(i + 1), *st->binds[i]);
  if (sqlite3_step(s) == SQLITE_ROW) {
    const int n = sqlite3_column_count(s);
    // Column i belongs to bind i, so one bind can be input and output at once. With "select null,
    // ?1 * 2" and 21 in the first bind, the first is left at 21 and the second receives 42. A NULL
    // column touches neither the value nor the indicator.
    for (int i = 0; i < n && size_t(i) < st->binds.size(); ++i) {
      ocisim_bind_s* b = st->binds[size_t(i)].get();
      const ocisim_cell_s c = ocisim_cell(s, i);
      if (!b || c.null) continue;
      ocisim_store(c, b->dty == sqlt_str ? sqlt_str : b->dty, b->value, b->size, nullptr);
      if (b->indicator) *b->indicator = 0;
    }
  }
  sqlite3_finalize(s);
  return success;
}

// Runs the prepared text: log it, take a scripted answer, then either run a block or find the
// SQLite query that stands for the text, bind it and copy its whole result into the statement.
// Fetch later needs no SQLite cursor.
sword ocisim_execute(ocisim_svc_s* svc, ocisim_stmt_s* st, ocisim_error_s* err, ub4 mode) {
  // The old result goes first, so an execution that fails leaves no rows of the previous one to
  // fetch.
  st->columns.clear();
  st->rows.clear();
  st->next = 0;
  st->row_count = 0;
  st->db = svc->db;
  const std::vector<std::string> names = ocisim_placeholders(st->text);
  std::string detail = st->text;
  for (size_t i = 0; i < st->binds.size(); ++i) {
    if (!st->binds[i]) continue;
    // Adds each bind as name=value: ":id" bound to 7 appends " :id=7". A bind beyond the
    // placeholders is named by its position, such as ":3".
    detail += " " + (i < names.size() ? names[i] : ":" + std::to_string(i + 1)) + "=" +
              ocisim_bind_text(*st->binds[i]);
  }
  // The commit mode shows up in the log and has no other effect in this function.
  if (mode & commit_on_success) detail += " [commit]";
  // Logged before the scripted answer is looked up, so an execution that is made to fail is
  // recorded as well.
  ocisim_log(svc->db, "execute", detail);
  const ocisim_fault_s f = ocisim_fault(svc->db, st->text, err);
  if (f.hit && f.status != success_with_info) return f.status;
  // Success with information does not stop the run; it is returned at the end if the rest
  // succeeds. A real failure further down replaces it, along with the message in err.
  sword done = f.hit ? success_with_info : success;
  if (const std::string block = ocisim_block_name(st->text); !block.empty()) {
    const sword rc = ocisim_run_block(svc, st, block, err);
    return rc == success ? done : rc;
  }
  std::string own;
  {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(svc->db, "select answer from ocisim_queries where text = ?", -1, &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(q, 1, st->text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0))
        own = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      sqlite3_finalize(q);
    }
  }
  // An answer stored in the database for this exact text wins over the built-in one. query may
  // point into own, so own has to stay in scope and unchanged until the prepare is done.
  const char* query = own.empty() ? ocisim::sqlite_query_for(st->text) : own.c_str();
  if (!query) {
    err->set(ora_table_missing, "ORA-00942: table or view does not exist");
    return error;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(svc->db, query, -1, &s, nullptr) != SQLITE_OK) {
    err->set(600, std::string("ORA-00600: internal error code, arguments: [") + sqlite3_errmsg(svc->db) + "]");
    return error;
  }
  for (size_t i = 0; i < st->binds.size(); ++i) {
    if (!st->binds[i]) continue;
    const std::string name = i < names.size() ? names[i] : ":" + std::to_string(i + 1);
    // The index comes from the name, not from i, because the SQLite query may use the parameters
    // in another order than the original text. A name that occurs twice has one index in SQLite,
    // so the later bind wins.
    const int at = sqlite3_bind_parameter_index(s, name.c_str());
    if (at == 0 && !own.empty()) continue;  // the database's own answer need not use it
    if (at == 0) {
      sqlite3_finalize(s);
      err->set(1036, "ORA-01036: illegal variable name/number");
      return error;
    }
    ocisim_bind_sqlite(s, at, *st->binds[i]);
  }
  const int n = sqlite3_column_count(s);
  const std::vector<ocisim::column_s> scripted = ocisim::scripted_columns(svc->db, st->text);
  for (int i = 0; i < n; ++i) {
    // Scripted descriptions are taken by position and may cover only the first columns; the rest
    // come from the declared types, which SQLite gives as null for an expression.
    if (size_t(i) < scripted.size()) {
      st->columns.push_back(scripted[size_t(i)]);
      continue;
    }
    st->columns.push_back(ocisim::column_of_decltype(sqlite3_column_name(s, i), sqlite3_column_decltype(s, i)));
  }
  int rc;
  // The step comes before the size test, so leaving at the limit of 1000000 rows ends with rc
  // still SQLITE_ROW. The check below accepts that as a result cut short, while any code other
  // than ROW or DONE is an error.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW && st->rows.size() < 1000000) {
    std::vector<ocisim_cell_s> row;
    for (int i = 0; i < n; ++i) row.push_back(ocisim_cell(s, i));
    st->rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    err->set(600, "ORA-00600: internal error code");
    return error;
  }
  return done;
}

// A scripted answer of a call that reaches a database.
sword ocisim_call_fault(sqlite3* db, const char* call, ocisim_error_s* err) {
  const ocisim_fault_s f = ocisim_fault(db, call, err);
  return f.hit ? f.status : success;
}

#define OCISIM_EXPORT extern "C" __attribute__((visibility("default")))

}  // namespace

// The caller owns the environment. Freeing it with OCIHandleFree also deletes the handles adopted
// by it, so their pointers must not be used afterwards.
OCISIM_EXPORT sword OCIEnvCreate(void** envp, ub4 mode, void*, void*, void*, void*, size_t, void**) {
  if (!envp) return invalid_handle;
  auto* e = new ocisim_env_s;
  *envp = e;
  ocisim_call("OCIEnvCreate " + e->name() + " mode=" + std::to_string(mode));
  return success;
}

// The parent has to be an environment. Binds, defines and params are refused here, as they are
// made by the statement calls and owned by the statement.
OCISIM_EXPORT sword OCIHandleAlloc(const void* parent, void** handle, ub4 type, size_t, void**) {
  auto* env = ocisim_as<ocisim_env_s>(parent, htype_env);
  if (!env || !handle) return invalid_handle;
  ocisim_handle_s* h = nullptr;
  switch (type) {
    case htype_error: h = new ocisim_error_s; break;
    case htype_svcctx: h = new ocisim_svc_s; break;
    case htype_stmt: h = new ocisim_stmt_s; break;
    case htype_server: h = new ocisim_server_s; break;
    case htype_session: h = new ocisim_session_s; break;
    default: return invalid_handle;
  }
  env->adopt(h);
  *handle = h;
  ocisim_call("OCIHandleAlloc " + env->name() + " -> " + h->name());
  return success;
}

OCISIM_EXPORT sword OCIHandleFree(void* handle, ub4 type) {
  auto* base = static_cast<ocisim_handle_s*>(handle);
  // Checked by hand rather than through ocisim_as, since the handle can be of different types and
  // the virtual destructor does the rest. A type that does not match frees nothing.
  if (!base || base->magic != ocisim_magic || base->type != type) {
    ocisim_call("OCIHandleFree " + ocisim_name(handle) + " invalid");
    return invalid_handle;
  }
  ocisim_call("OCIHandleFree " + base->name());
  // Must come before the delete, or the environment would keep the pointer and delete it again. An
  // environment has no env and skips this.
  if (base->env) base->env->release(base);
  delete base;
  return success;
}

// There is a single record, so record 2 answers no_data, which ends a caller's loop over the
// records. Reading does not clear the error. The message is cut to fit: a buffer of 10 gets at
// most 9 characters and the terminator.
OCISIM_EXPORT sword OCIErrorGet(void* handle, ub4 record, text_t*, sb4* code, text_t* buffer, ub4 size, ub4 type) {
  auto* err = ocisim_as<ocisim_error_s>(handle, type == htype_error ? htype_error : 0);
  if (!err) return invalid_handle;
  if (record != 1 || err->code == 0) return no_data;
  if (code) *code = err->code;
  if (buffer && size) {
    const size_t n = std::min<size_t>(err->message.size(), size - 1);
    std::memcpy(buffer, err->message.data(), n);
    buffer[n] = 0;
  }
  return success;
}

OCISIM_EXPORT sword OCILogon(void* envh, void* errh, void** svc, const text_t* user, ub4 user_len,
                             const text_t* password, ub4 password_len, const text_t* db, ub4 db_len) {
  auto* env = ocisim_as<ocisim_env_s>(envh, htype_env);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  const std::string u = ocisim_text(user, sb4(user_len)), name = ocisim_text(db, sb4(db_len));
  // Written before the handles are checked, so invalid calls are logged too.
  ocisim_call("OCILogon " + ocisim_name(envh) + " " + ocisim_name(errh) + " user=" + u + " password=<redacted> db=" +
              name);
  if (!env || !err || !svc) return invalid_handle;
  err->set(0, "");
  sword status = error;
  sqlite3* handle = ocisim_open(name, u, ocisim_text(password, sb4(password_len)), "OCILogon", false, err, status);
  // ocisim_open returns no connection for a refusal and has already put the reason in err.
  // Otherwise status is success, or success with information, and in both cases the caller gets a
  // context.
  if (!handle) return status;
  auto* s = new ocisim_svc_s;
  env->adopt(s);
  s->db = handle;
  s->from_logon = true;
  *svc = s;
  return status;
}

OCISIM_EXPORT sword OCILogoff(void* svc, void* errh) {
  ocisim_call("OCILogoff " + ocisim_name(svc) + " " + ocisim_name(errh));
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  // A context from OCIHandleAlloc is refused; it is ended with OCISessionEnd and OCIHandleFree.
  // Deleting the context closes its database.
  if (!s || !s->from_logon) return invalid_handle;
  if (s->env) s->env->release(s);
  delete s;
  return success;
}

OCISIM_EXPORT sword OCIServerAttach(void* server, void* errh, const text_t* db, sb4 db_len, ub4 mode) {
  auto* srv = ocisim_as<ocisim_server_s>(server, htype_server);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  const std::string name = ocisim_text(db, db_len);
  ocisim_call("OCIServerAttach " + ocisim_name(server) + " " + ocisim_name(errh) + " db=" + name +
              " mode=" + std::to_string(mode));
  if (!srv || !err) return invalid_handle;
  err->set(0, "");
  // Opened just to find out whether the name leads to a database and to read the scripted answer,
  // then closed again. Users are not checked until OCISessionBegin.
  sqlite3* file = ocisim_open_file(name);
  if (!file) {
    err->set(ora_unknown_connect, "ORA-12154: TNS:could not resolve the connect identifier specified");
    return error;
  }
  const sword rc = ocisim_call_fault(file, "OCIServerAttach", err);
  sqlite3_close(file);
  if (rc != success) return rc;
  srv->connect_name = name;
  srv->attached = true;
  return success;
}

OCISIM_EXPORT sword OCIServerDetach(void* server, void* errh, ub4) {
  ocisim_call("OCIServerDetach " + ocisim_name(server) + " " + ocisim_name(errh));
  auto* srv = ocisim_as<ocisim_server_s>(server, htype_server);
  if (!srv || !srv->attached) return invalid_handle;
  srv->attached = false;
  return success;
}

// Needs a fixed order: OCIServerAttach, OCIAttrSet to put the server into the service context and
// the user and password into the session, then this call. The credentials come from the session
// passed in here.
OCISIM_EXPORT sword OCISessionBegin(void* svc, void* errh, void* session, ub4 credentials, ub4 mode) {
  ocisim_call("OCISessionBegin " + ocisim_name(svc) + " " + ocisim_name(errh) + " " + ocisim_name(session) +
              " credentials=" + std::to_string(credentials) + " mode=" + std::to_string(mode));
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  auto* ses = ocisim_as<ocisim_session_s>(session, htype_session);
  if (!s || !err || !ses || !s->server || !s->server->attached) return invalid_handle;
  err->set(0, "");
  sword status = error;
  sqlite3* handle = ocisim_open(s->server->connect_name, ses->user, ses->password, "OCISessionBegin",
                                (mode & sysdba) != 0, err, status);
  if (!handle) return status;
  // The previous connection is closed only once the new one is open, so a refused logon leaves the
  // context with the one it had. On a first logon db is null and the close does nothing.
  sqlite3_close(s->db);
  s->db = handle;
  return status;
}

OCISIM_EXPORT sword OCISessionEnd(void* svc, void* errh, void* session, ub4) {
  ocisim_call("OCISessionEnd " + ocisim_name(svc) + " " + ocisim_name(errh) + " " + ocisim_name(session));
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  if (!s || !s->db) return invalid_handle;
  sqlite3_close(s->db);
  // Null marks the context as logged off: execute, commit and rollback then answer invalid_handle,
  // and OCISessionBegin can be called on it again.
  s->db = nullptr;
  return success;
}

OCISIM_EXPORT sword OCIAttrSet(void* target, ub4 type, void* value, ub4 size, ub4 attribute, void* errh) {
  std::string shown = attribute == attr_password ? "<redacted>"
                      : attribute == attr_username ? ocisim_text(static_cast<const text_t*>(value), sb4(size))
                                                    : ocisim_name(value);
  ocisim_call("OCIAttrSet " + ocisim_name(target) + " attr=" + std::to_string(attribute) + " value=" + shown + " " +
              ocisim_name(errh));
  // If the stated type is another one, 0 is passed as the wanted type. No handle is made with type
  // 0, so the branch is skipped, and a target that fits no branch ends as invalid_handle.
  if (auto* s = ocisim_as<ocisim_svc_s>(target, type == htype_svcctx ? htype_svcctx : 0)) {
    // The link is a plain pointer to the other handle. A value that is null or of the wrong type
    // sets it to null and still returns success; OCISessionBegin then refuses the context for lack
    // of a server.
    if (attribute == attr_server) s->server = ocisim_as<ocisim_server_s>(value, htype_server);
    else if (attribute == attr_session) s->session = ocisim_as<ocisim_session_s>(value, htype_session);
    else return error;
    return success;
  }
  if (auto* ses = ocisim_as<ocisim_session_s>(target, type == htype_session ? htype_session : 0)) {
    const std::string v = ocisim_text(static_cast<const text_t*>(value), sb4(size));
    if (attribute == attr_username) ses->user = v;
    else if (attribute == attr_password) ses->password = v;
    else return error;
    return success;
  }
  return invalid_handle;
}

OCISIM_EXPORT sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* size, ub4 attribute, void* errh) {
  ocisim_call("OCIAttrGet " + ocisim_name(target) + " attr=" + std::to_string(attribute) + " " + ocisim_name(errh));
  if (auto* st = ocisim_as<ocisim_stmt_s>(target, type == htype_stmt ? htype_stmt : 0)) {
    if (!value) return error;
    // Columns are filled by execute, so the count is 0 for a statement that is only prepared.
    if (attribute == attr_param_count) *static_cast<ub4*>(value) = ub4(st->columns.size());
    else if (attribute == attr_row_count) *static_cast<ub4*>(value) = st->row_count;
    else return error;
    return success;
  }
  if (auto* p = ocisim_as<ocisim_param_s>(target, type == dtype_param ? dtype_param : 0)) {
    if (!value) return error;
    switch (attribute) {
      // Hands out a pointer into the param, not a copy. It is valid until the statement is
      // prepared again or freed, and the length in size is the one to go by.
      case attr_name:
        if (!size) return error;
        *static_cast<const char**>(value) = p->column.name.c_str();
        *size = ub4(p->column.name.size());
        return success;
      // The width written differs by attribute: two bytes for type, size and precision, one signed
      // byte for scale. The caller's variable must have that width, or part of it keeps its old
      // contents.
      case attr_data_type: *static_cast<ub2*>(value) = p->column.type; return success;
      case attr_data_size: *static_cast<ub2*>(value) = p->column.size; return success;
      case attr_precision: *static_cast<sb2*>(value) = p->column.precision; return success;
      case attr_scale: *static_cast<signed char*>(value) = p->column.scale; return success;
      default: return error;
    }
  }
  return invalid_handle;
}

OCISIM_EXPORT sword OCIStmtPrepare(void* stmt, void* errh, const text_t* text, ub4 text_len, ub4, ub4) {
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  const std::string t = ocisim_text(text, sb4(text_len));
  ocisim_call("OCIStmtPrepare " + ocisim_name(stmt) + " " + ocisim_name(errh) + " " + t);
  if (!st || !err) return invalid_handle;
  err->set(0, "");
  st->text = t;
  // This deletes the bind, define and param objects, so pointers handed out for the previous text
  // become invalid and the program must bind and define again.
  st->binds.clear();
  st->defines.clear();
  st->params.clear();
  st->columns.clear();
  st->rows.clear();
  return success;
}

OCISIM_EXPORT sword OCIBindByPos(void* stmt, void** bind, void* errh, ub4 position, void* value, sb4 value_size,
                                 ub2 type, void* indicator, ub2*, ub2*, ub4, ub4*, ub4) {
  ocisim_call("OCIBindByPos " + ocisim_name(stmt) + " " + ocisim_name(errh) + " pos=" + std::to_string(position) +
              " type=" + std::to_string(type) + " size=" + std::to_string(value_size));
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!st || !err) return invalid_handle;
  // Floating point is accepted at 4 or 8 bytes only, because the size alone later tells a float
  // from a double.
  const bool known = type == sqlt_int || type == sqlt_uin || type == sqlt_str ||
                     (type == sqlt_flt && (value_size == 4 || value_size == 8));
  if (position == 0 || position > 1000 || !known || (type != sqlt_str && value_size < 4)) {
    err->set(1036, "ORA-01036: illegal variable name/number");
    return error;
  }
  // The vector grows to the position asked for, hence the limit of 1000 above. Binding position 3
  // first leaves 1 and 2 as null slots. Binding a position again replaces its object and deletes
  // the earlier one.
  if (st->binds.size() < position) st->binds.resize(position);
  auto b = std::make_unique<ocisim_bind_s>();
  b->value = value;
  b->size = value_size;
  b->dty = type;
  b->indicator = static_cast<sb2*>(indicator);
  if (bind) *bind = b.get();
  st->binds[position - 1] = std::move(b);
  return success;
}

OCISIM_EXPORT sword OCIStmtExecute(void* svc, void* stmt, void* errh, ub4 iters, ub4, const void*, void*, ub4 mode) {
  ocisim_call("OCIStmtExecute " + ocisim_name(svc) + " " + ocisim_name(stmt) + " " + ocisim_name(errh) +
              " iters=" + std::to_string(iters) + " mode=" + std::to_string(mode));
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!s || !st || !err || !s->db) return invalid_handle;
  err->set(0, "");
  // iters is logged and not passed on: no rows are delivered here, even when it is not 0, and the
  // program has to call OCIStmtFetch for them.
  return ocisim_execute(s, st, err, mode);
}

OCISIM_EXPORT sword OCIDefineByPos(void* stmt, void** define, void* errh, ub4 position, void* value, sb4 value_size,
                                   ub2 type, void* indicator, ub2* length, ub2*, ub4) {
  ocisim_call("OCIDefineByPos " + ocisim_name(stmt) + " " + ocisim_name(errh) + " pos=" + std::to_string(position) +
              " type=" + std::to_string(type) + " size=" + std::to_string(value_size));
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!st || !err) return invalid_handle;
  // The columns exist only after an execution, so a define before it fails with this error,
  // whatever the position.
  if (position == 0 || position > st->columns.size()) {
    err->set(1007, "ORA-01007: variable not in select list");
    return error;
  }
  const bool known = type == sqlt_int || type == sqlt_uin || type == sqlt_str || type == sqlt_odt ||
                     (type == sqlt_flt && (value_size == 4 || value_size == 8));
  if (!known || value_size <= 0 || (type != sqlt_str && value_size < 4) || (type == sqlt_odt && value_size < 8)) {
    err->set(3115, "ORA-03115: unsupported network datatype or representation");
    return error;
  }
  if (st->defines.size() < position) st->defines.resize(position);
  auto d = std::make_unique<ocisim_define_s>();
  d->value = value;
  d->size = value_size;
  d->dty = type;
  d->indicator = static_cast<sb2*>(indicator);
  d->length = length;
  if (define) *define = d.get();
  st->defines[position - 1] = std::move(d);
  return success;
}

// Fills up to `rows` rows into the defines, each array spaced by its
// element size (indicators by 2 bytes); fewer rows than asked end in
// OCI_NO_DATA, as Oracle answers. Zero rows cancel the cursor.
OCISIM_EXPORT sword OCIStmtFetch(void* stmt, void* errh, ub4 rows, ub2 orientation, ub4) {
  ocisim_call("OCIStmtFetch " + ocisim_name(stmt) + " " + ocisim_name(errh) + " rows=" + std::to_string(rows) +
              " orientation=" + std::to_string(orientation));
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!st || !err) return invalid_handle;
  err->set(0, "");
  // Asked before any row is consumed: a scripted failure leaves next where it was, and the
  // following fetch goes on with the same row.
  if (const sword rc = ocisim_call_fault(st->db, "OCIStmtFetch", err); rc != success && rc != success_with_info)
    return rc;
  if (rows == 0) {
    st->rows.clear();
    st->next = 0;
    return success;
  }
  ub4 filled = 0;
  // With 5 rows and fetches of 3, the first call fills 3 and returns success; the second fills 2
  // and returns no_data, so the caller must still use those 2. With 6 rows the second call returns
  // success and a third returns no_data with nothing filled.
  for (; filled < rows && st->next < st->rows.size(); ++filled) {
    const auto& row = st->rows[st->next++];
    ++st->row_count;
    for (size_t i = 0; i < st->defines.size() && i < row.size(); ++i) {
      ocisim_define_s* d = st->defines[i].get();
      if (!d) continue;
      // A NULL is told by the indicator alone: the value buffer keeps whatever it held, and
      // without an indicator the caller cannot see it.
      if (d->indicator) d->indicator[filled] = row[i].null ? -1 : 0;
      if (row[i].null || !d->value) continue;
      // Element filled of the array: for the third row of a fetch (filled = 2) and a size of 8,
      // the value goes to byte 16.
      char* at = static_cast<char*>(d->value) + size_t(filled) * size_t(d->size);
      ocisim_store(row[i], d->dty, at, d->size, d->length ? d->length + filled : nullptr);
    }
  }
  return filled < rows ? no_data : success;
}

OCISIM_EXPORT sword OCIParamGet(const void* handle, ub4 type, void* errh, void** param, ub4 position) {
  ocisim_call("OCIParamGet " + ocisim_name(handle) + " " + ocisim_name(errh) + " pos=" + std::to_string(position));
  auto* st = ocisim_as<ocisim_stmt_s>(handle, type == htype_stmt ? htype_stmt : 0);
  if (!st || !param) return invalid_handle;
  if (position == 0 || position > st->columns.size()) return error;
  // Descriptors of a statement go with it (no OCIDescriptorFree is bound).
  auto p = std::make_unique<ocisim_param_s>();
  // A copy, so the param stays readable when a later execution clears the columns. Each call adds
  // a new param, and they are kept until the next prepare or the end of the statement.
  p->column = st->columns[position - 1];
  *param = p.get();
  st->params.push_back(std::move(p));
  return success;
}

OCISIM_EXPORT sword OCITransCommit(void* svc, void* errh, ub4) {
  ocisim_call("OCITransCommit " + ocisim_name(svc) + " " + ocisim_name(errh));
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!s || !err || !s->db) return invalid_handle;
  err->set(0, "");
  // The commit is a row in the ocisim_log table, with no SQL COMMIT run here. It is written before
  // the scripted answer is taken, so a commit made to fail is recorded as well.
  ocisim_log(s->db, "commit", "");
  return ocisim_call_fault(s->db, "OCITransCommit", err);
}

#ifndef OCISIM_WITHOUT_ROLLBACK
// As with commit, the rollback is logged and no SQL ROLLBACK is run, so nothing is undone in the
// database. With OCISIM_WITHOUT_ROLLBACK defined the library does not export this name, and a
// lookup of it fails.
OCISIM_EXPORT sword OCITransRollback(void* svc, void* errh, ub4) {
  ocisim_call("OCITransRollback " + ocisim_name(svc) + " " + ocisim_name(errh));
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!s || !err || !s->db) return invalid_handle;
  err->set(0, "");
  ocisim_log(s->db, "rollback", "");
  return ocisim_call_fault(s->db, "OCITransRollback", err);
}
#endif

// The test side: the call log since the last clear, one line each, into
// out (at most size bytes with the terminator); the length it needs.
OCISIM_EXPORT size_t ocisim_calls(char* out, size_t size) {
  auto& c = ocisim_calls_log();
  std::lock_guard<std::mutex> g(c.lock);
  std::string all;
  for (const auto& l : c.lines) all += l + "\n";
  if (out && size) {
    const size_t n = std::min(all.size(), size - 1);
    std::memcpy(out, all.data(), n);
    out[n] = 0;
  }
  return all.size() + 1;
}

OCISIM_EXPORT void ocisim_clear_calls() {
  auto& c = ocisim_calls_log();
  std::lock_guard<std::mutex> g(c.lock);
  c.lines.clear();
}

// Counts binds, defines and params as well as the handles a program frees itself, since they share
// the base class. It falls back to 0 once the environments are freed.
OCISIM_EXPORT long ocisim_live_handles() { return ocisim_live.load(); }
