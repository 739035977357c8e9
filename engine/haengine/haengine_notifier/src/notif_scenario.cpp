#include <algorithm>
#include <cstdio>

#include "authentication/net_info.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "transport/z_message.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"

namespace {

std::string computer_name() {
  utl_stream_c name;
  if (!net_names_c::get_computer_name(plat::ComputerNameDnsHostname, name) || !name.c_str()) return "";
  return name.c_str();
}

uint32_t mask_of(const std::vector<std::shared_ptr<notify_policy_base_c>>& list) {
  uint32_t mask = 0;
  for (const auto& p : list) mask |= p->bit();
  return mask;
}

}  // namespace

notif_scenario_c::notif_scenario_c(notifier_options_s& options) : _options(options) {}

notif_scenario_c::~notif_scenario_c() {
  {
    std::lock_guard<std::mutex> l(_notif_policies_lock);
    _notif_policies.clear();
  }
  {
    std::lock_guard<std::mutex> l(_report_policies_lock);
    _report_policies.clear();
  }
  {
    std::lock_guard<std::mutex> l(_queue.lock);
    _queue.items.clear();
    _kept.clear();
  }
  {
    std::lock_guard<std::mutex> l(_reports.lock);
    _reports.items.clear();
  }
  std::lock_guard<std::mutex> l(_returned_lock);
  _returned.clear();
}

std::unique_ptr<notify_policy_base_c> notif_scenario_c::_new_policy(scenario_conf_c& conf, bool is_report,
                                                                    int32_t type) {
  ZKTR_ENTRY("notif_scenario_c::_new_policy");
  using notif_policy_n::host_flag;
  const uint64_t h = _host_index;
  if (type != notify_policy_base_c::delegate &&
      !host_flag(conf, is_report ? host_row::report_status : host_row::event_notification_status, h, false))
    return nullptr;
  bool wanted = false;
  switch (type) {
    case notify_policy_base_c::mail:
      wanted = host_flag(conf, is_report ? host_row::report_notify_email_status : host_row::notify_by_email_status,
                         h, false);
      break;
    case notify_policy_base_c::script:
      wanted = host_flag(conf, is_report ? host_row::report_script_status : host_row::event_notif_script_status, h,
                         false);
      break;
    case notify_policy_base_c::syslog:
      wanted = !is_report && host_flag(conf, host_row::event_notification_syslog, h, false);
      break;
    case notify_policy_base_c::delegate:
      wanted = !is_report || host_flag(conf, host_row::report_delegate, h, false);
      break;
    case notify_policy_base_c::save:
      wanted = is_report && host_flag(conf, host_row::report_store_report_on_this_host, h, false);
      break;
    default: break;
  }
  if (!wanted) return nullptr;
  std::unique_ptr<notify_policy_base_c> p(policy_creator_c::create(type));
  if (!p) {
    ZKTR_PRINT(TR_ERROR, "Unknown policy type %d in scenario %u\n", static_cast<int>(type), _scenario_id);
    return nullptr;
  }
  if (!p->init(static_cast<int32_t>(_scenario_id), conf, _host_index, is_report)) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize %s policy\n", p->type_name());
    return nullptr;
  }
  ZKTR_PRINT(TR_DEBUG, "Initialized %s policy successfully\n", p->type_name());
  return p;
}

void notif_scenario_c::_apply_policy_changes(scenario_conf_c& conf, bool is_report, policy_list_t& list,
                                             std::atomic<uint32_t>& mask) {
  ZKTR_ENTRY("notif_scenario_c::_apply_policy_changes");
  // The order policies run in: delegate first, then mail, syslog and script, or save, mail and script.
  static const int32_t notif_order[] = {notify_policy_base_c::delegate, notify_policy_base_c::mail,
                                        notify_policy_base_c::syslog, notify_policy_base_c::script,
                                        notify_policy_base_c::save};
  static const int32_t report_order[] = {notify_policy_base_c::delegate, notify_policy_base_c::save,
                                         notify_policy_base_c::mail, notify_policy_base_c::script,
                                         notify_policy_base_c::syslog};
  for (int32_t type : is_report ? report_order : notif_order) {
    if (_host_index == notif_group_host_index && type == notify_policy_base_c::delegate) {
      ZKTR_PRINT(TR_DEVELOPMENT, "Skipped delegation policy creation for scenario %u\n", _scenario_id);
      continue;
    }
    std::unique_ptr<notify_policy_base_c> fresh = _new_policy(conf, is_report, type);
    auto existing = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->type() == type; });
    if (existing == list.end()) {
      if (fresh) list.push_back(std::move(fresh));
      continue;
    }
    if (!fresh) {
      (*existing)->cancel();
      list.erase(existing);
    } else if ((*existing)->differ(*fresh)) {
      (*existing)->cancel();
      *existing = std::move(fresh);
    }
  }
  mask = mask_of(list);
}

