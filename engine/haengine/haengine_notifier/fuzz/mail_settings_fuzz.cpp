// The decrypted advanced mail settings of a scenario (authentication and
// proxy records), as a managing host wrote them.
#include <cstdint>
#include <string>

#include "haengine_notifier/mail_notifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mail_notifier_c policy;
  policy._read_auth_document(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
