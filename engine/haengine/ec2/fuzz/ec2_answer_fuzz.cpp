// What an EC2 endpoint answers to a signed request (status line, header lines,
// body): a loopback server reads the request, writes the input, closes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/ec2_rest_core.h"
#include "fuzz_answering_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = fuzz_answering_peer_c::port();
  fuzz_answering_peer_c server(data, size);
  {
    cloud_account_s account;
    account.info.credentials = {{"access_key_id", "AKID"}, {"private_access_key", "SECRET"}};
    account.info.region_name = "us-east-1";
    ec2_rest_context_s settings(account, ec2_service_ec2, nullptr);
    settings.ssl = 0;
    settings.endpoint_host = "127.0.0.1:" + std::to_string(port);
    ec2_rest_response_s r;
    if (ec2_rest_core_c(settings).invoke({{"Action", "DescribeVolumes"}}, &r) == 0)
      (void)ec2_redact_secrets(r.body);  // what the answer's trace shows
  }
  return 0;
}
