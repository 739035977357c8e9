#include "haengine_notifier/notify_policy.h"
#include "tlog/zktr.h"
#include "utl/event_log.h"

syslog_notifier_c::syslog_notifier_c() : notify_policy_base_c(syslog), _writer(std::make_unique<sys_logger_c>()) {}

// Destroying a writer closes the process's event source; the next entry opens it again.
syslog_notifier_c::~syslog_notifier_c() = default;

bool syslog_notifier_c::init(int32_t scenario_id, scenario_conf_c&, uint64_t host_index, bool) {
  _is_group = false;
  _scenario_id = scenario_id;
  _host_index = host_index;
  return true;
}

bool syslog_notifier_c::init_group(int32_t group_id, scenario_conf_c&, bool) {
  _set_group(group_id);
  return true;
}

int syslog_notifier_c::_message_type_to_event_type(int32_t letter) {
  switch (letter) {
    case 'C':
    case 'E': return 1;
    case 'W': return 2;
    default: return 4;
  }
}

bool syslog_notifier_c::notify(notif_queue_s& queue) {
  ZKTR_ENTRY("syslog_notifier_c::notify");
  bool result = true;
  std::string text;
  for (notif_message_base_c* m : notif_pending(queue, _bit)) {
    if (_cancelled()) return true;
    auto* n = dynamic_cast<notif_message_c*>(m);
    if (!n) continue;
    m->to_string(text);
    busy_scope_c b(*this);
    if (_writer->report(_message_type_to_event_type(n->type()), text.c_str(), n->id().c_str()))
      m->add_processed_policy(_bit);
    else
      result = false;
  }
  // The source is opened again at the next pass: a log that failed may be back by then.
  if (!result) _writer = std::make_unique<sys_logger_c>();
  return result;
}

bool syslog_notifier_c::cancel() {
  ZKTR_ENTRY("syslog_notifier_c::cancel");
  _cancel = true;
  ZKTR_PRINT(TR_DEBUG, "Canceling syslog notifications\n");
  { sys_logger_c closing; }
  return _wait_idle();
}
