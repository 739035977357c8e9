// The deployment proof as either side reads a peer's bytes. First byte even:
// the accepting side checks a response; odd: the connecting side answers a
// challenge and checks the verdict. The second byte chooses, bit by bit,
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

#include "platform/host_root.h"
#include "transport/engine_proof.h"

namespace {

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
  const bool server_side = (data[0] & 1) == 0;
  const uint8_t mode = data[1];
  const uint8_t* p = data + 2;
  const uint8_t* end = data + size;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
  if (!nul || nul - p > 1023) return 0;
  const std::string cd(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
  p = nul + 1;
  std::string why;
  if (server_side) {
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
