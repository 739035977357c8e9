// The daemon's sockets in this process (volumes attached unmounted): control
// requests and port requests while signals interrupt its calls, a control
// client that never sends its request, and attachments ended while clients
// connect.
#include "vazed/port_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/capture_protocol.h"
#include "fltlib/fltlib.h"
#include "platform/win_error.h"
#include "wait_for.h"

namespace {

namespace capture = plat::capture;

class port_server_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/data");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    vazed::options_s options;
    options.mount = false;
    options.control_request_wait_ms = 200;
    server = std::make_unique<vazed::port_server_c>(options);
    std::string why;
    ASSERT_TRUE(server->start(&why)) << why;
  }
  void TearDown() override {
    server.reset();
    host_root_fixture::TearDown();
  }
  // One parameter request on a port connection of its own; its HRESULT.
  static plat::HRESULT port_request() {
    plat::filter_port_t port = nullptr;
    plat::HRESULT hr = plat::FilterConnectCommunicationPort(capture::port_name, 0, nullptr, 0, nullptr, &port);
    if (hr < 0) return hr;
    std::string m(8 + 4 + 1 + 4, '\0');
    const uint32_t cls = capture::class_operation, code = capture::op_set_parameter;
    std::memcpy(m.data(), &cls, 4);
    std::memcpy(m.data() + 4, &code, 4);
    hr = plat::FilterSendMessage(port, m.data(), static_cast<uint32_t>(m.size()), nullptr, 0, nullptr);
    plat::FilterClosePort(port);
    return hr;
  }

  std::unique_ptr<vazed::port_server_c> server;
};

void interrupt(int) {}

// Every thread of this process, the daemon's included, is interrupted by a
// signal whose handler does not restart calls: each request is still
// answered as if nothing had happened, through loads and unloads.
TEST_F(port_server_test, requests_are_answered_while_signals_interrupt_the_calls) {
  struct sigaction sa {}, old {};
  sa.sa_handler = interrupt;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    const pid_t self = ::getpid();
    const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop) {
      if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
          const pid_t tid = std::atoi(e->d_name);
          if (tid > 0 && tid != me) ::syscall(SYS_tgkill, self, tid, SIGUSR1);
        }
        ::closedir(d);
      }
      std::this_thread::yield();
    }
  });
  int failures = 0;
  for (int round = 0; round < 30; ++round) {
    if (plat::FilterLoad(capture::filter_name16) != 0) ++failures;
    for (int i = 0; i < 5; ++i) {
      uint32_t count = 0;
      if (plat::FilterGetInstanceCount(capture::filter_name16, &count) != 0 || count != 1) ++failures;
      if (port_request() != 0) ++failures;
    }
    if (plat::FilterUnload(capture::filter_name16) != 0) ++failures;
  }
  stop = true;
  storm.join();
  // A signal sent last can still be pending on a thread the loaded machine has
  // not run since: ignoring it discards it before the default action (the
  // end of the process) comes back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(failures, 0);
}

// A line of the volume table whose directory is not there (a mistyped one) is
// neither made nor mounted, and the daemon says which; the others are.
TEST_F(port_server_test, a_volume_whose_directory_is_not_there_is_not_made_nor_attached) {
  const std::string typo = _root + "/srv/dta";
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = " << typo
                                        << "\nVolume{01234567-89ab-cdef-0123-456789abcdef} = " << typo << "\n";
  ::testing::internal::CaptureStderr();
  const plat::HRESULT loaded = plat::FilterLoad(capture::filter_name16);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded, 0) << said;
  uint32_t count = 0;
  EXPECT_EQ(plat::FilterGetInstanceCount(capture::filter_name16, &count), 0);
  EXPECT_EQ(count, 1u) << said;
  struct stat st {};
  EXPECT_NE(::stat(typo.c_str(), &st), 0);
  for (const char* name : {"D:", "Volume{01234567-89ab-cdef-0123-456789abcdef}"})
    EXPECT_NE(said.find(std::string("not mounted: ") + name + " = " + typo + " in " + _root +
                        "/volumes.cfg, which does not exist"),
              std::string::npos)
        << said;
  EXPECT_EQ(plat::FilterUnload(capture::filter_name16), 0);
}

// A drive letter substituted for a folder (here the host root, which holds
// drive C's directory) is no volume: only C: is attached.
TEST_F(port_server_test, a_substituted_drive_is_not_attached) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nP: = " << _root << "\n";
  std::ofstream(_root + "/volume_facts.cfg") << "P: device=\\??\\C:\\engine\n";
  ::testing::internal::CaptureStderr();
  const plat::HRESULT loaded = plat::FilterLoad(capture::filter_name16);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded, 0) << said;
  uint32_t count = 0;
  EXPECT_EQ(plat::FilterGetInstanceCount(capture::filter_name16, &count), 0);
  EXPECT_EQ(count, 1u) << said;
  EXPECT_EQ(said.find("P:"), std::string::npos) << said;
  EXPECT_EQ(plat::FilterUnload(capture::filter_name16), 0);
}

// A control client that connects and never sends holds neither the control
// socket for the others nor the daemon's stop.
TEST_F(port_server_test, a_control_client_that_sends_nothing_holds_nothing) {
  const std::string path = plat::filter_manager_socket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int silent = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto answered = std::async(std::launch::async, [] {
    uint32_t count = 7;
    return plat::FilterGetInstanceCount(capture::filter_name16, &count) == 0 && count == 0;
  });
  const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!in_time) ::shutdown(silent, SHUT_RDWR);  // lets the daemon go on, so the test can end
  EXPECT_TRUE(in_time && answered.get());
  server->stop();
  ::close(silent);
}

// Attachments end while clients connect to the port: each request is
// answered or refused, and once detached no connection is taken.
TEST_F(port_server_test, a_port_ended_while_clients_connect_takes_no_more_connections) {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, answered{0}, other{0};
  std::thread client([&] {
    while (!stop) {
      const plat::HRESULT hr = port_request();
      if (hr == 0)
        ++answered;
      else if (hr == plat::hresult_from_win32(plat::ERROR_FILE_NOT_FOUND) ||
               hr == plat::hresult_from_win32(plat::ERROR_BROKEN_PIPE))
        ++refused;
      else
        ++other;
    }
  });
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(plat::FilterLoad(capture::filter_name16), 0);
    ASSERT_TRUE(ha_test::wait_for([&] { return answered.load() > round; }));
    ASSERT_EQ(plat::FilterUnload(capture::filter_name16), 0);
  }
  stop = true;
  client.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(port_request(), plat::hresult_from_win32(plat::ERROR_FILE_NOT_FOUND));
}

}  // namespace
