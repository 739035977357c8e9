// The request reader and the version 4 signature check of the simulated
// endpoint, from the published algorithm: the canonical request rebuilt from
// what arrived (the headers the client says it signed, the body's own hash),
// the scope checked against the endpoint's region, service and clock.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "ec2_sim/ec2_sim.h"

namespace ec2_sim {

namespace {

// In seconds, allowed on both sides of the endpoint's clock.
constexpr int64_t max_skew = 5 * 60;

// Lower case matters: the digests enter the signed text as characters, and the signature is
// compared as characters.
std::string hex(const unsigned char* d, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += x[d[i] >> 4];
    out += x[d[i] & 15];
  }
  return out;
}

std::string digest_hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  return hex(d, n);
}

// Returns the 32 raw bytes and not hex, because verify uses each result as the key of the next
// step.
std::string mac(const std::string& key, const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), d, &n);
  return std::string(reinterpret_cast<const char*>(d), n);
}

// The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leading and trailing blanks dropped, inner runs of blanks as one space.
std::string trimmed(const std::string& v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is only remembered here and written when another character follows, so
      // trailing blanks vanish; a leading run is not remembered as out is still empty. "  a \t b "
      // gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Keeps empty pieces and returns at least one: "a;;b" gives three, an empty string gives one empty
// piece. read_request relies on this for lines[0], and verify for its exact count of scope parts.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Escapes each byte outside the unreserved set with upper-case hex, as the canonical query
// requires; a space becomes %20 and a slash %2F.
std::string encode(const std::string& s) {
  static const char* x = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += x[c >> 4];
      out += x[c & 15];
    }
  }
  return out;
}

// Undoes %XX, and turns '+' into a space only for form bodies. On false, out holds what was
// decoded before the bad escape.
bool decode(const std::string& s, bool plus_is_space, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the string: for "%2", i + 2 is 2 and the size is 2, so it is
      // refused, while "%20" passes.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return false;
      *out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      *out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
  }
  return true;
}

// "20150830T123600Z" as seconds since 1970; false when it is not one.
bool amz_time(const std::string& s, int64_t* t) {
  // The length and the two letters are fixed first, so the substr calls below can rely on their
  // positions.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  struct tm tm {};
  tm.tm_year = std::atoi(s.substr(0, 4).c_str()) - 1900;
  tm.tm_mon = std::atoi(s.substr(4, 2).c_str()) - 1;
  tm.tm_mday = std::atoi(s.substr(6, 2).c_str());
  tm.tm_hour = std::atoi(s.substr(9, 2).c_str());
  tm.tm_min = std::atoi(s.substr(11, 2).c_str());
  tm.tm_sec = std::atoi(s.substr(13, 2).c_str());
  // 60 seconds are let through for a leap second; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  *t = static_cast<int64_t>(timegm(&tm));
  return true;
}

verdict_s refused(const char* code, const std::string& message) { return {false, code, message}; }

}  // namespace

// Names are matched exactly, so ask in lower case, the form read_request stores. The first of
// several equal headers wins, and a missing header looks the same as an empty one.
std::string request_s::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::string();
}

