// Connections that send and receive files in tests: a receiver that records
// what the transport tells it, pairs over loopback, a raw peer, and files
// with their digests.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/host_root.h"
#include "remove_tree.h"
#include "transport/file_transfer.h"
#include "transport/ssl_cert_mng.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_status.h"
#include "utl/digest.h"
#include "utl/packet_maker.h"
#include "utl/serial_data.h"
#include "wait_for.h"

// The saved files of a connection counted under the list's lock, since the
// receiver changes the list meanwhile.
inline uint64_t saved_count(zknet_duplex_c& d) {
  mtk_lock_c lock(d.saved_files()->cs());
  return d.saved_files()->num();
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string md5_of(const std::string& bytes) {
  char out[33];
  md5_digest_text(bytes.data(), bytes.size(), out);
  return out;
}

inline std::string md5_of_file(const std::string& path) { return md5_of(file_text(path)); }

// Bytes that do not compress.
inline std::string noise(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Text that compresses to about half.
inline std::string half_text(size_t n) {
  std::string s;
  std::string r = noise(n / 2 + 16, 7);
  for (size_t i = 0; s.size() < n; ++i) {
    s += static_cast<char>('a' + (static_cast<unsigned char>(r[i]) % 16));
    s += ' ';
  }
  s.resize(n);
  return s;
}

// A connection whose receiving callbacks record what they are told.
class xfer_duplex_c : public zknet_duplex_c {
 public:
  using zknet_duplex_c::_send_file;

  struct got_s {
    uint32_t app_id;
    std::string name;
    bool compressed;
    std::string description;
  };

  ~xfer_duplex_c() override { disconnect(); }

  // How arriving files are taken.
  std::string destination;  // empty: the transport names the file
  std::function<std::string(const std::string&)> destination_of;  // by description, before destination
  bool decompress = false;
  bool remove_on_failure = false;
  bool remove_on_abort = false;
  bool refused = false;
  bool durable_later = false;
  std::string final_name;  // the name a whole file takes (empty: none)
  uint64_t modification_time = 0;
  int32_t maker_kind = tobe_received_file_data_c::maker_whole_file;
  std::function<packets_maker_creator_c*()> make_creator;  // whole-file creator of the receiver's own
  std::function<int()> open_created;                        // the receiver's own descriptor of the destination
  std::function<bool(base_serial_data_c*)> fill_reply;     // null: answer true with no bytes

  std::mutex m;
  std::vector<int32_t> errors;
  std::vector<got_s> files;
  std::vector<std::string> announced;  // descriptions of arriving files
  std::vector<size_t> commands;        // per command received, the files handed on before it
  std::atomic<int> resets{0};

  std::vector<int32_t> errors_seen() {
    std::lock_guard<std::mutex> l(m);
    return errors;
  }
  size_t files_seen() {
    std::lock_guard<std::mutex> l(m);
    return files.size();
  }
  got_s last_file() {
    std::lock_guard<std::mutex> l(m);
    return files.empty() ? got_s{0, "", false, ""} : files.back();
  }
  // The saved record of a transfer (by its latest h_id), or null.
  received_file_data_c* record_of(uint32_t h_id) {
    for (received_file_data_c* r = saved_files()->first(); r; r = saved_files()->next(r))
      if (r->header.h_id == h_id) return r;
    return nullptr;
  }

 protected:
  bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c* description) override {
    {
      std::lock_guard<std::mutex> l(m);
      announced.emplace_back(reinterpret_cast<const char*>(description->get_data()), description->get_size());
    }
    record->decompress = decompress;
    record->remove_on_failure = remove_on_failure;
    record->remove_on_abort = remove_on_abort;
    record->refused = refused;
    record->durable_later = durable_later;
    record->final_name = final_name;
    record->remove_if_incomplete = !final_name.empty();
    record->modification_time = modification_time;
    record->maker_kind = maker_kind;
    if (make_creator) record->maker_creator = make_creator();
    if (open_created) record->created_handle = open_created();
    std::string to = destination;
    if (destination_of)
      to = destination_of(
          std::string(reinterpret_cast<const char*>(description->get_data()), description->get_size()));
    if (to.empty()) return false;
    record->set_destination_file_name(to.c_str());
    return true;
  }
  void _on_receive_command(uint32_t, buffer_serial_data_c&, base_serial_data_c*) override {
    std::lock_guard<std::mutex> l(m);
    commands.push_back(files.size());
  }
  void _on_receive_error(int32_t code, const char*) override {
    std::lock_guard<std::mutex> l(m);
    errors.push_back(code);
  }
  bool _on_receive_file(uint32_t app_id, const char* name, bool compressed, base_serial_data_c* description,
                        base_serial_data_c* reply) override {
    std::string d(reinterpret_cast<const char*>(description->get_data()), description->get_size());
    {
      std::lock_guard<std::mutex> l(m);
      files.push_back(got_s{app_id, name ? name : "(null)", compressed, d});
    }
    if (reply && fill_reply) return fill_reply(reply);
    return true;
  }
  uint32_t _get_scenario_id() override { return 17; }
  void _on_reset_connection(bool&) override { ++resets; }
};

// Two connections over loopback with a given chunk length: a connects, b
// accepts. With tls a single stream carries TLS from before either end
// attaches (the host's keys under the fixture's host root).
struct xfer_pair_s {
  std::unique_ptr<xfer_duplex_c> a{new xfer_duplex_c}, b{new xfer_duplex_c};
  uint64_t chunk;
  int streams;
  bool tls;
  explicit xfer_pair_s(uint64_t chunk_length = 65536, bool own_thread = true, int stream_count = 1,
                       bool with_tls = false)
      : chunk(chunk_length), streams(stream_count), tls(with_tls) {
    attach(own_thread);
  }
  void attach(bool own_thread = true) {
    std::vector<std::unique_ptr<loopback_pair_s>> links;
    for (int i = 0; i < streams; ++i) links.emplace_back(new loopback_pair_s);
    if (streams == 1) {
      std::unique_ptr<zknet_socket_c> sa(make_connection(links[0]->take_a(), chunk));
      std::unique_ptr<zknet_socket_c> sb(make_connection(links[0]->take_b(), chunk));
      if (tls) {
        ssl_cert_mng::instance().init();
        int32_t accepted = -1;
        std::thread t([&] { accepted = sb->single_stream()->ssl_accept(false, "", false); });
        const int32_t connected = sa->single_stream()->ssl_connect("", false);
        t.join();
        ASSERT_EQ(connected, zknet_ok);
        ASSERT_EQ(accepted, zknet_ok);
      }
      a->attach_connected_socket(sa.get(), own_thread, true);
      b->attach_accepted_socket(sb.get(), own_thread, false, 1, true);
      return;
    }
    std::unique_ptr<zknet_socket_c> sa(make_connection(links[0]->take_a(), chunk));
    sa->set_multi_stream(true);
    sa->move_single_to_list();
    for (int i = 1; i < streams; ++i)
      sa->append_stream(new zknet_single_socket_c(links[i]->take_a(), sa.get(), nullptr, true));
    sa->set_streams_number(static_cast<uint32_t>(streams));
    a->attach_connected_socket(sa.get(), own_thread, true);
    b->socket().set_multi_stream(true);
    for (int i = 0; i < streams; ++i) {
      std::unique_ptr<zknet_socket_c> sb(make_connection(links[i]->take_b(), chunk));
      b->attach_accepted_socket(sb.get(), own_thread, i > 0, static_cast<uint32_t>(streams), true);
    }
  }
  // Waits until both ends have stopped receiving, then connects them anew;
  // the connection objects (and b's saved files) stay.
  bool reconnect() {
    auto stopped = [](xfer_duplex_c& d) {
      return !d.is_connected() && d.receiver_thread_id() == 0 && d.activity().current_counter() == 0;
    };
    if (!ha_test::wait_for([&] { return stopped(*a) && stopped(*b); })) return false;
    attach();
    return true;
  }
  // Closes a's sending direction: what a has written still arrives at b.
  void break_sending() {
    zknet_single_socket_c* s = a->socket().single_stream();
    if (s) ::shutdown(s->handle(), SHUT_WR);
  }
};

// Counts packets as they leave and may act after one of them.
class packet_hook_c : public send_file_progress_c {
 public:
  std::atomic<int> packets{0};
  std::function<void(int)> after;
  void on_packet_sent(const char*, uint64_t, uint64_t) override {
    const int n = ++packets;
    if (after) after(n);
  }
};

// Host root and scratch files of one test.
class xfer_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_xfer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat::set_host_root(root);
  }
  void TearDown() override {
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(root));
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // A file to send with a description.
  static void describe(send_file_data_c& file, const std::string& name, int32_t app_id = 26) {
    file.append_string(("file " + name).c_str());
    file.app_id = app_id;
    file.name << name.c_str();
  }
  static int32_t send_path(xfer_duplex_c& from, send_file_data_c& file, const std::string& source,
                           base_serial_data_c* reply = nullptr) {
    regular_packets_maker_creator1_c creator(source.c_str(), true, 0, false);
    return from.send_file_synch(&creator, &file, reply);
  }
  // Sends source from a, aborting it from another thread once `at` packets have
  // left (the sender waits until the abort is set); *packets: how many left.
  static int32_t send_aborted_after(xfer_pair_s& p, send_file_data_c& file, const std::string& source,
                                    int at, int* packets = nullptr) {
    std::thread aborter;
    packet_hook_c hook;
    hook.after = [&](int n) {
      if (n != at) return;
      aborter = std::thread([&] { p.a->abort_file_sending(); });
      ha_test::wait_for([&] { return p.a->is_file_sending_abort(); });
    };
    p.a->traffic_data().progress = &hook;
    const int32_t result = send_path(*p.a, file, source);
    if (aborter.joinable()) aborter.join();
    p.a->traffic_data().progress = nullptr;
    if (packets) *packets = hook.packets.load();
    return result;
  }
  std::string root;
};
