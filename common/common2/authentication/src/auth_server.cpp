// The logon exchange, server side, and the permission level it grants.
#include "authentication/auth_server.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authentication/net_info.h"
#include "authentication/security_n.h"
#include "platform/last_error.h"
#include "authentication/sid.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr const char* gen_name = "Gen";
constexpr const char* not_member_text = "User is not a member of \"Keldrane TDX Users\" local group";
constexpr const char* unidentified_text = "Unable to identify this user";
constexpr const char* anonymous_text = "ANONYMOUS LOGON  detected. Skip this result.\n";
// A reply's data above this is not a token of any package.
constexpr uint32_t max_reply_data = 1u << 20;

xml_item_c* gen_of(const xml_tree_c* tree) {
  xml_item_c* root = tree ? tree->root() : nullptr;
  if (!root) return nullptr;
  if (root->name() && std::strcmp(root->name(), gen_name) == 0) return root;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item())
    if (c->name() && std::strcmp(c->name(), gen_name) == 0) return c;
  return nullptr;
}

xml_item_c* gen_make(xml_tree_c* tree) {
  if (!tree) return nullptr;
  if (xml_item_c* g = gen_of(tree)) return g;
  auto* g = new xml_item_c(gen_name);
  if (!tree->add_child(g, nullptr, true)) {
    delete g;
    return nullptr;
  }
  return g;
}

void copy_text(char* out, size_t room, const char* text) {
  if (!out || room == 0) return;
  const size_t n = text ? std::min(std::strlen(text), room - 1) : 0;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

struct secret_buffer_s {
  explicit secret_buffer_s(size_t n) : bytes(n, 0) {}
  ~secret_buffer_s() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::vector<unsigned char> bytes;
};

}  // namespace

const char* permission_level_name(int32_t level) {
  switch (level) {
    case perm_read_only:
      return "Read only User";
    case perm_read_write:
      return "Read/Write User";
    case perm_super_user:
      return "Super User";
    default:
      return "Not Permitted";
  }
}

// ---- values of "Gen" --------------------------------------------------------------

namespace auth_values_n {

bool get_int64(const xml_tree_c* tree, const char* name, int64_t* value) {
  xml_item_c* g = gen_of(tree);
  return g && value && g->read_attribute(name, *value, &value_c::as_int64);
}

bool get_text(const xml_tree_c* tree, const char* name, const char** text) {
  xml_item_c* g = gen_of(tree);
  const char* t = g && name ? g->attribute_text(name) : nullptr;
  if (!t || !text) return false;
  *text = t;
  return true;
}

bool set_int(xml_tree_c* tree, const char* name, int64_t value) {
  xml_item_c* g = gen_make(tree);
  return g && g->set_attribute(name, static_cast<long long>(value)) != nullptr;
}

bool set_uint(xml_tree_c* tree, const char* name, uint64_t value) {
  xml_item_c* g = gen_make(tree);
  return g && g->set_attribute(name, static_cast<unsigned long long>(value)) != nullptr;
}

bool set_bytes(xml_tree_c* tree, const char* name, const void* bytes, size_t length) {
  xml_item_c* g = gen_make(tree);
  if (!g) return false;
  utl_stream_c text;
  base64_encode_block(bytes, length, text);
  const bool ok = g->set_attribute(name, text.c_str()) != nullptr;
  // The text may carry a secret's encryption or a token: wipe the copy.
  if (text.length()) OPENSSL_cleanse(const_cast<char*>(text.c_str()), text.length());
  return ok && set_uint(tree, "data_len", length);
}

bool get_bytes(const xml_tree_c* tree, const char* name, void* out, size_t capacity, size_t* length) {
  const char* t = nullptr;
  if (!get_text(tree, name, &t) || !length) return false;
  utl_stream_c text(t, std::strlen(t));
  size_t room = base64_c::decoded_size_max(text.length()) + 1;
  secret_buffer_s scratch(room);
  if (!base64_c::decode(text, reinterpret_cast<char*>(scratch.bytes.data()), &room)) return false;
  const size_t n = std::min(capacity, room);
  if (n && out) std::memcpy(out, scratch.bytes.data(), n);
  *length = n;
  return true;
}

}  // namespace auth_values_n

using namespace auth_values_n;

// ---- sspi_base_c --------------------------------------------------------------------

sspi_base_c::sspi_base_c() = default;

sspi_base_c::~sspi_base_c() {
  if (_table && _has_context && _context) _table->delete_security_context(_context);
  if (_table && _has_credentials && _credentials) _table->free_credentials_handle(_credentials);
}