bool notif_scenario_c::init(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("notif_scenario_c::init");
  std::string text;
  if (notif_policy_n::host_value(conf, scenario_row::scenario_id, 0, true, &text))
    _scenario_id = static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
  notif_policy_n::host_value(conf, scenario_row::scenario_name, 0, true, &_scenario_name);
  _host_index = host_index;
  if (_scenario_id == notifier_c::system_wide_id)
    _host_name = computer_name();
  else
    notif_policy_n::host_value(conf, host_row::host, host_index, false, &_host_name);
  {
    std::lock_guard<std::mutex> l(_notif_policies_lock);
    _apply_policy_changes(conf, false, _notif_policies, _notif_mask);
    _notif_policy_count = _notif_policies.size();
  }
  {
    std::lock_guard<std::mutex> l(_report_policies_lock);
    _apply_policy_changes(conf, true, _report_policies, _report_mask);
    _report_policy_count = _report_policies.size();
  }
  cfg_value_c* v = cfg_find_value("MaxMessagesToKeep", nullptr);
  if (v && v->as_uint() != 0) _options.limit = v->as_uint();
  if (notif_keeper_i* keeper = _options.keeper.load()) keeper->set_limit(_options.limit.load());
  _initialised = true;
  return true;
}

bool notif_scenario_c::init_group(scenario_conf_c& conf) {
  ZKTR_ENTRY("notif_scenario_c::init_group");
  _is_group = true;
  _host_index = notif_group_host_index;
  std::string text;
  if (notif_policy_n::host_value(conf, scenario_row::group_id, 0, true, &text))
    _group_id = static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
  _host_name = computer_name();
  // The configuration has no rows for a group's notification switches: a group
  // entry has no policies and holds its messages for the listing queries.
  cfg_value_c* v = cfg_find_value("MaxMessagesToKeep", nullptr);
  if (v && v->as_uint() != 0) _options.limit = v->as_uint();
  if (notif_keeper_i* keeper = _options.keeper.load()) keeper->set_limit(_options.limit.load());
  _initialised = true;
  return true;
}

void notif_scenario_c::_store_with_keeper(const notif_message_base_c& m) {
  notif_keeper_i* keeper = _options.keeper.load();
  if (!keeper) return;
  std::string line;
  m.to_str(line, _is_group, _is_group ? _group_id : 0);
  keeper->store(_is_group, entry_id(), line);
}

bool notif_scenario_c::add_notification(std::unique_ptr<notif_message_base_c>& message, bool is_report) {
  if (is_report || _notif_policy_count.load() > 0) {
    if (is_report && _report_policy_count.load() == 0) return false;
    message->set_scenario_name(_scenario_name);
    if (message->recipient() == 0 && message->host_name().empty()) message->set_host_name(_host_name);
    notif_queue_s& q = is_report ? _reports : _queue;
    std::lock_guard<std::mutex> l(q.lock);
    q.items.push_back(std::move(message));
    return true;
  }
  if (!_keep.load()) return false;
  std::lock_guard<std::mutex> l(_queue.lock);
  _store_with_keeper(*message);
  _kept.push_back(std::move(message));
  return true;
}

void notif_scenario_c::_manage_processed_messages() {
  for (auto it = _queue.items.begin(); it != _queue.items.end();) {
    if ((*it)->processed_policies() != _notif_mask) {
      ++it;
      continue;
    }
    if (_keep.load()) {
      _store_with_keeper(**it);
      _kept.push_back(std::move(*it));
      it = _queue.items.erase(it);
    } else if (_host_index != notif_group_host_index) {
      it = _queue.items.erase(it);
    } else {
      ++it;
    }
  }
}

void notif_scenario_c::_adjust_notif_list_size() {
  const size_t limit = _options.limit.load();
  while (_queue.items.size() > limit) _queue.items.pop_front();
  while (_kept.size() > limit) _kept.pop_front();
}

