// The OCI client of a simulated Oracle home: the entry points of
// platform/oci.h over the home's SQLite database files (oci_catalogue.h).
#include <dlfcn.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oci_sim/oci_catalogue.h"
#include "platform/oci.h"

using namespace oci;

namespace {

constexpr uint32_t ocisim_magic = 0x0C15A11Cu;

struct ocisim_handle_s {
  uint32_t magic = ocisim_magic;
  ub4 type;
  explicit ocisim_handle_s(ub4 t) : type(t) {}
  virtual ~ocisim_handle_s() { magic = 0; }
};

struct ocisim_error_s : ocisim_handle_s {
  ocisim_error_s() : ocisim_handle_s(htype_error) {}
  sb4 code = 0;
  std::string message;
  void set(sb4 c, std::string m) {
    code = c;
    message = std::move(m);
  }
};

struct ocisim_server_s : ocisim_handle_s {
  ocisim_server_s() : ocisim_handle_s(htype_server) {}
  std::string connect_name;
};

struct ocisim_session_s : ocisim_handle_s {
  ocisim_session_s() : ocisim_handle_s(htype_session) {}
  std::string user, password;
};

struct ocisim_svc_s : ocisim_handle_s {
  ocisim_svc_s() : ocisim_handle_s(htype_svcctx) {}
  ~ocisim_svc_s() override { sqlite3_close(db); }
  ocisim_server_s* server = nullptr;
  ocisim_session_s* session = nullptr;
  sqlite3* db = nullptr;
  bool from_logon = false;
};

struct ocisim_bind_s : ocisim_handle_s {
  ocisim_bind_s() : ocisim_handle_s(htype_bind) {}
  std::string placeholder;
  void* value = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
};

struct ocisim_define_s : ocisim_handle_s {
  ocisim_define_s() : ocisim_handle_s(htype_define) {}
  void* value = nullptr;
  sb4 size = 0;
  sb2* indicator = nullptr;
  ub2* length = nullptr;
};

struct ocisim_param_s : ocisim_handle_s {
  ocisim_param_s() : ocisim_handle_s(dtype_param) {}
  std::string name;
};

struct ocisim_stmt_s : ocisim_handle_s {
  ocisim_stmt_s() : ocisim_handle_s(htype_stmt) {}
  std::string text;
  std::vector<std::unique_ptr<ocisim_bind_s>> binds;
  std::vector<std::unique_ptr<ocisim_define_s>> defines;
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  size_t next = 0;
};

struct ocisim_env_s : ocisim_handle_s {
  ocisim_env_s() : ocisim_handle_s(htype_env) {}
};

template <class T>
T* ocisim_as(const void* h, ub4 type) {
  auto* base = static_cast<ocisim_handle_s*>(const_cast<void*>(h));
  if (!base || base->magic != ocisim_magic || base->type != type) return nullptr;
  return static_cast<T*>(base);
}

std::string ocisim_text(const text_t* t, sb4 len) {
  if (!t) return {};
  if (len < 0) return reinterpret_cast<const char*>(t);
  return std::string(reinterpret_cast<const char*>(t), size_t(len));
}

// The home this library stands in: the folder above its own BIN folder.
std::string ocisim_home() {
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

void ocisim_log(sqlite3* db, const char* op, const std::string& detail) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "insert into ocisim_log(op, detail) values(?, ?)", -1, &s, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(s, 1, op, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, detail.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(s);
  sqlite3_finalize(s);
}

// A scripted fault of the text: its code and message, one use spent.
bool ocisim_fault(sqlite3* db, const std::string& text, ocisim_error_s* err) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "select rowid, code, message, remaining from ocisim_faults where text = ? and remaining != 0",
                         -1, &s, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  bool hit = false;
  int64_t row = 0, remaining = 0;
  if (sqlite3_step(s) == SQLITE_ROW) {
    hit = true;
    row = sqlite3_column_int64(s, 0);
    const auto* m = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    err->set(sqlite3_column_int(s, 1), m ? m : "");
    remaining = sqlite3_column_int64(s, 3);
  }
  sqlite3_finalize(s);
  if (hit && remaining > 0) {
    const std::string upd = "update ocisim_faults set remaining = remaining - 1 where rowid = " + std::to_string(row);
    sqlite3_exec(db, upd.c_str(), nullptr, nullptr, nullptr);
  }
  return hit;
}

// Opens the database the connect name names and checks the user; the
// error handle tells why not.
sqlite3* ocisim_open(const std::string& connect_name, const std::string& user, const std::string& password,
                     const char* logon_kind, ocisim_error_s* err) {
  const std::string file = ocisim::database_file(ocisim_home(), connect_name);
  sqlite3* db = nullptr;
  // Another session of the same database may be writing (its log): the
  // schema step waits for it rather than failing as an unknown name.
  const bool opened =
      !file.empty() && sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (opened) sqlite3_busy_timeout(db, 5000);
  if (!opened || !ocisim::ensure_schema(db)) {
    sqlite3_close(db);
    err->set(ora_unknown_connect, "ORA-12154: TNS:could not resolve the connect identifier specified");
    return nullptr;
  }
  if (ocisim_fault(db, logon_kind, err)) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_stmt* s = nullptr;
  bool allowed = false;
  if (sqlite3_prepare_v2(db, "select password from ocisim_users where lower(name) = lower(?)", -1, &s, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(s, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (p && password == p) allowed = true;
    }
    sqlite3_finalize(s);
  }
  if (!allowed || user.empty()) {
    sqlite3_close(db);
    err->set(ora_logon_denied, "ORA-01017: invalid username/password; logon denied");
    return nullptr;
  }
  ocisim_log(db, logon_kind, user + "@" + connect_name);
  return db;
}

sword ocisim_execute(ocisim_svc_s* svc, ocisim_stmt_s* st, ocisim_error_s* err) {
  st->columns.clear();
  st->rows.clear();
  st->next = 0;
  std::string detail = st->text;
  for (const auto& b : st->binds) {
    detail += " " + b->placeholder + "=";
    if (b->dty == sqlt_int && b->value) detail += std::to_string(*static_cast<int32_t*>(b->value));
    else if (b->value) detail += ocisim_text(static_cast<text_t*>(b->value), -1);
  }
  ocisim_log(svc->db, "execute", detail);
  if (ocisim_fault(svc->db, st->text, err)) return error;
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
  for (const auto& b : st->binds) {
    const int at = sqlite3_bind_parameter_index(s, b->placeholder.c_str());
    if (at == 0 && !own.empty()) continue;  // the database's own answer need not use it
    if (at == 0) {
      sqlite3_finalize(s);
      err->set(1036, "ORA-01036: illegal variable name/number");
      return error;
    }
    if (b->dty == sqlt_int && b->value) sqlite3_bind_int(s, at, *static_cast<int32_t*>(b->value));
    else if (b->value) sqlite3_bind_text(s, at, static_cast<const char*>(b->value), -1, SQLITE_TRANSIENT);
  }
  const int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) st->columns.emplace_back(sqlite3_column_name(s, i));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<std::optional<std::string>> row;
    for (int i = 0; i < n; ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      row.push_back(t ? std::optional<std::string>(t) : std::nullopt);
    }
    st->rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    err->set(600, "ORA-00600: internal error code");
    return error;
  }
  return success;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) sword OCIEnvCreate(void** envp, ub4, void*, void*, void*, void*, size_t,
                                                          void**) {
  if (!envp) return invalid_handle;
  *envp = new ocisim_env_s;
  return success;
}

