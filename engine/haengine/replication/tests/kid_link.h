// A kid's network as the tests choose it: linked or not, the transfer and
// acknowledgement results, the peer's engine version; records what leaves.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "replication/rep_connections.h"
#include "transport/ack.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/content_map.h"
#include "utl/serial_data.h"

namespace router_test {

// 16.5.7.0, 15.0.0.0 and 16.1.1.0 packed.
constexpr uint32_t version_16_5_7 = (16u << 26) | (5u << 20) | (7u << 14);
constexpr uint32_t version_15_0_0 = 15u << 26;
constexpr uint32_t version_16_1_1 = (16u << 26) | (1u << 20) | (1u << 14);

struct sent_file_s {
  std::string name;
  int32_t kind;
  bool async;
  uint64_t sequence;  // 0: none
  bool sent_error;
  bool reset;
  // A map: entries in memory and its source open as the transport reads it.
  bool map_ready = false;
};

class kid_link_c : public rep_duplex_c {
 public:
  explicit kid_link_c(rep_connection_base_c* owner) : rep_duplex_c(owner, 2) {}
  static rep_duplex_c* make(rep_connection_base_c* owner) { return new kid_link_c(owner); }

  bool is_connected() override { return connected; }
  bool has_network() override { return network; }
  bool is_file_sending_abort() override { return false; }
  uint32_t last_system_error() override { return 0; }
  uint32_t peer_version() override { return version; }
  int32_t send_file_sync(z_file_c& file, z_data_c*) override {
    record(file, false);
    return code;
  }
  int32_t send_file_async_ack(z_file_c& file, uint32_t& ack) override {
    record(file, true);
    bool arrives;
    {
      std::lock_guard<std::mutex> l(m);
      ack = ++last_ack;
      arrives = auto_ack && code == 0;
    }
    if (arrives) acks_changed();
    return code;
  }
  // The kid's acknowledgement comes in with this result, as the transport tells it.
  void ack_arrives(uint32_t ack, int32_t result) {
    {
      std::lock_guard<std::mutex> l(m);
      ack_results[ack] = result;
    }
    acks_changed();
  }
  void watch_file_acks(zknet_ack_watcher_i* watcher, bool on) override {
    std::lock_guard<std::mutex> l(watch_lock);
    std::erase(watchers, watcher);
    if (on) watchers.push_back(watcher);
  }
  void acks_changed() {
    std::lock_guard<std::mutex> l(watch_lock);
    for (zknet_ack_watcher_i* w : watchers) w->on_acks_changed();
  }
  // An acknowledgement arrives with the result the test gave, else (auto_ack) a success.
  int32_t check_file_ack(uint32_t ack, int32_t& status) override {
    std::lock_guard<std::mutex> l(m);
    auto it = ack_results.find(ack);
    if (it == ack_results.end()) {
      if (!auto_ack) return 1;
      status = 0;
      return 0;
    }
    status = it->second;
    return 0;
  }
  int32_t wait_file_ack(uint32_t ack, int32_t& status) override {
    std::unique_lock<std::mutex> l(m);
    ++blocking_waits;
    if (hold_ack_waits) {
      // A kid that stopped answering: the wait ends as its time-out would.
      ++held_ack_waits;
      link_broken.wait(l, [&] { return breaks > 0; });
      status = 0;
      return zknet_timeout;
    }
    auto it = ack_results.find(ack);
    status = it == ack_results.end() ? 0 : it->second;
    return 0;
  }
  int32_t send_command(z_command_c& command) override {
    if (on_command) on_command(command);
    std::unique_lock<std::mutex> l(m);
    commands.push_back(command.get_type());
    long long stamp = 0;
    if (command.data() && command.data()->get_generic_value("Timestamp", stamp)) stamps.push_back(stamp);
    if (hold_commands) link_broken.wait(l, [&] { return breaks > 0; });
    return command_code;
  }
  // The kid answers a state request in its reply: the request copied, with its "Stats".
  int32_t send_command_for_answer(z_command_c& command, z_command_c* answer) override {
    const int32_t rc = send_command(command);
    if (rc == 0 && answer) {
      base_serial_data_c bytes;
      command._serialize(bytes);
      bytes.rewind();
      answer->_unserialize(bytes);
      answer->set_answer(true);
      answer->data()->add_generic_value("Ind", 4ull);
    }
    return rc;
  }
  void abort_file_sending() override {
    std::unique_lock<std::mutex> l(m);
    ++aborts;
    if (hold_abort) link_broken.wait(l, [&] { return breaks > 0; });
  }
  void cancel_abort() override {}
  void force_broken() override { ++broken; }
  // A held abort or command ends here, as a blocked transport send does.
  void break_link() override {
    {
      std::lock_guard<std::mutex> l(m);
      ++breaks;
    }
    link_broken.notify_all();
  }

  void record(z_file_c& file, bool async) {
    if (on_send) on_send(file);
    std::lock_guard<std::mutex> l(m);
    sent_file_s s{file.file_name() ? file.file_name() : "", file.type(), async, 0, false, false};
    if (content_map_c* map = file.map()) s.map_ready = map->entry_count() > 0 && map->is_source_open();
    unsigned long long seq = 0;
    if (file.data() && file.data()->get_generic_value("journal_sequence_id", seq)) s.sequence = seq;
    if (file.data()) file.data()->get_generic_value("sent_error", s.sent_error);
    if (file.data()) file.data()->get_generic_value("reset_journal_sequence_id", s.reset);
    sent.push_back(s);
  }
  std::vector<std::string> sent_names() {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.name.substr(s.name.rfind('/') + 1));
    return out;
  }

  std::mutex m;
  std::mutex watch_lock;
  std::vector<zknet_ack_watcher_i*> watchers;
  // Runs as a file leaves, before it is recorded (the transport reading it).
  std::function<void(z_file_c&)> on_send;
  // Runs as a command leaves, before it is recorded.
  std::function<void(z_command_c&)> on_command;
  std::atomic<bool> connected{true};  // the test flips it while pool tasks ask
  bool auto_ack = true;
  bool network = true;
  uint32_t version = version_16_5_7;
  int32_t code = 0;
  int32_t command_code = 0;
  uint32_t last_ack = 0;
  std::map<uint32_t, int32_t> ack_results;
  int blocking_waits = 0;
  int aborts = 0;
  int broken = 0;
  // A kid that takes nothing: the abort, or a command, waits until the link breaks.
  bool hold_abort = false;
  bool hold_commands = false;
  // A kid that no longer acknowledges: a blocking wait for one lasts until the link breaks.
  bool hold_ack_waits = false;
  std::atomic<int> held_ack_waits{0};
  int breaks = 0;
  std::condition_variable link_broken;
  std::vector<sent_file_s> sent;
  std::vector<int32_t> commands;
  std::vector<long long> stamps;
};

}  // namespace router_test