// Parses one request from the front of in: 1 when it is complete, 0 when more bytes are needed, -1
// when it is refused. It starts afresh on each call, so a caller appends bytes and calls again; r
// and used count only after 1.
int read_request(const std::string& in, request_s* r, size_t* used) {
  const size_t end = in.find("\r\n\r\n");
  // Without the size test, a peer that never ends its headers would make the caller's buffer grow
  // without bound.
  if (end == std::string::npos) return in.size() > max_head ? -1 : 0;
  if (end > max_head) return -1;
  std::vector<std::string> lines = split(in.substr(0, end), '\n');
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\r') != std::string::npos) return -1;  // a line ends in CRLF only
  }
  *r = request_s{};
  const std::vector<std::string> first = split(lines[0], ' ');
  // Exactly three pieces: a doubled space yields an empty fourth one and is refused.
  if (first.size() != 3 || (first[2] != "HTTP/1.1" && first[2] != "HTTP/1.0")) return -1;
  r->method = first[0];
  r->target = first[1];
  if (r->method.empty() || r->target.empty() || r->target[0] != '/') return -1;
  bool has_length = false;
  size_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A leading blank would be a folded continuation of the previous header, which is not
    // supported.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return -1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return -1;
    const std::string name = lower(line.substr(0, colon));
    // Catches a blank before the colon, as in "Content-Length : 3", which would otherwise be
    // stored under a name that no lookup finds.
    if (name.find_first_of(" \t") != std::string::npos) return -1;
    // Stored already trimmed, so verify can put the value into the canonical headers as it stands.
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "transfer-encoding") return -1;  // the clients send counted bodies
    if (name == "content-length") {
      // A second length is refused even if equal, since the body's end must not be in doubt.
      // Digits only excludes signs, and at most nine of them keep strtoul far from overflow.
      if (has_length || value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return -1;
      length = std::strtoul(value.c_str(), nullptr, 10);
      has_length = true;
    }
    r->headers.emplace_back(name, value);
  }
  if (!has_length && r->method == "POST") return -1;
  // Tested before waiting for the body, so an oversized request is refused on its headers alone.
  if (length > max_body) return -1;
  // The 4 is the blank line's CRLFCRLF. With "POST / HTTP/1.1" and "Content-Length: 3", end is 34
  // and the request needs 41 bytes; with only "ab" there, 40 have arrived and the answer is 0.
  if (in.size() < end + 4 + length) return 0;
  r->body = in.substr(end + 4, length);
  *used = end + 4 + length;
  return 1;
}

