// ha_status: watches one scenario from its management side, the way a user
// wants to see it: the synchronisation's progress, then whether each replica
// is in step (journals and bytes still in the master's spool, the last change
// applied there and how long after it was made), and every notification as it
// comes. All of it comes from the engines' own answers: the master's and each
// replica's statistics (GetScenarioState, a replica's through its master) and
// the Notification commands the master passes to its management side.
//
//   ha_status 127.0.0.1 25000 [--scenario 12] [--run] [--sync] [--until synced|changed]
//             [--since EPOCH_S] [--within S] [--interval-ms 1000]
//
// --run runs the scenario unless it runs already; --sync asks a file-level
// synchronisation. --until ends once every replica is in step (synced; with
// --sync, once the synchronisation asked has finished and the replicas are in
// step) or once a replica applied a change after the start (changed), or
// after --since (seconds since the epoch: a change made before this program
// started may be applied before it looks). --within bounds every wait, the
// connection's first. On a terminal the status stays on two lines that are
// redrawn; elsewhere a line is printed when it changes. Exit status: 0, 1 the
// scenario failed or stopped, 2 no master to watch, 3 bad arguments, 4 --until
// not reached within --within.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_checks.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "transport/engine_proof.h"
#include "platform/wall_clock.h"
#include "scenario_conf/host_index.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

std::mutex output_lock;
bool on_terminal = false;
size_t drawn_lines = 0;  // status lines on the terminal below the last printed line

// A line of its own above the status (a notification, a failure).
void print_line(const std::string& text) {
  std::lock_guard<std::mutex> l(output_lock);
  if (on_terminal) {
    for (size_t i = 0; i < drawn_lines; ++i) std::fputs(i ? "\033[1A\033[2K\r" : "\033[2K\r", stdout);
    drawn_lines = 0;
  }
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

std::vector<std::string> last_status;
void print_status(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> l(output_lock);
  if (on_terminal) {
    for (size_t i = 0; i < drawn_lines; ++i) std::fputs(i ? "\033[1A\033[2K\r" : "\033[2K\r", stdout);
    for (size_t i = 0; i < lines.size(); ++i) std::fprintf(stdout, "%s%s", i ? "\n" : "", lines[i].c_str());
    drawn_lines = lines.size();
  } else {
    for (size_t i = 0; i < lines.size(); ++i)
      if (i >= last_status.size() || last_status[i] != lines[i]) std::fprintf(stdout, "%s\n", lines[i].c_str());
  }
  last_status = lines;
  std::fflush(stdout);
}

std::string clock_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  char text[16] = "";
  if (localtime_r(&t, &local)) strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string bytes_text(uint64_t bytes) {
  char text[32];
  if (bytes < 10 * 1024)
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 10ull * 1024 * 1024)
    snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  else if (bytes < 10ull * 1024 * 1024 * 1024)
    snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  else
    snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  return text;
}

const char* text_of(xml_item_c* item, const char* name) {
  labeled_value_c* v = item ? item->find_attribute(name) : nullptr;
  const char* t = v ? v->as_text() : nullptr;
  return t ? t : "";
}
uint64_t number_of(xml_item_c* item, const char* name) {
  labeled_value_c* v = item ? item->find_attribute(name) : nullptr;
  return v ? v->as_uint64() : 0;
}
int64_t signed_of(xml_item_c* item, const char* name, int64_t absent = 0) {
  labeled_value_c* v = item ? item->find_attribute(name) : nullptr;
  return v ? v->as_int64() : absent;
}

// What one host's "Stats" say.
struct host_state_s {
  bool known = false;
  int64_t state = -1;  // 0 Running, 1 Stop, ...
  // The master's view of each replica: linked, the synchronisation's records.
  struct replica_s {
    bool connected = false;
    uint64_t files = 0, files_done = 0, bytes = 0, bytes_done = 0, files_failed = 0;
    int64_t started = 0;  // when the last synchronisation began
    bool finished = false;
    std::string phase;
  };
  std::map<uint64_t, replica_s> replicas;
  int64_t sync_state = 0;
  int64_t spool_files = -1, spool_bytes = 0;
  // A replica's own: what it applied.
  int64_t last_applied = 0, last_made = 0;
  uint64_t changes = 0;
  bool sync_replicated = true;
  // When a replica's own answer came (through its master).
  std::chrono::steady_clock::time_point seen{};
};

