// The deployment secret: 32 random bytes that every host of one deployment
// shares, kept in "<host root>/secrets/deployment.key". The first host makes it
// on first use; it is then copied to the deployment's other hosts. Every key
// the engines must agree on (those of protected stored values among them) is
// derived from it, so no key lives in the program itself.
//
// The file is one line, "haengine-deployment-secret-1 " and 64 lowercase
// hexadecimal digits, then a line end. Anything else is an error and the file
// is left as it is: replacing it would silently cut this host off from the
// values its peers wrote. So is a file that group or others may read (5): its
// mode is for the administrator to mend.
//
// Key bytes are never traced; callers should clear their copies when done.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

inline constexpr size_t deploy_secret_size = 32;

// Where the current host root keeps the secret.
std::string deploy_secret_path();

// Makes the secret when the file is absent (directory 0700, file 0600, written
// to a temporary file and linked into place, so that of two racing makers one
// wins and both then use its secret). True when a well-formed secret exists
// afterwards; otherwise false with the last error set (13 for a malformed file,
// 5 for one others may read) and, when why is given, a text naming the file
// and, where it helps, the fix.
bool ensure_deploy_secret(std::string* why = nullptr);

// HKDF-SHA256 of the secret under label into the n bytes of out (1 to 8160).
// False with the last error set when the secret cannot be had (made on first
// use) or the arguments are bad (87); out is then cleared.
bool derive_deploy_key(std::string_view label, unsigned char* out, size_t n);

// What the first derivation sets up once a process (OpenSSL's configuration,
// its providers, the derivation's methods, digests and MACs), done ahead: a program runs it on a
// thread of its own beside its start, so that its first derivation, proof or
// digest does not wait for it. Safe beside any other OpenSSL call.
void prepare_key_derivation();

// The key material of protected stored values: two AES-256 keys and the
// initialisation vector, each derived under its own label.
inline constexpr size_t protected_value_key_size = 32;
inline constexpr size_t protected_value_iv_size = 16;
bool protected_value_first_key(unsigned char key[protected_value_key_size]);
// The one place the second key comes from; whoever keeps a copy takes it here.
bool protected_value_second_key(unsigned char key[protected_value_key_size]);
bool protected_value_iv(unsigned char iv[protected_value_iv_size]);

}  // namespace plat
