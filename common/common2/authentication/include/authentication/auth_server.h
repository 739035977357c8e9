// The logon exchange of management peers, server side: the SSPI "Negotiate"
// context, the request and reply values in the "Gen" item of an engine
// message's tree, the permission level that a completed logon grants, and the
// password kind.
//
//   authentication_server_c server;
//   if (server.initialize()) server.authorize(&more, &request, &reply);
//   ... while more, feed the next request of the same connection ...
//   int level = server.permission_level();
//
// Request: "Type" (0 first, 1 continuation), "auth_type", "data_len",
// "void_data" (Base64 of the token). Reply: "permissions", "ret_code" (0
// complete, 234 another step, else a Windows error), "data_len", "void_data"
// (the token, or the message with its NUL when there is one), "msg_len".
// Tokens, passwords and keys never reach the trace.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/sspi.h"
#include "platform/wintoken.h"

class xml_tree_c;

// Permission levels of a connection.
enum : int32_t { perm_not_permitted = 0, perm_read_only = 1, perm_read_write = 2, perm_super_user = 3 };
// "Not Permitted", "Read only User", "Read/Write User", "Super User"; others "Not Permitted".
const char* permission_level_name(int32_t level);

// Values of the "Gen" item of a tree. Readers give false (output untouched)
// when the tree has no "Gen" item or the value is missing.
namespace auth_values_n {
bool get_int64(const xml_tree_c* tree, const char* name, int64_t* value);
bool get_text(const xml_tree_c* tree, const char* name, const char** text);
bool set_int(xml_tree_c* tree, const char* name, int64_t value);
bool set_uint(xml_tree_c* tree, const char* name, uint64_t value);
// Sets the Base64 of the bytes and "data_len" to length.
bool set_bytes(xml_tree_c* tree, const char* name, const void* bytes, size_t length);
// Decodes the named Base64 text; at most capacity bytes are kept, *length
// receives how many. False when missing or not Base64.
bool get_bytes(const xml_tree_c* tree, const char* name, void* out, size_t capacity, size_t* length);
}  // namespace auth_values_n

class sspi_base_c {
 public:
  sspi_base_c();
  virtual ~sspi_base_c();
  sspi_base_c(const sspi_base_c&) = delete;
  sspi_base_c& operator=(const sspi_base_c&) = delete;

  // The function table and "Negotiate"'s maximum token size: a Windows error.
  uint32_t initialize();
  // The result of a step's status (0, 234 or an error); on 0 and 234 the
  // output token and its length (the token may be null).
  uint32_t complete_token(int32_t status, plat::sec_buffer_s* output, void** token, uint32_t* length);
  void free_context_buffer(void* buffer);
  // "<system text> Error number: <hex>\n" traced at note level and copied
  // into text (4096 bytes) when given.
  void trace_last_error(uint32_t code, char* text = nullptr);
  void trace_package_name();
  uint32_t max_token() const { return _max_token; }

 protected:
  const plat::security_function_table_s* _table = nullptr;
  uint32_t _max_token = 0;
  plat::sspi_ctx_t _context = nullptr;
  plat::sspi_cred_t _credentials = nullptr;
  bool _has_credentials = false;
  bool _has_context = false;
};

class sspi_server_c : public sspi_base_c {
 public:
  // Inbound credentials of "Negotiate".
  uint32_t initialize();
  // 0 complete, 234 continue, or an error; *out from the package (free_context_buffer).
  uint32_t accept(const void* token, uint32_t length, void** out, uint32_t* out_length);
  // The client's token of the completed context; the caller closes it.
  uint32_t get_client_token(plat::token_t* token);
};

class authentication_server_c : public sspi_server_c {
 public:
  // Largest credential record of the password kind, and the longest string in it.
  static constexpr uint32_t max_password_record = 4096;
  static constexpr size_t max_password_string = 271;

  struct response_s {
    int32_t permissions = 0;
    uint32_t ret_code = 31;
    unsigned char* data = nullptr;  // see owns_data
    uint32_t data_len = 0;
    char message[4096] = {};
    bool owns_data = false;  // data was allocated by load_from_xml_tree
    response_s() = default;
    ~response_s();
    response_s(const response_s&) = delete;
    response_s& operator=(const response_s&) = delete;
    bool save_to_xml_tree(xml_tree_c* tree) const;
    bool load_from_xml_tree(const xml_tree_c* tree);
    void set_message(const char* text);
  };

  authentication_server_c();

  bool initialize();
  // One request of Type 0 or 1; always true.
  bool authorize(bool* more, const xml_tree_c* request, xml_tree_c* reply);
  bool _authorize_sspi(bool* more, const xml_tree_c* request, xml_tree_c* reply);

  // The permission check of a completed logon: the server's own client
  // token when token is null (closed again), else the caller's (kept).
  int32_t _check_perm_after_auth(plat::token_t token, response_s* record);
  bool _is_consistent_user(plat::token_t token);
  bool _is_token_member(plat::token_t token, const void* sid);
  bool _get_token_user_info(plat::token_t token, char user[260], char domain[260], char sid_text[260]);

  // The password kind: one server step; and a complete local logon of a
  // name and password whose reply goes into reply (false: it did not start).
  bool _authorize_with_pswd(bool* more, const xml_tree_c* request, xml_tree_c* reply);
  bool _read_password_request(bool* more, const xml_tree_c* request, xml_tree_c* reply, char* user,
                              char* password, char* domain, uint32_t* error);
  static bool authorize_with_passsword(const char* logon_name, const char* password, xml_tree_c* reply,
                                       const char* target, class authentication_client_c* client);

  static void _reply_error(xml_tree_c* reply, uint32_t ret_code, const char* message);

  int32_t permission_level() const { return _permission_level; }
  bool usable() const { return _usable; }

 private:
  int32_t _permission_level = 0;
  unsigned char _password_challenge[16] = {};
  bool _usable = true;
};
