// The Oracle call interface as an Oracle home's client library exports it
// ("<home>/BIN/oci.dll"): the handle kinds, attribute and type codes and the
// entry points the engine binds by name once it has loaded the library
// (platform/dynlib.h). Nothing here is linked: a caller looks every function
// up in the library it loaded.
//
//   auto* logon = reinterpret_cast<oci::logon_f*>(plat::get_proc_address(lib, oci::logon_name));
#pragma once
#include <cstddef>
#include <cstdint>

namespace oci {

using sword = int32_t;
using ub4 = uint32_t;
using sb4 = int32_t;
using ub2 = uint16_t;
using sb2 = int16_t;
using text_t = unsigned char;

// Results.
inline constexpr sword success = 0;
inline constexpr sword success_with_info = 1;
inline constexpr sword error = -1;
inline constexpr sword invalid_handle = -2;
inline constexpr sword need_data = 99;
inline constexpr sword no_data = 100;
inline constexpr sword still_executing = -3123;
inline constexpr sword continue_status = -24200;

// Handle kinds (OCIHandleAlloc, OCIAttrSet/Get) and the parameter descriptor.
inline constexpr ub4 htype_env = 1;
inline constexpr ub4 htype_error = 2;
inline constexpr ub4 htype_svcctx = 3;
inline constexpr ub4 htype_stmt = 4;
inline constexpr ub4 htype_bind = 5;
inline constexpr ub4 htype_define = 6;
inline constexpr ub4 htype_server = 8;
inline constexpr ub4 htype_session = 9;
inline constexpr ub4 dtype_param = 53;

// Attributes. Of a column's parameter descriptor: the data type and data
// size as ub2, the precision as sb2, the scale as sb1, the name as a text
// pointer with its length; the row count of a statement as ub4.
inline constexpr ub4 attr_data_size = 1;
inline constexpr ub4 attr_data_type = 2;
inline constexpr ub4 attr_name = 4;
inline constexpr ub4 attr_precision = 5;
inline constexpr ub4 attr_scale = 6;
inline constexpr ub4 attr_row_count = 9;
inline constexpr ub4 attr_server = 6;
inline constexpr ub4 attr_session = 7;
inline constexpr ub4 attr_param_count = 18;
inline constexpr ub4 attr_username = 22;
inline constexpr ub4 attr_password = 23;

// External data types of binds, defines and column descriptors.
inline constexpr ub2 sqlt_chr = 1;
inline constexpr ub2 sqlt_num = 2;
inline constexpr ub2 sqlt_int = 3;
inline constexpr ub2 sqlt_flt = 4;
inline constexpr ub2 sqlt_str = 5;
inline constexpr ub2 sqlt_lng = 8;
inline constexpr ub2 sqlt_vcs = 9;
inline constexpr ub2 sqlt_dat = 12;
inline constexpr ub2 sqlt_bin = 23;
inline constexpr ub2 sqlt_uin = 68;
inline constexpr ub2 sqlt_afc = 96;
inline constexpr ub2 sqlt_odt = 156;
inline constexpr ub2 sqlt_timestamp = 187;

// The date as an SQLT_ODT define or bind carries it.
struct date_s {
  sb2 year;
  uint8_t month, day, hour, minute, second;
  uint8_t pad;
};
static_assert(sizeof(date_s) == 8);

// Modes and languages.
inline constexpr ub4 mode_default = 0;
inline constexpr ub4 mode_threaded = 1;
inline constexpr ub4 ntv_syntax = 1;
inline constexpr ub4 cred_rdbms = 1;
inline constexpr ub4 sysdba = 2;
inline constexpr ub4 commit_on_success = 0x20;
inline constexpr ub2 fetch_next = 2;

// Oracle error numbers the engine tells apart.
inline constexpr sb4 ora_table_missing = 942;
inline constexpr sb4 ora_logon_denied = 1017;
inline constexpr sb4 ora_unknown_connect = 12154;

// The entry points, each as its function type and exported name.
using env_create_f = sword(void** envp, ub4 mode, void* ctxp, void* malocfp, void* ralocfp, void* mfreefp,
                           size_t xtramem, void** usrmempp);
using handle_alloc_f = sword(const void* parent, void** handle, ub4 type, size_t xtramem, void** usrmempp);
using handle_free_f = sword(void* handle, ub4 type);
using error_get_f = sword(void* handle, ub4 record, text_t* sqlstate, sb4* code, text_t* buffer, ub4 size,
                          ub4 type);
using logon_f = sword(void* env, void* err, void** svc, const text_t* user, ub4 user_len, const text_t* password,
                      ub4 password_len, const text_t* db, ub4 db_len);
using logoff_f = sword(void* svc, void* err);
using server_attach_f = sword(void* server, void* err, const text_t* db, sb4 db_len, ub4 mode);
using server_detach_f = sword(void* server, void* err, ub4 mode);
using session_begin_f = sword(void* svc, void* err, void* session, ub4 credentials, ub4 mode);
using session_end_f = sword(void* svc, void* err, void* session, ub4 mode);
using attr_set_f = sword(void* target, ub4 target_type, void* value, ub4 size, ub4 attribute, void* err);
using attr_get_f = sword(const void* target, ub4 target_type, void* value, ub4* size, ub4 attribute, void* err);
using stmt_prepare_f = sword(void* stmt, void* err, const text_t* text, ub4 text_len, ub4 language, ub4 mode);
using bind_by_pos_f = sword(void* stmt, void** bind, void* err, ub4 position, void* value, sb4 value_size, ub2 type,
                            void* indicator, ub2* length, ub2* code, ub4 max_array, ub4* current, ub4 mode);
using trans_commit_f = sword(void* svc, void* err, ub4 flags);
using trans_rollback_f = sword(void* svc, void* err, ub4 flags);
using stmt_execute_f = sword(void* svc, void* stmt, void* err, ub4 iters, ub4 row_offset, const void* snap_in,
                             void* snap_out, ub4 mode);
using define_by_pos_f = sword(void* stmt, void** define, void* err, ub4 position, void* value, sb4 value_size,
                              ub2 type, void* indicator, ub2* length, ub2* code, ub4 mode);
using stmt_fetch_f = sword(void* stmt, void* err, ub4 rows, ub2 orientation, ub4 mode);
using param_get_f = sword(const void* handle, ub4 type, void* err, void** param, ub4 position);

inline constexpr const char* env_create_name = "OCIEnvCreate";
inline constexpr const char* handle_alloc_name = "OCIHandleAlloc";
inline constexpr const char* handle_free_name = "OCIHandleFree";
inline constexpr const char* error_get_name = "OCIErrorGet";
inline constexpr const char* logon_name = "OCILogon";
inline constexpr const char* logoff_name = "OCILogoff";
inline constexpr const char* server_attach_name = "OCIServerAttach";
inline constexpr const char* server_detach_name = "OCIServerDetach";
inline constexpr const char* session_begin_name = "OCISessionBegin";
inline constexpr const char* session_end_name = "OCISessionEnd";
inline constexpr const char* attr_set_name = "OCIAttrSet";
inline constexpr const char* attr_get_name = "OCIAttrGet";
inline constexpr const char* stmt_prepare_name = "OCIStmtPrepare";
inline constexpr const char* bind_by_pos_name = "OCIBindByPos";
inline constexpr const char* trans_commit_name = "OCITransCommit";
inline constexpr const char* trans_rollback_name = "OCITransRollback";
inline constexpr const char* stmt_execute_name = "OCIStmtExecute";
inline constexpr const char* define_by_pos_name = "OCIDefineByPos";
inline constexpr const char* stmt_fetch_name = "OCIStmtFetch";
inline constexpr const char* param_get_name = "OCIParamGet";

// The twenty names, in the order the wrapper binds them.
inline constexpr const char* entry_point_names[] = {
    error_get_name,   logon_name,        handle_free_name,   handle_alloc_name, env_create_name,
    logoff_name,      trans_commit_name, trans_rollback_name, bind_by_pos_name, stmt_prepare_name,
    stmt_execute_name, define_by_pos_name, param_get_name,   attr_get_name,     stmt_fetch_name,
    server_attach_name, server_detach_name, session_begin_name, session_end_name, attr_set_name};

}  // namespace oci
