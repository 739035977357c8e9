// The logon exchange of management peers, client side.
//
//   authentication_client_c client;
//   client.set_credentials(0, domain, user, password);   // or none: own identity
//   client.authorize_start(&request, spn);
//   ... send; for each reply:
//   authentication_server_c::response_s r; r.load_from_xml_tree(&reply);
//   client.authorize_continue(&r, &request, &more, message);  // send again while more
//   client.granted_level();
//
// Kind 0 is "Negotiate" through sspi_client_c, kind 1 the password kind (the
// credential record travels encrypted under the deployment's second key).
#pragma once
#include <cstdint>

#include "authentication/auth_server.h"
#include "mtk/sync.h"

class utl_stream_c;

class sspi_client_c : public sspi_base_c {
 public:
  // Outbound credentials: explicit when user and password are both given,
  // else the process's own.
  uint32_t initialize(const char* domain, const char* user, const char* password);
  uint32_t start(void** token, uint32_t* length, const char* target);
  uint32_t continue_auth(const void* token, uint32_t length, void** out, uint32_t* out_length, const char* target);
};

class authentication_client_c {
 public:
  authentication_client_c();
  ~authentication_client_c();
  authentication_client_c(const authentication_client_c&) = delete;
  authentication_client_c& operator=(const authentication_client_c&) = delete;

  void clear();
  bool set_credentials(int32_t kind, const char* domain, const char* user, const char* password);
  bool authorize_start(xml_tree_c* request, const char* target);
  bool authorize_continue(authentication_server_c::response_s* reply, xml_tree_c* request, bool* more,
                          char* message);
  // Appends "domain\user" of the process owner (asked once, then kept).
  void get_current_user_name(utl_stream_c& out);
  bool _put_password_record(const authentication_server_c::response_s* reply, xml_tree_c* request);

  int32_t granted_level() const { return _granted_level; }
  int32_t kind() const { return _kind; }
  const char* user_name() const { return _user; }
  const char* domain() const { return _domain; }
  bool has_sspi_client() const { return _sspi != nullptr; }
  int32_t owner_id() const { return _owner_id; }
  void set_owner_id(int32_t id) { _owner_id = id; }
  mtk_crit_section_c& lock() { return _lock; }

  // How many times the process owner was looked up (for tests).
  static uint64_t owner_lookups();

 private:
  sspi_client_c* _sspi = nullptr;
  int32_t _granted_level = 0;
  int32_t _kind = 0;
  char* _user = nullptr;
  char* _password = nullptr;
  char* _domain = nullptr;
  char* _target = nullptr;
  int32_t _owner_id = 0;
  int32_t _protection_mode = 0;
  mtk_crit_section_c _lock;
};
