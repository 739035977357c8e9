// What a kid connector reads from outside: the first byte chooses the input,
// the rest is its text. 0: the values of a kid's answer to
// "GetScenarioState" (the "Gen" document with its "Stats"); 1: the "engine_version" text of a "GetHostEngineInformation"
// answer; 2: the host's stated round trips (ping.cfg); 3: the host's
// announced engine version file. Readers may refuse; they must not crash.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/engine_version.h"
#include "platform/host_root.h"
#include "platform/ping.h"
#include "replication/kid_connector.h"
#include "replication/scenario_stats.h"
#include "transport/z_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kidconnfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    z_command_c::init(nullptr);
    return t;
  }();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      z_command_c answer(z_cmd::get_scenario_state, 'P', 0);
      answer.set_answer(true);
      z_data_c values;
      if (!values.load_from_str(text.c_str()) || !values.root() || !answer.data()->copy(values)) return 0;
      scenario_stats_c stats(12, 2);
      int32_t bias = 0;
      int64_t clock = 0;
      if (kid_connector_c::read_state_answer(answer, stats, &bias, &clock)) stats.get_state();
      break;
    }
    case 1:
      kid_connector_c::version_stops_on_cs(text);
      break;
    case 2: {
      std::ofstream(root + "/" + plat::ping_file_name, std::ios::binary | std::ios::trunc) << text;
      plat::ping_c ping;  // reads the file; nothing is sent
      break;
    }
    default: {
      std::ofstream(root + "/" + plat::engine_version_file_name, std::ios::binary | std::ios::trunc) << text;
      plat::engine_version_packed();
      break;
    }
  }
  return 0;
}
