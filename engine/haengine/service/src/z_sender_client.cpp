#include "service/z_sender_client.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "scenario_conf/host_index.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace z_sender_n {
namespace {

// How long a scenario may take to answer.
constexpr std::chrono::seconds scenario_answer_wait{60};

// A scenario answers with a command of its own on the connection it was
// reached by, not in the immediate reply; this sender keeps that answer.
class scenario_client_c : public z_sender_c {
 public:
  explicit scenario_client_c(int32_t prod) : z_sender_c(host_index_n::manager, prod, 0) {}
  ~scenario_client_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    if (!command.is_answer()) return true;
    {
      std::lock_guard<std::mutex> l(_m);
      // The engine may still hold answers for a client that left before it
      // acknowledged them and hand them to the next one: only an answer of
      // this command's type and id is this client's.
      if (command.id() == _awaited && command.get_type() == _awaited_type && !_answer)
        _answer = std::make_unique<z_command_c>(command);
    }
    _cv.notify_all();
    return true;
  }
  void await(const z_command_c& command) {
    std::lock_guard<std::mutex> l(_m);
    _awaited = command.id();
    _awaited_type = command.get_type();
  }
  // Null when the time is up or the engine went away (its connection ended
  // before the answer came: no answer can come any more).
  std::unique_ptr<z_command_c> wait_for_answer() {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait_for(l, scenario_answer_wait, [&] { return _answer != nullptr || _lost; });
    return std::move(_answer);
  }
  bool lost() {
    std::lock_guard<std::mutex> l(_m);
    return _lost;
  }
  void _on_reset_connection(bool& delete_this) override {
    z_sender_c::_on_reset_connection(delete_this);
    {
      std::lock_guard<std::mutex> l(_m);
      _lost = true;
    }
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _lost = false;
  uint32_t _awaited = 0;
  int32_t _awaited_type = -1;
  std::unique_ptr<z_command_c> _answer;
};

// A fresh process numbers its commands from the same start, so every client
// would send the same id: the id of a client's command is drawn at random.
uint32_t client_command_id() {
  std::random_device random;
  std::uniform_int_distribution<uint32_t> any(1, UINT32_MAX);
  return any(random);
}

bool is_scenario_connection(int32_t prod) {
  return prod == z_connect_data_c::prod_replication || prod == z_connect_data_c::prod_additional_stream;
}

}  // namespace

int32_t log_on(z_sender_c& sender, const logon_s& logon, std::string& why) {
  authentication_client_c client;
  if (!client.set_credentials(0, nullptr, nullptr, nullptr)) {
    why = "no credentials";
    return 0;
  }
  z_command_c step(z_cmd::authentication, 'R', 1);
  // A command from nobody gets no answer: the steps come from the manager.
  step.set_from_id(host_index_n::manager);
  step.data()->add_generic_value("auth_id", 1ull);
  if (!client.authorize_start(step.data(), logon.target.c_str())) {
    why = "the logon does not start";
    return 0;
  }
  // Kerberos ends in one or two steps.
  for (int i = 0; i < 4; ++i) {
    z_command_c reply;
    if (const int32_t rc = sender.send_command_sync(step, &reply); rc != zknet_ok) {
      why = zknet_n::status_text(rc);
      return 0;
    }
    authentication_server_c::response_s r;
    r.load_from_xml_tree(reply.data());
    bool more = false;
    char text[4096] = {};
    if (!client.authorize_continue(&r, step.data(), &more, text)) {
      why = text[0] ? text : "the logon was refused";
      return 0;
    }
    if (!more) break;
  }
  if (client.granted_level() < perm_super_user) why = "the logon has no full rights";
  return client.granted_level();
}

// A state query answered with a stopped record: the engine does not run the scenario as
// that host. What it does run of it, from its list of scenarios: the user meant its master,
// or a scenario it has not got.
std::string not_run_here(z_sender_c& sender, z_command_c& answer, const z_connect_data_c& cd, const char* ip,
                         uint16_t port) {
  xml_item_c* gen = answer.data() ? answer.data()->_find_generic_node() : nullptr;
  xml_item_c* stats = gen ? xml_tree_find_child("Stats", gen) : nullptr;
  labeled_value_c* state = stats ? stats->find_attribute("State") : nullptr;
  if (!state || state->as_int64() != 1) return {};
  z_command_c all(z_cmd::get_all_states, 'R', cd.host_id);
  all.data()->add_generic_value("skip_stopped", false);
  z_command_c reply;
  uint32_t handle = 0;
  uint64_t index = 0;
  if (sender.send_command_async(all, handle) == zknet_ok && sender.send_command_sync(handle, &reply, 10) == zknet_ok &&
      reply.data()) {
    xml_item_c* g = reply.data()->_find_generic_node();
    xml_item_c* list = g ? xml_tree_find_child("AllSt", g) : nullptr;
    for (xml_item_c* item = list ? list->first_child_item() : nullptr; item; item = item->next_sibling_item()) {
      labeled_value_c* id = item->find_attribute("ScId");
      labeled_value_c* st = item->find_attribute("State");
      labeled_value_c* ind = item->find_attribute("Ind");
      if (id && id->as_uint64() == cd.cfg_id && st && st->as_int64() != 1 && ind) index = ind->as_uint64();
    }
  }
  const std::string at = std::string(ip) + ":" + std::to_string(port), id = std::to_string(cd.cfg_id);
  if (index > 1)
    return "z_sender: this record is empty: " + at + " runs scenario " + id + " as host " + std::to_string(index) +
           " (a replica), not host " + std::to_string(cd.host_id) + "; ask its master";
  if (index == 0)
    return "z_sender: this record is empty: scenario " + id + " does not run at " + at +
           " (a scenario it has not got, or one that is stopped)";
  return {};
}