uint32_t sspi_base_c::initialize() {
  ZKTR_ENTRY("sspi_base_c::initialize");
  _table = plat::init_security_interface();
  if (!_table) return 31;
  uint32_t max_token = 0;
  const int32_t s = _table->query_security_package_info(u"Negotiate", &max_token);
  if (s < 0) return plat::lsa_nt_status_to_win_error(s);
  _max_token = max_token;
  return 0;
}

uint32_t sspi_base_c::complete_token(int32_t status, plat::sec_buffer_s* output, void** token, uint32_t* length) {
  ZKTR_ENTRY("sspi_base_c::complete_token");
  uint32_t result = 0;
  if (status == plat::SEC_I_CONTINUE_NEEDED) {
    result = plat::ERROR_MORE_DATA;
  } else if (status == plat::SEC_I_COMPLETE_NEEDED || status == plat::SEC_I_COMPLETE_AND_CONTINUE) {
    if (!_table->complete_auth_token) {
      ZKTR_PRINT(TR_ERROR, "Unable to complete authentication token, CompleteAuthToken entry not found\n");
      free_context_buffer(output->data);
      *output = {};
      return 120;
    }
    const int32_t s = _table->complete_auth_token(_context, output);
    if (s < 0) {
      free_context_buffer(output->data);
      *output = {};
      return plat::lsa_nt_status_to_win_error(s);
    }
    result = status == plat::SEC_I_COMPLETE_AND_CONTINUE ? plat::ERROR_MORE_DATA : 0;
  }
  *token = output->data;
  *length = output->length;
  return result;
}

void sspi_base_c::free_context_buffer(void* buffer) {
  if (_table && buffer) _table->free_context_buffer(buffer);
}

void sspi_base_c::trace_last_error(uint32_t code, char* text) {
  ZKTR_ENTRY("sspi_base_c::trace_last_error");
  std::string line = plat::win_error_text(code);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  char tail[48];
  std::snprintf(tail, sizeof tail, " Error number: %x\n", code);
  line += tail;
  if (line.size() > 4095) line.resize(4095);
  if (text) copy_text(text, 4096, line.c_str());
  ZKTR_PRINT(TR_NOTE, "%s", line.c_str());
}

void sspi_base_c::trace_package_name() {
  ZKTR_ENTRY("sspi_base_c::trace_package_name");
  if (!_table || !ZKTR_IS_SET(TR_NOTE)) return;
  std::string name;
  const int32_t s = _context ? _table->query_negotiated_package(_context, &name) : plat::SEC_E_INVALID_HANDLE;
  if (s < 0) ZKTR_PRINT(TR_NOTE, "QueryContextAttributes failed: 0x%08X\n", static_cast<unsigned>(s));
  else ZKTR_PRINT(TR_NOTE, "Authentication Package Name: %s\n", name.c_str());
}

// ---- sspi_server_c ------------------------------------------------------------------

uint32_t sspi_server_c::initialize() {
  ZKTR_ENTRY("sspi_server_c::initialize");
  uint32_t r = sspi_base_c::initialize();
  if (r == 0) {
    const int32_t s = _table->acquire_credentials_handle(u"Negotiate", plat::SECPKG_CRED_INBOUND, nullptr,
                                                         &_credentials);
    if (s < 0) r = plat::lsa_nt_status_to_win_error(s);
    else _has_credentials = true;
  }
  if (r) trace_last_error(r);
  return r;
}

uint32_t sspi_server_c::accept(const void* token, uint32_t length, void** out, uint32_t* out_length) {
  ZKTR_ENTRY("sspi_server_c::accept");
  if (!token || length == 0 || !out || !out_length || !_table) {
    ZKTR_PRINT(TR_NOTE, "No token to accept\n");
    return 87;
  }
  plat::sec_buffer_s output;
  const int32_t s = _table->accept_security_context(_credentials, &_context, token, length, &output);
  if (s < 0) {
    const uint32_t e = plat::lsa_nt_status_to_win_error(s);
    ZKTR_PRINT(TR_NOTE, "AcceptSecurityContext failed: 0x%08X (%u)\n", static_cast<unsigned>(s), e);
    free_context_buffer(output.data);
    return e;
  }
  _has_context = true;
  return complete_token(s, &output, out, out_length);
}

uint32_t sspi_server_c::get_client_token(plat::token_t* token) {
  ZKTR_ENTRY("sspi_server_c::get_client_token");
  if (!token || !_has_context) {
    ZKTR_PRINT(TR_NOTE, "No context to take the client token from\n");
    return 87;
  }
  *token = nullptr;
  int32_t s = _table->impersonate_security_context(_context);
  if (s < 0) {
    const uint32_t e = plat::lsa_nt_status_to_win_error(s);
    ZKTR_PRINT(TR_NOTE, "ImpersonateSecurityContext failed (%u)\n", e);
    return e;
  }
  uint32_t r = 0;
  if (!plat::open_thread_token(plat::TOKEN_QUERY, false, token)) {
    r = plat::last_error();
    ZKTR_PRINT(TR_NOTE, "OpenThreadToken failed (%u)\n", r);
    *token = nullptr;
  }
  _table->revert_security_context(_context);
  return r;
}

