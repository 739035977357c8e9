// A CRAM-MD5 challenge is whatever the SMTP server sends after "AUTH CRAM-MD5":
// any reply text is answered with the user and one 32-digit HMAC-MD5, and the
// Base64 decoding stays inside the text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage_utilities/mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 65536) return 0;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::string answer = mail_c::_cram_md5_answer(reply, "mailer", "secret");
  if (answer.size() != 7 + 32 || answer.compare(0, 7, "mailer ") != 0) std::abort();
  for (size_t i = 7; i < answer.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(answer[i]))) std::abort();
  return 0;
}
