// The trace configuration (<program>.tlog) a user edits to choose what is
// traced: read from a file by the same parser the trace manager uses, then
// asked for the masks of a few trace sites and dumped back as text.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../src/config_parser.h"
#include "../src/tr_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/tlogfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  const std::string path = dir + "/haengine.tlog";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  config_parser_c parser;
  tr_stream_c err;
  bool opened = false;
  parser.read_file(path.c_str(), err, &opened);
  parser.site_mask("zknet_socket_c::recv_single", "zknet_socket.cpp");
  parser.site_mask("main", "");
  parser.user_rank_bit("Replication");
  tr_stream_c out;
  parser.dump(out);
  return 0;
}
