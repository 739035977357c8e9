// Files between two processes: the receiving connection runs in a peer
// program started with posix_spawn (a fork of this program, which may have
// threads by then, would inherit locks that no thread of the copy holds); a
// transfer broken in the middle resumes on a new connection to the same
// receiver.
#include <gtest/gtest.h>

#include "engine_process.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_transfer_helpers.h"
#include "utl/program_dirs.h"

extern char** environ;

#ifdef FILE_PEER_PATH
namespace {

using process_test = xfer_fixture;

constexpr uint64_t chunk = 1024;

// Starts the receiving peer on the accepted ends under the host root; the
// sender's ends are closed in the peer, so they close with the sender alone.
pid_t spawn_receiver(const std::string& root, int first, int second, int close1, int close2) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, close1);
  posix_spawn_file_actions_addclose(&actions, close2);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "HA_HOST_ROOT=", 13) != 0) env_text.emplace_back(*e);
  // The peer belongs to the test's deployment.
  ha_test::share_deployment_secret(root);
  ha_test::share_default_cert(root);
  env_text.push_back("HA_HOST_ROOT=" + root);
  std::vector<std::string> args{FILE_PEER_PATH, std::to_string(first), std::to_string(second)};
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, FILE_PEER_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST_F(process_test, a_file_crosses_to_another_process_and_a_broken_transfer_resumes) {
  loopback_pair_s link1, link2;
  const std::string compressible = half_text(200 * 1024 + 17);
  const std::string plain = noise(3 * 1024 * 1024 + 5);
  put_file(path("compressible"), compressible);
  put_file(path("plain"), plain);

  std::string resumed, whole;
  const pid_t child = spawn_receiver(root, link1.b, link2.b, link1.a, link2.a);
  ASSERT_GT(child, 0);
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

    ASSERT_TRUE(ha_test::wait_for([&] { return !a.is_connected() && a.receiver_thread_id() == 0; }));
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
#endif
