// "Negotiate" over GSS-API SPNEGO with MIT Kerberos.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/accounts.h"
#include "platform/sspi.h"
#include "platform/utf.h"
#include "token_internal.h"

namespace plat {

namespace {

// Non-const because the GSS calls take plain pointers to OIDs and OID sets. The library only reads
// them, so every credential and context in the process can share these objects.
gss_OID_desc g_spnego_oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_set_desc g_spnego_set = {1, &g_spnego_oid};
gss_OID_desc g_krb5_oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// GSS_KRB5_NT_PRINCIPAL_NAME's value, kept here: the library's own variable would
// have it loaded at the start of every process (it is loaded on the first call).
gss_OID_desc g_principal_name_oid = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};

// The one mapping of failures: GSS routine error -> status -> Windows error.
struct status_row_s {
  OM_uint32 gss;  // routine error, 0 for statuses no GSS error gives
  int32_t status;
  uint32_t win;
};
// Read in both directions: gss_status looks up a routine error, lsa_nt_status_to_win_error looks
// up a status. Both stop at the first match, so rows that share a status must also share a Windows
// code, as the four SEC_E_INVALID_TOKEN rows share 13.
const status_row_s g_rows[] = {
    {GSS_S_BAD_MECH, SEC_E_SECPKG_NOT_FOUND, 1364},           // ERROR_NO_SUCH_PACKAGE
    {GSS_S_BAD_NAME, SEC_E_TARGET_UNKNOWN, 1396},             // ERROR_WRONG_TARGET_NAME
    {GSS_S_BAD_NAMETYPE, SEC_E_TARGET_UNKNOWN, 1396},
    {GSS_S_NO_CRED, SEC_E_NO_CREDENTIALS, 1312},              // ERROR_NO_SUCH_LOGON_SESSION
    {GSS_S_DEFECTIVE_TOKEN, SEC_E_INVALID_TOKEN, 13},         // ERROR_INVALID_DATA
    {GSS_S_BAD_SIG, SEC_E_INVALID_TOKEN, 13},
    {GSS_S_BAD_BINDINGS, SEC_E_INVALID_TOKEN, 13},
    {GSS_S_DUPLICATE_ELEMENT, SEC_E_INVALID_TOKEN, 13},
    {GSS_S_DEFECTIVE_CREDENTIAL, SEC_E_LOGON_DENIED, 1326},   // ERROR_LOGON_FAILURE
    {GSS_S_CREDENTIALS_EXPIRED, SEC_E_LOGON_DENIED, 1326},
    {GSS_S_UNAUTHORIZED, SEC_E_LOGON_DENIED, 1326},
    {GSS_S_NO_CONTEXT, SEC_E_INVALID_HANDLE, 6},              // ERROR_INVALID_HANDLE
    {GSS_S_CONTEXT_EXPIRED, SEC_E_CONTEXT_EXPIRED, 1460},     // ERROR_TIMEOUT
    {GSS_S_UNAVAILABLE, SEC_E_UNSUPPORTED_FUNCTION, 50},      // ERROR_NOT_SUPPORTED
    {GSS_S_BAD_QOP, SEC_E_UNSUPPORTED_FUNCTION, 50},
    {GSS_S_BAD_STATUS, SEC_E_UNSUPPORTED_FUNCTION, 50},
    {GSS_S_FAILURE, SEC_E_INTERNAL_ERROR, 1359},              // ERROR_INTERNAL_ERROR
    {0, SEC_E_INSUFFICIENT_MEMORY, 8},                        // ERROR_NOT_ENOUGH_MEMORY
    {0, SEC_E_NO_IMPERSONATION, 1309},                        // ERROR_NO_IMPERSONATION_TOKEN
    {0, SEC_E_TIME_SKEW, 1398},                               // ERROR_TIME_SKEW
    {0, SEC_E_WRONG_PRINCIPAL, 1396},
};

// Turns a failed GSS call into one SSPI status. The minor code is consulted only for
// GSS_S_FAILURE, where the major code says nothing specific: a failure with KRB5KRB_AP_ERR_SKEW
// gives SEC_E_TIME_SKEW, which later maps to 1398. Other minor codes fall through to the table.
int32_t gss_status(OM_uint32 major, OM_uint32 minor) {
  const OM_uint32 routine = GSS_ROUTINE_ERROR(major);
  if (routine == GSS_S_FAILURE) {
    // The Kerberos reasons behind a general failure that callers tell apart.
    switch (static_cast<krb5_error_code>(minor)) {
      case KRB5KDC_ERR_PREAUTH_FAILED:
      case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
      case KRB5KRB_AP_ERR_BAD_INTEGRITY:
        return SEC_E_LOGON_DENIED;
      case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
        return SEC_E_TARGET_UNKNOWN;
      case KRB5KRB_AP_ERR_SKEW:
        return SEC_E_TIME_SKEW;
      case KRB5KRB_AP_WRONG_PRINC:
      case KRB5_KT_NOTFOUND:
        return SEC_E_WRONG_PRINCIPAL;
      default:
        break;
    }
  }
  // Rows with gss 0 must be skipped. A major code holding only a calling error has routine error 0
  // and would otherwise match the out-of-memory row; it ends as SEC_E_INTERNAL_ERROR instead.
  for (const auto& r : g_rows)
    if (r.gss && r.gss == routine) return r.status;
  return SEC_E_INTERNAL_ERROR;
}

// The realm from the Kerberos configuration, or an empty string if the library cannot start or has
// no default. The text is copied before it is freed, and it is freed before the context it came
// from.
std::string default_realm() {
  krb5_context k = nullptr;
  if (krb5_init_context(&k)) return {};
  char* realm = nullptr;
  std::string out;
  if (krb5_get_default_realm(k, &realm) == 0) {
    out = realm;
    krb5_free_default_realm(k, realm);
  }
  krb5_free_context(k);
  return out;
}

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which bytes above 0x7F can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// user@REALM for a user and domain: the host's own names and the domain's
// stand for the default realm; another domain names its realm.
std::string principal_of(const std::string& user, const std::string& domain) {
  // A user that already holds an '@' is complete, and the domain is then ignored. A bare user name
  // gets the default realm when Kerberos parses it.
  if (user.find('@') != std::string::npos || domain.empty() || domain == ".") return user;
  domain_config_s c;
  if (get_domain_config(&c)) {
    for (const std::string* own : {&c.computer, &c.dns_host, &c.domain, &c.dns_domain})
      if (!own->empty() && same_ascii(*own, domain)) return user;
  }
  std::string realm = domain;
  for (char& ch : realm) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return user + "@" + realm;
}

// Returns a name the caller must release, or GSS_C_NO_NAME if the text does not parse. The buffer
// carries its length, so the text needs no terminator.
gss_name_t import_principal(const std::string& text) {
  OM_uint32 minor = 0;
  gss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
  gss_name_t name = GSS_C_NO_NAME;
  if (GSS_ERROR(gss_import_name(&minor, &b, &g_principal_name_oid, &name)))
    return GSS_C_NO_NAME;
  return name;
}

// Owns the GSS credential. Contexts copy only the handle, so this object must stay alive as long
// as they do. The mechanism casts sspi_credential_i to this type unchecked, so it may be handed
// only credentials from its own acquire.
struct gss_cred_c : sspi_credential_i {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  ~gss_cred_c() override {
    OM_uint32 minor = 0;
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

// Copies a GSS token into malloc memory, because GSS buffers have to go back through
// gss_release_buffer while step frees this copy with std::free. An empty token counts as success
// and leaves the output untouched.
bool krb5_copy_out(const gss_buffer_desc& b, sec_buffer_s* out) {
  if (b.length == 0) return true;
  out->data = std::malloc(b.length);
  if (!out->data) return false;
  std::memcpy(out->data, b.value, b.length);
  out->length = static_cast<uint32_t>(b.length);
  return true;
}

// One side of one handshake. The caller feeds each peer token to step until it stops returning
// SEC_I_CONTINUE_NEEDED; on the server, client_token then turns the proven name into a logon
// token. The object owns its GSS context and target name, but not the credential.
class gss_context_c : public sspi_context_i {
 public:
  gss_context_c(gss_cred_id_t cred, gss_name_t target, bool server) : _cred(cred), _target(target), _server(server) {}
  ~gss_context_c() override {
    OM_uint32 minor = 0;
    if (_ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &_ctx, GSS_C_NO_BUFFER);
    if (_target != GSS_C_NO_NAME) gss_release_name(&minor, &_target);
  }

