// The remote-hosts table (written by hand): any text reads, and a root found
// is absolute, without "." or ".." parts, and without a trailing '/'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/remote_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first word of the text is the machine asked for.
  const std::string machine = text.substr(0, text.find_first_of(" \t\n"));
  std::string root;
  if (!plat::remote_host_root_in(text, machine, &root)) return 0;
  if (root.empty() || root[0] != '/' || (root.size() > 1 && root.back() == '/')) std::abort();
  if (("/" + root + "/").find("/../") != std::string::npos || ("/" + root + "/").find("/./") != std::string::npos)
    std::abort();
  return 0;
}
