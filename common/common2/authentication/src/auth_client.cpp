// The logon exchange, client side, and the password kind on both sides.
#include "authentication/auth_client.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authentication/access_token.h"
#include "authentication/sid.h"
#include "platform/deploy_secret.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace auth_values_n;

namespace {

std::atomic<uint64_t> g_owner_lookups{0};

char* dup_text(const char* s) {
  if (!s) return nullptr;
  const size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

void free_secret(char*& s) {
  if (s) {
    OPENSSL_cleanse(s, std::strlen(s));
    std::free(s);
  }
  s = nullptr;
}

std::u16string u16(const char* s) { return s ? plat::utf8_to_utf16(s) : std::u16string(); }

// Key bytes wiped when they go.
struct key_s {
  unsigned char bytes[32] = {};
  ~key_s() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct wiped_s {
  explicit wiped_s(size_t n) : bytes(n, 0) {}
  ~wiped_s() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::vector<unsigned char> bytes;
};

}  // namespace

// ---- sspi_client_c ------------------------------------------------------------------------

uint32_t sspi_client_c::initialize(const char* domain, const char* user, const char* password) {
  ZKTR_ENTRY("sspi_client_c::initialize");
  uint32_t r = sspi_base_c::initialize();
  if (r == 0) {
    std::u16string u = u16(user), d = u16(domain), p = u16(password);
    plat::sec_auth_identity_s id;
    const bool explicit_id = user && password;
    if (explicit_id) {
      id.user = u.c_str();
      id.domain = domain ? d.c_str() : nullptr;
      id.password = p.c_str();
    }
    const int32_t s = _table->acquire_credentials_handle(u"Negotiate", plat::SECPKG_CRED_OUTBOUND,
                                                         explicit_id ? &id : nullptr, &_credentials);
    OPENSSL_cleanse(p.data(), p.size() * sizeof(char16_t));
    if (s < 0) r = plat::lsa_nt_status_to_win_error(s);
    else _has_credentials = true;
  }
  if (r) trace_last_error(r);
  return r;
}

uint32_t sspi_client_c::start(void** token, uint32_t* length, const char* target) {
  ZKTR_ENTRY("sspi_client_c::start");
  if (!token || !length || !_has_credentials) {
    ZKTR_PRINT(TR_NOTE, "No credentials to start with\n");
    return 87;
  }
  const std::u16string t = u16(target);
  plat::sec_buffer_s output;
  const int32_t s = _table->initialize_security_context(_credentials, &_context, target ? t.c_str() : nullptr,
                                                        nullptr, 0, &output);
  if (s < 0) {
    const uint32_t e = plat::lsa_nt_status_to_win_error(s);
    ZKTR_PRINT(TR_NOTE, "InitializeSecurityContext failed: 0x%08X (%u)\n", static_cast<unsigned>(s), e);
    return e;
  }
  _has_context = true;
  return complete_token(s, &output, token, length);
}

uint32_t sspi_client_c::continue_auth(const void* token, uint32_t length, void** out, uint32_t* out_length,
                                      const char* target) {
  ZKTR_ENTRY("sspi_client_c::continue_auth");
  if (!token || !out || !out_length || !_has_credentials || !_has_context) {
    ZKTR_PRINT(TR_NOTE, "No token, credentials or context to continue with\n");
    return 87;
  }
  const std::u16string t = u16(target);
  plat::sec_buffer_s output;
  const int32_t s = _table->initialize_security_context(_credentials, &_context, target ? t.c_str() : nullptr,
                                                        token, length, &output);
  if (s < 0) {
    const uint32_t e = plat::lsa_nt_status_to_win_error(s);
    ZKTR_PRINT(TR_NOTE, "InitializeSecurityContext failed: 0x%08X (%u)\n", static_cast<unsigned>(s), e);
    return e;
  }
  return complete_token(s, &output, out, out_length);
}

// ---- authentication_client_c ------------------------------------------------------------

authentication_client_c::authentication_client_c() = default;

authentication_client_c::~authentication_client_c() { clear(); }

uint64_t authentication_client_c::owner_lookups() { return g_owner_lookups.load(); }

void authentication_client_c::clear() {
  delete _sspi;
  _sspi = nullptr;
  std::free(_user);
  _user = nullptr;
  free_secret(_password);
  std::free(_domain);
  _domain = nullptr;
  std::free(_target);
  _target = nullptr;
  _granted_level = 0;
  _owner_id = 0;
}

bool authentication_client_c::set_credentials(int32_t kind, const char* domain, const char* user,
                                              const char* password) {
  ZKTR_ENTRY("authentication_client_c::set_credentials");
  clear();
  _kind = kind;
  _protection_mode = 2;
  if (kind == 1 && (!user || !password)) return false;
  if (user) {
    _user = dup_text(user);
    if (domain) _domain = dup_text(domain);
  }
  if (kind == 1) {
    _password = dup_text(password);
    return true;
  }
  _sspi = new sspi_client_c;
  return _sspi->initialize(domain, user, password) == 0;
}

bool authentication_client_c::authorize_start(xml_tree_c* request, const char* target) {
  ZKTR_ENTRY("authentication_client_c::authorize_start");
  _granted_level = 0;
  ZKTR_PRINT(TR_NOTE, _kind == 1 ? "Start authorize \"UNIX\"\n" : "Start authorize \"Negotiate\"\n");
  set_int(request, "Type", 0);
  if (target) {
    std::free(_target);
    _target = dup_text(target);
  }
  if (!_sspi) {
    set_int(request, "auth_type", 1);
    set_int(request, "ret_code", 1);
    return _user != nullptr;
  }
  set_int(request, "auth_type", 0);
  void* token = nullptr;
  uint32_t length = 0;
  const uint32_t r = _sspi->start(&token, &length, _target);
  if (r == plat::ERROR_MORE_DATA && token && length) {
    set_bytes(request, "void_data", token, length);
    _sspi->free_context_buffer(token);
    set_int(request, "auth_type", -1);
    return true;
  }
  _sspi->free_context_buffer(token);
  ZKTR_PRINT(TR_NOTE, "Unable to start the exchange (%u)\n", r);
  return false;
}

bool authentication_client_c::authorize_continue(authentication_server_c::response_s* reply, xml_tree_c* request,
                                                 bool* more, char* message) {
  ZKTR_ENTRY("authentication_client_c::authorize_continue");
  *more = false;
  if (_sspi && reply->ret_code == plat::ERROR_MORE_DATA) {
    void* out = nullptr;
    uint32_t out_len = 0;
    const uint32_t r = reply->data ? _sspi->continue_auth(reply->data, reply->data_len, &out, &out_len, _target) : 87;
    if (r != 0 && r != plat::ERROR_MORE_DATA) {
      _sspi->trace_last_error(r, message);
      _sspi->free_context_buffer(out);
      return false;
    }
    set_int(request, "Type", 1);
    set_int(request, "auth_type", 0);
    set_bytes(request, "void_data", out, out_len);
    set_int(request, "auth_type", -1);
    *more = true;
    _sspi->free_context_buffer(out);
    return true;
  }
  if (!_sspi && reply->ret_code == plat::ERROR_MORE_DATA) {
    set_int(request, "Type", 1);
    set_int(request, "auth_type", 1);
    if (!_put_password_record(reply, request)) return false;
    *more = true;
    return true;
  }
  if (_sspi) _sspi->trace_package_name();
  if (reply->ret_code == 0 && reply->permissions != 0) {
    _granted_level = reply->permissions;
    return true;
  }
  if (message) {
    std::memcpy(message, reply->message, std::strlen(reply->message) + 1);
  }
  return true;
}

void authentication_client_c::get_current_user_name(utl_stream_c& out) {
  ZKTR_ENTRY("authentication_client_c::get_current_user_name");
  if (_domain) out << _domain << "\\";
  if (_user) {
    out << _user;
    return;
  }
  out.truncate(0);
  {
    mtk_lock_c hold(&current_process_access_token_n::token_lock());
    ++g_owner_lookups;
    plat::token_t t = nullptr;
    if (plat::open_process_token(plat::TOKEN_QUERY, &t)) {
      plat::sid_and_attributes_s u;
      if (plat::get_token_user(t, &u)) {
        utl_stream_c account, domain;
        bool found = false;
        if (lookup_account_by_sid(u.sid.data(), account, domain, found) && found) {
          if (account.length()) _user = dup_text(account.c_str());
          if (domain.length()) _domain = dup_text(domain.c_str());
        }
      }
      plat::close_token(t);
    }
  }
  if (_domain) out << _domain << "\\";
  if (_user) out << _user;
}

bool authentication_client_c::_put_password_record(const authentication_server_c::response_s* reply,
                                                   xml_tree_c* request) {
  ZKTR_ENTRY("authentication_client_c::_put_password_record");
  if (!_user) return false;
  if (!reply) return set_int(request, "ret_code", 1);
  if (reply->data_len != 16 || !reply->data) return false;
  base_serial_data_c record;
  record.append_string(_user);
  record.append_string(_password ? _password : "");
  record.append_string(_domain ? _domain : "");
  const size_t n = record.get_size();
  const size_t padded = aes_padded_size(n);
  wiped_s sealed(padded);
  key_s first, second;
  wiped_s sealed_key(32);
  bool ok = plat::protected_value_first_key(first.bytes) && plat::protected_value_second_key(second.bytes) &&
            aes_cbc_encrypt(n, record.get_data(), padded, sealed.bytes.data(), second.bytes) &&
            aes_cbc_encrypt(32, second.bytes, 32, sealed_key.bytes.data(), first.bytes);
  OPENSSL_cleanse(const_cast<unsigned char*>(record.get_data()), record.get_capacity());
  if (!ok) return false;
  return set_bytes(request, "uuid_key", sealed_key.bytes.data(), 32) && set_int(request, "ret_code", 0) &&
         set_bytes(request, "void_data", sealed.bytes.data(), padded);
}

// ---- password kind, server side ---------------------------------------------------------

bool authentication_server_c::_read_password_request(bool* more, const xml_tree_c* request, xml_tree_c* reply,
                                                     char* user, char* password, char* domain, uint32_t* error) {
  ZKTR_ENTRY("authentication_server_c::_read_password_request");
  *error = 31;
  int64_t type = 0;
  if (!get_int64(request, "Type", &type) || type == 0) {
    const uint64_t a = utl_n::generate_unique_id64(), b = utl_n::generate_unique_id64();
    std::memcpy(_password_challenge, &a, 8);
    std::memcpy(_password_challenge + 8, &b, 8);
    *more = true;
    response_s r;
    r.ret_code = plat::ERROR_MORE_DATA;
    r.data = _password_challenge;
    r.data_len = 16;
    r.save_to_xml_tree(reply);
    r.data = nullptr;
    return true;
  }
  *more = false;
  int64_t data_len = 0;
  get_int64(request, "data_len", &data_len);
  // The record is whole blocks and never more than the format's buffer.
  if (data_len <= 0 || data_len > max_password_record || data_len % 16 != 0) {
    ZKTR_PRINT(TR_NOTE, "Credential record of %lld bytes refused\n", (long long)data_len);
    return false;
  }
  wiped_s sealed(max_password_record);
  size_t got = 0;
  get_bytes(request, "void_data", sealed.bytes.data(), static_cast<size_t>(data_len), &got);
  key_s key;
  const char* sealed_key_text = nullptr;
  if (get_text(request, "uuid_key", &sealed_key_text)) {
    wiped_s sealed_key(32);
    size_t n = 0;
    key_s first;
    if (!get_bytes(request, "uuid_key", sealed_key.bytes.data(), 32, &n) || n != 32 ||
        !plat::protected_value_first_key(first.bytes) ||
        !aes_cbc_decrypt(32, sealed_key.bytes.data(), key.bytes, first.bytes))
      return false;
  } else if (!plat::protected_value_second_key(key.bytes)) {
    return false;
  }
  wiped_s plain(static_cast<size_t>(data_len));
  if (!aes_cbc_decrypt(static_cast<size_t>(data_len), sealed.bytes.data(), plain.bytes.data(), key.bytes))
    return false;
  buffer_serial_data_c in(plain.bytes.data(), plain.bytes.size());
  in.rewind();
  char* outs[3] = {user, password, domain};
  for (char* out : outs) {
    size_t n = 0;
    const char* s = static_cast<const char*>(in.extract_sized(&n));
    if (!s || n == 0 || s[n - 1] != '\0' || std::strlen(s) + 1 != n) break;
    if (n - 1 > max_password_string) {
      // Never cut a name or password: a shortened one could be someone else's.
      *error = 1316;
      for (char* o : outs) OPENSSL_cleanse(o, max_password_string + 1);
      return false;
    }
    std::memcpy(out, s, n);
  }
  return true;
}

bool authentication_server_c::_authorize_with_pswd(bool* more, const xml_tree_c* request, xml_tree_c* reply) {
  ZKTR_ENTRY("authentication_server_c::_authorize_with_pswd");
  char user[max_password_string + 1] = {}, domain[max_password_string + 1] = {};
  wiped_s password(max_password_string + 1);
  char* pw = reinterpret_cast<char*>(password.bytes.data());
  uint32_t error = 31;
  if (!_read_password_request(more, request, reply, user, pw, domain, &error)) {
    *more = false;
    _reply_error(reply, error, nullptr);
    return false;
  }
  if (*more) return true;
  std::string logon = domain[0] ? std::string(domain) + "\\" + user : std::string(user);
  if (logon.size() > max_password_string) {
    *more = false;
    _reply_error(reply, 1316, nullptr);
    return false;
  }
  authorize_with_passsword(logon.c_str(), pw, reply, nullptr, nullptr);
  response_s r;
  r.load_from_xml_tree(reply);
  _permission_level = r.permissions;
  ZKTR_PRINT(TR_NOTE, "New authentication connection from %s\n", logon.c_str());
  return true;
}

bool authentication_server_c::authorize_with_passsword(const char* logon_name, const char* password,
                                                       xml_tree_c* reply, const char* target,
                                                       authentication_client_c* client) {
  ZKTR_ENTRY("authentication_server_c::authorize_with_passsword");
  std::string name = logon_name ? logon_name : "";
  if (name.size() > 4095) name.resize(4095);
  std::string user = name, domain;
  bool has_domain = false;
  if (size_t p = name.find('\\'); p != std::string::npos) {
    domain = name.substr(0, p);
    user = name.substr(p + 1);
    has_domain = true;
  } else if (size_t q = name.find('@'); q != std::string::npos) {
    user = name.substr(0, q);
    domain = name.substr(q + 1);
    has_domain = true;
  }
  std::unique_ptr<authentication_client_c> own;
  if (!client) {
    own = std::make_unique<authentication_client_c>();
    client = own.get();
  }
  if (!client->set_credentials(0, has_domain ? domain.c_str() : nullptr, user.c_str(), password)) {
    _reply_error(reply, 1316, "Unable to initialize security context. Please check \"User name\\Password\"");
    return false;
  }
  authentication_server_c server;
  if (!server.initialize()) {
    _reply_error(reply, 317, "Unable to initialize authentication server\n");
    return false;
  }
  xml_tree_c request(new xml_item_c("Gen"));
  if (!client->authorize_start(&request, target)) {
    _reply_error(reply, 1316, "Unable to start authentication.");
    return false;
  }
  // Steps go through a scratch tree so no value of an earlier step lingers.
  auto step_reply = std::make_unique<xml_tree_c>();
  bool more = true;
  server._authorize_sspi(&more, &request, step_reply.get());
  char message[2048] = {};
  while (more) {
    response_s r;
    r.load_from_xml_tree(step_reply.get());
    if (!client->authorize_continue(&r, &request, &more, message)) {
      _reply_error(reply, 1316, "Unable to authenticate user.");
      return true;
    }
    if (!more) break;
    step_reply = std::make_unique<xml_tree_c>();
    server._authorize_sspi(&more, &request, step_reply.get());
  }
  response_s last;
  last.load_from_xml_tree(step_reply.get());
  last.permissions = server.permission_level();
  last.save_to_xml_tree(reply);
  return true;
}
