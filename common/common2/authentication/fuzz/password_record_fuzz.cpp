// Reader of the password kind's credential request: the first byte picks
// whether "uuid_key" travels (and its bytes), the rest is the sealed record,
// offered both as it is and sealed under the second key so that the string
// reader behind the decryption sees chosen bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/auth_server.h"
#include "fuzz_host_root.h"
#include "platform/deploy_secret.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void read_request(const uint8_t* sealed, size_t n, bool with_key, const uint8_t* key_bytes, size_t key_n,
                  int64_t data_len) {
  using namespace auth_values_n;
  xml_tree_c request(new xml_item_c("Gen"));
  set_int(&request, "Type", 1);
  set_int(&request, "auth_type", 1);
  if (with_key) set_bytes(&request, "uuid_key", key_bytes, key_n);
  set_bytes(&request, "void_data", sealed, n);
  set_int(&request, "data_len", data_len);
  authentication_server_c server;
  xml_tree_c reply(new xml_item_c("Gen"));
  bool more = true;
  char user[272], password[272], domain[272];
  std::memset(user, 0, sizeof user);
  std::memset(password, 0, sizeof password);
  std::memset(domain, 0, sizeof domain);
  uint32_t error = 0;
  if (server._read_password_request(&more, &request, &reply, user, password, domain, &error)) {
    if (more || user[271] || password[271] || domain[271]) std::abort();
  } else if (more || (error != 31 && error != 1316)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("password_record_fuzz");
  if (size < 1) return 0;
  const bool with_key = data[0] & 1;
  const size_t key_n = with_key ? std::min<size_t>(size - 1, (data[0] >> 1) & 63) : 0;
  const uint8_t* key_bytes = data + 1;
  const uint8_t* body = data + 1 + key_n;
  const size_t n = size - 1 - key_n;
  read_request(body, n, with_key, key_bytes, key_n, static_cast<int64_t>(n));
  // The same bytes as a record sealed under the second key.
  unsigned char key[32];
  if (n && n <= 4000 && plat::protected_value_second_key(key)) {
    std::vector<unsigned char> sealed(aes_padded_size(n));
    if (aes_cbc_encrypt(n, body, sealed.size(), sealed.data(), key))
      read_request(sealed.data(), sealed.size(), false, nullptr, 0, static_cast<int64_t>(sealed.size()));
  }
  return 0;
}
