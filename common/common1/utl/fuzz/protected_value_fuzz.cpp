// Stored protected values come from settings files, scenarios, registry
// records and peers; reading one must never overrun or half-write its target.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "utl/stream.h"

namespace {

// A host root of the fuzzer's own with a fixed test secret, so runs repeat and
// no secret is made beside the program.
struct fuzz_host_c {
  fuzz_host_c() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/protected_value_fuzz_XXXXXX";
    char* dir = t.data();
    if (!::mkdtemp(dir)) ::abort();
    root = dir;
    plat::set_host_root(root);
    plat::make_dirs(root + "/secrets");
    std::ofstream(root + "/secrets/deployment.key", std::ios::binary)
        << "haengine-deployment-secret-1 "
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
    ::chmod((root + "/secrets/deployment.key").c_str(), 0600);  // others may not read a secret
    if (!plat::protected_value_first_key(key)) ::abort();
  }
  ~fuzz_host_c() {
    ::unlink((root + "/secrets/deployment.key").c_str());
    ::rmdir((root + "/secrets").c_str());
    ::rmdir(root.c_str());
  }
  std::string root;
  unsigned char key[plat::protected_value_key_size];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_host_c host;
  const std::string text(reinterpret_cast<const char*>(data), size);
  utl_stream_c stored(text.c_str(), text.size());  // up to the first NUL, as a text

  utl_stream_c target("kept", 4);
  if (!stored.decrypt_from_base64(target, host.key) && !(target == "kept")) ::abort();

  // Room from the first byte, so short and exact buffers both come up.
  const size_t room = size ? data[0] : 0;
  std::string buffer(room + 1, '\x5a');
  size_t length = room;
  if (stored.decrypt_from_base64_into(buffer.data(), &length) && length > room) ::abort();
  if (buffer[room] != '\x5a') ::abort();

  // Any text without NUL reads back exactly.
  utl_stream_c plain(text.c_str(), text.size()), sealed, back;
  if (!plain.encrypt_to_base64(sealed, host.key)) ::abort();
  if (!sealed.decrypt_from_base64(back, host.key) && plain.length() != 0) ::abort();
  if (!(back == plain)) ::abort();
  return 0;
}