host_state_s read_state(z_command_c& answer) {
  host_state_s s;
  xml_item_c* gen = answer.data() ? answer.data()->_find_generic_node() : nullptr;
  xml_item_c* stats = gen ? xml_tree_find_child("Stats", gen) : nullptr;
  if (!stats) return s;
  s.known = true;
  s.state = signed_of(stats, "State", -1);
  if (xml_item_c* kids = xml_tree_find_child("Kids", stats))
    for (xml_item_c* k = kids->first_child_item(); k; k = k->next_sibling_item()) {
      xml_item_c* net = xml_tree_find_child("ZknetStats", k);
      s.replicas[number_of(k, "KidId")].connected = std::strcmp(text_of(net, "Connected"), "True") == 0;
    }
  if (xml_item_c* spool = xml_tree_find_child("Spool", stats)) {
    s.spool_files = signed_of(spool, "Files", -1);
    s.spool_bytes = signed_of(spool, "Sz");
  }
  if (xml_item_c* sync = xml_tree_find_child("SyncSt", stats)) {
    s.sync_state = signed_of(sync, "State");
    s.sync_replicated = std::strcmp(text_of(sync, "IsSyncReplicated"), "False") != 0;
    xml_item_c* data = xml_tree_find_child("SynchData", sync);
    for (xml_item_c* r = data ? data->first_child_item() : nullptr; r; r = r->next_sibling_item()) {
      if (!r->name_equals("Replica")) continue;
      host_state_s::replica_s& to = s.replicas[number_of(r, "ID")];
      to.finished = true;
      for (xml_item_c* d = r->first_child_item(); d; d = d->next_sibling_item()) {
        // Done counts the files found equal as well as those sent.
        const uint64_t files = number_of(d, "TotalNumFiles"), bytes = number_of(d, "TotalByte");
        to.files += files;
        to.files_done += std::min(files, std::max(number_of(d, "synch_file"), number_of(d, "CompletedNumFiles")));
        to.files_failed += number_of(d, "FailedFile");
        to.bytes += bytes;
        to.bytes_done += std::min(bytes, number_of(d, "synch_byte") + number_of(d, "SavedByte"));
        to.started = std::max<int64_t>(to.started, signed_of(d, "InitTime"));
        to.phase = text_of(d, "State");
        if (to.phase != "Finished") to.finished = false;
      }
    }
  }
  if (xml_item_c* jrnl = xml_tree_find_child("JrnlStats", stats)) {
    s.last_made = signed_of(jrnl, "LastEventTime");
    xml_item_c* dirs = xml_tree_find_child("RootDirs", jrnl);
    for (xml_item_c* d = dirs ? dirs->first_child_item() : nullptr; d; d = d->next_sibling_item()) {
      s.last_applied = std::max(s.last_applied, signed_of(d, "LastTime"));
      for (const char* label : {"NewFileN", "UpdFileN", "RemFileN", "RenFileN"}) s.changes += number_of(d, label);
    }
  }
  return s;
}

