#include "http_request/http_request.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>

namespace plat {

namespace {

std::once_flag http_request_global_once;

bool http_request_plain(const std::string& text, bool blank_ok) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || (!blank_ok && c == ' ')) return false;
  return true;
}

}  // namespace

http_request_c::http_request_c() {
  std::call_once(http_request_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  _curl = curl_easy_init();
}

http_request_c::~http_request_c() {
  if (_curl) curl_easy_cleanup(static_cast<CURL*>(_curl));
}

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

bool http_request_c::set_header(const std::string& name, const std::string& value) {
  if (name.empty() || !http_request_plain(name, false) || name.find(':') != std::string::npos ||
      !http_request_plain(value, true))
    return false;
  _headers.emplace_back(name, value);
  return true;
}

void http_request_c::set_timeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms) {
  auto positive = [](int32_t v) { return v > 0 ? v : 0; };
  _connect_ms = positive(resolve_ms) + positive(connect_ms);
  // libcurl has one limit for the whole transfer.
  _total_ms = send_ms > 0 && receive_ms > 0 ? positive(connect_ms) + send_ms + receive_ms : 0;
}

size_t http_request_c::_on_body(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<http_request_c*>(self);
  const size_t n = size * count;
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
    const size_t code = line.find(' ');
    const size_t reason = code == std::string::npos ? std::string::npos : line.find(' ', code + 1);
    r->_status_text = reason == std::string::npos ? "" : line.substr(reason + 1);
    while (!r->_status_text.empty() && (r->_status_text.back() == '\r' || r->_status_text.back() == '\n'))
      r->_status_text.pop_back();
    r->_response.clear();
  }
  return n;
}

bool http_request_c::send(const std::string& body) {
  if (!_curl || _url.empty()) {
    _error = "not opened";
    return false;
  }
  CURL* c = static_cast<CURL*>(_curl);
  curl_easy_reset(c);
  _status = 0;
  _status_text.clear();
  _response.clear();
  _error.clear();
  _over_cap = false;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : _headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, _method.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (!_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, _agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_connect_ms));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(_total_ms));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &http_request_c::_on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &http_request_c::_on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    _error = _over_cap ? "response larger than " + std::to_string(_cap) + " bytes" : curl_easy_strerror(rc);
    _status = 0;
    _status_text.clear();
    _response.clear();
    return false;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &_status);
  return true;
}

}  // namespace plat
