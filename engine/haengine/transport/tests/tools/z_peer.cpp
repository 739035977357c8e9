// z_peer: the other engine of the two-process receiver tests. Its connection
// manager listens on a free port (written to standard output as "PORT <n>")
// and gives the connection to its receiver, which answers commands and
// files and on request sends a command and a file back on that connection. Its state (settings
// in haengine.cfg, received files) lives under its own HA_HOST_ROOT.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host_root.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "z_peer_protocol.h"
#include "listening.h"

using namespace z_peer_n;

namespace {

std::string text_value(z_data_c* data, const char* name) {
  utl_stream_c s;
  if (!data->get_generic_value(name, s)) return std::string();
  return s.c_str();
}

class peer_receiver_c : public z_receiver_c {
 public:
  peer_receiver_c() : z_receiver_c(peer_id, z_connect_data_c::prod_management, 0, false) {
    set_logon_gate(false);  // this test is about carrying commands, not about logons
  }
  ~peer_receiver_c() override { duplex()->disconnect(); }

  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    const int32_t type = command.get_type();
    if (type == cmd_slow) {
      int delay = 0;
      command.data()->get_generic_value("DelayMs", delay);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    z_command_c* a = command.create_answer(command.from_id());
    if (a) {
      a->data()->add_generic_value("Echo", text_value(command.data(), "Text").c_str());
      a->data()->add_generic_value("From", static_cast<unsigned long long>(command.from_id()));
    }
    *answer = a;
    std::lock_guard<std::mutex> lock(mutex);
    if (type == cmd_reverse) reverse = true;
    if (type == cmd_quit) quit = true;
    changed.notify_all();
    return true;
  }

  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override {
    std::ifstream in(file.name().c_str(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (reply) {
      reply->add_generic_value("Size", static_cast<unsigned long long>(bytes.size()));
      reply->add_generic_value("Hash", static_cast<unsigned long long>(hash_bytes(bytes.data(), bytes.size())));
      reply->add_generic_value("Compr", file.compr());
      reply->add_generic_value("Type", file.type());
      reply->add_generic_value("From", static_cast<unsigned long long>(file.from_id()));
    }
    return true;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool reverse = false;
  bool quit = false;
};

// Gives every engine connection to the one receiver.
class peer_manager_c : public z_connection_manager_c {
 public:
  explicit peer_manager_c(peer_receiver_c& receiver) : _receiver(receiver) {}
  ~peer_manager_c() override { receiver_manager()->wait_for_handshakes(); }

  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool*) override {
    cd.response.truncate(0);
    cd.response << "PeerHello";
    return &_receiver;
  }

 private:
  peer_receiver_c& _receiver;
};

// Sends the command and the file back and reports how they went.
void send_back(peer_receiver_c& receiver) {
  z_command_c echo(cmd_echo, 'R', test_id);
  echo.data()->add_generic_value("Text", "from peer");
  z_command_c echo_answer;
  int32_t echo_rc = receiver.send_command_sync(echo, &echo_answer);

  std::string path = plat::host_path("peer_out.txt");
  {
    std::ofstream out(path, std::ios::binary);
    out << peer_file_text;
  }
  z_file_c file(zft_report, path.c_str(), 'R', test_id);
  z_data_c reply;
  int32_t file_rc = receiver.send_file_sync(file, &reply);

  z_command_c report(cmd_report, 'R', test_id);
  report.data()->add_generic_value("EchoRc", echo_rc);
  report.data()->add_generic_value("EchoText", text_value(echo_answer.data(), "Echo").c_str());
  report.data()->add_generic_value("FileRc", file_rc);
  report.data()->add_generic_value("FileReply", text_value(&reply, "Hash").c_str());
  z_command_c report_answer;
  receiver.send_command_sync(report, &report_answer);
}

// Answers until the quit command; sends back when asked.
int serve(peer_receiver_c& receiver) {
  std::unique_lock<std::mutex> lock(receiver.mutex);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!receiver.quit) {
    if (receiver.changed.wait_until(lock, limit) == std::cv_status::timeout) return 3;
    if (receiver.reverse) {
      receiver.reverse = false;
      lock.unlock();
      send_back(receiver);
      lock.lock();
    }
  }
  lock.unlock();
  // Let the answer to the quit command leave before the connection closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

}  // namespace

int main() {
  cfg_file_c cfg;
  cfg.read_this(plat::host_path("haengine.cfg").c_str(), nullptr, true);
  zknet_init_c init;
  int rc = 2;
  {
    peer_receiver_c receiver;
    peer_manager_c manager(receiver);
    ha_test::listening_c listening;
    std::thread accepting([&, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
    if (const uint16_t port = listening.port()) {
      std::printf("PORT %u\n", static_cast<unsigned>(port));
      std::fflush(stdout);
      rc = serve(receiver);
    }
    manager.receiver_manager()->_interrupt();
    accepting.join();
  }
  // The connections are gone: the transport's threads end before the program does.
  zknet_thread_pool_c::shut_down();
  return rc;
}
