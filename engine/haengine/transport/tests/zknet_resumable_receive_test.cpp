// A pooled receiver reads what its socket holds and keeps a partial frame
// with the connection: peers that trickle their frames hold no worker, a
// frame in many pieces arrives whole, and a peer that stops inside a frame is
// ended once it has made no progress for the receive time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "tls_helpers.h"
#include "trace_capture.h"
#include "transport/frame.h"
#include "transport/ssl_cert_mng.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "held_clock.h"
#include "standing_clock.h"
#include "wait_for.h"

namespace {

constexpr uint32_t receive_timeout_s = 10;

// Into the test's own configuration, before the first connection.
void use_receive_timeout(cfg_file_c& cfg) {
  cfg.add_value("TCPReceiveConnectTimeout", static_cast<long long>(receive_timeout_s));
  ASSERT_EQ(zknet_socket_c::receive_timeout(), receive_timeout_s);
}

// Keeps the payload of every command it receives.
class recording_duplex_c : public zknet_duplex_c {
 public:
  ~recording_duplex_c() override { disconnect(); }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(_m);
    return _commands;
  }
  std::atomic<int> resets{0};

 protected:
  void _on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c*) override {
    std::lock_guard<std::mutex> lock(_m);
    _commands.emplace_back(reinterpret_cast<const char*>(data.get_data()), data.get_size());
  }
  void _on_reset_connection(bool&) override { ++resets; }

 private:
  std::mutex _m;
  std::vector<std::string> _commands;
};

// A pooled receiver on the accepted end of a loopback link; the test writes
// the connecting end by hand, plainly or through a TLS session of its own.
struct peer_s {
  loopback_pair_s link;
  std::unique_ptr<zknet_socket_c> writer;  // the connecting end under TLS
  std::unique_ptr<recording_duplex_c> d{new recording_duplex_c};
  bool ready = false;

  explicit peer_s(bool tls) {
    std::unique_ptr<zknet_socket_c> accepted(make_connection(link.take_b()));
    if (tls) {
      writer.reset(make_connection(link.take_a()));
      int32_t accepted_rc = -1;
      std::thread t([&] { accepted_rc = accepted->single_stream()->ssl_accept(false, "", false); });
      int32_t connected_rc = writer->single_stream()->ssl_connect("", false);
      t.join();
      if (connected_rc != zknet_ok || accepted_rc != zknet_ok) return;
    }
    d->attach_accepted_socket(accepted.get(), false, false, 1, true);
    ready = true;
  }
  bool write(const unsigned char* bytes, size_t n) {
    if (writer) return writer->single_stream()->send_all(bytes, n) == zknet_ok;
    return raw_write(link.a, bytes, n);
  }
  // The receiver has read everything sent so far.
  bool all_taken() {
    const int from = writer ? writer->single_stream()->handle() : link.a;
    return taken_by_peer(from, d->socket().single_stream()->handle());
  }
  int32_t error() {
    int32_t code = 0;
    d->socket().get_error(&code);
    return code;
  }
};

