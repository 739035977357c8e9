// Server bytes through the SMTP reply reader, whole and split at every
// position (or one byte at a time): the reply's code must not depend on how
// the bytes arrived, and the keyword search must stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage_utilities/mail.h"
#include "storage_utilities/smtp_reply.h"

namespace {

int whole(const std::string& bytes) {
  smtp_reply_c r;
  return r.feed(bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int want = whole(bytes);
  if (want > 999) abort();  // three digits, "000" to "999"
  // Splits at every position of a short input; longer ones arrive a byte at a time.
  if (size <= 4096) {
    for (size_t k = 0; k <= size; ++k) {
      smtp_reply_c r;
      int got = r.feed(bytes.data(), k);
      if (got == smtp_reply_c::incomplete) got = r.feed(bytes.data() + k, size - k);
      if (got != want) abort();
    }
  }
  smtp_reply_c r;
  int got = smtp_reply_c::incomplete;
  for (size_t i = 0; i < size && got == smtp_reply_c::incomplete; ++i) got = r.feed(bytes.data() + i, 1);
  if (got != want) abort();
  if (r.text().size() > smtp_reply_c::max_length) abort();
  for (const char* k : {"STARTTLS", "LOGIN", "PLAIN", "CRAM-MD5"}) (void)mail_c::_has_keyword(r.text(), k);
  return 0;
}
