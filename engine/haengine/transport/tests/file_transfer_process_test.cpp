// Files between two processes: the receiving connection runs in a child
// process made before any thread exists; a transfer broken in the middle
// resumes on a new connection to the same receiver.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "file_transfer_helpers.h"
#include "utl/program_dirs.h"

namespace {

using process_test = xfer_fixture;

constexpr uint64_t chunk = 1024;

// The child: receives on the first connection until it breaks, then on the
// second until two files have arrived and the sender has gone.
// The transport names the files.
[[noreturn]] void receive_in_child(int first, int second) {
  int status = 1;
  {
    xfer_duplex_c d;
    d.decompress = true;
    auto stopped = [&] { return !d.is_connected() && d.receiver_thread_id() == 0 && d.activity().current_counter() == 0; };
    std::unique_ptr<zknet_socket_c> s1(make_connection(first, chunk));
    d.attach_accepted_socket(s1.get(), true, false, 1, true);
    if (wait_until(stopped)) {
      const bool nothing_yet = d.files_seen() == 0 && d.saved_files()->num() == 1;
      std::unique_ptr<zknet_socket_c> s2(make_connection(second, chunk));
      d.attach_accepted_socket(s2.get(), true, false, 1, true);
      if (wait_until([&] { return d.files_seen() == 2; }) && wait_until(stopped) && nothing_yet &&
          d.errors_seen().empty())
        status = 0;
    }
    d.disconnect();
  }
  _exit(status);
}

TEST_F(process_test, a_file_crosses_to_another_process_and_a_broken_transfer_resumes) {
  loopback_pair_s link1, link2;
  const std::string compressible = half_text(200 * 1024 + 17);
  const std::string plain = noise(3 * 1024 * 1024 + 5);
  put_file(path("compressible"), compressible);
  put_file(path("plain"), plain);

  std::string resumed, whole;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The sender's ends must close with the sender alone.
    ::close(link1.take_a());
    ::close(link2.take_a());
    receive_in_child(link1.take_b(), link2.take_b());
  }
  ::close(link1.take_b());
  ::close(link2.take_b());

  {
    xfer_duplex_c a;
    std::unique_ptr<zknet_socket_c> s1(make_connection(link1.take_a(), chunk));
    a.attach_connected_socket(s1.get(), true, true);

    // Compressed, broken after 7 packets: the child keeps what it got.
    send_file_data_c file;
    file.append_string("compressible");
    file.app_id = 26;
    file.compression = send_file_data_c::compr_while_sending;
    packet_hook_c hook;
    hook.after = [&](int n) {
      if (n == 7) ::shutdown(a.socket().single_stream()->handle(), SHUT_WR);
    };
    a.traffic_data().progress = &hook;
    regular_packets_maker_creator1_c creator(path("compressible").c_str(), true, 0, false);
    EXPECT_NE(a.send_file_synch(&creator, &file, nullptr), zknet_ok);
    a.traffic_data().progress = nullptr;
    EXPECT_EQ(hook.packets.load(), 7);
    const uint32_t broken = file.last_h_id;

    ASSERT_TRUE(wait_until([&] { return !a.is_connected() && a.receiver_thread_id() == 0; }));
    std::unique_ptr<zknet_socket_c> s2(make_connection(link2.take_a(), chunk));
    a.attach_connected_socket(s2.get(), true, true);
    packet_hook_c rest;
    a.traffic_data().progress = &rest;
    EXPECT_EQ(a.send_file_synch(&creator, &file, nullptr), zknet_ok);
    a.traffic_data().progress = nullptr;
    EXPECT_GT(rest.packets.load(), 0);

    send_file_data_c big;
    big.append_string("plain");
    big.app_id = 26;
    regular_packets_maker_creator1_c big_creator(path("plain").c_str(), true, 0, false);
    EXPECT_EQ(a.send_file_synch(&big_creator, &big, nullptr), zknet_ok);
    a.disconnect();
    // Named by the receiving transport when the transfer began.
    char tmp[4096];
    utl_n::get_tmp_dir(tmp);
    resumed = std::string(tmp) + "/recv_1/17/" + std::to_string(broken) + ".26";
    whole = std::string(tmp) + "/recv_1/17/" + std::to_string(big.last_h_id) + ".26";
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(md5_of_file(resumed), md5_of(compressible));
  EXPECT_EQ(md5_of_file(whole), md5_of(plain));
}

}  // namespace