__attribute__((visibility("default"))) sword OCIHandleAlloc(const void* parent, void** handle, ub4 type, size_t,
                                                            void**) {
  if (!ocisim_as<ocisim_env_s>(parent, htype_env) || !handle) return invalid_handle;
  switch (type) {
    case htype_error: *handle = new ocisim_error_s; break;
    case htype_svcctx: *handle = new ocisim_svc_s; break;
    case htype_stmt: *handle = new ocisim_stmt_s; break;
    case htype_server: *handle = new ocisim_server_s; break;
    case htype_session: *handle = new ocisim_session_s; break;
    default: return invalid_handle;
  }
  return success;
}

__attribute__((visibility("default"))) sword OCIHandleFree(void* handle, ub4 type) {
  auto* base = static_cast<ocisim_handle_s*>(handle);
  if (!base || base->magic != ocisim_magic || base->type != type) return invalid_handle;
  delete base;
  return success;
}

__attribute__((visibility("default"))) sword OCIErrorGet(void* handle, ub4 record, text_t*, sb4* code, text_t* buffer,
                                                         ub4 size, ub4 type) {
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

__attribute__((visibility("default"))) sword OCILogon(void* env, void* errh, void** svc, const text_t* user,
                                                      ub4 user_len, const text_t* password, ub4 password_len,
                                                      const text_t* db, ub4 db_len) {
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!ocisim_as<ocisim_env_s>(env, htype_env) || !err || !svc) return invalid_handle;
  err->set(0, "");
  sqlite3* handle = ocisim_open(ocisim_text(db, sb4(db_len)), ocisim_text(user, sb4(user_len)),
                                ocisim_text(password, sb4(password_len)), "OCILogon", err);
  if (!handle) return error;
  auto* s = new ocisim_svc_s;
  s->db = handle;
  s->from_logon = true;
  *svc = s;
  return success;
}