  // The first call starts with GSS_C_NO_CONTEXT and the library fills in _ctx; later calls
  // continue that same context. A token may come out together with SEC_E_OK as well as with
  // SEC_I_CONTINUE_NEEDED, and then still has to reach the peer.
  int32_t step(const void* input, size_t n, sec_buffer_s* out) override {
    OM_uint32 major = 0, minor = 0;
    gss_buffer_desc in{n, const_cast<void*>(input)};
    gss_buffer_desc token{0, nullptr};
    gss_OID mech = GSS_C_NO_OID;
    if (_server) {
      gss_name_t src = GSS_C_NO_NAME;
      major = gss_accept_sec_context(&minor, &_ctx, _cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &src, &mech, &token,
                                     nullptr, nullptr, nullptr);
      // The client's name is kept only once the handshake has completed, since before that it is
      // not proven.
      if (major == GSS_S_COMPLETE && src != GSS_C_NO_NAME) {
        gss_buffer_desc shown{0, nullptr};
        OM_uint32 m2 = 0;
        if (!GSS_ERROR(gss_display_name(&m2, src, &shown, nullptr)))
          _principal.assign(static_cast<const char*>(shown.value), shown.length);
        gss_release_buffer(&m2, &shown);
      }
      if (src != GSS_C_NO_NAME) gss_release_name(&minor, &src);
    } else {
      // The client speaks first, so its opening call has no input and passes GSS_C_NO_BUFFER. The
      // zeros ask for no optional flags and the default lifetime.
      major = gss_init_sec_context(&minor, _cred, &_ctx, _target, &g_spnego_oid, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                   n ? &in : GSS_C_NO_BUFFER, &mech, &token, nullptr, nullptr);
    }
    // The package name stays "Negotiate" until the library reports Kerberos as the mechanism in
    // use. The OID belongs to the library and is not freed.
    if (mech != GSS_C_NO_OID && mech->length == g_krb5_oid.length &&
        std::memcmp(mech->elements, g_krb5_oid.elements, mech->length) == 0)
      _package = "Kerberos";
    OM_uint32 m3 = 0;
    const bool copied = krb5_copy_out(token, out);
    gss_release_buffer(&m3, &token);
    // A GSS failure is reported ahead of a failed copy, and a token produced along with it is
    // dropped.
    if (GSS_ERROR(major)) {
      std::free(out->data);
      *out = {};
      return gss_status(major, minor);
    }
    if (!copied) return SEC_E_INSUFFICIENT_MEMORY;
    // Continue-needed is a supplementary bit that may be set beside others, so it is masked and
    // not compared with the whole code.
    if (major & GSS_S_CONTINUE_NEEDED) return SEC_I_CONTINUE_NEEDED;
    _complete = true;
    return SEC_E_OK;
  }

