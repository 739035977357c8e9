// The HTTP/1.1 framing both clients write and read: the request text, the
// response grammar (status line, header lines, counted or chunked body) and
// the trace form of a message.
#include <strings.h>

#include <cstring>

#include "tlog/zktr.h"
#include "transport/http_client.h"
#include "utl/config.h"

namespace {

// Indexed by the method number, so the order must follow the method constants, with CONNECT last.
const char* const method_names[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
// Indexed by the header kind in add_header, whose range check relies on Cache-Control being last.
const char* const header_names[] = {"User-Agent", "Content-Type", "Host",   "Content-Length",
                                    "Connection", "Transfer-Encoding", "Server", "Date",
                                    "Proxy-Authorization", "Pragma", "Cache-Control"};

// The next "\r\n" at or after from, or npos.
uint64_t find_crlf(const char* data, uint64_t received, uint64_t from) {
  // Stops one byte early so that the pair is never read past the end. A lone "\r" as the last byte
  // is no match, and the parser waits for the rest.
  for (uint64_t i = from; i + 1 < received; ++i)
    if (data[i] == '\r' && data[i + 1] == '\n') return i;
  return UINT64_MAX;
}

// Leading decimal digits of text (none: 0); false past limit.
bool leading_decimal(const std::string& text, size_t from, uint64_t limit, int64_t* out) {
  // Skips blanks and takes one sign; text after the digits is ignored, so " 42abc" gives 42.
  size_t i = from;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing after each digit stops a long number soon after it passes the limit, long before n
    // could overflow with the limits used here. *out is left untouched.
    if (n > limit) return false;
  }
  *out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk-size line without its extension: -1 unreadable (negative, no
// digits, more than 16 digits), else the size.
int64_t chunk_size(const std::string& line) {
  // The extension is cut at the semicolon: "1a;name=x" gives 26.
  std::string text = line.substr(0, line.find(';'));
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '-') return -1;
  uint64_t n = 0;
  int digits = 0;
  for (; i < text.size() && hex_digit(text[i]) >= 0; ++i) {
    // Sixteen hex digits just fill 64 bits, so n can't overflow; leading zeros count as digits
    // too. The result must still fit a signed 64-bit value, which is tested below.
    if (++digits > 16) return -1;
    n = n * 16 + static_cast<uint64_t>(hex_digit(text[i]));
  }
  if (digits == 0 || n > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(n);
}

// The status line: protocol, code, reason; false when it has no second space
// or its code cannot be one.
bool status_line(const std::string& line, int* code) {
  // In "HTTP/1.1 200 OK" the code lies between the first two spaces. A line that ends right after
  // the code has no second space and is refused.
  const size_t first = line.find(' ');
  if (first == std::string::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  int64_t n = 0;
  // 1000 is refused because reset() puts it in status_code as the value before a status has been
  // read.
  if (!leading_decimal(line.substr(first + 1, second - first - 1), 0, 999'999, &n) || n < 0 || n == 1000)
    return false;
  *code = static_cast<int>(n);
  return true;
}

}  // namespace

// An unknown kind adds nothing and returns false.
bool http_request_data::add_header(int kind, const std::string& value) {
  if (kind < 0 || kind > http_header_cache_control) return false;
  headers.emplace_back(header_names[kind], value);
  return true;
}

void http_request_data::add_named_header(const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
}

// Adds no headers of its own, so Host or Content-Length must have been added before. A method
// number out of range is sent as POST.
size_t http_request_data::format(char* buffer, size_t size) const {
  const char* m = method >= 0 && method <= http_method_connect ? method_names[method] : method_names[2];
  std::string text = std::string(m) + " " + path + " HTTP/" + (version == 0 ? "1.0" : "1.1") + "\r\n";
  for (const auto& h : headers) text += h.first + ": " + h.second + "\r\n";
  text += "\r\n";
  text += body;
  // The terminating zero needs room but isn't counted in the result: a text of 100 bytes needs a
  // buffer of 101. On 0 nothing has been written.
  if (!buffer || text.size() + 1 > size) return 0;
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return text.size();
}

uint64_t http_n::max_body() {
  // The default is 16 << 20, which is 16,777,216 bytes.
  static cfg_setting_ct<uint64_t> limit([] { return cfg_get_uint64("HttpMaxBodySize", 16u << 20); });
  return limit.get();
}

// Returns 1 when the response is complete, 0 when more bytes are needed and -1 when it is
// malformed or too large. It can be called again as bytes arrive: r.state and *position remember
// how far it got, so data must still start at the same first byte. The states are 0 for the status
// line, 1 for headers, 2 for a chunk-size line, 3 for chunk data, 5 for the line after the last
// chunk and 6 for done.
int http_n::parse(http_response_head& r, std::string& body, const char* data, uint64_t received,
                  uint64_t* position, const http_grammar_options_s& o) {
  ZKTR_ENTRY("http_n::parse");
  const uint64_t body_limit = o.body_limit ? o.body_limit : max_body();
  uint64_t& pos = *position;
  // What a reader keeps is bounded too: chunk lines without end around small chunks.
  if (received > 2 * body_limit + max_header_block) return -1;
  auto line_at = [&](uint64_t end) { return std::string(data + pos, end - pos); };
  if (r.state == 0) {
    const uint64_t end = find_crlf(data, received, pos);
    if (end == UINT64_MAX || end == pos) {
      if (end == pos) pos += 2;
      return received <= 20 ? 0 : -1;
    }
    if (end - pos > max_line) return -1;
    const std::string line = line_at(end);
    pos = end + 2;
    if (!status_line(line, &r.status_code)) return -1;
    r.state = 1;
  }
  while (r.state == 1) {
    if (pos >= received) return 0;
    // Bounds the status line and headers together, however many short lines they consist of.
    if (pos > max_header_block) return -1;
    const uint64_t end = find_crlf(data, received, pos);
    // An unfinished line is waited for, but not once it is already longer than a finished one may
    // be.
    if (end == UINT64_MAX) return received - pos > max_line ? -1 : 0;
    if (end - pos > max_line) return -1;
    const std::string line = line_at(end);
    pos = end + 2;
    if (line.empty()) {
      r.state = 2;
      break;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return -1;
    std::string name = line.substr(0, colon), value = line.substr(colon + 2);
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      r.chunked = value == "chunked";
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      r.has_content_length = true;
      // A length past the body limit is refused at once.
      if (!leading_decimal(value, 0, body_limit, &r.content_length)) return -1;
    }
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  if (r.state == 6) return 1;
  // A content length takes precedence over chunked encoding when a response has both.
  if (r.has_content_length) {
    if (r.content_length < 1) return -1;
    const uint64_t n = static_cast<uint64_t>(r.content_length);
    // Until the whole body is there, nothing is taken and the position stays at its start, so the
    // next call comes straight back here. pos never passes received, so the subtraction can't
    // wrap.
    if (received - pos < n) return 0;
    if (o.replace_counted_body) body.assign(data + pos, n);
    else body.append(data + pos, n);
    pos += n;
    r.state = 6;
    return 1;
  }
  if (!r.chunked) {
    ZKTR_PRINT(TR_TRACE, "No content length and chunk encoding.\n");
    r.state = 6;
    return 1;
  }
  for (;;) {
    if (r.state == 2) {
      const uint64_t end = find_crlf(data, received, pos);
      if (end == UINT64_MAX) return received - pos > max_line ? -1 : 0;
      if (end - pos > max_line || end == pos) return -1;
      const int64_t size = chunk_size(line_at(end));
      pos = end + 2;
      // Refuses the chunk from its size line, before its data is waited for. With a limit of 100
      // and 90 bytes kept, a chunk of hex 14 (20 bytes) would make 110 and fails.
      if (size < 0 || static_cast<uint64_t>(size) + body.size() > body_limit) return -1;
      r.chunk_length = size;
      r.state = size == 0 ? 5 : 3;
    } else if (r.state == 3) {
      const uint64_t n = static_cast<uint64_t>(r.chunk_length);
      // The two extra bytes are the line end after the data: "hello" in a chunk of 5 needs 7 bytes
      // before it is taken.
      if (received - pos < n + 2) return 0;
      body.append(data + pos, n);
      pos += n;
      // Strict parsing wants the line end directly after the data; otherwise whatever stands
      // before the next line end is skipped.
      if (o.strict_chunk_end) {
        if (data[pos] != '\r' || data[pos + 1] != '\n') return -1;
        pos += 2;
      } else {
        const uint64_t end = find_crlf(data, received, pos);
        if (end == UINT64_MAX) return -1;
        pos = end + 2;
      }
      r.state = 2;
    } else {
      // After the zero chunk one more line is consumed, normally the empty one: "0\r\n\r\n" ends
      // with pos equal to received. Bytes left over are traced but don't fail the response.
      const uint64_t end = find_crlf(data, received, pos);
      if (end == UINT64_MAX) return received - pos > max_line ? -1 : 0;
      pos = end + 2;
      if (pos != received)
        ZKTR_PRINT(TR_ERROR, "the offset [%llu] is not equil to recv_bytes [%llu].\n",
                   static_cast<unsigned long long>(pos), static_cast<unsigned long long>(received));
      r.state = 6;
      return 1;
    }
  }
}

std::string http_n::trace_text(const char* data, size_t size) {
  std::string out;
  size_t at = 0;
  while (at < size && out.size() < 256) {
    const char* nl = static_cast<const char*>(memchr(data + at, '\n', size - at));
    const size_t end = nl ? static_cast<size_t>(nl - data) + 1 : size;
    std::string line(data + at, end - at);
    // The value is replaced before the text is cut to 256 characters, so credentials on such a
    // line don't reach the trace. The name is matched at the start of a line, in upper or lower
    // case.
    for (const char* secret : {"Authorization:", "Proxy-Authorization:"}) {
      if (strncasecmp(line.c_str(), secret, strlen(secret)) == 0) {
        line = std::string(line, 0, strlen(secret)) + " ******" + (nl ? "\r\n" : "");
        break;
      }
    }
    out += line;
    at = end;
  }
  if (out.size() > 256) out.resize(256);
  // Zero bytes would end the trace's text early.
  for (char& c : out)
    if (c == 0) c = '.';
  return out;
}

// Collects the bytes in received and parses on from position, an offset that stays valid when the
// string reallocates. Bytes must not be dropped from the front of received between calls. After
// false, call reset() before parsing another response.
bool http_response_data_ex::parse_response(const char* data, uint64_t count, bool* done) {
  ZKTR_ENTRY("http_response_data_ex::parse_response");
  *done = false;
  received.append(data, count);
  const int rc = http_n::parse(*this, body, received.data(), received.size(), &position, {});
  if (rc < 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to parse http response %s.\n",
               http_n::trace_text(received.data(), received.size()).c_str());
    return false;
  }
  *done = rc == 1;
  return true;
}

void http_response_data_ex::reset() {
  headers.clear();
  received.clear();
  body.clear();
  // Must go back together with received, since it is an offset into it.
  position = 0;
  state = 0;
  chunked = has_content_length = false;
  chunk_length = content_length = 0;
  status_code = 1000;
}

// Here the caller keeps both the buffer and the position, and passes the whole buffer from its
// first byte on every call. A counted body replaces the old content of body, while chunks are
// appended to it.
bool http_response_data::parse_response(const char* text, uint64_t received, uint64_t* position, bool* done) {
  *done = false;
  http_grammar_options_s o;
  o.strict_chunk_end = true;
  o.replace_counted_body = true;
  const int rc = http_n::parse(*this, body, text, received, position, o);
  *done = rc == 1;
  return rc >= 0;
}

// The position is the caller's, who has to set it back to 0 for the next response as well.
void http_response_data::reset() {
  status_code = 1000;
  chunked = has_content_length = false;
  content_length = chunk_length = 0;
  state = 0;
}
