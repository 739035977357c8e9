// Compressed files whose packets are compressed ahead on worker threads:
// broken and resumed, or aborted while the workers are busy, they arrive
// whole and no worker outlives its transfer.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "file_transfer_helpers.h"
#include "live_threads.h"
#include "transport/zip_packet_maker.h"

namespace {

using work_ahead_files_test = xfer_fixture;

// Text and noise in turn, so that workers take uneven times.
std::string mixed(size_t n) {
  std::string s;
  for (uint32_t i = 0; s.size() < n; ++i) s += i % 2 ? noise(3000 + i * 37 % 5000, i) : half_text(9000);
  s.resize(n);
  return s;
}

TEST_F(work_ahead_files_test, a_compressed_transfer_broken_mid_way_resumes_whole) {
  for (const int after : {1, 3, 12}) {
    SCOPED_TRACE("broken after packet " + std::to_string(after));
    xfer_pair_s p(4096);
    const std::string bytes = mixed(3 << 20);
    const std::string source = path("src" + std::to_string(after));
    const std::string dest = path("in/dst" + std::to_string(after));
    put_file(source, bytes);
    p.b->destination = dest;
    p.b->decompress = true;
    send_file_data_c file;
    describe(file, "big");
    file.compression = send_file_data_c::compr_while_sending;

    const size_t before = ha_test::live_threads();
    packet_hook_c hook;
    hook.after = [&](int n) {
      if (n == after) p.break_sending();
    };
    p.a->traffic_data().progress = &hook;
    EXPECT_NE(send_path(*p.a, file, source), zknet_ok);
    p.a->traffic_data().progress = nullptr;
    // The workers ended with the send (the connection's own threads may too).
    EXPECT_LE(ha_test::live_threads(), before);
    const uint32_t broken = file.last_h_id;

    ASSERT_TRUE(p.reconnect());
    bool completed = true;
    const uint32_t received = p.b->saved_files()->check_saved_fl_data(broken, completed);
    EXPECT_FALSE(completed);
    EXPECT_GE(received, uint32_t(after));
    ASSERT_EQ(send_path(*p.a, file, source), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
    EXPECT_EQ(md5_of_file(dest), md5_of(bytes));
    EXPECT_TRUE(p.b->errors_seen().empty());
    received_file_data_c* r = p.b->record_of(file.last_h_id);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->header.resumed_h_id, broken);
  }
}

TEST_F(work_ahead_files_test, a_compressed_transfer_aborted_while_workers_are_busy) {
  xfer_pair_s p(4096);
  const std::string bytes = mixed(3 << 20);
  put_file(path("src"), bytes);
  p.b->destination = path("in/x");
  p.b->decompress = true;
  send_file_data_c file;
  describe(file, "x");
  file.compression = send_file_data_c::compr_while_sending;

  const size_t before = ha_test::live_threads();
  int packets = 0;
  EXPECT_EQ(send_aborted_after(p, file, path("src"), 2, &packets), zknet_file_sending_aborted);
  EXPECT_EQ(packets, 2);
  EXPECT_LE(ha_test::live_threads(), before);
  ASSERT_TRUE(ha_test::wait_for([&] { return !p.b->errors_seen().empty(); }));
  EXPECT_EQ(p.b->errors_seen(), (std::vector<int32_t>{21}));

  // Resumed after the abort is withdrawn, the file arrives whole.
  p.a->cancel_abort();
  ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  EXPECT_EQ(md5_of_file(path("in/x")), md5_of(bytes));
}

}  // namespace
