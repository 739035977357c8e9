// How a user's script ends, as the HA runner meets it: the first byte is its
// exit code, the rest what it writes to its standard output and error (the
// runner reads neither: the script runs from an argument vector, without a
// shell or a pipe to the engine). Exit 0 is success (1); any other code is a
// failure (4) whose text names the code.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "quiet_core.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "transport/z_command.h"

namespace {

struct world_s {
  std::string root, stub, bytes;
  quiet_core_c core;
  std::unique_ptr<scenario_conf_c> conf;
};

world_s& the_world() {
  static world_s* w = [] {
    auto* made = new world_s;
    made->root = fuzz_host_root("script_end_fuzz");
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    notifier_c::init(false, true, nullptr);
    made->stub = made->root + "/end.sh";
    made->bytes = made->root + "/bytes";
    std::ofstream(made->stub) << "#!/bin/sh\ncat \"$1\"\ncat \"$1\" >&2\nexit \"$2\"\n";
    ::chmod(made->stub.c_str(), 0755);
    auto* tree = new mixed_vkf_xml_tree_c();
    const char* text =
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"10\" type=\"Number\"/>"
        "<title label=\"ReplicationTree\"><object label=\"ReplNode\" id=\"5000\">"
        "<object label=\"CommonHostProps\" id=\"100\"><data label=\"Index\" val=\"1\" type=\"Number\"/>"
        "</object></object></title></object>";
    if (tree->load_from_text(text)) {
      made->conf = std::make_unique<scenario_conf_c>(tree);
      made->conf->_build_host_tree(nullptr);
    } else {
      delete tree;
    }
    return made;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  world_s& w = the_world();
  if (!w.conf) return 0;
  std::ofstream(w.bytes, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), size - 1);
  const unsigned code = data[0];
  const std::string args = w.bytes + " " + std::to_string(code);
  std::string out;
  const int32_t r = w.core.execute_script(10, 1, w.stub.c_str(), args.c_str(), false, &out, w.conf.get());
  if (code == 0 ? r != zkha_c::script_ok : r != zkha_c::script_failed) std::abort();
  if (code != 0 && out.find(std::to_string(code)) == std::string::npos) std::abort();
  return 0;
}
