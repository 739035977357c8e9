// One side of an engine connection for tests that run two processes.
//
//   duplex_peer listen [pooled]         prints "PORT <n>", accepts one connection
//                                       and answers its commands until it ends
//   duplex_peer connect <port> [pooled] connects, runs the exchange below with
//                                       the listener and prints its results
//   duplex_peer version-listen          prints "PORT <n>", takes handshakes until
//                                       one passes (at most two), printing
//                                       "PEER <code> <peer version>" for each
//   duplex_peer version-connect <port>  connects and prints the same
//
// Commands: 1 echo (the data with "!" appended), 2 answer after the number
// of milliseconds in the data, 3 send 20 echo commands back and report them
// with command 51, 9 goodbye (the connector then leaves). The configuration
// is read from haengine.cfg under the host root.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto_at_exit.h"
#include "platform/host_root.h"
#include "transport/engine_proof.h"
#include "transport/ssl_cert_mng.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

constexpr uint32_t loopback_ip = 0x7F000001;

std::string text_of(const base_serial_data_c& d) {
  return std::string(reinterpret_cast<const char*>(d.get_data()), d.get_size());
}

void say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

class peer_c : public zknet_duplex_c {
 public:
  ~peer_c() override {
    disconnect();
    if (_helper.joinable()) _helper.join();
  }
  std::atomic<bool> quit{false};
  std::atomic<bool> reverse_done{false};
  std::string reverse_report;

 protected:
  void _on_receive_command(uint32_t app_id, buffer_serial_data_c& data, base_serial_data_c* reply) override {
    std::string text(reinterpret_cast<const char*>(data.get_data()), data.get_size());
    if (app_id == 1 || app_id == 50) {
      if (reply) reply->append((text + "!").data(), text.size() + 1);
    } else if (app_id == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(atoi(text.c_str())));
      if (reply) reply->append("late", 4);
    } else if (app_id == 3) {
      // Sent from another thread: this one must go on receiving the answers.
      if (_helper.joinable()) _helper.join();
      _helper = std::thread([this] { _send_back(); });
    } else if (app_id == 51) {
      reverse_report = text;
      reverse_done = true;
    } else if (app_id == 9) {
      quit = true;
    }
  }

 private:
  void _send_back() {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      std::string text = "back " + std::to_string(i);
      base_serial_data_c data(text.data(), text.size());
      base_serial_data_c reply;
      if (send_command_synch(50, &data, &reply, 0) == zknet_ok && text_of(reply) == text + "!") ++ok;
    }
    std::string report = "done " + std::to_string(ok);
    base_serial_data_c data(report.data(), report.size());
    send_command_synch(51, &data, nullptr, 0);
  }
  std::thread _helper;
};

// The acceptance of an engine connection as the receiver manager gives it:
// TLS between engines unless "EngineTLS" is off, with the channel binding.
int32_t accept_engine(zknet_socket_c& conn) {
  if (!engine_proof_n::tls_between_engines()) return conn.send_acception_status(zknet_ok, "");
  ssl_init_once();
  int32_t rc = conn.send_acception_status(zknet_ok_ssl, "");
  if (rc == zknet_ok) rc = conn.single_stream()->ssl_accept(false, "", false);
  return rc;
}

