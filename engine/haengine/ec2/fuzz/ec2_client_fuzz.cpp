// What an endpoint answers to one call of the REST client (status line,
// headers, body, an error document): the whole road of an act through the
// request core, the error document and the transformation, from a loopback
// server that writes the input back. The error fields hold a bounded text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/ec2_rest_api.h"
#include "fuzz_answering_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = fuzz_answering_peer_c::port();
  fuzz_answering_peer_c server(data, size);
  {
    cloud_account_s account;
    account.key = {"AmazonEC2", "acct"};
    account.info.credentials = {{"access_key_id", "AKID"}, {"private_access_key", "SECRET"}};
    account.info.region_name = "us-east-1";
    ec2_rest_context_s settings(account, ec2_service_ec2, nullptr);
    settings.ssl = 0;
    settings.endpoint_host = "127.0.0.1:" + std::to_string(port);
    ec2_rest_client_c client(settings);
    ec2_rest_result_s r;
    const int rc = client.launch_instance("<instances><instance ami_id=\"ami-1\"/></instances>", &r);
    if (rc != 0 && rc != -1) std::abort();
    if (r.error_message.size() > size + 4096 || r.error_code.size() > size) std::abort();
  }
  return 0;
}