// The master's management side: commands to the scenario, its answers and
// the notifications it passes on.
class watcher_c : public z_sender_c {
 public:
  watcher_c() : z_sender_c(host_index_n::manager, z_connect_data_c::prod_replication, 0) {}
  ~watcher_c() override {
    shutdown();
  }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    if (command.get_type() == z_cmd::notification && !command.is_answer()) {
      _print_notification(command);
      return true;
    }
    if (!command.is_answer()) return true;
    {
      std::lock_guard<std::mutex> l(_m);
      if (command.get_type() == z_cmd::get_scenario_state) {
        // A replica's state, through its master.
        host_state_s s = read_state(command);
        unsigned long long ind = 0;
        xml_item_c* gen = command.data() ? command.data()->_find_generic_node() : nullptr;
        if (xml_item_c* stats = gen ? xml_tree_find_child("Stats", gen) : nullptr) ind = number_of(stats, "Ind");
        s.seen = std::chrono::steady_clock::now();
        if (s.known && ind && (_replicas.count(ind) || _replicas.size() < max_replicas)) _replicas[ind] = s;
      } else if (_awaited.count(command.id())) {
        // Only an answer someone waits for is kept: a late or stray one would stay for good.
        _answers[command.id()] = std::make_unique<z_command_c>(command);
      }
    }
    _cv.notify_all();
    return true;
  }
  bool connect_to(uint32_t ip, uint16_t port, uint32_t scenario, std::string* why) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    cd.cfg_id = scenario;
    cd.host_id = 1;
    const int32_t rc = connect(ip, port, cd, nullptr, nullptr, true, true);
    if (rc == zknet_ok) return true;
    *why = cd.response.length() ? std::string("refused: ") + cd.response.c_str() : zknet_n::status_text(rc);
    _lasting = lasting_refusal(rc, cd.response.length() ? cd.response.c_str() : "");
    return false;
  }
  // Why the last connection was refused, when asking again cannot change it; empty when
  // it may pass (the scenario's connection held by another client, an engine starting).
  const std::string& lasting() const { return _lasting; }
  static std::string lasting_refusal(int32_t rc, const std::string& response) {
    if (rc == engine_proof_n::refused)
      return "it did not take this host root's deployment secret " + plat::deploy_secret_path() +
             ": run ha_status with HA_HOST_ROOT set to a host root of the deployment (the master's)";
    if (response == "The peer is no host of this scenario")
      return response + ": ha_status connects as one of the scenario's hosts; ask at the master's address in the "
                        "scenario, from a host the scenario names";
    if (response.find("the address is not permitted") != std::string::npos ||
        response.find("has not proved it belongs to this deployment") != std::string::npos)
      return response;
    return {};
  }
  bool connected() { return duplex() && duplex()->is_connected(); }
  // A command to the scenario and its answer, which comes as a command of its own.
  std::unique_ptr<z_command_c> ask(int32_t type, const std::vector<std::pair<const char*, const char*>>& values,
                                   std::chrono::seconds wait) {
    z_command_c command(type, 'R', 1);
    command.set_id(_random_id());
    for (const auto& [k, v] : values) command.data()->add_generic_value(k, v);
    uint32_t handle = 0;
    {
      std::lock_guard<std::mutex> l(_m);
      _awaited.insert(command.id());
    }
    const bool sent = send_command_async(command, handle) == zknet_ok;
    std::unique_lock<std::mutex> l(_m);
    if (sent) _cv.wait_for(l, wait, [&] { return _answers.count(command.id()) != 0 || stop_requested; });
    _awaited.erase(command.id());
    auto it = _answers.find(command.id());
    if (it == _answers.end()) return nullptr;
    auto a = std::move(it->second);
    _answers.erase(it);
    return a;
  }
  // A query answered in the reply itself, waited for at most bound (whole seconds, at least one).
  bool query(z_command_c& command, z_command_c* reply, std::chrono::milliseconds bound) {
    uint32_t handle = 0;
    if (send_command_async(command, handle) != zknet_ok) return false;
    const auto seconds = static_cast<uint32_t>(std::max<int64_t>(1, (bound.count() + 999) / 1000));
    return send_command_sync(handle, reply, seconds) == zknet_ok;
  }
  // This host's statistics come in the reply itself.
  host_state_s master_state(std::chrono::milliseconds bound) {
    z_command_c command(z_cmd::get_scenario_state, 'R', 1);
    command.set_id(_random_id());
    z_command_c reply;
    if (!query(command, &reply, bound)) return {};
    return read_state(reply);
  }
  // A replica's come later, through the master; the newest is kept. Each
  // question's transport reply is claimed before the next is asked: left
  // unclaimed, a watch would keep one entry a replica a round for its life.
  void ask_replica_state(uint64_t replica) {
    const auto now = std::chrono::steady_clock::now();
    if (auto it = _state_asked.find(replica); it != _state_asked.end()) {
      int32_t status = 0;
      if (check_file_async_ack(it->second.handle, status) == 1) {
        // Not taken by the master yet: asked again once it is past the
        // transport's shortest wait, which drops it at once.
        if (now - it->second.when <= std::chrono::seconds(1)) return;
        send_command_sync(it->second.handle, nullptr, 1);
      }
      _state_asked.erase(it);
    } else if (_state_asked.size() >= max_replicas) {
      return;
    }
    z_command_c command(z_cmd::get_scenario_state, 'R', replica);
    command.set_id(_random_id());
    uint32_t handle = 0;
    if (send_command_async(command, handle) == zknet_ok) _state_asked[replica] = {handle, now};
  }
  std::map<uint64_t, host_state_s> replicas() {
    std::lock_guard<std::mutex> l(_m);
    return _replicas;
  }
  std::string host_name(uint64_t index) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _names.find(index);
    return it == _names.end() ? "host " + std::to_string(index) : it->second;
  }
  void name_host(uint64_t index, const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> l(_m);
    _names[index] = name;
    _addresses[index] = address;
  }
  // "ip:port" of the host's engine, as the scenario says; empty when not known.
  std::string host_address(uint64_t index) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _addresses.find(index);
    return it == _addresses.end() ? std::string() : it->second;
  }
  std::string stopped_why() {
    std::lock_guard<std::mutex> l(_m);
    return _last_error;
  }

 private:
  void _print_notification(z_command_c& command) {
    z_data_c& d = *command.data();
    utl_stream_c id, host, message;
    long long when = 0;
    d.get_generic_value("ID", id);
    d.get_generic_value("HostName", host);
    d.get_generic_value("Message", message);
    d.get_generic_value("Timestamp", when);
    const std::string text = clock_text(when ? when : plat::wall_time_s()) + " " + (id.c_str() ? id.c_str() : "") +
                             " " + (host.c_str() && *host.c_str() ? host.c_str() : "?") + ": " +
                             (message.c_str() ? message.c_str() : "");
    if (id.c_str() && (id.c_str()[0] == 'E' || id.c_str()[0] == 'C')) {
      std::lock_guard<std::mutex> l(_m);
      if (_last_error.empty()) _last_error = text;
    }
    print_line(text);
  }
  uint32_t _random_id() {
    std::uniform_int_distribution<uint32_t> any(1, UINT32_MAX);
    return any(_random);
  }

  std::mutex _m;
  std::condition_variable _cv;
  // A scenario's tree is far smaller; the bound keeps a hostile master from filling memory.
  static constexpr size_t max_replicas = 1024;
  std::set<uint32_t> _awaited;
  std::map<uint32_t, std::unique_ptr<z_command_c>> _answers;
  std::string _lasting;
  std::map<uint64_t, host_state_s> _replicas;
  // The replica-state question in flight for each replica (the main loop's own).
  struct asked_s {
    uint32_t handle;
    std::chrono::steady_clock::time_point when;
  };
  std::map<uint64_t, asked_s> _state_asked;
  std::map<uint64_t, std::string> _names, _addresses;
  std::string _last_error;
  std::mt19937 _random{std::random_device{}()};
};

