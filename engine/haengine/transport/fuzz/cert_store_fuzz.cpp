// The certificate store file as the engine reads it when it makes a TLS
// context: counts and lengths from the file, texts protected under the store
// key. What is read is written back and must read again to the same values.
// The key is fixed, so the seeds' protected texts decrypt.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/ssl_cert_mng.h"

namespace {

const unsigned char store_key[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                     0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                     0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  ssl_cert_info info;
  if (!info.deserialize(in, pos, store_key)) return 0;
  if (pos > in.size()) std::abort();
  std::string out;
  if (!info.serialize(out, store_key)) std::abort();
  size_t again = 0;
  ssl_cert_info back;
  if (!back.deserialize(out, again, store_key) || again != out.size()) std::abort();
  if (back.certificate != info.certificate || back.private_key != info.private_key ||
      back.verify_peer != info.verify_peer || back.trusted.size() != info.trusted.size() ||
      back.crl_url != info.crl_url)
    std::abort();
  for (size_t i = 0; i < info.trusted.size(); ++i)
    if (back.trusted[i].certificate != info.trusted[i].certificate ||
        back.trusted[i].fingerprint != info.trusted[i].fingerprint)
      std::abort();
  return 0;
}
