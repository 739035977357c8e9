// An answer body as an endpoint may send it: loaded once, then every
// transformation over it. A body that does not load is refused whole; every
// document written reads back with the root of its kind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2_rest_api_access.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  xml_tree_c answer;
  if (!ec2_rest_api_access::load_answer(body, &answer)) {
    if (answer.root()) std::abort();  // nothing half read is handed on
    return 0;
  }
  for (const std::string& op : ec2_rest_api_access::operations()) {
    if (!ec2_rest_api_access::has_transform(op)) continue;
    std::string output = "<untouched/>";
    const int rc = ec2_rest_api_access::transform(op, answer, &output);
    if (rc != 0 && rc != -1) std::abort();
    if (output == "<untouched/>") continue;  // an acknowledgement, an owner id not found
    xml_tree_c back;
    if (!ec2_rest_api_access::load_answer(output, &back) || !back.root()) std::abort();
  }
  return 0;
}
