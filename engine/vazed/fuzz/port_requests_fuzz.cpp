// The capture daemon's port as an engine drives it: a stream of requests on one
// connection, each read and then carried out against the policy and the journal
// store (groups, roots, events, sync entries, rotations, journal directories, file
// handles, the test operations). Input: requests, each preceded by its length
// (two bytes, little-endian). Nothing may crash, and nothing may be written outside
// the host root.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "platform/wall_clock.h"
#include "vazed/port_server.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/vazedport.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  const std::string root = base + "/root", outside = base + "/outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root + "/drives/C/data", ec);
  fs::create_directories(root + "/drives/V/spool", ec);
  fs::create_directories(root + "/vazed/seq", ec);  // as the daemon's start makes it
  fs::create_directories(outside, ec);
  // The volume the recorded requests name, and a drive.
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/V\n";
  plat::set_host_root(root);
  {
    vazed::options_s options;
    options.test_ops = true;
    options.approval_timeout_ms = 0;
    plat::set_wall_clock([] { return int64_t(1700000000000); });  // the stamps of every input
    vazed::port_server_c server(options);
    size_t at = 0;
    while (at + 2 <= size) {
      const size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
      at += 2;
      if (n > size - at) break;
      vazed::port_server_c::reply_s reply = server.handle(1, data + at, n);
      if (reply.fd >= 0) ::close(reply.fd);
      at += n;
    }
  }
  if (!fs::is_empty(outside, ec)) std::abort();
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename() != "root" && e.path().filename() != "outside") std::abort();
  return 0;
}
