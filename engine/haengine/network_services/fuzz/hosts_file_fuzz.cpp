// A hosts file is the host's, edited by hand: any bytes are read without
// harm, and a name written on a line of its own is always found.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network_services/ns_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ns_chat_c::_hosts_text_lists(text, "node1.ha.test");
  ns_chat_c::_hosts_text_lists(text, "node1");
  if (!ns_chat_c::_hosts_text_lists(text + "\n10.0.0.1 fuzzhost1\n", "fuzzhost1.ha.test")) std::abort();
  return 0;
}