  int32_t client_token(token_t* token) override {
    if (!_server || !_complete) return SEC_E_INVALID_HANDLE;
    const size_t at = _principal.rfind('@');
    if (at == std::string::npos || at == 0) return SEC_E_NO_IMPERSONATION;
    const std::string user = _principal.substr(0, at), realm = _principal.substr(at + 1);
    // Service principals and other realms have no account here.
    if (user.find('/') != std::string::npos || realm != default_realm()) return SEC_E_NO_IMPERSONATION;
    domain_config_s c;
    if (!get_domain_config(&c)) return SEC_E_NO_IMPERSONATION;
    const std::u16string u = utf8_to_utf16(user), d = utf8_to_utf16(c.domain.empty() ? "." : c.domain);
    return logon_verified_user(u.c_str(), d.c_str(), LOGON32_LOGON_NETWORK, token) ? SEC_E_OK
                                                                                   : SEC_E_NO_IMPERSONATION;
  }
  std::string package_name() const override { return _package; }

 private:
  gss_cred_id_t _cred;  // the credential handle's, outlives the context
  gss_name_t _target;
  bool _server;
  gss_ctx_id_t _ctx = GSS_C_NO_CONTEXT;
  // Set by step on success and never cleared; client_token refuses to work without it.
  bool _complete = false;
  std::string _principal;
  std::string _package = "Negotiate";
};

class kerberos_mechanism_c : public sspi_mechanism_i {
 public:
  // Negotiate's maximum token size.
  uint32_t max_token() const override { return 48256; }

