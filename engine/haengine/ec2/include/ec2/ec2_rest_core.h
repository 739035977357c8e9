// One EC2 or CloudWatch query-API call as a signed HTTPS POST: the parameters
// plus ("Version", api_version) sorted by name into the form body, signed with
// signature version 4 over the settings' service ("ec2" or "monitoring"), sent
// through the engine's HTTP client on a connection of its own.
//
//   ec2_rest_core_c core(settings);
//   ec2_rest_response_s r;
//   if (core.invoke({{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-1"}}, &r) == 0) use(r.status_code, r.body);
//
// Results of invoke: 0 an HTTP answer of any status; 1 unreachable, send or
// receive failure or time-out; 2 unreadable answer; 3 proxy unreachable; 4
// proxy refused; 5 any other failure (a request too long for the client).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ec2/ec2_rest_common.h"

struct http_request_data;

using ec2_parameters_t = std::vector<std::pair<std::string, std::string>>;

struct ec2_rest_response_s {
  std::string body;
  int status_code = 0;
};

// Encoded name "=" encoded value pairs joined by "&", in the list's order.
std::string ec2_joined_parameters(const ec2_parameters_t& list);
// The same over a copy sorted by unencoded name in byte order.
std::string ec2_canonical_query(const ec2_parameters_t& list);
// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string ec2_sha256_hex(const std::string& text);
// The scope's service name: "ec2" or "monitoring".
const char* ec2_service_name(int kind);
// text with the values of "keyMaterial", "passwordData" and "private_key"
// (XML elements, attributes or form pairs) as "******", for a trace.
std::string ec2_redact_secrets(const std::string& text);

class ec2_rest_core_c {
 public:
  explicit ec2_rest_core_c(const ec2_rest_context_s& settings) : _settings(settings) {}
  int invoke(const ec2_parameters_t& list, ec2_rest_response_s* response);
  // Fills request's body and headers for list, signed at the clock's wall time.
  void sign_v4(http_request_data& request, const ec2_parameters_t& list) const;

 private:
  const ec2_rest_context_s& _settings;
};
