/*
 * Collects an SMTP reply as its bytes arrive and yields the three-digit code once the final line
 * is complete; after that, feed ignores input until clear.
 */
#include "storage_utilities/smtp_reply.h"

#include <cstring>

void smtp_reply_c::clear() {
  _text.clear();
  _scanned = 0;
  _code = incomplete;
}

int smtp_reply_c::feed(const char* bytes, size_t n) {
  if (_code >= 0 || _code == too_long) return _code;
  const size_t room = max_length - _text.size();
  _text.append(bytes, n < room ? n : room);
  for (;;) {
    const size_t end = _text.find("\r\n", _scanned);
    if (end == std::string::npos) break;
    const char* line = _text.data() + _scanned;
    const size_t length = end - _scanned;
    _scanned = end + 2;
    if (length < 3) continue;
    bool digits = true;
    for (int i = 0; i < 3; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
    // Of "250-first" and "250 last", the hyphen marks a line with more to follow, so only the
    // second sets the code.
    if (!digits || (length > 3 && line[3] != ' ')) continue;
    _code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return _code;
  }
  if (_text.size() >= max_length) _code = too_long;
  return _code;
}