int32_t command_type(const char* name) {
  if (!name) return -1;
  for (int32_t t = 0; t < z_command_count; ++t)
    if (const char* n = z_command_c::name_by_type(t); n && strcasecmp(n, name) == 0) return t;
  return -1;
}

result_t send_named_command(const char* ip, uint16_t port, z_connect_data_c& cd, const char* name,
                            const std::vector<std::pair<std::string, std::string>>& values, std::string& out,
                            uint64_t recipient, const logon_s* logon) {
  const int32_t type = command_type(name);
  if (type < 0) {
    out = std::string("Failed: unknown command ") + (name ? name : "");
    return unknown_command;
  }
  if (!utl_n::is_valid_ip_string(ip)) {
    out = std::string("Failed: bad address ") + (ip ? ip : "");
    return failed;
  }
  const bool scenario = is_scenario_connection(cd.prod);
  std::unique_ptr<z_sender_c> owned(scenario ? new scenario_client_c(cd.prod) : new z_sender_c(0, cd.prod, 0));
  z_sender_c& sender = *owned;
  const int32_t rc = sender.connect(utl_n::string_to_ip(ip), port, cd, nullptr, nullptr, true, true);
  if (rc != zknet_ok) {
    if (cd.response.length()) {
      out = std::string("Refused: ") + cd.response.c_str();
      return refused;
    }
    out = std::string("Failed: ") + zknet_n::status_text(rc) + " (" + std::to_string(rc) + ")";
    return failed;
  }
  if (logon) {
    std::string why;
    if (log_on(sender, *logon, why) < perm_super_user) {
      out = "Refused: logon to " + logon->target + ": " + why;
      if (sender.duplex()) sender.duplex()->disconnect();
      return refused;
    }
  }
  z_command_c command(type, 'R', recipient ? recipient : cd.host_id);
  // A logged-on management connection speaks for the manager: a general
  // command from nobody would get no answer.
  if (logon && cd.prod == z_connect_data_c::prod_management) command.set_from_id(host_index_n::manager);
  for (const auto& [key, value] : values) {
    // "xml": items of the command's tree (an "undo_filter"), under its values.
    if (key == "xml") {
      xml_tree_c items;
      xml_item_c* gen = command.data()->_get_generic_node();
      if (!items.load_from_str(("<x>" + value + "</x>").c_str(), false, true) || !items.root() || !gen) {
        out = "Failed: bad xml value";
        return failed;
      }
      while (xml_item_c* item = items.root()->first_child_item()) {
        generic_links_n::unlink(item);
        generic_links_n::link_before(item, gen, nullptr);
      }
      continue;
    }
    command.data()->add_generic_value(key.c_str(), value.c_str());
  }
  z_command_c sync_answer;
  std::unique_ptr<z_command_c> scenario_answer;
  int32_t sent;
  if (scenario) {
    auto& client = static_cast<scenario_client_c&>(sender);
    command.set_id(client_command_id());
    client.await(command);
    uint32_t handle = 0;
    sent = sender.send_command_async(command, handle);
    // A state query is answered in the reply itself (the scenario's statistics);
    // the other commands later, by a command of the scenario's own, and so is a
    // query for another host of the tree (the reply is this host's own state).
    z_command_c reply;
    const bool for_this_host = !recipient || recipient == cd.host_id;
    if (sent == zknet_ok && sender.send_command_sync(handle, &reply, 0) == zknet_ok && for_this_host &&
        reply.is_answer() &&
        reply.get_type() == command.get_type() && reply.id() == command.id())
      scenario_answer = std::make_unique<z_command_c>(reply);
    else if (sent == zknet_ok && !(scenario_answer = client.wait_for_answer()))
      sent = client.lost() ? zknet_connection_broken : zknet_timeout;
  } else {
    sent = sender.send_command_sync(command, &sync_answer);
  }
  if (sent != zknet_ok) {
    out = std::string("Failed: ") + zknet_n::status_text(sent) + " (" + std::to_string(sent) + ")";
    return failed;
  }
  z_command_c& answer = scenario_answer ? *scenario_answer : sync_answer;
  utl_stream_c xml;
  answer.data()->save_to_stream(xml, false);
  out = std::string("Answer ") + std::to_string(sent) + "\n" + xml.c_str();
  if (scenario && type == z_cmd::get_scenario_state && (!recipient || recipient == cd.host_id))
    if (const std::string note = not_run_here(sender, answer, cd, ip, port); !note.empty()) out += note + "\n";
  // The connection's threads end with it, before the program does.
  if (sender.duplex()) sender.duplex()->disconnect();
  return answered;
}

}  // namespace z_sender_n
