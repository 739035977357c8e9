// Command round trips per second on one connection: a request of a few
// hundred bytes and its answer, one at a time, over loopback.
//
//   FormerTwoWrites  the baseline: each frame's header and payload leave as
//                    two writes on a socket with Nagle's algorithm, as the
//                    transport sent them before (the second write waits for
//                    the peer's delayed acknowledgement of the first);
//   Duplex/0         the transport's own connection pair, frames gathered
//                    into one write, Nagle's algorithm left on;
//   Duplex/1         the same with TCP_NODELAY, as the engine's sockets are.
//   Duplex/x/1       the same, received on the transport's pool (a run per
//                    readable socket) instead of each connection's own thread.
//
// Two builds of this program (before and after a change to the receiving
// side) are compared by running them in turn, median of three.
//
//   transport_command_round_trip_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_status.h"
#include "utl/serial_data.h"
#include "transport_bench_main.h"

namespace {

const std::string request_text(300, 'r');

// Answers every command with its bytes.
class echo_duplex_c : public zknet_duplex_c {
 public:
  ~echo_duplex_c() override { disconnect(); }

 protected:
  void _on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c* reply) override {
    if (reply) reply->append(data.get_data(), data.get_size());
  }
};

void BM_FormerTwoWrites(benchmark::State& state) {
  loopback_pair_s link;
  const size_t hs = zknet_header_c::serialized_sizeof();
  std::atomic<bool> done{false};
  // The peer: reads a frame, answers with one of the same size in two writes.
  std::thread peer([&] {
    std::string frame(hs + request_text.size(), 'a');
    while (!done.load()) {
      if (!raw_read(link.b, frame.data(), frame.size())) return;
      if (!raw_write(link.b, frame.data(), hs) || !raw_write(link.b, frame.data() + hs, frame.size() - hs)) return;
    }
  });
  std::string frame(hs + request_text.size(), 'q');
  for (auto _ : state) {
    if (!raw_write(link.a, frame.data(), hs) || !raw_write(link.a, frame.data() + hs, frame.size() - hs) ||
        !raw_read(link.a, frame.data(), frame.size())) {
      state.SkipWithError("the loopback peer stopped");
      break;
    }
  }
  done = true;
  ::shutdown(link.a, SHUT_RDWR);
  peer.join();
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormerTwoWrites)->UseRealTime()->MinTime(2.0);

void BM_Duplex(benchmark::State& state) {
  loopback_pair_s link;
  if (state.range(0)) {
    set_no_delay(link.a);
    set_no_delay(link.b);
  }
  auto a = std::make_unique<echo_duplex_c>();
  auto b = std::make_unique<echo_duplex_c>();
  {
    std::unique_ptr<zknet_socket_c> sa(make_connection(link.take_a()));
    std::unique_ptr<zknet_socket_c> sb(make_connection(link.take_b()));
    const bool own_thread = state.range(1) == 0;
    a->attach_connected_socket(sa.get(), own_thread, true);
    b->attach_accepted_socket(sb.get(), own_thread, false, 1, true);
  }
  base_serial_data_c request(request_text.data(), request_text.size());
  for (auto _ : state) {
    base_serial_data_c reply;
    if (a->send_command_synch(1, &request, &reply, 0) != zknet_ok || reply.get_size() != request_text.size()) {
      state.SkipWithError("the round trip failed");
      break;
    }
  }
  a.reset();
  b.reset();
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Duplex)->Args({0, 0})->Args({1, 0})->Args({1, 1})->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return run_transport_benchmarks(argc, argv); }
