// The "Negotiate" function table over a replaceable mechanism, and the test
// mechanism against the account database.
#include "platform/sspi.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "token_internal.h"

namespace plat {

std::shared_ptr<sspi_mechanism_i> sspi_kerberos_mechanism();  // sspi_krb5.cpp

struct sspi_cred_s {
  std::shared_ptr<sspi_mechanism_i> mech;
  std::unique_ptr<sspi_credential_i> cred;
  uint32_t use = 0;
};

struct sspi_ctx_s {
  std::shared_ptr<sspi_mechanism_i> mech;
  std::unique_ptr<sspi_context_i> impl;
};

namespace {

std::mutex g_mech_lock;
std::shared_ptr<sspi_mechanism_i> g_mech;

std::shared_ptr<sspi_mechanism_i> current_mechanism() {
  std::lock_guard<std::mutex> l(g_mech_lock);
  if (!g_mech) g_mech = sspi_kerberos_mechanism();
  return g_mech;
}

bool is_negotiate(const char16_t* package) { return package && std::u16string_view(package) == u"Negotiate"; }

int32_t query_package(const char16_t* package, uint32_t* max_token) {
  if (!is_negotiate(package)) return SEC_E_SECPKG_NOT_FOUND;
  if (max_token) *max_token = current_mechanism()->max_token();
  return SEC_E_OK;
}

int32_t acquire(const char16_t* package, uint32_t use, const sec_auth_identity_s* identity, sspi_cred_t* cred) {
  if (!cred) return SEC_E_INVALID_HANDLE;
  *cred = nullptr;
  if (!is_negotiate(package)) return SEC_E_SECPKG_NOT_FOUND;
  if (use != SECPKG_CRED_INBOUND && use != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  auto c = std::make_unique<sspi_cred_s>();
  c->mech = current_mechanism();
  c->use = use;
  if (int32_t s = c->mech->acquire(use, identity, &c->cred); s < 0) return s;
  *cred = c.release();
  return SEC_E_OK;
}

int32_t free_cred(sspi_cred_t cred) {
  if (!cred) return SEC_E_INVALID_HANDLE;
  delete cred;
  return SEC_E_OK;
}

// A first step that fails leaves no context behind, as the system's does.
int32_t run_step(sspi_ctx_t* ctx, bool fresh, const void* input, size_t input_length, sec_buffer_s* output) {
  *output = {};
  const int32_t s = (*ctx)->impl->step(input, input_length, output);
  if (s < 0 && fresh) {
    delete *ctx;
    *ctx = nullptr;
  }
  return s;
}

int32_t initialize_context(sspi_cred_t cred, sspi_ctx_t* ctx, const char16_t* target, const void* input,
                           size_t input_length, sec_buffer_s* output) {
  if (!cred || !ctx || !output || cred->use != SECPKG_CRED_OUTBOUND) return SEC_E_INVALID_HANDLE;
  const bool fresh = !*ctx;
  if (fresh) {
    auto c = std::make_unique<sspi_ctx_s>();
    c->mech = cred->mech;
    if (int32_t s = c->mech->new_client_context(cred->cred.get(), target, &c->impl); s < 0) return s;
    *ctx = c.release();
  }
  return run_step(ctx, fresh, input, input_length, output);
}

int32_t accept_context(sspi_cred_t cred, sspi_ctx_t* ctx, const void* input, size_t input_length,
                       sec_buffer_s* output) {
  if (!cred || !ctx || !output || cred->use != SECPKG_CRED_INBOUND) return SEC_E_INVALID_HANDLE;
  if (!input || input_length == 0) return SEC_E_INVALID_TOKEN;
  const bool fresh = !*ctx;
  if (fresh) {
    auto c = std::make_unique<sspi_ctx_s>();
    c->mech = cred->mech;
    if (int32_t s = c->mech->new_server_context(cred->cred.get(), &c->impl); s < 0) return s;
    *ctx = c.release();
  }
  return run_step(ctx, fresh, input, input_length, output);
}

int32_t delete_context(sspi_ctx_t ctx) {
  if (!ctx) return SEC_E_INVALID_HANDLE;
  delete ctx;
  return SEC_E_OK;
}

int32_t impersonate(sspi_ctx_t ctx) {
  if (!ctx) return SEC_E_INVALID_HANDLE;
  token_t t = nullptr;
  if (int32_t s = ctx->impl->client_token(&t); s < 0) return s;
  const bool ok = impersonate_logged_on_user(t);
  close_token(t);
  return ok ? SEC_E_OK : SEC_E_NO_IMPERSONATION;
}

int32_t revert(sspi_ctx_t ctx) {
  if (!ctx) return SEC_E_INVALID_HANDLE;
  revert_to_self();
  return SEC_E_OK;
}

int32_t negotiated_package(sspi_ctx_t ctx, std::string* name) {
  if (!ctx || !name) return SEC_E_INVALID_HANDLE;
  *name = ctx->impl->package_name();
  return SEC_E_OK;
}

int32_t free_buffer(void* buffer) {
  std::free(buffer);
  return SEC_E_OK;
}

const security_function_table_s g_table = {
    query_package, acquire,      free_cred, initialize_context, accept_context,     nullptr /* no completion */,
    delete_context, impersonate, revert,    negotiated_package, free_buffer,
};

// ---- test mechanism --------------------------------------------------------------
// Leg 1: client "TM1". Server "TM2" + 16-byte challenge. Leg 2: client "TM3" +
// challenge + mode ('A' anonymous, 'U' user) + user, domain and password, each
// ending in NUL. The server ends the exchange.

constexpr size_t kChallenge = 16;

bool copy_out(const std::string& bytes, sec_buffer_s* out) {
  out->data = std::malloc(bytes.size() ? bytes.size() : 1);
  if (!out->data) return false;
  std::memcpy(out->data, bytes.data(), bytes.size());
  out->length = static_cast<uint32_t>(bytes.size());
  return true;
}

struct test_cred_c : sspi_credential_i {
  bool anonymous = true;
  std::string user, domain, password;
  ~test_cred_c() override { OPENSSL_cleanse(password.data(), password.size()); }
};

class test_client_c : public sspi_context_i {
 public:
  explicit test_client_c(const test_cred_c& c) : _cred(c) {}
  int32_t step(const void* input, size_t n, sec_buffer_s* out) override {
    if (_leg == 0) {
      ++_leg;
      return copy_out("TM1", out) ? SEC_I_CONTINUE_NEEDED : SEC_E_INSUFFICIENT_MEMORY;
    }
    const char* p = static_cast<const char*>(input);
    if (_leg != 1 || !p || n != 3 + kChallenge || std::memcmp(p, "TM2", 3) != 0) return SEC_E_INVALID_TOKEN;
    ++_leg;
    std::string msg("TM3");
    msg.append(p + 3, kChallenge);
    msg += _cred.anonymous ? 'A' : 'U';
    for (const std::string* s : {&_cred.user, &_cred.domain, &_cred.password}) {
      msg += *s;
      msg += '\0';
    }
    const bool ok = copy_out(msg, out);
    OPENSSL_cleanse(msg.data(), msg.size());
    return ok ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
  }
  int32_t client_token(token_t*) override { return SEC_E_NO_IMPERSONATION; }
  std::string package_name() const override { return "TestMechanism"; }

 private:
  test_cred_c _cred;
  int _leg = 0;
};

std::shared_ptr<token_state_s> anonymous_state() {
  auto st = std::make_shared<token_state_s>();
  st->user = {well_known_sid("S-1-5-7"), 0};
  st->groups = {{well_known_sid(SID_EVERYONE), enabled_group_attributes},
                {well_known_sid(SID_NETWORK), enabled_group_attributes}};
  st->type = TokenImpersonation;
  st->level = SecurityImpersonation;
  return st;
}

class test_server_c : public sspi_context_i {
 public:
  ~test_server_c() override {
    if (_token) close_token(_token);
  }
  int32_t step(const void* input, size_t n, sec_buffer_s* out) override {
    const char* p = static_cast<const char*>(input);
    if (_leg == 0) {
      if (n != 3 || std::memcmp(p, "TM1", 3) != 0) return SEC_E_INVALID_TOKEN;
      if (RAND_bytes(_challenge, kChallenge) != 1) return SEC_E_INTERNAL_ERROR;
      ++_leg;
      std::string msg("TM2");
      msg.append(reinterpret_cast<const char*>(_challenge), kChallenge);
      return copy_out(msg, out) ? SEC_I_CONTINUE_NEEDED : SEC_E_INSUFFICIENT_MEMORY;
    }
    if (_leg != 1 || n < 4 + kChallenge || std::memcmp(p, "TM3", 3) != 0 ||
        std::memcmp(p + 3, _challenge, kChallenge) != 0)
      return SEC_E_INVALID_TOKEN;
    ++_leg;
    const char mode = p[3 + kChallenge];
    std::string fields[3];
    size_t at = 4 + kChallenge;
    for (auto& f : fields) {
      const void* nul = std::memchr(p + at, '\0', n - at);
      if (!nul) return SEC_E_INVALID_TOKEN;
      const size_t len = static_cast<const char*>(nul) - (p + at);
      f.assign(p + at, len);
      at += len + 1;
    }
    int32_t s = SEC_E_OK;
    if (mode == 'A') {
      _token = make_token(anonymous_state(), TOKEN_ALL_ACCESS);
    } else if (mode == 'U' && fold(utf8_to_utf16(fields[0])) == u"guest") {
      // The guest account takes any password, as a network guest logon does.
      std::string machine;
      if (!get_machine_sid(&machine)) {
        s = SEC_E_INTERNAL_ERROR;
      } else {
        auto st = anonymous_state();
        st->user = {sid_append(machine, 501), 0};
        st->groups.push_back({well_known_sid(SID_GUESTS), enabled_group_attributes});
        _token = make_token(st, TOKEN_ALL_ACCESS);
      }
    } else if (mode == 'U') {
      const std::u16string u = utf8_to_utf16(fields[0]), d = utf8_to_utf16(fields[1]),
                           pw = utf8_to_utf16(fields[2]);
      if (!logon_user(u.c_str(), d.empty() ? nullptr : d.c_str(), pw.c_str(), LOGON32_LOGON_NETWORK,
                      LOGON32_PROVIDER_DEFAULT, &_token))
        s = SEC_E_LOGON_DENIED;
    } else {
      s = SEC_E_INVALID_TOKEN;
    }
    OPENSSL_cleanse(fields[2].data(), fields[2].size());
    return s;
  }
  int32_t client_token(token_t* token) override {
    if (!_token) return SEC_E_NO_IMPERSONATION;
    return duplicate_token(_token, TOKEN_ALL_ACCESS, SecurityImpersonation, TokenImpersonation, token)
               ? SEC_E_OK
               : SEC_E_NO_IMPERSONATION;
  }
  std::string package_name() const override { return "TestMechanism"; }

 private:
  unsigned char _challenge[kChallenge] = {};
  int _leg = 0;
  token_t _token = nullptr;
};

class test_mechanism_c : public sspi_mechanism_i {
 public:
  uint32_t max_token() const override { return 12000; }
  int32_t acquire(uint32_t use, const sec_auth_identity_s* id, std::unique_ptr<sspi_credential_i>* cred) override {
    auto c = std::make_unique<test_cred_c>();
    if (use == SECPKG_CRED_OUTBOUND && id && id->user) {
      c->anonymous = false;
      c->user = utf16_to_utf8(id->user);
      if (id->domain) c->domain = utf16_to_utf8(id->domain);
      if (id->password) c->password = utf16_to_utf8(id->password);
    }
    *cred = std::move(c);
    return SEC_E_OK;
  }
  int32_t new_client_context(sspi_credential_i* cred, const char16_t*, std::unique_ptr<sspi_context_i>* ctx) override {
    *ctx = std::make_unique<test_client_c>(*static_cast<test_cred_c*>(cred));
    return SEC_E_OK;
  }
  int32_t new_server_context(sspi_credential_i*, std::unique_ptr<sspi_context_i>* ctx) override {
    *ctx = std::make_unique<test_server_c>();
    return SEC_E_OK;
  }
};

}  // namespace

const security_function_table_s* init_security_interface() { return &g_table; }

void sspi_set_mechanism(std::shared_ptr<sspi_mechanism_i> mechanism) {
  std::lock_guard<std::mutex> l(g_mech_lock);
  g_mech = std::move(mechanism);
}

std::shared_ptr<sspi_mechanism_i> sspi_test_mechanism() { return std::make_shared<test_mechanism_c>(); }

std::string engine_spn(uint16_t port) {
  std::string host;
  if (!get_computer_name_ex(ComputerNameDnsHostname, &host) || host.empty()) return {};
  return std::string(engine_service_class) + "/" + host + ":" + std::to_string(port);
}

std::string engine_key_table_path() { return host_path("security/engine.keytab"); }

}  // namespace plat
