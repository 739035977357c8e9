/*
 * Holds what the notification policies have in common: the busy and cancel state, the notices a
 * policy hands back about its own trouble, the factory, and helpers that read settings and scan a
 * queue. One thread runs notify on a policy while another may call cancel, which sets _cancel and
 * then waits on _state_cv until _set_state reports idle. A policy takes its work from
 * notif_pending, which picks the messages lacking its bit, and sets that bit once a message is
 * dealt with.
 */
#include "haengine_notifier/notify_policy.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include "haengine_notifier/mail_notifier.h"
#include "platform/host_root.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"

namespace {
const char* const type_names[] = {"mail", "script", "syslog", "delegate", "save"};
}

const char* notify_policy_base_c::type_name(int32_t type) {
  return type >= 0 && type < type_count ? type_names[type] : "unknown";
}

notify_policy_base_c::notify_policy_base_c(int32_t type) : _type(type), _bit(bit_of(type)) {}

bool notify_policy_base_c::init_group(int32_t, scenario_conf_c&, bool) { return true; }

void notify_policy_base_c::_set_group(int32_t group_id) {
  _is_group = true;
  _group_id = static_cast<uint32_t>(group_id);
  _host_index = notif_group_host_index;
  _scenario_id = -1;
}

bool notify_policy_base_c::cancel() {
  _cancel = true;
  return _wait_idle();
}

bool notify_policy_base_c::_cancelled() const {
  ZKTR_ENTRY("notify_policy_base_c::_cancelled");
  if (!_cancel.load()) return false;
  ZKTR_PRINT(TR_NOTE, "Canceling policy %s\n", type_name());
  return true;
}

void notify_policy_base_c::_set_state(int32_t state) {
  {
    std::lock_guard<std::mutex> l(_state_lock);
    _state = state;
  }
  _state_cv.notify_all();
}

// Waits in at most _cancel_looks slices of _cancel_pause_ms each, so a delivery that hangs cannot
// hold the caller for ever. A wake-up for a state other than idle also uses up a slice, and false
// means the policy was still busy at the end.
bool notify_policy_base_c::_wait_idle() {
  std::unique_lock<std::mutex> l(_state_lock);
  for (int look = 0; look < _cancel_looks && _state.load() != idle; ++look)
    _state_cv.wait_for(l, std::chrono::milliseconds(_cancel_pause_ms));
  return _state.load() == idle;
}

void notify_policy_base_c::drain_returned(notif_notice_list_t& out) {
  std::lock_guard<std::mutex> l(_returned_lock);
  for (auto& n : _returned) out.push_back(std::move(n));
  _returned.clear();
}

void notify_policy_base_c::_return_notice(const char* message_id, const std::string& parameter) {
  message_c m(message_id);
  m << parameter.c_str();
  const int64_t now = plat::wall_time_s();
  const int32_t letter = message_id && *message_id ? message_id[0] : 'I';
  std::unique_ptr<notif_message_c> notice;
  if (_is_group)
    notice = std::make_unique<group_message_c>(now, _group_id, static_cast<uint32_t>(_scenario_id), _host_index,
                                               m.id(), letter, m.text(), 0);
  else
    notice = std::make_unique<notif_message_c>(now, static_cast<uint32_t>(_scenario_id), _host_index, m.id(),
                                               letter, m.text(), 0);
  // The notice starts out marked with this policy's own bit, so notif_pending passes it over here:
  // a policy that cannot deliver is not asked to deliver the news of it.
  notice->add_processed_policy(_bit);
  std::lock_guard<std::mutex> l(_returned_lock);
  _returned.push_back(std::move(notice));
}

notify_policy_base_c* policy_creator_c::create(int32_t type) {
  switch (type) {
    case notify_policy_base_c::mail: return new mail_notifier_c;
    case notify_policy_base_c::script: return new script_notifier_c;
    case notify_policy_base_c::syslog: return new syslog_notifier_c;
    case notify_policy_base_c::delegate: return new delegate_notifier_c;
    case notify_policy_base_c::save: return new save_notifier_c;
    default: return nullptr;
  }
}

// A text that does not qualify is replaced as a whole, never shortened: with the fallback
// "scenario", "a/b" becomes "scenario". The fallback itself is not checked, so callers must pass
// one that is a valid component.
std::string notif_policy_n::plain_component(const std::string& text, const std::string& fallback, size_t room) {
  if (text.empty() || text == "." || text == ".." || text.size() > room) return fallback;
  for (char c : text)
    if (c == '/' || c == '\\' || c == ':' || c == 0) return fallback;
  return text;
}

// False means only that the lookup failed; a value that is present but empty gives true and an
// empty text. On false *text keeps what it held, and host is ignored when group is set.
bool notif_policy_n::host_value(scenario_conf_c& conf, uint32_t row, uint64_t host, bool group, std::string* text) {
  vkf_value_c v;
  if (group)
    conf.get_scenario_data(row, v);
  else
    conf.get_host_data(row, host, v);
  if (v.lookup_failed()) return false;
  const char* t = v.as_text();
  if (text) *text = t ? t : "";
  return true;
}

bool notif_policy_n::host_flag(scenario_conf_c& conf, uint32_t row, uint64_t host, bool group) {
  return group ? conf.scenario_flag(row) : conf.host_flag(row, host);
}

std::string notif_policy_n::program_dir() { return plat::host_root(); }

bool notif_policy_n::ar_reports_as_html() {
  cfg_value_c* v = cfg_find_value("ARReportFormat", nullptr);
  const std::string format = v ? v->first_string() : "xml";
  return strcasecmp(format.c_str(), "html") == 0;
}

// The pointers are used after the lock is released, so no other thread may remove items from the
// queue while the caller still works through them.
std::vector<notif_message_base_c*> notif_pending(notif_queue_s& queue, uint32_t bit) {
  std::vector<notif_message_base_c*> out;
  std::lock_guard<std::mutex> l(queue.lock);
  for (auto& m : queue.items)
    if (!(m->processed_policies() & bit)) out.push_back(m.get());
  return out;
}

bool notif_front(notif_queue_s& queue, bool* is_report) {
  std::lock_guard<std::mutex> l(queue.lock);
  if (queue.items.empty()) return false;
  *is_report = queue.items.front()->is_report();
  return true;
}
