// Captures the seed inputs of the receiving fuzz targets from real exchanges: a
// sending connection talks to the receiver a target sets up, through a relay that
// records what the sender wrote. Run by hand after a change of the wire format:
//   fuzz_seed_capture engine/haengine/transport/fuzz/corpus
// writes <corpus>/file_receive/captured_* and <corpus>/trace_commands/*.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz_peer.h"
#include "platform/host_root.h"
#include "transport/engine_proof.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "tlog/zktr_remote.h"
#include "utl/packet_maker.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace fs = std::filesystem;

namespace {

// Copies bytes both ways between two sockets until stopped; keeps what went from
// the sender to the receiver.
class relay_c {
 public:
  // The thread starts inside the initialiser list and the relay begins at once; stop() must be
  // called before the two descriptors are closed.
  relay_c(int sender_side, int receiver_side) : _s(sender_side), _r(receiver_side), _thread([this] { run(); }) {}
  ~relay_c() { stop(); }
  // May be called twice: capture() stops the relay itself and the destructor stops it again, when
  // joinable() is false and nothing is left to wait for.
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  // Handed out without a lock while run() appends to the same string, so read it only after stop()
  // has joined the thread.
  const std::string& recorded() const { return _recorded; }

 private:
  // One thread serves both directions. to_r and to_s hold what was read but not yet sent; POLLOUT
  // is asked for only while the matching buffer has bytes, since an idle writable socket would
  // otherwise make every poll return at once.
  void run() {
    std::string to_r, to_s;
    char buf[65536];
    // After a stop the loop still runs until the bytes read for the receiver are sent. Answers
    // left in to_s do not prolong it.
    while (!_stop || !to_r.empty()) {
      pollfd pf[2] = {{_s, short(POLLIN | (to_s.empty() ? 0 : POLLOUT)), 0},
                      {_r, short(POLLIN | (to_r.empty() ? 0 : POLLOUT)), 0}};
      // The 10 ms limit lets an idle relay notice _stop. After an interrupted poll revents is
      // still 0 from the initialiser, so the round does nothing and the loop polls again.
      if (::poll(pf, 2, 10) < 0 && errno != EINTR) return;
      if (pf[0].revents & POLLIN) {
        const ssize_t n = ::read(_s, buf, sizeof buf);
        if (n > 0) {
          to_r.append(buf, size_t(n));
          // Recorded as read, before forwarding, so the seed holds the sender's bytes in order
          // however the sends below split them. The other direction is not recorded.
          _recorded.append(buf, size_t(n));
        }
      }
      if (pf[1].revents & POLLIN) {
        const ssize_t n = ::read(_r, buf, sizeof buf);
        if (n > 0) to_s.append(buf, size_t(n));
      }
      if (!to_r.empty() && (pf[1].revents & POLLOUT)) {
        // A send may take only part of the buffer, so just the n bytes accepted are erased.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(_r, to_r.data(), to_r.size(), MSG_NOSIGNAL);
        if (n > 0) to_r.erase(0, size_t(n));
      }
      if (!to_s.empty() && (pf[0].revents & POLLOUT)) {
        const ssize_t n = ::send(_s, to_s.data(), to_s.size(), MSG_NOSIGNAL);
        if (n > 0) to_s.erase(0, size_t(n));
      }
    }
  }

