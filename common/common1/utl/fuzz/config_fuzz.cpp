// The configuration file (haengine.cfg) an administrator edits: include lines,
// groups, "key = value" lines and ${name} references. Each value is then
// read in every form the engine asks for, and the file is written back.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "utl/config.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/cfgfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  const std::string path = root + "/haengine.cfg";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  cfg_file_c cfg;
  utl_stream_c errors;
  if (!cfg.read_this(path.c_str(), &errors, true)) return 0;
  auto use = [](cfg_value_c* v) {
    if (!v) return;
    v->as_bool();
    v->as_int();
    v->as_ulong();
    v->as_ushort();
    v->as_uint64();
    v->as_double();
    while (v->next_string()) v->current_string();
  };
  for (cfg_value_c* v = cfg.first_value(); v; v = cfg.next_value()) use(v);
  for (cfg_file_group_c* g = cfg.first_group(); g; g = cfg.next_group())
    for (cfg_value_c* v = g->first_value(); v; v = g->next_value()) use(v);
  use(cfg_find_value("Port", nullptr));
  utl_stream_c back;
  cfg.write(back, "fuzz");
  return 0;
}