// Pairs keep their order and duplicates. A part without '=' becomes a name with an empty value; on
// false, pairs may hold the parts before the bad one.
bool parse_form(const std::string& body, std::vector<std::pair<std::string, std::string>>* pairs) {
  pairs->clear();
  if (body.empty()) return true;
  for (const std::string& part : split(body, '&')) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string name, value;
    // Decoding comes after the splits, so an escaped %26 or %3D stays inside its name or value.
    if (!decode(part.substr(0, eq), true, &name) ||
        !decode(eq == std::string::npos ? std::string() : part.substr(eq + 1), true, &value))
      return false;
    pairs->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// Checks run from cheap to costly and the first failure decides the code: IncompleteSignature for
// an unusable authorization header, AuthFailure for an unknown key, SignatureDoesNotMatch for
// everything after that. now is in seconds since 1970, as amz_time gives it.
verdict_s verify(const request_s& r, const std::map<std::string, std::string>& secrets, const std::string& region,
                 const std::string& service, int64_t now) {
  const std::string auth = r.header("authorization");
  const std::string algorithm = "AWS4-HMAC-SHA256 ";
  if (auth.compare(0, algorithm.size(), algorithm) != 0)
    return refused("IncompleteSignature", "The authorization header is not of AWS4-HMAC-SHA256.");
  std::string credential, signed_list, signature;
  // The three fields may come in any order and with blanks around the commas; unknown ones are
  // ignored.
  for (std::string part : split(auth.substr(algorithm.size()), ',')) {
    part = trimmed(part);
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "Credential") credential = value;
    else if (key == "SignedHeaders") signed_list = value;
    else if (key == "Signature") signature = value;
  }
  // Key id, date, region, service and terminator, as in
  // AKIDEXAMPLE/20150830/us-east-1/ec2/aws4_request.
  const std::vector<std::string> scope = split(credential, '/');
  if (scope.size() != 5 || signed_list.empty() || signature.empty())
    return refused("IncompleteSignature", "The authorization header lacks a credential, signed headers or signature.");
  const auto secret = secrets.find(scope[0]);
  if (secret == secrets.end()) return refused("AuthFailure", "AWS was not able to validate the provided access credentials");

  const std::string stamp = r.header("x-amz-date");
  int64_t when = 0;
  if (!amz_time(stamp, &when)) return refused("SignatureDoesNotMatch", "The request has no valid x-amz-date.");
  // Compares the day as text: a stamp of 20150831T000100Z under a scope of 20150830 is refused,
  // however close the clock is.
  if (scope[1] != stamp.substr(0, 8)) return refused("SignatureDoesNotMatch", "The credential's date is not the request's.");
  if (scope[2] != region) return refused("SignatureDoesNotMatch", "The credential is not scoped to this region.");
  if (scope[3] != service) return refused("SignatureDoesNotMatch", "The credential is not scoped to this service.");
  if (scope[4] != "aws4_request") return refused("SignatureDoesNotMatch", "The credential's terminator is wrong.");
  // Exactly 300 seconds either way still passes; 301 does not.
  if (when > now + max_skew || when < now - max_skew)
    return refused("SignatureDoesNotMatch", "Signature expired: the request's time is more than 5 minutes off.");

  const std::vector<std::string> names = split(signed_list, ';');
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // The list enters the signed text as sent, so it must already be in canonical order and without
  // duplicates. host and x-amz-date must be covered, or they could change without breaking the
  // signature.
  if (sorted != names || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
      !std::binary_search(sorted.begin(), sorted.end(), "host") ||
      !std::binary_search(sorted.begin(), sorted.end(), "x-amz-date"))
    return refused("SignatureDoesNotMatch", "The signed headers are not a sorted list with host and x-amz-date.");
  std::string canonical_headers;
  for (const std::string& name : names) {
    if (name != lower(name)) return refused("SignatureDoesNotMatch", "A signed header's name is not lower case.");
    std::string joined;
    bool found = false;
    // Repeated headers are joined with commas in order of arrival, so a and b under one name sign
    // as "a,b".
    for (const auto& [n, v] : r.headers) {
      if (n != name) continue;
      if (found) joined += ',';
      joined += v;
      found = true;
    }
    if (!found) return refused("SignatureDoesNotMatch", "A signed header is missing.");
    canonical_headers += name + ":" + joined + "\n";
  }
  const std::string body_hash = digest_hex(r.body);
  // The header is optional and only compared; the signed text below takes the hash computed from
  // the body that arrived.
  const std::string claimed = r.header("x-amz-content-sha256");
  if (!claimed.empty() && claimed != body_hash)
    return refused("SignatureDoesNotMatch", "The body's SHA-256 is not x-amz-content-sha256.");

  const size_t q = r.target.find('?');
  // The path is signed as it arrived, neither decoded nor normalized.
  const std::string path = r.target.substr(0, q);
  std::vector<std::pair<std::string, std::string>> query;
  if (q != std::string::npos) {
    for (const std::string& part : split(r.target.substr(q + 1), '&')) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      std::string n, v;
      if (!decode(part.substr(0, eq), false, &n) ||
          !decode(eq == std::string::npos ? std::string() : part.substr(eq + 1), false, &v))
        return refused("SignatureDoesNotMatch", "The query is malformed.");
      // Decoding and encoding again gives each value a single spelling: "%7e" becomes "~", and a
      // bare '+', kept as a plus in a query, becomes "%2B".
      query.emplace_back(encode(n), encode(v));
    }
  }
  // Sorted after encoding, by name and then value, because the canonical order is that of the
  // encoded text. "b=2&a" ends up as "a=&b=2".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [n, v] : query) canonical_query += (canonical_query.empty() ? "" : "&") + n + "=" + v;

  // canonical_headers already ends in a newline, so the one added after it makes the empty line
  // that the format has before the signed list.
  const std::string canonical = r.method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                                signed_list + "\n" + body_hash;
  const std::string scope_text = scope[1] + "/" + scope[2] + "/" + scope[3] + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope_text + "\n" + digest_hex(canonical);
  // The signing key is a chain: the secret with its prefix signs the date, and each result is the
  // key that signs the next scope part. A change to any part or to their order gives another key.
  std::string key = mac("AWS4" + secret->second, scope[1]);
  key = mac(key, scope[2]);
  key = mac(key, scope[3]);
  key = mac(key, "aws4_request");
  const std::string expected = hex(reinterpret_cast<const unsigned char*>(mac(key, to_sign).data()), 32);
  // The derived key could sign any request of this day, region and service, so it is wiped and not
  // just freed.
  OPENSSL_cleanse(key.data(), key.size());
  // The length is tested first because CRYPTO_memcmp reads the same count from both sides; its
  // time does not depend on where they differ.
  if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
    return refused("SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided.");
  return {true, "", ""};
}

}  // namespace ec2_sim