  // Borrowed descriptors: the relay never closes them, capture() does.
  int _s, _r;
  std::atomic<bool> _stop{false};
  std::string _recorded;
  // Declared last because members are constructed in this order: _stop and _recorded must exist
  // before run() uses them.
  std::thread _thread;
};

class sender_c : public zknet_duplex_c {
 public:
  // Disconnects while the object is still a sender_c, before the base class destructor starts.
  ~sender_c() override { disconnect(); }
};

// Wraps one end of a socket pair as a connection whose two addresses are both loopback. The caller
// owns the returned object.
zknet_socket_c* connection(int fd) {
  zknet_n::set_nonblocking(fd, true);
  return new zknet_socket_c(fd, 0x7F000001, 1, 0x7F000001, 2, 65536);
}

// One exchange: the sender drives the receiver through the relay; the recorded bytes
// are the seed. The first byte of the seed is the target's selector when given.
bool capture(const std::string& out, zknet_duplex_c* receiver, const std::function<bool(sender_c&)>& exchange,
             int selector = -1) {
  // The path is a[0] sender, a[1] and b[0] relay, b[1] receiver. The relay's two ends are
  // non-blocking so that a full socket in one direction cannot hold up the other.
  int a[2], b[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) return false;
  zknet_n::set_nonblocking(a[1], true);
  zknet_n::set_nonblocking(b[0], true);
  std::unique_ptr<zknet_duplex_c> owned(receiver);
  std::unique_ptr<sender_c> sender(new sender_c);
  {
    // This wrapper is destroyed at the end of the block, while the connection attached through it
    // goes on being used. The receiver's block below works the same way.
    std::unique_ptr<zknet_socket_c> s(connection(a[0]));
    sender->attach_connected_socket(s.get(), true, true);
  }
  {
    std::unique_ptr<zknet_socket_c> r(connection(b[1]));
    receiver->attach_accepted_socket(r.get(), true, false, 1, true);
  }
  relay_c relay(a[1], b[0]);
  const bool ok = exchange(*sender);
  // The relay thread must have ended before its descriptors are closed, or it could poll a closed
  // or reused number. Joining it also makes the recording complete and readable.
  relay.stop();
  ::close(a[1]);
  ::close(b[0]);
  // Both ends see their connection closed; a receiver is destroyed only once its
  // receiving has ended, as the targets do.
  for (zknet_duplex_c* d : {static_cast<zknet_duplex_c*>(sender.get()), receiver}) {
    // Waits for each side in turn, at least 20 seconds (20000 sleeps of 1 ms) before giving up,
    // and then goes on to the destruction below in either case.
    for (int i = 0; i < 20000 && (d->is_connected() || d->receiver_thread_id() != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.reset();
  owned.reset();
  // Returning before the output is opened leaves a seed from an earlier run untouched, because
  // opening it would truncate it.
  if (!ok) {
    std::fprintf(stderr, "exchange for %s failed\n", out.c_str());
    return false;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  // Selector 0 is a real byte, only a negative one means none: trace cases write 0, information
  // cases 1, and file_receive seeds start directly with the recording.
  if (selector >= 0) file.put(char(selector));
  file << relay.recorded();
  std::printf("%s: %zu bytes\n", out.c_str(), relay.recorded().size() + (selector >= 0 ? 1 : 0));
  return bool(file);
}

// The content of the reply is dropped; success is the status zknet_ok alone.
bool command(sender_c& s, uint32_t app_id, const std::function<void(base_serial_data_c&)>& fill) {
  base_serial_data_c data, reply;
  fill(data);
  return s.send_command_synch(app_id, &data, &reply, 10) == zknet_ok;
}

bool text_command(sender_c& s, const char* text) {
  return text && command(s, 1, [&](base_serial_data_c& d) { d.append_string(text); });
}

// A file of the given bytes, sent under a kind (odd: unpacked on arrival); a file the
// receiver refuses need not arrive.
bool send_file(sender_c& s, const std::string& dir, const std::string& name, const std::string& bytes,
               int32_t app_id, int32_t compression, bool must_arrive = true) {
  const std::string source = dir + "/" + name;
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the packet creator opens the file.
  std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  send_file_data_c file;
  file.append_string(("file " + name).c_str());
  file.app_id = app_id;
  file.name << name.c_str();
  file.compression = compression;
  regular_packets_maker_creator1_c creator(source.c_str(), true, 0, false);
  const int32_t rc = s.send_file_synch(&creator, &file, nullptr);
  // With must_arrive false any result passes, so the bytes of a refused transfer still become a
  // seed.
  return !must_arrive || rc == zknet_ok;
}

// Repeatable text from a fixed start value, so repeated runs send the same content and a shorter
// text is a prefix of a longer one.
std::string text_of(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    // Unsigned arithmetic wraps modulo 2^32. The first step gives 3554416254; shifted right by 16
    // that is 54236, whose remainder by 16 is 12, so the text begins with 'm'.
    x = x * 1103515245 + 12345;
    s += char('a' + (x >> 16) % 16);
    if ((x >> 8) % 7 == 0) s += ' ';
  }
  // A letter followed by a space can overshoot n by one character; this cuts it off.
  s.resize(n);
  return s;
}

// The deployment proof of one real exchange between the two sides, under the
// fixed secret of engine_proof_fuzz: the parts the fuzz target takes from a
// real peer, and the bytes a recorded exchange would play again.
bool capture_proof(const fs::path& dir) {
  // Needs the host root main() has set: the secret goes beneath it, into the scratch folder that
  // is removed at the end.
  const fs::path secrets = fs::path(plat::host_root()) / "secrets";
  fs::create_directories(secrets);
  fs::permissions(secrets, fs::perms::owner_all);
  std::ofstream(secrets / "deployment.key") << "haengine-deployment-secret-1 " << std::string(64, '7') << "\n";
  fs::permissions(secrets / "deployment.key", fs::perms::owner_read | fs::perms::owner_write);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 12;
  cd.host_id = 2;
  cd.from_id = 1;
  utl_stream_c text;
  cd.to_string(text, false);
  const std::string connect_data = text.c_str();
  engine_proof_n::server_c server(connect_data);
  engine_proof_n::client_c client(connect_data);
  unsigned char response[engine_proof_n::response_size], verdict[engine_proof_n::verdict_size];
  std::string why;
  // The order matters, as each step uses the output of the one before: the challenge yields the
  // response, checking that fills the verdict, and the client checks the verdict. The first two
  // return true on success, the last returns 0.
  if (!client.answer(server.challenge(), response, why) || !server.check(response, verdict, why) ||
      client.check(verdict, why) != 0) {
    std::fprintf(stderr, "the proof did not pass: %s\n", why.c_str());
    return false;
  }
  // Layout of a seed: side byte, mode byte, connect data, a zero byte, then the parts. The connect
  // data was taken from a C string, so it has no zero byte of its own and the first one after the
  // two leading bytes ends it.
  auto seed = [&](const char* name, uint8_t side, uint8_t mode, const std::string& parts) {
    std::string bytes{char(side), char(mode)};
    bytes += connect_data;
    bytes.push_back('\0');
    bytes += parts;
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  // The zero fillers are as long as the recorded parts they stand in for, so both server seeds
  // have one length, and so do all three client seeds.
  const std::string zeros_response(engine_proof_n::response_size, '\0');
  const std::string zeros_pair(engine_proof_n::challenge_size + engine_proof_n::verdict_size, '\0');
  const std::string recorded_response(reinterpret_cast<const char*>(response), sizeof response);
  const std::string recorded_challenge(reinterpret_cast<const char*>(server.challenge()), engine_proof_n::challenge_size);
  const std::string recorded_verdict(reinterpret_cast<const char*>(verdict), sizeof verdict);
  seed("server_real_peer", 0, 1, zeros_response);
  seed("server_replayed_response", 0, 0, recorded_response);
  seed("client_real_peer", 1, 3, zeros_pair);
  seed("client_replayed_challenge_and_verdict", 1, 0, recorded_challenge + recorded_verdict);
  seed("client_real_challenge_replayed_verdict", 1, 1,
       std::string(engine_proof_n::challenge_size, '\0') + recorded_verdict);
  // The channel binding after the proof: the real peer's answer, one bit of it
  // changed, and an answer made on another channel.
  const std::string zeros_binding(engine_proof_n::binding_size, '\0');
  seed("binding_server_real_peer", 2, 1, zeros_binding);
  seed("binding_client_real_peer", 3, 1, zeros_binding);
  // Differs from the seed before it only in the lowest bit of the first binding byte; the total
  // length stays the same.
  seed("binding_client_one_bit_changed", 3, 1, std::string(1, '\1') + std::string(engine_proof_n::binding_size - 1, '\0'));
  seed("binding_server_other_channel", 2, 0, recorded_response.substr(0, engine_proof_n::binding_size));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/seedcap.XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) return 1;
  // The files to send lie beside the host root, not inside it, which keeps them apart from what
  // the receiving side writes there.
  const std::string root = t + "/root", src = t + "/src";
  fs::create_directories(root);
  fs::create_directories(src);
  plat::set_host_root(root);
  fs::create_directories(corpus / "file_receive");
  fs::create_directories(corpus / "trace_commands");
  const fs::path files = corpus / "file_receive", trace = corpus / "trace_commands";
  auto file_receiver = [] { return new fuzz_peer_n::file_receiver_c; };
  bool ok = true;
  fs::create_directories(corpus / "engine_proof");
  // &= evaluates its right side even when ok is already false, so one failed capture does not keep
  // the later seeds from being made; it only changes the exit status.
  ok &= capture_proof(corpus / "engine_proof");

  // Files as a replica receives them.
  ok &= capture((files / "captured_small_plain").string(), file_receiver(),
                [&](sender_c& s) { return send_file(s, src, "a.txt", "hello\n", 26, 0); });
  ok &= capture((files / "captured_empty").string(), file_receiver(),
                [&](sender_c& s) { return send_file(s, src, "e", "", 26, 0); });
  ok &= capture((files / "captured_three_packets").string(), file_receiver(),
                [&](sender_c& s) { return send_file(s, src, "b.bin", text_of(150000), 26, 0); });
  ok &= capture((files / "captured_compressed_kept").string(), file_receiver(),
                [&](sender_c& s) { return send_file(s, src, "c.txt", text_of(70000), 26, 1); });
  // Same text length and compression as the case above; only the kind differs, 27 being odd and
  // therefore unpacked on arrival.
  ok &= capture((files / "captured_compressed_unpacked").string(), file_receiver(),
                [&](sender_c& s) { return send_file(s, src, "d.txt", text_of(70000), 27, 1); });
  ok &= capture((files / "captured_command_then_two_files").string(), file_receiver(), [&](sender_c& s) {
    return command(s, 5, [](base_serial_data_c& d) { d.append_string("<Cmd a=\"1\"/>"); }) &&
           send_file(s, src, "f1", text_of(3000), 26, 0) && send_file(s, src, "f2", text_of(3000), 27, 1);
  });

  // Trace control (selector even) and runtime information (odd).
  zktr_remote_proc_c proc;
  // Each row becomes one seed file called name, with its requests sent in order over a single
  // connection.
  struct {
    const char* name;
    std::vector<std::string> requests;
  } trace_cases[] = {
      {"version", {proc.prepare_string_to_send(zktr_version_cmd)}},
      {"threads", {proc.prepare_string_to_send(zktr_threads_cmd)}},
      {"config_content", {proc.prepare_string_to_send(zktr_config_content_cmd)}},
      {"log_file_name", {proc.prepare_string_to_send(zktr_log_filename_cmd)}},
      {"parse_buffer", {proc.prepare_string_to_send(zktr_parse_buffer_cmd, "Function main debug")}},
      {"reparse", {proc.prepare_string_to_send(zktr_reparse_file_cmd, "")}},
      {"log_directory_outside", {proc.prepare_string_to_send(zktr_log_directory_cmd, "/tmp")}},
      {"log_rank", {proc.prepare_string_to_send(zktr_log_rank_cmd, "3", "1000")}},
      {"verbose_add_pid_session", {"!$2 t", "!$4 t", "!$4 f", "!$2 f", "!$3 f", "!$10"}},
      {"bad_requests", {"x", "!$99", "!$2 maybe"}},
  };
  for (const auto& c : trace_cases) {
    ok &= capture((trace / c.name).string(), new fuzz_peer_n::trace_receiver_c,
                  [&](sender_c& s) {
                    for (const auto& r : c.requests)
                      if (!text_command(s, r.c_str())) return false;
                    return true;
                  },
                  0);
  }
  ok &= capture((trace / "file_refused").string(), new fuzz_peer_n::trace_receiver_c,
                [&](sender_c& s) { return send_file(s, src, "t", "trace", 26, 0, false); }, 0);
  ok &= capture((trace / "info_all").string(), new fuzz_peer_n::info_receiver_c,
                [&](sender_c& s) { return command(s, 1, [](base_serial_data_c& d) { d.append_uint(0); }); }, 1);
  ok &= capture((trace / "info_item_and_empty").string(), new fuzz_peer_n::info_receiver_c,
                [&](sender_c& s) {
                  // The second command carries no data at all, so the seed also covers an empty
                  // request after a normal one on the same connection.
                  return command(s, 1, [](base_serial_data_c& d) { d.append_uint(5); }) &&
                         command(s, 1, [](base_serial_data_c&) {});
                },
                1);

  // Comes after the last capture, when both ends of every exchange have been destroyed and no
  // connection is left to send acknowledgements.
  zknet_duplex_c::shut_down_send_ack_pool();
  plat::set_host_root("");
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up leaves the exit status to the
  // captures.
  fs::remove_all(t, ec);
  return ok ? 0 : 1;
}