notif_scenario_c::policy_list_t notif_scenario_c::_policies_of(bool is_report) {
  std::lock_guard<std::mutex> l(is_report ? _report_policies_lock : _notif_policies_lock);
  return is_report ? _report_policies : _notif_policies;
}

bool notif_scenario_c::notify(bool flush) {
  ZKTR_ENTRY("notif_scenario_c::notify");
  {
    for (auto& p : _policies_of(false)) {
      if (!flush && (p->type() == notify_policy_base_c::mail || p->type() == notify_policy_base_c::script)) continue;
      const int32_t t = p->type();
      if (p->notify(_queue)) {
        _notif_success[t] = true;
      } else if (_notif_success[t]) {
        // A peer that stopped first, or this scenario going: its messages wait, no fault.
        if (p->held_back())
          ZKTR_PRINT(TR_NOTE, "The %s messages of scenario %u wait: no connection to pass them on now\n",
                     p->type_name(), _scenario_id);
        else
          ZKTR_PRINT(TR_ERROR, "Failed to notify %s messages for scenario %u\n", p->type_name(), _scenario_id);
        _notif_success[t] = false;
      }
      std::lock_guard<std::mutex> r(_returned_lock);
      p->drain_returned(_returned);
    }
  }
  std::lock_guard<std::mutex> l(_queue.lock);
  _manage_processed_messages();
  _adjust_notif_list_size();
  return true;
}

bool notif_scenario_c::handle_reports() {
  ZKTR_ENTRY("notif_scenario_c::handle_reports");
  bool result = true;
  {
    for (auto& p : _policies_of(true)) {
      const int32_t t = p->type();
      if (p->notify(_reports)) {
        _report_success[t] = true;
      } else {
        if (_report_success[t] && p->held_back())
          ZKTR_PRINT(TR_NOTE, "The %s reports of scenario %u wait: no connection to pass them on now\n",
                     p->type_name(), _scenario_id);
        else if (_report_success[t])
          ZKTR_PRINT(TR_ERROR, "Failed to notify %s reports for scenario %u\n", p->type_name(), _scenario_id);
        _report_success[t] = false;
        result = false;
      }
      std::lock_guard<std::mutex> r(_returned_lock);
      p->drain_returned(_returned);
    }
  }
  std::lock_guard<std::mutex> l(_reports.lock);
  for (auto it = _reports.items.begin(); it != _reports.items.end();) {
    if ((*it)->processed_policies() != _report_mask) {
      ++it;
      continue;
    }
    // A saved report keeps its file.
    if (!((*it)->processed_policies() & notify_policy_base_c::bit_of(notify_policy_base_c::save)) &&
        !file_manipulation_n::remove_path((*it)->file().c_str()))
      ZKTR_PRINT(TR_ERROR, "Failed to delete report file %s\n", (*it)->file().c_str());
    it = _reports.items.erase(it);
  }
  return result;
}

bool notif_scenario_c::load_messages() {
  notif_keeper_i* keeper = _options.keeper.load();
  if (!keeper) return false;
  std::lock_guard<std::mutex> l(_queue.lock);
  for (std::string line : keeper->load(_is_group, entry_id())) {
    unsigned int global = 0, group = 0;
    unsigned long long group_id = 0, scenario = 0;
    if (std::sscanf(line.c_str(), "%u,%u,%llu,%llu", &global, &group, &group_id, &scenario) < 4) continue;
    size_t fourth = 0;
    for (int i = 0; i < 4 && fourth != std::string::npos; ++i) fourth = line.find(',', i ? fourth + 1 : 0);
    if (fourth == std::string::npos) continue;
    if (global) {
      line = std::to_string(global) + "," + (_is_group ? "1" : "0") + "," + std::to_string(_is_group ? _group_id : 0) +
             "," + std::to_string(_is_group ? 0 : _scenario_id) + line.substr(fourth);
    } else if (_is_group ? !(group && group_id == _group_id) : scenario != _scenario_id) {
      continue;
    }
    std::unique_ptr<notif_message_base_c> m;
    if (_is_group)
      m = std::make_unique<group_message_c>();
    else
      m = std::make_unique<notif_message_c>();
    m->from_str(line);
    if (m->is_global() && (_kept.empty() || m->sequential_id() < _kept.front()->sequential_id())) continue;
    auto at = std::find_if(_kept.begin(), _kept.end(),
                           [&](const auto& k) { return k->sequential_id() >= m->sequential_id(); });
    _kept.insert(at, std::move(m));
  }
  _adjust_notif_list_size();
  return true;
}