struct options_s {
  std::string ip;
  uint16_t port = 0;
  uint32_t scenario = 12;
  bool run = false, sync = false;
  std::string until;  // "", "synced", "changed"
  int64_t since = 0;  // "changed" counts changes applied from then on; 0: from the start
  std::chrono::seconds within{0};  // 0: no bound
  std::chrono::milliseconds interval{1000};
};

const char* const usage_text =
    "usage: ha_status <ip> <port> [--scenario N] [--run] [--sync] [--until synced|changed] [--since EPOCH_S]\n"
    "                 [--within S] [--interval-ms MS]\n";

const char* const help_text =
    "Watches one scenario at its master engine: the synchronisation's progress, then whether each replica\n"
    "is in step, the journals and bytes waiting in the master's spool, the last change applied on each\n"
    "replica and how long after it was made, and every notification of the scenario's engines.\n"
    "  <ip> <port>      the master engine's address and port (its -p; the \"IP\" and \"Port\" of the\n"
    "                   scenario's host 1)\n"
    "  --scenario N     the scenario's id (\"ScenarioID\"; the N of config_<port>/N_1.vkf; default 12)\n"
    "  --run            runs the scenario unless it runs already\n"
    "  --sync           asks a file-level synchronisation (without content digests)\n"
    "  --until synced   ends once every replica is in step (with --sync: once the synchronisation\n"
    "                   asked has finished and the replicas are in step)\n"
    "  --until changed  ends once a replica applied a change made after the start (or --since)\n"
    "  --since EPOCH_S  counts changes from that time, in seconds since 1970 (a change applied before\n"
    "                   the watcher connected still counts)\n"
    "  --within S       bounds every wait to S seconds, the connection's first (nothing listening,\n"
    "                   or a refusal that asking again cannot change, ends it at once)\n"
    "  --interval-ms MS how often it asks the engines (default 1000, at least 100)\n"
    "  -h, --help       this text\n"
    "Without --until it watches until Ctrl+C.\n"
    "Environment:\n"
    "  HA_HOST_ROOT     a host root that holds the deployment's secret, secrets/deployment.key (the\n"
    "                   watcher speaks to the master as a host of the scenario): the master's own, or one\n"
    "                   holding a copy of that file; its haengine.cfg is read too\n"
    "Exit status: 0 done, 1 the scenario failed or stopped, 2 no master to watch (nothing listens, no\n"
    "deployment secret, a replica's port, no such scenario), 3 bad arguments, 4 not reached within --within.\n";

// A number of the command line, whole and within bounds.
bool number_arg(const std::string& text, unsigned long long low, unsigned long long high, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < low || v > high || text[0] == '-') return false;
  *out = v;
  return true;
}