bool wait_for(const std::atomic<bool>& flag, peer_c& d, int limit_ms) {
  for (int waited = 0; waited < limit_ms && !flag && d.is_connected(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

int listen_side(bool pooled) {
  zknet_server_c server;
  if (server.init(0) != zknet_ok) return 2;
  say("PORT " + std::to_string(server.port()));
  std::unique_ptr<zknet_socket_c> conn(server.zk_accept());
  if (!conn) return 3;
  int32_t code = zknet_ok;
  // Reads the kind byte; a trace-control line is no engine connection.
  if (server._external_connection(conn.get(), &code)) return 3;
  utl_stream_c cd;
  if (conn->accept_handshake(cd) != zknet_ok) return 4;
  if (accept_engine(*conn) != zknet_ok) return 5;
  auto d = std::make_unique<peer_c>();
  d->attach_accepted_socket(conn.get(), !pooled, false, 1, true);
  conn.reset();
  // Until the peer goes away; it says goodbye first (command 9) and leaves
  // once that is acknowledged.
  for (int waited = 0; waited < 120000 && d->is_connected(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool told = d->quit;
  d.reset();
  return told ? 0 : 6;
}

int connect_side(uint16_t port, bool pooled) {
  auto d = std::make_unique<peer_c>();
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  utl_stream_c text;
  cd.to_string(text, true);
  utl_stream_c description;
  int32_t rc = d->_connect(loopback_ip, port, !pooled, text.c_str(), &description);
  say("CONNECT " + std::to_string(rc));
  if (rc != zknet_ok) return 2;

  // Echoes from several threads at once.
  std::atomic<int> echoed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string s = std::to_string(t) + ":" + std::to_string(i) + std::string(i * 3000, 'e');
        base_serial_data_c data(s.data(), s.size());
        base_serial_data_c reply;
        int32_t r = d->send_command_synch(1, &data, &reply, 120);
        if (r == zknet_ok && text_of(reply) == s + "!")
          ++echoed;
        else
          fprintf(stderr, "echo %d/%d: %d %zu\n", t, i, r, reply.get_size());
      }
    });
  for (auto& t : senders) t.join();
  say("ECHO " + std::to_string(echoed.load()));

  // The listener answers after 5 s; the configured "CommandTimeout" and the
  // caller's 1 s are both below that. The wait ends with 29 and lasts its full
  // second however the clock's second falls.
  base_serial_data_c slow("5000", 4);
  base_serial_data_c reply;
  auto start = std::chrono::steady_clock::now();
  rc = d->send_command_synch(2, &slow, &reply, 1);
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ms < 1000) fprintf(stderr, "the 1 s wait ended after %lld ms\n", ms);
  say("SLOW " + std::to_string(rc) + (ms >= 1000 ? " full" : " short"));

  // A command the other side keeps waiting for: collected asynchronously.
  uint32_t h_id = 0;
  base_serial_data_c soon("200", 3);
  rc = d->send_command_asynch(2, &soon, h_id);
  if (rc == zknet_ok) rc = d->wait_for_async_command(h_id, &reply, 120);
  say("ASYNC " + std::to_string(rc) + " " + text_of(reply));

  // Commands the other way.
  base_serial_data_c go("go", 2);
  rc = d->send_command_synch(3, &go, nullptr, 120);
  bool done = wait_for(d->reverse_done, *d, 120000);
  say("REVERSE " + std::to_string(rc) + " " + (done ? d->reverse_report : std::string("none")));

  base_serial_data_c bye("", 0);
  rc = d->send_command_synch(9, &bye, nullptr, 120);
  say("QUIT " + std::to_string(rc));
  d.reset();
  return 0;
}

std::string peer_line(int32_t rc, uint32_t version) {
  char text[32];
  return "PEER " + std::to_string(rc) + " " + zknet_n::version_text(version, text);
}

int version_listen() {
  zknet_server_c server;
  if (server.init(0) != zknet_ok) return 2;
  say("PORT " + std::to_string(server.port()));
  // A refused current handshake is followed by the connector's legacy one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<zknet_socket_c> conn(server.zk_accept());
    if (!conn) return 3;
    int32_t code = zknet_ok;
    if (server._external_connection(conn.get(), &code)) return 3;
    utl_stream_c cd;
    const int32_t rc = conn->accept_handshake(cd);
    say(peer_line(rc, conn->peer_version()));
    if (rc == zknet_ok) {
      accept_engine(*conn);
      return 0;
    }
  }
  return 0;
}

int version_connect(uint16_t port) {
  auto d = std::make_unique<peer_c>();
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  utl_stream_c text;
  cd.to_string(text, true);
  utl_stream_c description;
  const int32_t rc = d->_connect(loopback_ip, port, true, text.c_str(), &description);
  say(peer_line(rc, d->socket().peer_version()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  plat::keep_crypto_until_exit();
  cfg_file_c cfg;
  std::string path = plat::host_path("haengine.cfg");
  cfg.read_this(path.c_str(), nullptr, false);
  ssl_cert_mng::instance().init();
  int rc = 1;
  std::string mode = argv[1];
  if (mode == "listen") {
    rc = listen_side(argc > 2 && std::string(argv[2]) == "pooled");
  } else if (mode == "version-listen") {
    rc = version_listen();
  } else if (mode == "version-connect" && argc > 2) {
    rc = version_connect(static_cast<uint16_t>(atoi(argv[2])));
  } else if (mode == "connect" && argc > 2) {
    rc = connect_side(static_cast<uint16_t>(atoi(argv[2])), argc > 3 && std::string(argv[3]) == "pooled");
  }
  zknet_thread_pool_c::shut_down();
  return rc;
}
