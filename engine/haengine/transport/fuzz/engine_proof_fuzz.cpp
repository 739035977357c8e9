// The deployment proof as either side reads a peer's bytes. First byte, its
// two low bits: 0 the accepting side checks a response; 1 the connecting side
// answers a challenge and checks the verdict; 2 and 3 the proof passes and
// then the accepting (2) or connecting (3) side checks its peer's channel
// binding inside a TLS 1.3 session (one session, made once in memory). The
// second byte chooses, bit by bit,
// whether a part comes from a real peer of the same deployment (then the
// input's bytes are laid over it by exclusive-or) or is the input's own. Then
// the connect data text up to its NUL, then the parts. The secret is fixed, so
// every run proves the same. Nothing may crash; a proof passes only where
// every part came from the real peer unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/host_root.h"
#include "transport/engine_proof.h"

namespace {

// Both ends of one TLS 1.3 session over memory, for the exporter of the
// channel binding.
struct tls_pair_s {
  SSL* server = nullptr;
  SSL* client = nullptr;
  tls_pair_s() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(sctx, cert);
    SSL_CTX_use_PrivateKey(sctx, key);
    server = SSL_new(sctx);
    client = SSL_new(cctx);
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(server, a, a);
    SSL_set_bio(client, b, b);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    for (int i = 0; i < 20 && (!SSL_is_init_finished(server) || !SSL_is_init_finished(client)); ++i) {
      SSL_do_handshake(client);
      SSL_do_handshake(server);
    }
    if (!SSL_is_init_finished(server) || !SSL_is_init_finished(client)) std::abort();
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// part n of the input into out (size bytes), over the real bytes when asked.
// True when the part stayed the real one.
bool take(const uint8_t*& p, const uint8_t* end, uint8_t mode, int n, const unsigned char* real, unsigned char* out,
          size_t size) {
  const bool use_real = (mode >> n) & 1;
  bool unchanged = use_real;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = p < end ? *p++ : 0;
    out[i] = use_real ? static_cast<unsigned char>(real[i] ^ b) : b;
    if (b) unchanged = false;
  }
  return unchanged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine_proof.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::filesystem::create_directories(t + "/secrets");
    std::filesystem::permissions(t + "/secrets", std::filesystem::perms::owner_all);
    const std::string key = t + "/secrets/deployment.key";
    std::ofstream(key) << "haengine-deployment-secret-1 " << std::string(64, '7') << "\n";
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return t;
  }();
  plat::set_host_root(root);
  if (size < 2) return 0;
  const int side = data[0] & 3;
  const bool server_side = side == 0;
  const uint8_t mode = data[1];
  const uint8_t* p = data + 2;
  const uint8_t* end = data + size;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
  if (!nul || nul - p > 1023) return 0;
  const std::string cd(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
  p = nul + 1;
  std::string why;
  if (side >= 2) {
    static tls_pair_s tls;
    engine_proof_n::server_c server(cd);
    engine_proof_n::client_c client(cd);
    unsigned char response[engine_proof_n::response_size], verdict[engine_proof_n::verdict_size];
    if (!client.answer(server.challenge(), response, why) || !server.check(response, verdict, why) ||
        client.check(verdict, why) != 0)
      std::abort();
    // The checking side's own session end, and the peer's real answer on its own.
    const bool accepting = side == 2;
    engine_proof_n::binding_c& own = accepting ? server.binding() : client.binding();
    engine_proof_n::binding_c& peer = accepting ? client.binding() : server.binding();
    unsigned char real[engine_proof_n::binding_size];
    if (!peer.answer(accepting, accepting ? tls.client : tls.server, real)) std::abort();
    unsigned char answer[engine_proof_n::binding_size];
    const bool unchanged = take(p, end, mode, 0, real, answer, sizeof answer);
    const bool bound = own.check(accepting, accepting ? tls.server : tls.client, answer, why);
    if (bound != unchanged) std::abort();
  } else if (server_side) {
    engine_proof_n::server_c server(cd);
    engine_proof_n::client_c real(cd);
    unsigned char real_response[engine_proof_n::response_size] = {};
    const bool answered = real.answer(server.challenge(), real_response, why);
    unsigned char response[engine_proof_n::response_size];
    const bool unchanged = take(p, end, mode, 0, real_response, response, sizeof response) && answered;
    unsigned char verdict[engine_proof_n::verdict_size];
    const bool proven = server.check(response, verdict, why);
    if (proven != unchanged) std::abort();
  } else {
    engine_proof_n::server_c real(cd);
    engine_proof_n::client_c client(cd);
    unsigned char challenge[engine_proof_n::challenge_size];
    const bool real_challenge = take(p, end, mode, 0, real.challenge(), challenge, sizeof challenge);
    unsigned char response[engine_proof_n::response_size];
    if (!client.answer(challenge, response, why)) return 0;
    unsigned char real_verdict[engine_proof_n::verdict_size] = {};
    real.check(response, real_verdict, why);
    unsigned char verdict[engine_proof_n::verdict_size];
    const bool unchanged = take(p, end, mode, 1, real_verdict, verdict, sizeof verdict) && real_challenge;
    const int32_t rc = client.check(verdict, why);
    if ((rc == 0) != unchanged) std::abort();
  }
  return 0;
}
