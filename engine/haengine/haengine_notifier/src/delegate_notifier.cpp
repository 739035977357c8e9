#include <atomic>
#include <thread>

#include "haengine_notifier/notify_policy.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "transport/scenario_receivers_store.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/file_manipulation.h"
#include "utl/utl_n.h"

namespace {

// Shared by every forwarding policy; it only chooses which connection traces are written.
std::atomic<bool> receiver_connected{true};

constexpr int32_t transfer_aborted = 21;

}  // namespace

bool delegate_notifier_c::init(int32_t scenario_id, scenario_conf_c&, uint64_t host_index, bool) {
  _scenario_id = scenario_id;
  _host_index = host_index;
  _target = host_index == 1 ? notif_group_host_index : 1;
  return true;
}

bool delegate_notifier_c::notify(notif_queue_s& queue) {
  ZKTR_ENTRY("delegate_notifier_c::notify");
  _held_back = _send_failed = _connection_went = false;
  bool report = false;
  if (!notif_front(queue, &report)) return true;
  // Held in use to the end of the sends: the scenario that owns it waits for them before it goes.
  const scenario_receivers_store_n::receiver_use_c receiver =
      scenario_receivers_store_n::use_receiver(static_cast<uint32_t>(_scenario_id), static_cast<int64_t>(_host_index));
  // No connection made yet, or the peer's gone with its scenario: the messages wait.
  if (!receiver) {
    if (receiver_connected.exchange(false))
      ZKTR_PRINT(TR_NOTE, "No connection to pass messages on; scenario %u and host id %d\n",
                 static_cast<unsigned>(_scenario_id), static_cast<int>(_host_index));
    _held_back = true;
    return false;
  }
  zknet_duplex_c* duplex = receiver->duplex();
  if (!duplex || !duplex->is_connected()) {
    if (receiver_connected.exchange(false)) {
      utl_stream_c where;
      ZKTR_PRINT(TR_NOTE, "Receiver disconnected %s; scenario %u and host id %d \n",
                 duplex ? duplex->full_connect_str(where) : "", static_cast<unsigned>(_scenario_id),
                 static_cast<int>(_host_index));
    }
    _held_back = true;
    return false;
  }
  if (!receiver_connected.exchange(true)) {
    utl_stream_c where;
    ZKTR_PRINT(TR_NOTE, "Receiver is connected %s; scenario %u and host id %d \n", duplex->full_connect_str(where),
               static_cast<unsigned>(_scenario_id), static_cast<int>(_host_index));
  }
  return report ? _process_reports(receiver, queue) : _process_notifications(receiver, queue);
}

bool delegate_notifier_c::_process_reports(const scenario_receivers_store_n::receiver_use_c& use,
                                           notif_queue_s& queue) {
  ZKTR_ENTRY("delegate_notifier_c::_process_reports");
  z_receiver_c& receiver = *use.get();
  bool result = true;
  for (notif_message_base_c* m : notif_pending(queue, _bit)) {
    if (_cancelled()) return true;
    // Its scenario goes and waits for this use: the rest stays queued.
    if (use.owner_letting_go()) {
      _held_back = true;
      return false;
    }
    auto* r = dynamic_cast<report_message_c*>(m);
    if (!r) continue;
    if (!file_manipulation_n::if_exists(r->file().c_str())) {
      ZKTR_PRINT(TR_ERROR, "Removed report message; report file [%s] not found\n", r->file().c_str());
      r->add_processed_policy(_bit);
      continue;
    }
    if (r->delivery_attempts() >= max_attempts) {
      r->add_processed_policy(_bit);
      continue;
    }
    int32_t code;
    {
      busy_scope_c b(*this);
      z_file_c file(zft_report, r->file().c_str(), 'R', _target);
      // The target goes on the wire only: the message itself is shared with the
      // notifier's list, which other threads read.
      r->to_z(*file.data());
      file.data()->add_generic_value("Recipient", static_cast<unsigned long long>(_target));
      code = receiver.send_file_sync(file, nullptr);
    }
    if (!_outcome(code, receiver, *r, true)) result = false;
    if (_connection_went) return false;  // the rest waits with it
  }
  return result;
}

bool delegate_notifier_c::_process_notifications(const scenario_receivers_store_n::receiver_use_c& use,
                                                 notif_queue_s& queue) {
  ZKTR_ENTRY("delegate_notifier_c::_process_notifications");
  z_receiver_c& receiver = *use.get();
  bool result = true;
  for (notif_message_base_c* m : notif_pending(queue, _bit)) {
    if (_cancelled()) return true;
    if (use.owner_letting_go()) {
      _held_back = true;
      return false;
    }
    if (m->delivery_attempts() >= max_attempts) {
      m->add_processed_policy(_bit);
      continue;
    }
    int32_t code;
    {
      busy_scope_c b(*this);
      z_command_c command(z_cmd::notification, 'R', _target);
      command.set_id(utl_n::sequential_number());
      m->to_z(*command.data());
      command.data()->add_generic_value("Recipient", static_cast<unsigned long long>(_target));
      z_command_c answer;
      code = receiver.send_command_sync(command, &answer);
    }
    if (!_outcome(code, receiver, *m, false)) result = false;
    if (_connection_went) return false;  // the rest waits with it
  }
  return result;
}

bool delegate_notifier_c::_outcome(int32_t code, z_receiver_c& receiver, notif_message_base_c& m, bool report) {
  ZKTR_ENTRY("delegate_notifier_c::_outcome");
  if (code == 0) {
    m.add_processed_policy(_bit);
    return true;
  }
  // An abort is the cancel's doing: not counted against the message.
  if (code == transfer_aborted) {
    ZKTR_PRINT(TR_DEBUG, report ? "Delegation of report canceled\n" : "Notification delegation canceled\n");
    _held_back = true;
    return false;
  }
  // The connection went while it sent (a peer that stopped first): the link's loss is
  // told on its own; the message waits for the next one, its attempts not counted.
  if (code == zknet_lost_ack || code == zknet_connection_broken || code == zknet_connection_closed) {
    ZKTR_PRINT(TR_NOTE, report ? "Report kept: the connection went (%s)\n" : "Notification kept: the connection went (%s)\n",
               zknet_n::status_text(code));
    _held_back = _connection_went = true;
    return false;
  }
  const char* last = receiver.duplex() ? receiver.duplex()->last_error_string() : nullptr;
  ZKTR_PRINT(TR_ERROR,
             report ? "Failed to delegate report(%s); error - \"%s\"\n"
                    : "Failed to delegate notification(%s); error - \"%s\"\n",
             zknet_n::status_text(code), last ? last : "");
  m.add_delivery_attempt();
  _send_failed = true;
  return false;
}

bool delegate_notifier_c::cancel() {
  ZKTR_ENTRY("delegate_notifier_c::cancel");
  _cancel = true;
  if (!is_idle()) {
    const scenario_receivers_store_n::receiver_use_c receiver = scenario_receivers_store_n::use_receiver(
        static_cast<uint32_t>(_scenario_id), static_cast<int64_t>(_host_index));
    if (receiver && receiver->duplex()) {
      ZKTR_PRINT(TR_DEBUG, "Canceling delegation in scenario %u and host id %d\n",
                 static_cast<unsigned>(_scenario_id), static_cast<int>(_host_index));
      receiver->duplex()->abort_file_sending();
      plat::sleep_for_ms(1);
      receiver->duplex()->cancel_abort();
    }
  }
  return _wait_idle();
}