__attribute__((visibility("default"))) sword OCILogoff(void* svc, void*) {
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  if (!s || !s->from_logon) return invalid_handle;
  delete s;
  return success;
}

__attribute__((visibility("default"))) sword OCIServerAttach(void* server, void* errh, const text_t* db, sb4 db_len,
                                                             ub4) {
  auto* srv = ocisim_as<ocisim_server_s>(server, htype_server);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!srv || !err) return invalid_handle;
  err->set(0, "");
  srv->connect_name = ocisim_text(db, db_len);
  if (ocisim::database_file(ocisim_home(), srv->connect_name).empty()) {
    err->set(ora_unknown_connect, "ORA-12154: TNS:could not resolve the connect identifier specified");
    return error;
  }
  return success;
}

__attribute__((visibility("default"))) sword OCIServerDetach(void* server, void*, ub4) {
  return ocisim_as<ocisim_server_s>(server, htype_server) ? success : invalid_handle;
}

__attribute__((visibility("default"))) sword OCISessionBegin(void* svc, void* errh, void* session, ub4, ub4) {
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  auto* ses = ocisim_as<ocisim_session_s>(session, htype_session);
  if (!s || !err || !ses || !s->server) return invalid_handle;
  err->set(0, "");
  sqlite3* handle = ocisim_open(s->server->connect_name, ses->user, ses->password, "OCISessionBegin", err);
  if (!handle) return error;
  sqlite3_close(s->db);
  s->db = handle;
  return success;
}

__attribute__((visibility("default"))) sword OCISessionEnd(void* svc, void*, void*, ub4) {
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  if (!s) return invalid_handle;
  sqlite3_close(s->db);
  s->db = nullptr;
  return success;
}

__attribute__((visibility("default"))) sword OCIAttrSet(void* target, ub4 type, void* value, ub4 size, ub4 attribute,
                                                        void*) {
  if (auto* s = ocisim_as<ocisim_svc_s>(target, type == htype_svcctx ? htype_svcctx : 0)) {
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

__attribute__((visibility("default"))) sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* size,
                                                        ub4 attribute, void*) {
  if (auto* st = ocisim_as<ocisim_stmt_s>(target, type == htype_stmt ? htype_stmt : 0)) {
    if (attribute != attr_param_count || !value) return error;
    *static_cast<ub4*>(value) = ub4(st->columns.size());
    return success;
  }
  if (auto* p = ocisim_as<ocisim_param_s>(target, type == dtype_param ? dtype_param : 0)) {
    if (attribute == attr_name && value && size) {
      *static_cast<const char**>(value) = p->name.c_str();
      *size = ub4(p->name.size());
      return success;
    }
    if (attribute == attr_data_type && value) {
      *static_cast<ub2*>(value) = sqlt_str;
      return success;
    }
    return error;
  }
  return invalid_handle;
}

__attribute__((visibility("default"))) sword OCIStmtPrepare(void* stmt, void* errh, const text_t* text, ub4 text_len,
                                                            ub4, ub4) {
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!st || !err) return invalid_handle;
  err->set(0, "");
  st->text = ocisim_text(text, sb4(text_len));
  st->binds.clear();
  st->defines.clear();
  st->columns.clear();
  st->rows.clear();
  return success;
}