// ---- response_s -----------------------------------------------------------------------

authentication_server_c::response_s::~response_s() {
  if (owns_data) std::free(data);
}

void authentication_server_c::response_s::set_message(const char* text) { copy_text(message, sizeof message, text); }

bool authentication_server_c::response_s::save_to_xml_tree(xml_tree_c* tree) const {
  bool ok = set_int(tree, "permissions", permissions) && set_uint(tree, "ret_code", ret_code) &&
            set_uint(tree, "data_len", data_len);
  if (ok && data_len && data) ok = set_bytes(tree, "void_data", data, data_len);
  const size_t m = std::strlen(message);
  if (ok && m) {
    ok = set_int(tree, "msg_len", static_cast<int64_t>(m + 1)) && set_bytes(tree, "void_data", message, m + 1);
  } else if (ok) {
    ok = set_int(tree, "msg_len", 0);
  }
  return ok;
}

bool authentication_server_c::response_s::load_from_xml_tree(const xml_tree_c* tree) {
  int64_t v = 0;
  permissions = get_int64(tree, "permissions", &v) ? static_cast<int32_t>(v) : 0;
  if (get_int64(tree, "ret_code", &v)) ret_code = static_cast<uint32_t>(v);
  v = 0;
  get_int64(tree, "data_len", &v);
  if (owns_data) std::free(data);
  data = nullptr;
  owns_data = false;
  // A length no package gives is not taken at its word.
  data_len = v > 0 && v <= max_reply_data ? static_cast<uint32_t>(v) : 0;
  if (data_len) {
    data = static_cast<unsigned char*>(std::calloc(data_len, 1));
    if (!data) {
      data_len = 0;
      return false;
    }
    owns_data = true;
    size_t n = 0;
    get_bytes(tree, "void_data", data, data_len, &n);
  }
  message[0] = '\0';
  if (get_int64(tree, "msg_len", &v) && v != 0) {
    size_t n = 0;
    if (get_bytes(tree, "void_data", message, sizeof message - 1, &n)) message[n] = '\0';
  }
  return true;
}

// ---- authentication_server_c ------------------------------------------------------------

authentication_server_c::authentication_server_c() = default;

bool authentication_server_c::initialize() {
  ZKTR_ENTRY("authentication_server_c::initialize");
  ZKTR_PRINT(TR_NOTE, "Start authorize \"Negotiate\"\n");
  const uint32_t r = sspi_server_c::initialize();
  if (r == 317) _usable = false;
  return r == 0;
}

bool authentication_server_c::authorize(bool* more, const xml_tree_c* request, xml_tree_c* reply) {
  return _authorize_sspi(more, request, reply);
}

bool authentication_server_c::_authorize_sspi(bool* more, const xml_tree_c* request, xml_tree_c* reply) {
  ZKTR_ENTRY("authentication_server_c::_authorize_sspi");
  response_s record;
  *more = false;
  int64_t data_len = 0;
  get_int64(request, "data_len", &data_len);
  int64_t auth_type = 0;
  if (get_int64(request, "auth_type", &auth_type)) ZKTR_PRINT(TR_NOTE, "auth_type %lld\n", (long long)auth_type);

  uint32_t code = 87;
  void* out = nullptr;
  uint32_t out_len = 0;
  // The length comes from the peer: refuse it before anything is allocated.
  if (data_len >= 1 && data_len <= static_cast<int64_t>(max_token())) {
    secret_buffer_s input(static_cast<size_t>(data_len));
    size_t got = 0;
    size_t token_len = static_cast<size_t>(data_len);
    if (get_bytes(request, "void_data", input.bytes.data(), input.bytes.size(), &got) && got < token_len)
      token_len = got;
    code = accept(input.bytes.data(), static_cast<uint32_t>(token_len), &out, &out_len);
  } else {
    ZKTR_PRINT(TR_NOTE, "Token length %lld refused\n", (long long)data_len);
  }

  if (code == plat::ERROR_MORE_DATA) {
    *more = true;
    record.data = static_cast<unsigned char*>(out);
    record.data_len = out_len;
    record.ret_code = plat::ERROR_MORE_DATA;
  } else {
    trace_package_name();
    if (code != 0) {
      trace_last_error(code);
      record.set_message(unidentified_text);
      record.ret_code = code;
    } else {
      record.ret_code = 0;
      const int32_t level = _check_perm_after_auth(nullptr, &record);
      _permission_level = level;
      if (level == 0) record.set_message(not_member_text);
    }
  }
  if (!_usable) record.ret_code = 317;
  record.save_to_xml_tree(reply);
  free_context_buffer(out);
  record.data = nullptr;
  return true;
}

