// Key pairs as EC2 makes them: the private key handed over once, only the
// public half kept; a Windows password encrypted to that half.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "ec2_sim/ec2_sim.h"

namespace ec2_sim {

namespace {

// EVP_EncodeBlock writes four characters for each three bytes or part of three, then a NUL; the
// extra byte holds that NUL and the resize drops it. 256 bytes need 4 * 86 + 1 = 345 and come back
// as 344 characters.
std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

struct key_free_s {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using key_t = std::unique_ptr<EVP_PKEY, key_free_s>;

}  // namespace

// Read out only after true: private_pem is filled before later steps that can still fail.
bool make_key_pair(key_pair_s* out) {
  const key_t key(EVP_RSA_gen(2048));
  if (!key) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return false;
  // The null cipher and password leave the PEM unencrypted.
  const bool written = PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  if (written && n > 0) out->private_pem.assign(data, size_t(n));
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so both paths below release it with
  // OPENSSL_free.
  const int public_size = i2d_PUBKEY(key.get(), &der);
  if (!written || n <= 0 || public_size <= 0) {
    OPENSSL_free(der);
    return false;
  }
  out->public_der = base64(der, size_t(public_size));
  OPENSSL_free(der);
  // EC2's fingerprint of a key it made: SHA-1 of the private key's PKCS#8 form.
  unsigned char* pkcs8 = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  // The -1 for a missing info makes hashed false, so one check covers conversion, encoding and
  // digest.
  const int pkcs8_size = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_size = 0;
  const bool hashed =
      pkcs8_size > 0 && EVP_Digest(pkcs8, size_t(pkcs8_size), digest, &digest_size, EVP_sha1(), nullptr) == 1;
  OPENSSL_free(pkcs8);
  if (!hashed) return false;
  out->fingerprint.clear();
  // SHA-1's 20 bytes become 20 pairs and 19 colons, 59 characters.
  for (unsigned i = 0; i < digest_size; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out->fingerprint += (i ? ":" : "") + std::string(hex);
  }
  return true;
}

// Takes public_der as make_key_pair leaves it, in base64, and returns the ciphertext in base64. An
// empty string means failure at some step.
std::string encrypt_to(const std::string& public_der, const std::string& text) {
  std::string der(public_der.size(), '\0');
  // Padding characters decode to zero bytes that are counted in the result; d2i_PUBKEY stops at
  // the length the DER itself states.
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                      reinterpret_cast<const unsigned char*>(public_der.data()),
                                      static_cast<int>(public_der.size()));
  if (decoded <= 0) return std::string();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const key_t key(d2i_PUBKEY(nullptr, &p, decoded));
  if (!key) return std::string();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  unsigned char cipher[1024];
  // Goes in as the buffer's capacity and comes out as the ciphertext's length, 256 for a 2048-bit
  // key. PKCS#1 padding takes at least 11 bytes, so such a key encrypts at most 245 bytes of text.
  size_t size = sizeof cipher;
  const bool done = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, cipher, &size, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return done ? base64(cipher, size) : std::string();
}

}  // namespace ec2_sim
