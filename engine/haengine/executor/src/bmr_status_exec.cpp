// BmrGetStatus: the progress of a bare-metal recovery. On the machine being
// restored the engine asks the master of each recovery scenario; a master
// answers the statistics of the scenarios it is asked about.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "executor/rep_comm_exec.h"
#include "exec_util.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_status.h"
#include "utl/proxy_setting.h"
#include "utl/utl_n.h"

namespace rep_comm_exec_n {
namespace {

constexpr uint32_t config_mode_recovery = 5;
// Beyond this many named scenarios a request is cut short: the count comes
// from the peer.
constexpr uint32_t max_named_scenarios = 4096;

using master_key_t = std::pair<uint32_t, uint16_t>;  // address, port

// The senders to master engines, kept for the process. A poll takes the ones
// it uses out and puts them back, so no lock is held while a master answers;
// a concurrent poll that finds one taken makes its own.
struct sender_store_s {
  std::mutex lock;
  std::map<master_key_t, std::unique_ptr<z_sender_c>> senders;
};
sender_store_s& sender_store() {
  static sender_store_s* store = new sender_store_s;  // lives until the process ends
  return *store;
}

std::string address_text(const master_key_t& key) {
  char text[32];
  utl_n::ip_to_string(key.first, text);
  return text;
}

xml_item_c* stats_root(z_command_c& answer) {
  auto* root = new xml_item_c("stats_list");
  if (!answer.data()->add_child(root, nullptr, true)) {
    delete root;
    return nullptr;
  }
  return root;
}

struct master_match_s {
  uint32_t wanted = 0;
  uint64_t recipient = 0;
  xml_item_c* list = nullptr;
  uint32_t count = 0;
};

// The first replicator that the number names: 0 a recovery scenario (or one
// numbered 0).
bool write_named_stats(replicator_c* r, void* data) {
  auto& m = *static_cast<master_match_s*>(data);
  bool matches = false;
  std::string name, master;
  bool configured = false;
  {
    mtk_lock_c l(&r->conf_lock());
    scenario_conf_c* conf = r->conf();
    if (m.wanted == 0)
      matches = r->scenario_id() == 0 || (conf && conf->config_mode() == config_mode_recovery);
    else
      matches = r->scenario_id() == m.wanted;
    if (!matches) return false;
    if (conf) {
      configured = true;
      if (const char* t = conf->get_scenario_name()) name = t;
      vkf_value_c host;
      if (const char* t = conf->get_host_data(host_row::host, uint64_t{1}, host).as_text()) master = t;
    }
  }
  auto* stats = new xml_item_c("Stats");
  if (!r->stats.to_xml(stats)) {
    delete stats;
    return true;
  }
  if (configured) {
    if (!name.empty()) stats->set_attribute("scen_name", name.c_str());
    if (!master.empty()) stats->set_attribute("master_host_name", master.c_str());
    stats->set_attribute("HostIndex", m.recipient);
  }
  generic_links_n::link_before(stats, m.list, nullptr);
  ++m.count;
  return true;
}

struct recovery_s {
  uint32_t scenario = 0;
  uint64_t host_index = 0;
  master_key_t master{0, 0};
  bool use_proxy = false;
  zknet_proxy_setting_s proxy{};
};

bool collect_recovery(replicator_c* r, void* data) {
  if (r->scenario_id() == 0) return false;
  mtk_lock_c l(&r->conf_lock());
  scenario_conf_c* conf = r->conf();
  if (!conf || conf->config_mode() != config_mode_recovery) return false;
  recovery_s one;
  one.scenario = r->scenario_id();
  one.host_index = r->host_index();
  conf->get_master_address(&one.master.first, &one.master.second);
  bool use = false;
  if (conf->if_use_proxy_server(one.host_index, &use, &one.proxy)) one.use_proxy = use;
  static_cast<std::vector<recovery_s>*>(data)->push_back(one);
  return false;
}

bool master_role(z_command_c& request, z_command_c& answer, uint32_t count) {
  xml_item_c* list = stats_root(answer);
  if (!list) return true;
  replicators_repository_c* repository = engine_env().repository.load();
  uint32_t appended = 0;
  if (count > max_named_scenarios) count = max_named_scenarios;
  for (uint32_t i = 0; repository && i < count; ++i) {
    master_match_s m;
    const std::string value = "ScenarioID" + std::to_string(i);
    request.data()->get_generic_value(value.c_str(), m.wanted);
    m.recipient = answer.recipient_id();
    m.list = list;
    repository->find_if(write_named_stats, &m);
    appended += m.count;
  }
  list->set_attribute("scenario_count", appended);
  return true;
}

struct pending_s {
  master_key_t master;
  uint32_t handle = 0;
  std::unique_ptr<z_command_c> answer;
};

bool local_role(z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_bmr_sync_status");
  std::vector<recovery_s> found;
  if (replicators_repository_c* repository = engine_env().repository.load())
    repository->find_if(collect_recovery, &found);
  // Senders taken out of the store for this poll.
  std::map<master_key_t, std::unique_ptr<z_sender_c>> taken;
  std::map<master_key_t, std::vector<uint32_t>> scenarios;
  for (recovery_s& one : found) {
    std::unique_ptr<z_sender_c>& sender = taken[one.master];
    if (!sender) {
      sender_store_s& store = sender_store();
      std::lock_guard<std::mutex> l(store.lock);
      auto it = store.senders.find(one.master);
      if (it != store.senders.end() && it->second) sender = std::move(it->second);
    }
    if (!sender) sender = std::make_unique<z_sender_c>(one.host_index, z_connect_data_c::prod_management, 0);
    if (!sender->duplex() || !sender->duplex()->is_connected()) {
      z_connect_data_c cd;
      cd.prod = z_connect_data_c::prod_management;
      if (sender->connect(one.master.first, one.master.second, cd, nullptr, one.use_proxy ? &one.proxy : nullptr,
                          true, true) != zknet_ok) {
        ZKTR_PRINT(TR_ERROR, "Failed to connect to master engine at %s:%d. ", address_text(one.master).c_str(),
                   int(one.master.second));
        continue;
      }
    }
    scenarios[one.master].push_back(one.scenario);
  }
  std::vector<pending_s> queue;
  for (auto& [master, numbers] : scenarios) {
    z_command_c command(z_cmd::bmr_get_status, 'P', 0);
    command.data()->add_generic_value("scenario_count", static_cast<unsigned int>(numbers.size()));
    for (size_t i = 0; i < numbers.size(); ++i)
      command.data()->add_generic_value(("ScenarioID" + std::to_string(i)).c_str(), numbers[i]);
    pending_s p;
    p.master = master;
    if (taken[master]->send_command_async(command, p.handle) != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "Failed to send command to master engine at %s:%d. ", address_text(master).c_str(),
                 int(master.second));
      continue;
    }
    p.answer.reset(command.create_answer(0));
    if (p.answer) queue.push_back(std::move(p));
  }
  xml_item_c* list = stats_root(answer);
  uint32_t moved = 0;
  for (pending_s& p : queue) {
    if (taken[p.master]->send_command_sync(p.handle, p.answer.get(), 0) != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "Failed to waiting for answer from master engine at %s:%d. ",
                 address_text(p.master).c_str(), int(p.master.second));
      continue;
    }
    xml_item_c* root = p.answer->data()->root();
    if (!root || !list) continue;
    uint32_t n = 0;
    if (const char* t = root->attribute_text("scenario_count")) n = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
    xml_item_c* child = root->first_child_item();
    for (uint32_t seen = 0; child && seen < n; ++seen) {
      if (child->name() && std::strcmp(child->name(), "Stats") == 0) {
        generic_links_n::unlink(child);
        generic_links_n::link_before(child, list, nullptr);
        ++moved;
        child = root->first_child_item();
      } else {
        child = child->next_sibling_item();
      }
    }
  }
  if (list) list->set_attribute("scenario_count", moved);
  // The senders go back for the next poll; one put back meanwhile wins.
  sender_store_s& store = sender_store();
  std::lock_guard<std::mutex> l(store.lock);
  for (auto& [master, sender] : taken) {
    std::unique_ptr<z_sender_c>& slot = store.senders[master];
    if (!slot) slot = std::move(sender);
  }
  return true;
}

}  // namespace

bool _get_bmr_sync_status(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_bmr_sync_status");
  unsigned int count = 0;
  request.data()->get_generic_value("scenario_count", count);
  return count ? master_role(request, answer, count) : local_role(answer);
}

}  // namespace rep_comm_exec_n