std::vector<unsigned char> command_frame(const std::string& payload, bool ack_requested) {
  zknet_header_c h(false, 5, payload.size(), ack_requested);
  std::vector<unsigned char> bytes(zknet_header_c::serialized_sizeof());
  h.serialize_to(bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class ResumableReceive : public ::testing::Test {
 protected:
  ResumableReceive() {
    use_receive_timeout(_cfg);
    ssl_cert_mng::instance().init();
  }
  cfg_file_c _cfg;
  // The one clock: it moves only when a test moves it.
  ha_test::standing_clock_ct<held_clock_c> standing;
  scratch_root_s root;
};

}  // namespace

// More peers than the pool has workers, each inside a frame that comes a byte
// at a time (over TLS a record per byte), do not hold up another peer's commands.
TEST_F(ResumableReceive, TricklingPeersDoNotDelayAFreshPeersRoundTrip) {
  const size_t hs = zknet_header_c::serialized_sizeof();
  const size_t tricklers = zknet_thread_pool_c::max_threads + 10;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::vector<std::unique_ptr<peer_s>> slow;
    for (size_t i = 0; i < tricklers; ++i) {
      slow.emplace_back(new peer_s(tls));
      ASSERT_TRUE(slow.back()->ready);
    }
    // Frames far longer than the bytes the test sends of them.
    const std::vector<unsigned char> frame = command_frame(pattern(65536), true);
    std::atomic<bool> stop{false};
    std::atomic<size_t> rounds{0};
    std::thread trickle([&] {
      for (size_t at = 0; !stop && at < frame.size(); ++at) {
        for (auto& p : slow)
          if (!p->write(&frame[at], 1)) return;
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Every trickler has begun its frame.
    ASSERT_TRUE(ha_test::wait_for([&] { return rounds.load() > hs + 2; }));

    peer_s fresh(false);
    ASSERT_TRUE(fresh.ready);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const std::vector<unsigned char> ping = command_frame("ping " + std::to_string(i), true);
      ASSERT_TRUE(raw_write(fresh.link.a, ping.data(), ping.size()));
      // raw_read gives up after ten seconds without a byte.
      unsigned char ack[64];
      ASSERT_TRUE(raw_read(fresh.link.a, ack, hs));
      zknet_header_c h;
      ASSERT_TRUE(h._serialize_from(ack));
      EXPECT_TRUE(h.is_command_ack());
    }
    EXPECT_EQ(fresh.d->commands().size(), 20u);
    stop = true;
    trickle.join();
    for (auto& p : slow) {
      EXPECT_TRUE(p->d->is_connected());
      EXPECT_TRUE(p->d->commands().empty());
    }
  }
}

// A frame written in pieces, each read on its own, is handed on once, whole
// and equal, and the next frame follows it.
TEST_F(ResumableReceive, AFrameSplitAcrossManyReadsArrivesWhole) {
  const size_t hs = zknet_header_c::serialized_sizeof();
  struct row_s {
    const char* name;
    bool tls;
    size_t payload;
    std::vector<size_t> cuts;  // offsets into the frame where a piece ends
  } rows[] = {
      {"plain, at the header's end", false, 300, {hs}},
      {"plain, inside the header", false, 300, {1, 2, 20, hs - 1}},
      {"plain, inside the payload", false, 300, {hs + 1, hs + 100, hs + 299}},
      {"plain, a large payload in many pieces", false, 300000, {hs + 10, 70000, 140000, 200000, hs + 299999}},
      {"TLS, at the header's end", true, 300, {hs}},
      {"TLS, inside the header", true, 300, {1, 2, 20, hs - 1}},
      {"TLS, inside the payload", true, 300, {hs + 1, hs + 100, hs + 299}},
      {"TLS, a large payload in many pieces", true, 300000, {hs + 10, 70000, 140000, 200000, hs + 299999}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    peer_s p(r.tls);
    ASSERT_TRUE(p.ready);
    const std::string payload = pattern(r.payload);
    const std::vector<unsigned char> frame = command_frame(payload, false);
    size_t from = 0;
    for (size_t cut : r.cuts) {
      ASSERT_TRUE(p.write(&frame[from], cut - from));
      ASSERT_TRUE(p.all_taken());
      EXPECT_TRUE(p.d->commands().empty());
      from = cut;
    }
    ASSERT_TRUE(p.write(&frame[from], frame.size() - from));
    const std::vector<unsigned char> next = command_frame("next", false);
    ASSERT_TRUE(p.write(next.data(), next.size()));
    ASSERT_TRUE(ha_test::wait_for([&] { return p.d->commands().size() == 2; }));
    const std::vector<std::string> got = p.d->commands();
    EXPECT_TRUE(got[0] == payload) << got[0].size() << " bytes";
    EXPECT_EQ(got[1], "next");
    EXPECT_TRUE(p.d->is_connected());
  }
}

// More frames than one run handles, in one write (under TLS one record, which
// the session holds where the select thread cannot see it): the run goes on
// in a next one, and every frame arrives in order.
TEST_F(ResumableReceive, MoreFramesThanARunTakesAllArriveInOrder) {
  const size_t frames = 3 * zknet_task_executor_c::max_units_per_run + 5;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    peer_s p(tls);
    ASSERT_TRUE(p.ready);
    std::vector<unsigned char> burst;
    std::vector<std::string> sent;
    for (size_t i = 0; i < frames; ++i) {
      sent.push_back("c" + std::to_string(i));
      const std::vector<unsigned char> f = command_frame(sent.back(), false);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_LT(burst.size(), 16384u);  // one TLS record
    ASSERT_TRUE(p.write(burst.data(), burst.size()));
    EXPECT_TRUE(ha_test::wait_for([&] { return p.d->commands().size() == frames; }));
    EXPECT_EQ(p.d->commands(), sent);
  }
}

// A peer that stops inside a frame is ended, with its trace, once the frame
// has made no progress for the receive time-out on the one clock;
// between frames a peer may stay silent.
TEST_F(ResumableReceive, APeerThatStopsInsideAFrameIsEndedAfterTheLimit) {
  const size_t hs = zknet_header_c::serialized_sizeof();
  struct row_s {
    const char* name;
    bool tls;
    size_t sent;  // bytes of a frame with 100 payload bytes
  } rows[] = {
      {"plain, inside the header", false, 5},
      {"plain, inside the payload", false, hs + 5},
      {"TLS, inside the header", true, 5},
      {"TLS, inside the payload", true, hs + 5},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    peer_s idle(r.tls), p(r.tls);
    ASSERT_TRUE(idle.ready && p.ready);
    const std::vector<unsigned char> frame = command_frame(pattern(100), false);
    ASSERT_TRUE(p.write(frame.data(), r.sent));
    ASSERT_TRUE(p.all_taken());
    // Taken from the socket is not yet dated, and under TLS the run that dated
    // the header may still read the payload's bytes from the session: a clock
    // moved before that run ends would date them late and the limit below
    // would not be reached.
    ASSERT_TRUE(ha_test::wait_for([&] { return p.d->receive_progress_dated(); }));
    ASSERT_TRUE(ha_test::wait_for([] { return zknet_thread_pool_c::receive_runs() == 0; }));
    std::string trace = captured_trace([&] {
      // Just short of the limit nothing happens; at the limit the select
      // thread has the stalled receiver run, with no byte from the peer.
      standing.clock.advance(receive_timeout_s * 1000 - 1);
      EXPECT_FALSE(ha_test::wait_for([&] { return p.d->resets.load() != 0; }, std::chrono::milliseconds(500)));
      standing.clock.advance(1);
      EXPECT_TRUE(ha_test::wait_for([&] { return p.d->resets.load() == 1; }));
    });
    EXPECT_FALSE(p.d->is_connected());
    EXPECT_EQ(p.error(), zknet_connection_broken);
    EXPECT_NE(trace.find("has sent no part of a begun frame in 10s, closing the connection"), std::string::npos)
        << trace;
    // The silent one between frames stays, and still takes a frame.
    EXPECT_TRUE(idle.d->is_connected());
    ASSERT_TRUE(idle.write(frame.data(), frame.size()));
    EXPECT_TRUE(ha_test::wait_for([&] { return idle.d->commands().size() == 1; }));
  }
}
