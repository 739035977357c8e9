#include "ec2/ec2_rest_core.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "transport/http_client.h"

namespace {

constexpr const char* signed_headers = "content-length;content-type;host;x-amz-content-sha256;x-amz-date";
// A trace line holds at most this much of an answer's body.
constexpr size_t trace_piece = 1900;

}  // namespace

const char* ec2_service_name(int kind) { return kind == ec2_service_cloudwatch ? "monitoring" : "ec2"; }

std::string ec2_joined_parameters(const ec2_parameters_t& list) {
  std::string out;
  for (const auto& [name, value] : list) {
    if (!out.empty()) out += '&';
    out += ec2_url_encode(name);
    out += '=';
    out += ec2_url_encode(value);
  }
  return out;
}

std::string ec2_canonical_query(const ec2_parameters_t& list) {
  ec2_parameters_t sorted = list;
  // Byte order of the unencoded names: std::string compares as unsigned char.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return ec2_joined_parameters(sorted);
}

std::string ec2_sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

std::string ec2_redact_secrets(const std::string& text) {
  std::string out = text;
  for (const char* name : {"keyMaterial", "passwordData", "private_key"}) {
    const std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">",
                      pair = std::string(name) + "=";
    for (size_t at = 0; (at = out.find(open, at)) != std::string::npos;) {
      const size_t from = at + open.size();
      size_t to = out.find(close, from);
      if (to == std::string::npos) to = out.size();  // a cut document hides its tail too
      out.replace(from, to - from, "******");
      at = from + 6;
    }
    for (size_t at = 0; (at = out.find(pair, at)) != std::string::npos;) {
      size_t from = at + pair.size();
      size_t to;
      if (from < out.size() && (out[from] == '"' || out[from] == '\'')) {  // an attribute's value
        to = out.find(out[from], from + 1);
        ++from;
      } else {
        to = out.find('&', from);
      }
      if (to == std::string::npos) to = out.size();
      out.replace(from, to - from, "******");
      at = from + 6;
    }
  }
  return out;
}

void ec2_rest_core_c::sign_v4(http_request_data& request, const ec2_parameters_t& list) const {
  ec2_parameters_t full = list;
  full.emplace_back("Version", _settings.api_version);
  const std::string payload = ec2_canonical_query(full);
  const std::string payload_hash = ec2_sha256_hex(payload);

  // One reading of the clock: the date and the time stamp always agree.
  const time_t now = static_cast<time_t>(plat::clock().wall_ms() / 1000);
  struct tm t {};
  gmtime_r(&now, &t);
  char date_stamp[40], time_stamp[64];
  snprintf(date_stamp, sizeof date_stamp, "%d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  snprintf(time_stamp, sizeof time_stamp, "%d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);

  const std::string length = std::to_string(payload.size());
  const std::string& host = _settings.endpoint_host;
  const std::string canonical_headers = "content-length:" + length + "\ncontent-type:" + _settings.content_type +
                                        "\nhost:" + host + "\nx-amz-content-sha256:" + payload_hash +
                                        "\nx-amz-date:" + time_stamp + "\n";
  const std::string canonical_request =
      "POST\n/\n\n" + canonical_headers + "\n" + signed_headers + "\n" + payload_hash;
  const char* service = ec2_service_name(_settings.service_kind);
  const std::string scope = std::string(date_stamp) + "/" + _settings.region + "/" + service + "/aws4_request";
  const std::string string_to_sign =
      std::string("AWS4-HMAC-SHA256\n") + time_stamp + "\n" + scope + "\n" + ec2_sha256_hex(canonical_request);
  const std::string signature =
      ec2_aws4_signature(date_stamp, _settings.region, service, string_to_sign, _settings.secret_access_key);

  request.method = http_method_post;
  request.path = "/";
  request.version = 1;
  request.body = payload;
  request.add_named_header("authorization", "AWS4-HMAC-SHA256 Credential=" + _settings.access_key_id + "/" + scope +
                                                ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  request.add_named_header("content-length", length);
  request.add_named_header("content-type", _settings.content_type);
  request.add_named_header("host", host);
  request.add_named_header("user-agent", _settings.user_agent);
  request.add_named_header("x-amz-content-sha256", payload_hash);
  request.add_named_header("x-amz-date", time_stamp);
}

int ec2_rest_core_c::invoke(const ec2_parameters_t& list, ec2_rest_response_s* response) {
  ZKTR_ENTRY("ec2_rest_core_c::invoke");
  if (ZKTR_IS_SET(TR_USER1))
    ZKTR_PRINT(TR_USER1, "EC2 request message: %s\n", ec2_redact_secrets(ec2_joined_parameters(list)).c_str());

  auto client = std::make_unique<http_client_c>(_settings.endpoint_host, _settings.ssl != 0, _settings.direct_first);
  sign_v4(client->request, list);
  if (!_settings.proxy_server.empty()) {
    client->proxy.server = _settings.proxy_server;
    client->proxy.port = _settings.proxy_port;
    client->proxy.username = _settings.proxy_username;
    client->proxy.password = _settings.proxy_password;
  }
  const int rc = client->write();
  if (rc != 0) return rc >= 1 && rc <= 4 ? rc : 5;

  response->status_code = client->response.status_code;
  response->body = client->response.body;
  if (ZKTR_IS_SET(TR_USER1)) {
    const std::string body = ec2_redact_secrets(response->body);
    if (body.size() <= trace_piece) {
      ZKTR_PRINT(TR_USER1, "EC2 response code %d, message: %s\n", response->status_code, body.c_str());
    } else {
      ZKTR_PRINT(TR_USER1, "EC2 response code %d, message: \n", response->status_code);
      for (size_t at = 0; at < body.size(); at += trace_piece)
        ZKTR_PRINT(TR_USER1, "%s\n", body.substr(at, trace_piece).c_str());
    }
  }
  return 0;
}
