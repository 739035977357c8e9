// The security support provider interface: the "Negotiate" package through a
// function table, as InitSecurityInterfaceW hands it out.
//
// "Negotiate" runs GSS-API SPNEGO with Kerberos (MIT krb5). Clients use
// explicit credentials (user, domain, password) or the process's own ticket
// cache (KRB5CCNAME). The engine accepts with its key, which sits in the key
// table "security/engine.keytab" under the host root (0600 in a 0700
// directory; a table others may read is refused) under the principal
// "QVKeldraneTDXEngine/<DNS host name>:<port>". A completed context yields the
// client's token: a principal user@REALM of the engine's own realm (the
// default realm of the Kerberos configuration) becomes a network-logon token
// of the account "user" (the domain's on a member host, else the local one);
// any other principal maps to no account.
//
// Statuses are SECURITY_STATUS values: negative ones are failures, which
// lsa_nt_status_to_win_error turns into Windows error numbers. Output tokens
// are allocated by the package and released with free_context_buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wintoken.h"

namespace plat {

inline constexpr int32_t SEC_E_OK = 0;
inline constexpr int32_t SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr int32_t SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr int32_t SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr int32_t SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300u);
inline constexpr int32_t SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301u);
inline constexpr int32_t SEC_E_UNSUPPORTED_FUNCTION = static_cast<int32_t>(0x80090302u);
inline constexpr int32_t SEC_E_TARGET_UNKNOWN = static_cast<int32_t>(0x80090303u);
inline constexpr int32_t SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304u);
inline constexpr int32_t SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305u);
inline constexpr int32_t SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308u);
inline constexpr int32_t SEC_E_NO_IMPERSONATION = static_cast<int32_t>(0x8009030Bu);
inline constexpr int32_t SEC_E_LOGON_DENIED = static_cast<int32_t>(0x8009030Cu);
inline constexpr int32_t SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030Eu);
inline constexpr int32_t SEC_E_WRONG_PRINCIPAL = static_cast<int32_t>(0x80090322u);
inline constexpr int32_t SEC_E_TIME_SKEW = static_cast<int32_t>(0x80090324u);
inline constexpr int32_t SEC_E_CONTEXT_EXPIRED = static_cast<int32_t>(0x80090317u);

// Credential use.
inline constexpr uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;

// The service class of the engine's principal.
inline constexpr const char* engine_service_class = "QVKeldraneTDXEngine";

struct sspi_cred_s;
struct sspi_ctx_s;
typedef sspi_cred_s* sspi_cred_t;
typedef sspi_ctx_s* sspi_ctx_t;

// SEC_WINNT_AUTH_IDENTITY_W: explicit credentials (UTF-16, null for absent).
struct sec_auth_identity_s {
  const char16_t* user = nullptr;
  const char16_t* domain = nullptr;
  const char16_t* password = nullptr;
};

// One SECBUFFER_TOKEN buffer.
struct sec_buffer_s {
  void* data = nullptr;
  uint32_t length = 0;
};

// The entries of the table; an absent entry is null.
struct security_function_table_s {
  // "Negotiate" only: its maximum token size.
  int32_t (*query_security_package_info)(const char16_t* package, uint32_t* max_token);
  int32_t (*acquire_credentials_handle)(const char16_t* package, uint32_t use, const sec_auth_identity_s* identity,
                                        sspi_cred_t* cred);
  int32_t (*free_credentials_handle)(sspi_cred_t cred);
  // *ctx null makes a new context. Output tokens are allocated.
  int32_t (*initialize_security_context)(sspi_cred_t cred, sspi_ctx_t* ctx, const char16_t* target,
                                         const void* input, size_t input_length, sec_buffer_s* output);
  int32_t (*accept_security_context)(sspi_cred_t cred, sspi_ctx_t* ctx, const void* input, size_t input_length,
                                     sec_buffer_s* output);
  int32_t (*complete_auth_token)(sspi_ctx_t ctx, sec_buffer_s* output);
  int32_t (*delete_security_context)(sspi_ctx_t ctx);
  // The calling thread impersonates the client of a completed server context.
  int32_t (*impersonate_security_context)(sspi_ctx_t ctx);
  int32_t (*revert_security_context)(sspi_ctx_t ctx);
  // SECPKG_ATTR_NEGOTIATION_INFO: the negotiated package's name ("Kerberos").
  int32_t (*query_negotiated_package)(sspi_ctx_t ctx, std::string* name);
  int32_t (*free_context_buffer)(void* buffer);
};

// InitSecurityInterfaceW: never null.
const security_function_table_s* init_security_interface();

// LsaNtStatusToWinError for the statuses above; 317 for any other failure.
uint32_t lsa_nt_status_to_win_error(int32_t status);

// "QVKeldraneTDXEngine/<DNS host name>:<port>" of this host; "" when the
// host's name cannot be read.
std::string engine_spn(uint16_t port);
// Where this host keeps the engine's key table.
std::string engine_key_table_path();

// ---- Mechanisms ----------------------------------------------------------------
// What "Negotiate" runs on. The Kerberos one is the default; a test may put
// another in its place for the whole process.

class sspi_credential_i {
 public:
  virtual ~sspi_credential_i() = default;
};

class sspi_context_i {
 public:
  virtual ~sspi_context_i() = default;
  // A step; output->data from malloc (or null).
  virtual int32_t step(const void* input, size_t input_length, sec_buffer_s* output) = 0;
  // A completed server context: the client's impersonation token (the caller closes it).
  virtual int32_t client_token(token_t* token) = 0;
  virtual std::string package_name() const = 0;
};

class sspi_mechanism_i {
 public:
  virtual ~sspi_mechanism_i() = default;
  virtual uint32_t max_token() const = 0;
  virtual int32_t acquire(uint32_t use, const sec_auth_identity_s* identity,
                          std::unique_ptr<sspi_credential_i>* cred) = 0;
  virtual int32_t new_client_context(sspi_credential_i* cred, const char16_t* target,
                                     std::unique_ptr<sspi_context_i>* ctx) = 0;
  virtual int32_t new_server_context(sspi_credential_i* cred, std::unique_ptr<sspi_context_i>* ctx) = 0;
};

// Replaces the mechanism (null puts Kerberos back). Contexts and credentials
// already made keep theirs.
void sspi_set_mechanism(std::shared_ptr<sspi_mechanism_i> mechanism);

// The test mechanism: two legs against this host's account database (the
// client names itself, the server answers a 16-byte challenge, the client
// answers it with its credentials). Without credentials it logs on as the
// anonymous logon; the user "Guest" logs on as this host's guest account.
// For tests only: the password crosses in the clear.
std::shared_ptr<sspi_mechanism_i> sspi_test_mechanism();

}  // namespace plat