// False with the reason; "help" when the help was asked.
bool parse(int argc, char** argv, options_s* o, std::string* why) {
  std::vector<std::string> plain;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    unsigned long long n = 0;
    if (a == "-h" || a == "--help") {
      *why = "help";
      return false;
    } else if (a == "--run") {
      o->run = true;
    } else if (a == "--sync") {
      o->sync = true;
    } else if (a == "--until") {
      o->until = value();
      if (o->until != "synced" && o->until != "changed") {
        *why = "--until takes synced or changed";
        return false;
      }
    } else if (a == "--scenario" || a == "--interval-ms" || a == "--since" || a == "--within") {
      const std::string v = value();
      if (!number_arg(v, a == "--scenario" ? 1 : 0, a == "--scenario" ? UINT32_MAX : INT64_MAX / 1000, &n)) {
        *why = a + " takes a number, not \"" + v + "\"";
        return false;
      }
      if (a == "--scenario") o->scenario = static_cast<uint32_t>(n);
      else if (a == "--interval-ms") o->interval = std::chrono::milliseconds(n);
      else if (a == "--since") o->since = static_cast<int64_t>(n);
      else o->within = std::chrono::seconds(n);
    } else if (!a.empty() && a[0] == '-') {
      *why = "unknown option " + a;
      return false;
    } else {
      plain.push_back(a);
    }
  }
  unsigned long long port = 0;
  if (plain.size() < 2) {
    *why = "the master's address and port are needed";
    return false;
  }
  if (!utl_n::is_valid_ip_string(plain[0].c_str())) {
    *why = "not an IPv4 address: " + plain[0];
    return false;
  }
  if (!number_arg(plain[1], 1, 65535, &port)) {
    *why = "not a port: " + plain[1];
    return false;
  }
  // A third word is most often the scenario, which is an option.
  unsigned long long third = 0;
  if (plain.size() > 2) {
    *why = "unexpected argument \"" + plain[2] + "\" after the address and port" +
           (number_arg(plain[2], 1, UINT32_MAX, &third) ? " (a scenario is chosen with --scenario " + plain[2] + ")" : "");
    return false;
  }
  if (o->interval.count() < 100) o->interval = std::chrono::milliseconds(100);
  o->ip = plain[0];
  o->port = static_cast<uint16_t>(port);
  return true;
}

// What the line says of one replica: in step, or why not.
struct step_s {
  bool in_step = false;
  std::string why;
};
// A replica is reached when its master says it is linked and its own answers come; the
// first rounds of a watch give them the time to.
struct reach_s {
  std::chrono::steady_clock::time_point since;  // the watch's start
  std::chrono::milliseconds interval;
  std::chrono::milliseconds grace() const {
    return std::max<std::chrono::milliseconds>(3 * interval, std::chrono::seconds(3));
  }
  bool young() const { return std::chrono::steady_clock::now() - since < grace(); }
  bool reached(const host_state_s::replica_s& r, const host_state_s* own) const {
    if (!r.connected) return false;
    if (young()) return true;
    return own && std::chrono::steady_clock::now() - own->seen < grace();
  }
};

step_s replica_step(const host_state_s& master, const host_state_s::replica_s& r, const host_state_s* own,
                    const reach_s& reach) {
  step_s s;
  const bool synchronising = master.sync_state == 4 && !r.finished;
  const bool waiting = master.spool_files > 0 || master.spool_bytes > 0;
  const bool reached = reach.reached(r, own);
  s.in_step = reached && !synchronising && r.finished && !waiting && own && own->sync_replicated;
  if (!reached) s.why = "not connected";
  else if (synchronising) s.why = "synchronising";
  else if (!r.finished) s.why = "not synchronised yet";
  else if (waiting) s.why = "changes on their way";
  else if (!own) s.why = "its own state not read yet";
  else if (!own->sync_replicated) s.why = "its changes of the synchronisation not applied yet";
  return s;
}

// The status of the scenario as two lines (or one while nothing is known).
std::vector<std::string> status_lines(watcher_c& w, const host_state_s& master,
                                      const std::map<uint64_t, host_state_s>& replicas, const reach_s& reach) {
  std::vector<std::string> lines;
  std::string sync = "sync   ", repl = "replica";
  for (const auto& [index, r] : master.replicas) {
    const std::string name = w.host_name(index);
    char progress[200];
    snprintf(progress, sizeof progress, " %s: %llu/%llu files, %s/%s%s%s", name.c_str(),
             static_cast<unsigned long long>(r.files_done), static_cast<unsigned long long>(r.files),
             bytes_text(r.bytes_done).c_str(), bytes_text(r.bytes).c_str(),
             r.files_failed ? (", " + std::to_string(r.files_failed) + " failed").c_str() : "",
             r.finished ? ", done" : r.phase.empty() ? "" : (", " + r.phase).c_str());
    sync += progress;
    auto it = replicas.find(index);
    const host_state_s* own = it == replicas.end() ? nullptr : &it->second;
    const step_s step = replica_step(master, r, own, reach);
    repl += " " + name + ": " + (step.in_step ? "in step" : "NOT in step (" + step.why + ")");
    repl += "; spool " + (master.spool_files < 0 ? std::string("?") : std::to_string(master.spool_files)) +
            " files, " + bytes_text(static_cast<uint64_t>(std::max<int64_t>(master.spool_bytes, 0)));
    if (own && own->last_applied > 0) {
      repl += "; last change applied " + clock_text(own->last_applied);
      if (own->last_made > 0 && own->last_applied >= own->last_made)
        repl += ", " + std::to_string(own->last_applied - own->last_made) + " s after it was made";
    } else {
      repl += "; no change applied yet";
    }
  }
  if (master.replicas.empty()) sync += " no replica of the scenario is known yet";
  lines.push_back(sync);
  lines.push_back(repl);
  return lines;
}