void notif_scenario_c::remove() {
  {
    std::lock_guard<std::mutex> l(_notif_policies_lock);
    _notif_policy_count = 0;
    for (auto& p : _notif_policies) p->cancel();
    _notif_policies.clear();
  }
  std::lock_guard<std::mutex> l(_report_policies_lock);
  _report_policy_count = 0;
  for (auto& p : _report_policies) p->cancel();
  _report_policies.clear();
}

void notif_scenario_c::take_returned(notif_notice_list_t& out) {
  std::lock_guard<std::mutex> l(_returned_lock);
  for (auto& n : _returned) out.push_back(std::move(n));
  _returned.clear();
}

std::vector<notif_message_base_c*> notif_scenario_c::_combined_locked() {
  std::vector<notif_message_base_c*> out;
  for (auto& m : _kept) out.push_back(m.get());
  for (auto& m : _queue.items) out.push_back(m.get());
  return out;
}

int64_t notif_scenario_c::get_first_kept_id() {
  std::lock_guard<std::mutex> l(_queue.lock);
  int64_t id = _queue.items.empty() ? -1 : static_cast<int64_t>(_queue.items.front()->sequential_id());
  if (_keep.load() && !_kept.empty()) id = static_cast<int64_t>(_kept.front()->sequential_id());
  return id;
}

void notif_scenario_c::message_list(uint64_t first_id, int64_t* oldest, std::vector<std::unique_ptr<z_data_c>>& out) {
  std::lock_guard<std::mutex> l(_queue.lock);
  auto take = [&](std::list<std::unique_ptr<notif_message_base_c>>& list) {
    if (list.empty()) return;
    if (oldest) *oldest = static_cast<int64_t>(list.front()->sequential_id());
    for (auto& m : list) {
      if (m->sequential_id() < first_id) continue;
      auto d = std::make_unique<z_data_c>();
      m->to_z(*d);
      out.push_back(std::move(d));
    }
  };
  take(_queue.items);
  if (_keep.load()) take(_kept);
}

void notif_scenario_c::at_message_list(uint64_t mark, std::vector<std::unique_ptr<z_data_c>>& out) {
  ZKTR_ENTRY("notif_scenario_c::at_message_list");
  std::lock_guard<std::mutex> l(_queue.lock);
  auto walk = [&](std::list<std::unique_ptr<notif_message_base_c>>& list, const char* name) {
    bool taking = false;
    if (mark == 0 && &list == &_kept) ZKTR_PRINT(TR_DEBUG, "Begin from seq 0\n");
    for (auto& m : list) {
      if (m->sequential_id() == mark) {
        ZKTR_PRINT(TR_DEBUG, "Find the mark location in %s, begin to get...\n", name);
        taking = true;
        continue;
      }
      if (!taking && mark != 0) {
        ZKTR_PRINT(TR_NOTE, "Not find the key location in %s, continue...\n",
                   &list == &_kept ? name : "notificaton_list");
        continue;
      }
      auto d = std::make_unique<z_data_c>();
      m->to_z(*d);
      out.push_back(std::move(d));
    }
  };
  walk(_queue.items, "notification_list");
  if (_keep.load()) walk(_kept, "_sent_notifications_list");
  ZKTR_PRINT(TR_DEBUG, "Add events at_message_list to list for scen [%u]\n", entry_id());
}

notify_policy_base_c* notif_scenario_c::policy(bool is_report, int32_t type) {
  std::lock_guard<std::mutex> l(is_report ? _report_policies_lock : _notif_policies_lock);
  for (auto& p : is_report ? _report_policies : _notif_policies)
    if (p->type() == type) return p.get();
  return nullptr;
}

size_t notif_scenario_c::queued() {
  std::lock_guard<std::mutex> l(_queue.lock);
  return _queue.items.size();
}

size_t notif_scenario_c::kept() {
  std::lock_guard<std::mutex> l(_queue.lock);
  return _kept.size();
}

size_t notif_scenario_c::reports_queued() {
  std::lock_guard<std::mutex> l(_reports.lock);
  return _reports.items.size();
}

bool notif_scenario_c::report_succeeded(int32_t type) {
  return type >= 0 && type < notify_policy_base_c::type_count && _report_success[type].load();
}