  // Picks the credential source by direction and identity: the engine's key table for inbound use,
  // otherwise the given user and password, otherwise the process's default credentials. *out is
  // set only on success.
  int32_t acquire(uint32_t use, const sec_auth_identity_s* id, std::unique_ptr<sspi_credential_i>* out) override {
    auto c = std::make_unique<gss_cred_c>();
    OM_uint32 major = 0, minor = 0;
    if (use == SECPKG_CRED_INBOUND) {
      const std::string path = engine_key_table_path();
      // stat follows symbolic links, so the type and mode tested are those of the final file. Mode
      // 0600 passes; 0640 leaves 040 under the mask and is refused.
      struct stat st{};
      // A key table that others can read is no secret any more.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077)) return SEC_E_NO_CREDENTIALS;
      // The store only points at path's characters, so path must live until the call returns. With
      // no name given, the credential is not tied to one principal of the key table.
      gss_key_value_element_desc e{"keytab", path.c_str()};
      gss_key_value_set_desc store{1, &e};
      major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &g_spnego_set, GSS_C_ACCEPT, &store,
                                    &c->cred, nullptr, nullptr);
    } else if (id && id->user && id->password) {
      const std::string principal = principal_of(utf16_to_utf8(id->user), id->domain ? utf16_to_utf8(id->domain) : "");
      gss_name_t name = import_principal(principal);
      if (name == GSS_C_NO_NAME) return SEC_E_LOGON_DENIED;
      std::string pw = utf16_to_utf8(id->password);
      gss_buffer_desc pwb{pw.size(), pw.data()};
      major = gss_acquire_cred_with_password(&minor, name, &pwb, GSS_C_INDEFINITE, &g_spnego_set, GSS_C_INITIATE,
                                             &c->cred, nullptr, nullptr);
      // Wipes this plain-text copy whether or not the call succeeded. OPENSSL_cleanse is used
      // because a compiler may drop a memset on memory that is about to be freed.
      OPENSSL_cleanse(pw.data(), pw.size());
      // A second minor code, so that releasing the name does not overwrite the one gss_status
      // needs below.
      OM_uint32 m2 = 0;
      gss_release_name(&m2, &name);
    } else {
      // Also reached when an identity lacks a user or a password; its remaining fields are then
      // ignored.
      major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &g_spnego_set, GSS_C_INITIATE, &c->cred,
                               nullptr, nullptr);
    }
    if (GSS_ERROR(major)) return gss_status(major, minor);
    *out = std::move(c);
    return SEC_E_OK;
  }

  int32_t new_client_context(sspi_credential_i* cred, const char16_t* target,
                             std::unique_ptr<sspi_context_i>* ctx) override {
    if (!target) return SEC_E_TARGET_UNKNOWN;
    gss_name_t name = import_principal(utf16_to_utf8(target));
    if (name == GSS_C_NO_NAME) return SEC_E_TARGET_UNKNOWN;
    *ctx = std::make_unique<gss_context_c>(static_cast<gss_cred_c*>(cred)->cred, name, false);
    return SEC_E_OK;
  }

  int32_t new_server_context(sspi_credential_i* cred, std::unique_ptr<sspi_context_i>* ctx) override {
    *ctx = std::make_unique<gss_context_c>(static_cast<gss_cred_c*>(cred)->cred, GSS_C_NO_NAME, true);
    return SEC_E_OK;
  }
};

}  // namespace

std::shared_ptr<sspi_mechanism_i> sspi_kerberos_mechanism() { return std::make_shared<kerberos_mechanism_c>(); }

// Success and informational statuses are not negative and give 0, so SEC_I_CONTINUE_NEEDED is no
// error here.
uint32_t lsa_nt_status_to_win_error(int32_t status) {
  if (status >= 0) return 0;
  for (const auto& r : g_rows)
    if (r.status == status) return r.win;
  if (status == SEC_E_LOGON_DENIED) return 1326;
  return 317;  // ERROR_MR_MID_NOT_FOUND, as the system gives for codes it cannot map
}

}  // namespace plat