// The hosts' names and addresses, from the scenario's description as host
// `index` has it (GetScenarioInfo): false when that host does not run it.
bool learn_hosts(watcher_c& w, uint32_t scenario, uint64_t index, std::chrono::milliseconds bound) {
  z_command_c command(z_cmd::get_scenario_info, 'R', 1);
  command.data()->add_generic_value("ScenarioID", scenario);
  command.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(index));
  z_command_c reply;
  if (!w.query(command, &reply, bound) || !reply.data()) return false;
  xml_item_c* gen = reply.data()->_find_generic_node();
  xml_item_c* item = gen ? xml_tree_find_child("Scenario", gen) : nullptr;
  if (!item) return false;
  for (xml_item_c* h = item->first_child_item(); h; h = h->next_sibling_item())
    if (h->name_equals("host")) {
      const uint64_t port = number_of(h, "Port");
      const std::string ip = text_of(h, "IP");
      const bool usable = utl_n::is_valid_ip_string(ip.c_str()) && port > 0 && port <= 65535;
      w.name_host(number_of(h, "HostIndex"), text_of(h, "HostName"),
                  usable ? ip + ":" + std::to_string(port) : std::string());
    }
  return true;
}

// The host index this engine runs the scenario as (GetAllStates): 0 when it does not.
// Why an engine that listens is not reached, when it is that it belongs to another
// deployment: a connection of the HA kind for no scenario proves both ends first and is
// then refused without starting anything. Empty when the proof holds or cannot be told.
std::string proof_refused(const std::string& ip, uint16_t port) {
  z_sender_c probe(host_index_n::manager, z_connect_data_c::prod_ha, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_ha;
  const int32_t rc = probe.connect(utl_n::string_to_ip(ip.c_str()), port, cd, nullptr, nullptr, false, true);
  if (probe.duplex()) probe.duplex()->disconnect();
  probe.shutdown();
  if (rc != engine_proof_n::refused) return {};
  return "it did not prove it belongs to this deployment: its secrets/deployment.key is not the master's "
         "(copy the master's there and start it again)";
}

uint64_t own_index(watcher_c& w, uint32_t scenario, std::chrono::milliseconds bound) {
  z_command_c command(z_cmd::get_all_states, 'R', 1);
  command.data()->add_generic_value("skip_stopped", false);
  z_command_c reply;
  if (!w.query(command, &reply, bound) || !reply.data()) return 0;
  xml_item_c* gen = reply.data()->_find_generic_node();
  xml_item_c* all = gen ? xml_tree_find_child("AllSt", gen) : nullptr;
  for (xml_item_c* s = all ? all->first_child_item() : nullptr; s; s = s->next_sibling_item())
    if (number_of(s, "ScId") == scenario && signed_of(s, "State", -1) != 1) return number_of(s, "Ind");
  return 0;
}

class deadline_c {
 public:
  explicit deadline_c(std::chrono::seconds within)
      : _bounded(within.count() > 0), _end(std::chrono::steady_clock::now() + within) {}
  bool bounded() const { return _bounded; }
  bool passed() const { return _bounded && std::chrono::steady_clock::now() >= _end; }
  // At most `most`, and no later than the end.
  std::chrono::milliseconds cap(std::chrono::milliseconds most) const {
    if (!_bounded) return most;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_end - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(most, left));
  }
  // The same, but long enough for a busy engine to answer the look the verdict rests on.
  std::chrono::milliseconds last_look(std::chrono::milliseconds most) const {
    return std::max(cap(most), std::min(most, std::chrono::milliseconds(1000)));
  }

 private:
  bool _bounded;
  std::chrono::steady_clock::time_point _end;
};