__attribute__((visibility("default"))) sword OCIBindByName(void* stmt, void** bind, void* errh,
                                                           const text_t* placeholder, sb4 placeholder_len, void* value,
                                                           sb4 value_size, ub2 type, void*, ub2*, ub2*, ub4, ub4*,
                                                           ub4) {
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  if (!st || !ocisim_as<ocisim_error_s>(errh, htype_error)) return invalid_handle;
  auto b = std::make_unique<ocisim_bind_s>();
  b->placeholder = ocisim_text(placeholder, placeholder_len);
  b->value = value;
  b->size = value_size;
  b->dty = type;
  if (bind) *bind = b.get();
  st->binds.push_back(std::move(b));
  return success;
}

__attribute__((visibility("default"))) sword OCIStmtExecute(void* svc, void* stmt, void* errh, ub4, ub4, const void*,
                                                            void*, ub4) {
  auto* s = ocisim_as<ocisim_svc_s>(svc, htype_svcctx);
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!s || !st || !err || !s->db) return invalid_handle;
  err->set(0, "");
  return ocisim_execute(s, st, err);
}

__attribute__((visibility("default"))) sword OCIDefineByPos(void* stmt, void** define, void* errh, ub4 position,
                                                            void* value, sb4 value_size, ub2, void* indicator,
                                                            ub2* length, ub2*, ub4) {
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  auto* err = ocisim_as<ocisim_error_s>(errh, htype_error);
  if (!st || !err) return invalid_handle;
  if (position == 0 || position > st->columns.size()) {
    err->set(1007, "ORA-01007: variable not in select list");
    return error;
  }
  if (st->defines.size() < position) st->defines.resize(position);
  auto d = std::make_unique<ocisim_define_s>();
  d->value = value;
  d->size = value_size;
  d->indicator = static_cast<sb2*>(indicator);
  d->length = length;
  if (define) *define = d.get();
  st->defines[position - 1] = std::move(d);
  return success;
}

__attribute__((visibility("default"))) sword OCIStmtFetch(void* stmt, void* errh, ub4, ub2, ub4) {
  auto* st = ocisim_as<ocisim_stmt_s>(stmt, htype_stmt);
  if (!st || !ocisim_as<ocisim_error_s>(errh, htype_error)) return invalid_handle;
  if (st->next >= st->rows.size()) return no_data;
  const auto& row = st->rows[st->next++];
  for (size_t i = 0; i < st->defines.size() && i < row.size(); ++i) {
    ocisim_define_s* d = st->defines[i].get();
    if (!d) continue;
    if (d->indicator) *d->indicator = row[i] ? 0 : -1;
    if (!row[i] || !d->value || d->size <= 0) continue;
    const size_t n = std::min<size_t>(row[i]->size(), size_t(d->size) - 1);
    std::memcpy(d->value, row[i]->data(), n);
    static_cast<char*>(d->value)[n] = 0;
    if (d->length) *d->length = ub2(n);
  }
  return success;
}

__attribute__((visibility("default"))) sword OCIParamGet(const void* handle, ub4 type, void*, void** param,
                                                         ub4 position) {
  auto* st = ocisim_as<ocisim_stmt_s>(handle, type == htype_stmt ? htype_stmt : 0);
  if (!st || !param) return invalid_handle;
  if (position == 0 || position > st->columns.size()) return error;
  auto* p = new ocisim_param_s;
  p->name = st->columns[position - 1];
  *param = p;
  return success;
}

__attribute__((visibility("default"))) sword OCIDescriptorFree(void* descriptor, ub4 type) {
  auto* p = ocisim_as<ocisim_param_s>(descriptor, type == dtype_param ? dtype_param : 0);
  if (!p) return invalid_handle;
  delete p;
  return success;
}

__attribute__((visibility("default"))) sword OCITerminate(ub4) { return success; }

}  // extern "C"
