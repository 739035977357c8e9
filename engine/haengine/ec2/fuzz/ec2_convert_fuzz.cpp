// A request document as the EC2 provider's callers may write it: every
// conversion over the same text, each list bounded and starting with its Action.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2_rest_api_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& op : ec2_rest_api_access::operations()) {
    ec2_parameters_t list;
    const int rc = ec2_rest_api_access::convert(op, text.c_str(), &list);
    if (rc != 0 && rc != -1) std::abort();
    if (list.size() > 2 * ec2_rest_client_c::max_entries + 16) std::abort();
    if (op != "monitor_instance" && (list.empty() || list[0].first != "Action")) std::abort();
    for (const auto& [name, value] : list)
      if (value.size() > ec2_rest_client_c::max_value) std::abort();
  }
  return 0;
}