int32_t authentication_server_c::_check_perm_after_auth(plat::token_t token, response_s* record) {
  ZKTR_ENTRY("authentication_server_c::_check_perm_after_auth");
  plat::token_t own = nullptr;
  uint32_t error = 0;
  if (!token) {
    error = get_client_token(&own);
    token = own;
  }
  auto done = [&](int32_t level) {
    if (own) plat::close_token(own);
    return level;
  };
  if (!_is_consistent_user(token)) {
    _usable = false;
    record->set_message(anonymous_text);
    ZKTR_PRINT(TR_NOTE, "%s", anonymous_text);
    return done(0);
  }
  if (error || !token) return done(0);

  const char* group = "Keldrane TDX Users";
  if (cfg_value_c* v = cfg_find_value("AclGroupName", nullptr))
    if (const char* s = v->current_string(); s && *s) group = s;
  const bool use_domain = cfg_get_bool("UseDomainForACL", false);
  utl_stream_c scope;
  if (net_names_c::get_computer_name(use_domain ? plat::ComputerNameDnsDomain : plat::ComputerNameDnsHostname, scope) &&
      scope.length()) {
    const std::string name = std::string(scope.c_str()) + "\\" + group;
    void* sid = get_sid(name.c_str(), nullptr);
    if (!sid) {
      record->ret_code = 1319;
    } else {
      if (_is_token_member(token, sid)) record->permissions = perm_super_user;
      else record->ret_code = 1380;
      std::free(sid);
    }
  }
  const int32_t result = record->permissions;
  if (ZKTR_IS_SET(TR_NOTE)) {
    char user[260] = {}, domain[260] = {}, sid_text[260] = {};
    _get_token_user_info(token, user, domain, sid_text);
    ZKTR_PRINT(TR_NOTE, "New connection from User %s\\%s; SID %s; Permission %s\n", domain, user, sid_text,
               permission_level_name(result));
  }
  return done(result);
}

bool authentication_server_c::_is_consistent_user(plat::token_t token) {
  ZKTR_ENTRY("authentication_server_c::_is_consistent_user");
  plat::sid_and_attributes_s user;
  if (!token || !plat::get_token_user(token, &user)) {
    ZKTR_PRINT(TR_NOTE, "Unable to read the token's user (%u)\n", plat::last_error());
    return true;
  }
  if (user.sid == plat::well_known_sid("S-1-5-7")) return false;
  std::string machine;
  if (!plat::get_machine_sid(&machine)) {
    ZKTR_PRINT(TR_ERROR, "failed to construct guest sid\n");
    return true;
  }
  return user.sid != plat::sid_append(machine, 501);
}

bool authentication_server_c::_is_token_member(plat::token_t token, const void* sid) {
  ZKTR_ENTRY("authentication_server_c::_is_token_member");
  if (!sid) return false;
  const auto* b = static_cast<const unsigned char*>(sid);
  const std::string bytes(reinterpret_cast<const char*>(b), plat::sid_length_required(b[1]));
  bool member = false;
  if (!plat::check_token_membership(token, bytes, &member)) {
    security_n::print_last_error("CheckTokenMembership", TR_ERROR);
    return false;
  }
  return member;
}

bool authentication_server_c::_get_token_user_info(plat::token_t token, char user[260], char domain[260],
                                                   char sid_text[260]) {
  ZKTR_ENTRY("authentication_server_c::_get_token_user_info");
  plat::sid_and_attributes_s u;
  if (!plat::get_token_user(token, &u)) return false;
  copy_text(sid_text, 260, plat::sid_to_text(u.sid).c_str());
  std::u16string name, dom;
  plat::sid_name_use_t use;
  if (!plat::lookup_account_sid(u.sid, &name, &dom, &use)) return false;
  copy_text(user, 260, plat::utf16_to_utf8(name).c_str());
  copy_text(domain, 260, plat::utf16_to_utf8(dom).c_str());
  return true;
}

void authentication_server_c::_reply_error(xml_tree_c* reply, uint32_t ret_code, const char* message) {
  response_s r;
  r.permissions = 0;
  r.ret_code = ret_code;
  r.set_message(message);
  r.save_to_xml_tree(reply);
}