int watch(const options_s& o) {
  const deadline_c deadline(o.within);
  const std::string at = o.ip + ":" + std::to_string(o.port);
  watcher_c w;
  std::string why;
  // A refusal may pass (another client holds the scenario's connection). Nothing listening,
  // or a refusal that asking again cannot change, ends the watch at once, said the same way
  // every time.
  const auto give_up = std::chrono::steady_clock::now() +
                       (deadline.bounded() ? deadline.cap(std::chrono::hours(24)) : std::chrono::seconds(60));
  while (!w.connect_to(utl_n::string_to_ip(o.ip.c_str()), o.port, o.scenario, &why)) {
    if (!w.lasting().empty()) {
      print_line("ha_status: " + at + " refused the connection: " + w.lasting());
      return 2;
    }
    if (const std::string none =
            client_checks_n::nothing_listens(o.ip, o.port, std::chrono::seconds(2));
        !none.empty()) {
      print_line("ha_status: " + none);
      return 2;
    }
    if (stop_requested || std::chrono::steady_clock::now() >= give_up) {
      if (deadline.passed()) {
        print_line("ha_status: no master answered at " + at + " within " + std::to_string(o.within.count()) +
                   " s: " + why);
        return 4;
      }
      print_line("ha_status: no master at " + at + ": " + why);
      return 2;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(o.interval, deadline.cap(o.interval)));
  }
  // Whether this engine is the scenario's master: a replica's port, or a scenario it does not
  // run (and --run cannot start), ends the watch with what to do.
  const bool master_runs = learn_hosts(w, o.scenario, 1, deadline.cap(std::chrono::seconds(60)));
  if (!master_runs) {
    if (const uint64_t index = own_index(w, o.scenario, deadline.cap(std::chrono::seconds(60))); index > 1) {
      learn_hosts(w, o.scenario, index, deadline.cap(std::chrono::seconds(60)));
      const std::string master = w.host_address(1);
      print_line("ha_status: this is a replica: " + at + " runs scenario " + std::to_string(o.scenario) + " as " +
                 w.host_name(index) + " (host " + std::to_string(index) + "); ask the master at " +
                 (master.empty() ? "host 1's address and port in the scenario" : master) + " (" + w.host_name(1) +
                 ")");
      return 2;
    }
    if (!o.run) {
      print_line("ha_status: scenario " + std::to_string(o.scenario) + " does not run at " + at +
                 ": run it with --run (its file is config_" + std::to_string(o.port) + "/" +
                 std::to_string(o.scenario) + "_1.vkf under the master's host root), or name another with --scenario");
      return 2;
    }
  }
  host_state_s master = w.master_state(deadline.cap(std::chrono::seconds(60)));
  // A command of the user's and its answer: false, said with its reason, ends the watch.
  auto asked = [&](int32_t type, const std::vector<std::pair<const char*, const char*>>& values, const char* refused,
                   std::chrono::seconds wait) {
    auto a = w.ask(type, values, std::chrono::duration_cast<std::chrono::seconds>(deadline.cap(wait)) +
                                     std::chrono::seconds(deadline.bounded() ? 1 : 0));
    bool result = false;
    utl_stream_c reason;
    if (a) {
      a->data()->get_generic_value("Result", result);
      a->data()->get_generic_value("Reason", reason);
    } else if (type == z_cmd::run) {
      // A busy engine may answer a run late: its state says whether the scenario runs.
      master = w.master_state(deadline.last_look(std::chrono::seconds(60)));
      result = master.known && master.state == 0;
    }
    if (!result)
      print_line(std::string("ha_status: ") + refused + ": " +
                 (reason.length() ? reason.c_str() : a ? "see the notifications" : "no answer"));
    return result;
  };
  if (o.run && master.state != 0) {
    if (!asked(z_cmd::run, {}, "the scenario does not run", std::chrono::seconds(120)))
      return deadline.passed() ? 4 : 1;
    print_line("ha_status: scenario " + std::to_string(o.scenario) + " runs");
  }
  if (!master_runs) learn_hosts(w, o.scenario, 1, deadline.cap(std::chrono::seconds(60)));
  int64_t started = plat::wall_time_s();
  const int64_t changed_since = o.since > 0 ? o.since : started;
  // One synchronisation under way (a resumed scenario's own) is the one waited for, not a second.
  if (o.sync) master = w.master_state(deadline.cap(std::chrono::seconds(60)));
  if (o.sync && master.sync_state == 4) {
    for (const auto& [index, r] : master.replicas) started = std::min(started, r.started + 1);
    print_line("ha_status: a synchronisation is under way: waiting for it");
  } else if (o.sync && !asked(z_cmd::synchronize, {{"Type", "0"}, {"MD5", "false"}, {"IsSync", "true"}},
                              "the synchronisation does not start", std::chrono::seconds(60))) {
    return deadline.passed() ? 4 : 1;
  }
  std::set<uint64_t> told_unreached;  // replicas whose address was said
  const reach_s reach{std::chrono::steady_clock::now(), o.interval};
  while (!stop_requested) {
    if (!w.connected()) {
      // Another management client took the connection: take it back.
      if (!w.connect_to(utl_n::string_to_ip(o.ip.c_str()), o.port, o.scenario, &why)) {
        print_line("ha_status: lost the master: " + why);
        return 2;
      }
    }
    // Rounds keep their pace however long the engines take to answer.
    const auto round_start = std::chrono::steady_clock::now();
    master = w.master_state(deadline.last_look(std::chrono::seconds(60)));
    for (const auto& [index, r] : master.replicas) w.ask_replica_state(index);
    const auto replicas = w.replicas();
    if (master.known) print_status(status_lines(w, master, replicas, reach));
    if (master.known && master.state == 1) {
      const std::string last = w.stopped_why();
      print_line("ha_status: the scenario stopped" + (last.empty() ? std::string() : ": " + last));
      return 1;
    }
    // A replica the master does not reach: where it should be, and whether anything listens there.
    for (const auto& [index, r] : master.replicas) {
      auto own = replicas.find(index);
      if (reach.reached(r, own == replicas.end() ? nullptr : &own->second) || told_unreached.count(index)) continue;
      const std::string address = w.host_address(index);
      std::string cause, host;
      uint16_t port = 0;
      if (const size_t colon = address.rfind(':'); colon != std::string::npos) {
        host = address.substr(0, colon);
        port = static_cast<uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10));
        cause = client_checks_n::nothing_listens(host, port, deadline.last_look(std::chrono::seconds(2)));
      }
      // A replica that listens may still be being connected to early in the watch.
      if (cause.empty() && reach.young()) continue;
      if (cause.empty() && port) cause = proof_refused(host, port);
      told_unreached.insert(index);
      print_line("ha_status: the master is not connected to replica " + w.host_name(index) +
                 (address.empty() ? std::string() : " at " + address) + (cause.empty() ? "" : ": " + cause));
    }
    if (o.until == "synced" && !master.replicas.empty()) {
      // In step as the status line says it; with --sync, after the synchronisation asked.
      bool all = master.sync_state != 4;
      for (const auto& [index, r] : master.replicas) {
        auto it = replicas.find(index);
        all = all && replica_step(master, r, it == replicas.end() ? nullptr : &it->second, reach).in_step &&
              (!o.sync || r.started >= started - 1);
      }
      if (all) return 0;
    }
    if (o.until == "changed")
      for (const auto& [index, r] : replicas)
        if (r.last_applied >= changed_since) return 0;
    if (!o.until.empty() && deadline.passed()) {
      print_line("ha_status: " +
                 std::string(o.until == "synced" ? "the replicas were not in step" : "no replica applied a change") +
                 " within " + std::to_string(o.within.count()) + " s");
      return 4;
    }
    const auto next = round_start + o.interval;
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
      std::this_thread::sleep_for(o.until.empty() ? left : deadline.cap(left));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options_s o;
  std::string why;
  if (!parse(argc, argv, &o, &why)) {
    if (why == "help") {
      std::fputs(usage_text, stdout);
      std::fputs(help_text, stdout);
      return 0;
    }
    std::fprintf(stderr, "ha_status: %s\n%sha_status --help says what each means\n", why.c_str(), usage_text);
    return 3;
  }
  on_terminal = ::isatty(STDOUT_FILENO) != 0;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  cfg_file_c cfg;
  cfg.read_this(plat::host_path("haengine.cfg").c_str(), nullptr, true);
  if (o.within.count() > 0) {
    // The connection's handshake is bounded by --within as well (a port that takes the
    // connection and never answers).
    const std::string seconds = std::to_string(o.within.count());
    const std::string step = std::to_string(std::min<int64_t>(o.within.count(), 10));
    cfg.add_value("TCPReceiveConnectTimeout", seconds.c_str());
    cfg.add_value("HandshakeStepTimeout", step.c_str());
  }
  z_command_c::init(&cfg);
  // The watcher speaks as a host of the scenario: without the deployment's secret the proof
  // would make one of its own, which no engine shares.
  if (const std::string missing = client_checks_n::missing_secret(); !missing.empty()) {
    std::printf("ha_status: %s\n", missing.c_str());
    return 2;
  }
  int rc;
  {
    zknet_init_c init;
    rc = watch(o);
  }
  if (on_terminal && drawn_lines) std::fputs("\n", stdout);
  // The transport's worker threads end before the program does.
  zknet_thread_pool_c::shut_down();
  return rc;
}
