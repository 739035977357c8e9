// How long a fresh, well-formed management peer takes to complete its
// handshake with an engine (connect, handshake, acceptance status): alone,
// beside 1,000 slow-loris peers from 1,000 addresses that each send a byte of
// their handshake every two seconds, and right after a burst of 2,000
// connections that send nothing. Against a real engine process on loopback;
// run by hand on a release build:
//   build/rel/bin/handshake_flood_bench [slow peers] [burst] [samples]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "text_files.h"
#include "hostile_peers.h"
#include "platform/crypto_at_exit.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"

namespace {

// samples handshakes of a fresh peer, 50 ms apart: "median / slowest ms, failures".
std::string measure(uint16_t port, int samples) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < samples; ++i) {
    const engine_test::fresh_peer_s p = engine_test::fresh_peer(port);
    if (p.status != zknet_ok) ++failed;
    ms.push_back(p.took.count() / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(ms.begin(), ms.end());
  char out[128];
  std::snprintf(out, sizeof out, "median %.2f ms, slowest %.2f ms, %d of %d failed", ms[ms.size() / 2], ms.back(),
                failed, samples);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  plat::keep_crypto_until_exit();
  const size_t slow_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t burst_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 20;
  char pattern[] = "/tmp/handshake_flood_XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root + "/services");
  ha_test::write_text(root + "/services/backend", "standin\n");
  ha_test::write_text(root + "/mess.txt", ha_test::read_text(PROJECT_MESS_TXT));
  // The slow peers' steps never end during the run.
  ha_test::write_text(root + "/haengine.cfg", "HandshakeStepTimeout = 600\nTCPReceiveConnectTimeout = 600\n");
  const uint16_t port = ha_test::free_port();
  ha_test::launch_s launch;
  launch.program = HAENGINE_PATH;
  launch.args = {"-p", std::to_string(port)};
  launch.root = root;
  ha_test::process_c engine = ha_test::start_engine(launch);
  if (!engine.ready()) {
    std::fprintf(stderr, "the engine did not start: %s\n", engine.failure().c_str());
    return 1;
  }
  std::printf("fresh peer alone: %s; engine threads %zu\n", measure(port, samples).c_str(),
              engine_test::threads_of(engine.pid()));

  engine_test::slow_peers_c slow;
  const size_t opened = slow.open(port, slow_count);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop.load()) {
      slow.trickle();
      for (int i = 0; i < 20 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("beside %zu slow-loris peers from %zu addresses: %s; still open %zu; engine threads %zu\n", opened,
              opened, measure(port, samples).c_str(), slow.still_open(), engine_test::threads_of(engine.pid()));

  engine_test::silent_burst_c burst;
  const auto start = std::chrono::steady_clock::now();
  const size_t burst_opened = burst.open(port, burst_count, slow_count);
  const double opening_ms =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 1000.0;
  std::printf("right after a burst of %zu connections (opened in %.0f ms), beside them: %s; engine threads %zu\n",
              burst_opened, opening_ms, measure(port, samples).c_str(), engine_test::threads_of(engine.pid()));
  stop = true;
  trickler.join();
  burst.close_all();
  engine.stop();
  zknet_thread_pool_c::shut_down();
  std::filesystem::remove_all(root);
  return 0;
}
