/*
 * Holds one HTTP request at a time on a libcurl handle that lives as long as the object. open
 * checks and stores the method and URL and empties the header list, so headers are added after it
 * and before send. send sets every option afresh, blocks until the transfer ends, and has libcurl
 * hand each header line and body piece back through two static callbacks. A transfer that fails
 * keeps no part of the answer, only an error text and a failure kind. Timeouts and the port stay
 * in force across calls of open.
 */
#include "http_request/http_request.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <mutex>

namespace plat {

namespace {

std::once_flag http_request_global_once;

// Control bytes are refused because a CR or LF inside a header would start a line of its own.
// Reading as unsigned char lets bytes from 0x80 up pass. Empty text passes too, so callers test
// for it themselves.
bool http_request_plain(const std::string& text, bool blank_ok) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || (!blank_ok && c == ' ')) return false;
  return true;
}

}  // namespace

http_request_c::http_request_c() {
  // A constructor running at the same time on another thread waits here, so no handle is made
  // before the global setup has ended.
  std::call_once(http_request_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  _curl = curl_easy_init();
}

http_request_c::~http_request_c() {
  if (_curl) curl_easy_cleanup(static_cast<CURL*>(_curl));
}

// A refused call also forgets the request opened before it, and send then answers "not opened".
bool http_request_c::open(const std::string& method, const std::string& url) {
  _headers.clear();
  _status = 0;
  _status_text.clear();
  _response.clear();
  _error.clear();
  const bool web = ::strncasecmp(url.c_str(), "http://", 7) == 0 || ::strncasecmp(url.c_str(), "https://", 8) == 0;
  if (!_curl || method.empty() || !http_request_plain(method, false) || !web || !http_request_plain(url, false)) {
    _method.clear();
    _url.clear();
    _error = "invalid method or URL";
    return false;
  }
  _method = method;
  _url = url;
  return true;
}

// A colon in the name would move the point where name and value part. A name given twice is kept
// twice, in order.
bool http_request_c::set_header(const std::string& name, const std::string& value) {
  if (name.empty() || !http_request_plain(name, false) || name.find(':') != std::string::npos ||
      !http_request_plain(value, true))
    return false;
  _headers.emplace_back(name, value);
  return true;
}

// Zero or less means no limit of the caller's. With (0, 500, 50, 100) the connect limit is 500 ms
// and the whole transfer's 500 + 50 + 100 = 650 ms; if either send or receive is unset, the whole
// has no limit.
void http_request_c::set_timeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms) {
  auto positive = [](int32_t v) { return v > 0 ? v : 0; };
  _connect_ms = positive(resolve_ms) + positive(connect_ms);
  // libcurl has one limit for the whole transfer.
  _total_ms = send_ms > 0 && receive_ms > 0 ? positive(connect_ms) + send_ms + receive_ms : 0;
}

http_request_c::failure_t http_request_c::_failure_of(int code) {
  CURL* c = static_cast<CURL*>(_curl);
  // Tested first, since a transfer stopped by _on_body comes back as a write error and would
  // otherwise read as failure_other.
  if (_over_cap) return failure_cap;
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure_resolve;
    case CURLE_COULDNT_CONNECT:
      return failure_connect;
    case CURLE_OPERATION_TIMEDOUT:
      return failure_timeout;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // The chain's verdict is kept apart from the name check's: libcurl's
      // own name check leaves X509_V_ERR_UNSPECIFIED (1) or X509_V_OK (0),
      // OpenSSL's X509_V_ERR_HOSTNAME_MISMATCH (62) or _IP_ADDRESS_MISMATCH
      // (64); each comes of a chain that verified.
      long verify = 0;
      curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
      return verify == 0 || verify == 1 || verify == 62 || verify == 64 ? failure_name : failure_chain;
    }
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return failure_chain;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      return failure_closed;
    default:
      return failure_other;
  }
}

size_t http_request_c::_on_body(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<http_request_c*>(self);
  const size_t n = size * count;
  // The cap itself is allowed: with a cap of 10, ten bytes are kept and an eleventh ends the
  // transfer. Testing before the append keeps the text within the cap.
  if (r->_response.size() + n > r->_cap) {
    r->_over_cap = true;
    return 0;  // ends the transfer
  }
  r->_response.append(data, n);
  return n;
}

size_t http_request_c::_on_header(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<http_request_c*>(self);
  const size_t n = size * count;
  const std::string line(data, n);
  // "HTTP/1.1 207 Multi-Status": the last status line is the answer's.
  if (line.compare(0, 5, "HTTP/") == 0) {
    // In "HTTP/1.1 207 Multi-Status" the blanks are at 8 and 12, so the reason starts at 13. A
    // line with no second blank gives an empty reason.
    const size_t code = line.find(' ');
    const size_t reason = code == std::string::npos ? std::string::npos : line.find(' ', code + 1);
    r->_status_text = reason == std::string::npos ? "" : line.substr(reason + 1);
    while (!r->_status_text.empty() && (r->_status_text.back() == '\r' || r->_status_text.back() == '\n'))
      r->_status_text.pop_back();
    r->_response.clear();
  }
  return n;
}

// May be called again after one open, with the same method, URL and headers. True means an answer
// came, whatever its status: a 503 is true as well.
bool http_request_c::send(const std::string& body) {
  if (!_curl || _url.empty()) {
    _error = "not opened";
    return false;
  }
  CURL* c = static_cast<CURL*>(_curl);
  // Drops the options of the send before, such as a port or trust file no longer set, but keeps
  // live connections for reuse.
  curl_easy_reset(c);
  _status = 0;
  _status_text.clear();
  _response.clear();
  _error.clear();
  _over_cap = false;
  _failure = failure_none;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : _headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
  // Setting the body below makes libcurl choose POST; this name replaces it on the request line.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, _method.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must outlive the transfer. The size is given apart, so
  // NUL bytes in it are sent too.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (!_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, _agent.c_str());
  // The casts matter: the argument is variadic and is read as a long, whatever was passed.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_connect_ms));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(_total_ms));
  if (_port) curl_easy_setopt(c, CURLOPT_PORT, static_cast<long>(_port));
  // The file adds to the system's authorities, which the default directory keeps.
  struct stat st;
  // A missing file is passed over, since naming it would fail the TLS setup.
  if (!_trust_file.empty() && ::stat(_trust_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    curl_easy_setopt(c, CURLOPT_CAINFO, _trust_file.c_str());
  if (_receive_ms > 0) {
    // Less than a byte a second for that long ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up to whole seconds: 1500 ms gives 2, and 1 ms gives 1 rather than 0, which would
    // turn the limit off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((_receive_ms + 999) / 1000));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &http_request_c::_on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &http_request_c::_on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  const CURLcode rc = curl_easy_perform(c);
  // The handle refers to this list without copying it, so it is freed only once the transfer is
  // over.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    _error = _over_cap ? "response larger than " + std::to_string(_cap) + " bytes" : curl_easy_strerror(rc);
    _failure = _failure_of(rc);
    _status = 0;
    _status_text.clear();
    _response.clear();
    return false;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &_status);
  return true;
}

}  // namespace plat
