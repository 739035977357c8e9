/*
 * Asks the configured witness hosts to renew or release a pair's lease, and keeps the master's
 * lease renewed while its scenario runs. An answer counts only when more than half of the hosts
 * agree. The keeper's thread starts one renewal thread per round and shares a locked state with
 * it. When no renewal succeeds until one heartbeat before the timeout, or a majority names another
 * holder, it releases the network resources and stops the scenario. Destroying the keeper gives
 * the lease back unless it has fenced or was told to leave it.
 */
#include "ha_core/witness.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "ha_core/zkha_send.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "transport/witness_lease.h"
#include "transport/z_connect_data.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/zknet_server.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/utl_n.h"

namespace witness_n {

namespace {

// Reads the values of the setting as words split by blanks, tabs and commas. A bad word is traced
// and skipped without spoiling the rest: a missing port, 0, 70000 and "80x" all fail.
std::vector<host_s> read_configured() {
  ZKTR_ENTRY("witness_n::read_configured");
  std::vector<host_s> out;
  cfg_value_c* v = cfg_find_value("HAWitness", nullptr);
  for (uint64_t i = 0; v && i < v->value_count(); ++i, v->next_string()) {
    const char* line = v->current_string();
    const std::string text = line ? line : "";
    for (size_t pos = 0; pos < text.size();) {
      const size_t start = text.find_first_not_of(" \t,", pos);
      if (start == std::string::npos) break;
      const size_t end = text.find_first_of(" \t,", start);
      const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Moved on before the word is checked, so that the continue below cannot meet the same word
      // again.
      pos = end == std::string::npos ? text.size() : end;
      // The last colon parts the port, so earlier colons stay in the address.
      const size_t colon = word.rfind(':');
      char* tail = nullptr;
      const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(word.c_str() + colon + 1, &tail, 10);
      const std::string address = colon == std::string::npos ? word : word.substr(0, colon);
      // Without a colon the port is 0 and tail is null: the test for 0 must come first, or *tail
      // would read through null.
      if (!port || port > 65535 || *tail || !utl_n::is_valid_ip_string(address.c_str())) {
        ZKTR_PRINT(TR_ERROR, "HAWitness: %s is not an address:port, left out\n", word.c_str());
        continue;
      }
      out.push_back({utl_n::string_to_ip(address.c_str()), static_cast<uint16_t>(port), word});
    }
  }
  return out;
}

}  // namespace

// One setting object for the process; callers get their own copy of the list.
std::vector<host_s> configured() {
  static cfg_setting_ct<std::vector<host_s>> hosts(read_configured);
  return hosts.get();
}

// The lease is held under the text of the host's IP address, which is what tells the two sides of
// a pair apart at a witness.
std::string holder(scenario_conf_c& conf, uint64_t host_index) {
  char text[utl_n::ip_text_size] = "";
  utl_n::ip_to_string(conf.get_host_data_ip_address(host_index), text);
  return text;
}

// Asks the hosts one after another. One that cannot be reached counts neither as a grant nor as
// held elsewhere, but still belongs to the total.
bool ask(const std::string& own, uint32_t pair, uint64_t host_index, uint32_t ask, int64_t lease_ms,
         int64_t heartbeat_s, std::string* why, bool* held_elsewhere) {
  ZKTR_ENTRY("witness_n::ask");
  const std::vector<host_s> hosts = configured();
  size_t granted = 0, elsewhere = 0;
  std::string said;
  for (const host_s& h : hosts) {
    z_command_c command(z_cmd::ha_witness_lease, 'P', 1);
    command.set_id(utl_n::sequential_number());
    command.data()->add_generic_value(witness_lease_n::holder_key, own.c_str());
    command.data()->add_generic_value(witness_lease_n::ask_key, ask);
    command.data()->add_generic_value(witness_lease_n::lease_key, static_cast<unsigned long long>(lease_ms));
    z_command_c answer;
    zkha_send_c sender;
    // A witness cut off is given up within a heartbeat: the next renewal comes then.
    zknet_connect_liveness_scope_c bounded(static_cast<uint32_t>(heartbeat_s),
                                           static_cast<uint32_t>(heartbeat_s * 1000));
    int32_t rc = sender.connect_as(z_connect_data_c::prod_ha, pair, host_index, h.ip, h.port);
    if (rc == 0) rc = sender.send_command_sync(command, &answer);
    bool result = false;
    utl_stream_c whose;
    if (rc == 0 && answer.data()->get_generic_value(witness_lease_n::result_key, result) && result) {
      ++granted;
      continue;
    }
    // An answer that names nobody, or this very holder, is a refusal but no sign of a takeover.
    if (rc == 0 && answer.data()->get_generic_value(witness_lease_n::holder_key, whose) && whose.length() &&
        own != whose.c_str())
      ++elsewhere;
    said += (said.empty() ? "" : "; ") + h.text +
            (rc != 0 ? ": not reached (" + std::to_string(rc) + ")"
                     : std::string(": held by ") + (whose.length() ? whose.c_str() : "nobody"));
  }
  // Lists only the hosts that did not grant, so it may hold text even when the majority did.
  if (why) *why = said;
  if (held_elsewhere) *held_elsewhere = 2 * elsewhere > hosts.size();
  // With three witnesses two grants suffice (4 > 3); with two both are needed, as 2 > 2 fails. An
  // empty list never grants.
  return !hosts.empty() && 2 * granted > hosts.size();
}

// Reads the holder and the heartbeat from the configuration on each call; the keeper uses the
// other form, with values read beforehand.
bool ask(scenario_conf_c& conf, uint32_t pair, uint64_t host_index, uint32_t kind, int64_t lease_ms,
         std::string* why, bool* held_elsewhere) {
  return ask(holder(conf, host_index), pair, host_index, kind, lease_ms, is_alive_times(conf).heartbeat.seconds, why,
             held_elsewhere);
}

}  // namespace witness_n

// ---------------------------------------------------------------- the keeper

struct witness_lease_keeper_c::state_s {
  // In these initialisers conf is the caller's configuration, not the member copied from it. Host
  // 1 is the master, for whom the lease is kept.
  state_s(zkha_c& core, scenario_conf_c& conf, uint32_t id, uint32_t pair)
      : core(core),
        conf(conf),
        scenario_id(id),
        pair(pair),
        holder(witness_n::holder(conf, 1)),
        heartbeat_s(is_alive_times(conf).heartbeat.seconds),
        timeout_s(is_alive_times(conf).timeout.seconds) {}
  zkha_c& core;
  scenario_conf_c conf;  // its own copy (the scenario's may change or go); the keeper's thread alone reads it
  const uint32_t scenario_id, pair;
  // What the renewals need of it, read before any renewal runs.
  const std::string holder;
  const int64_t heartbeat_s, timeout_s;
  // Guards the flags and the round's result below; wake is signalled after a renewal's answer and
  // by the destructor.
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  bool fenced = false;
  bool leave = false;  // nothing given back at the end
  // The last renewal round that answered, and what it found.
  uint64_t answered = 0;
  // Belongs to the round named in answered; the waiter trusts it only when that is its own round.
  bool renewed = false, elsewhere = false;
  std::string why;

  static void run(const std::shared_ptr<state_s>& self);
  void fence(int64_t unrenewed_ms);
};

// The thread's own shared_ptr and the one in each renewal keep the state alive after a keeper has
// detached its thread.
void witness_lease_keeper_c::state_s::run(const std::shared_ptr<state_s>& self) {
  ZKTR_ENTRY("witness_lease_keeper_c::run");
  const int64_t heartbeat_ms = self->heartbeat_s * 1000, timeout_ms = self->timeout_s * 1000;
  plat::clock_c& clock = plat::clock();
  // Counted from the run: a master that never reaches a witness stops all the same.
  int64_t renewed_at = clock.mono_ms();
  bool failing = false;
  for (uint64_t round = 1;; ++round) {
    const int64_t sent_at = clock.mono_ms();
    // The renewal on a thread of its own: however long a witness takes to
    // answer, the stop comes at its time, before the lease may lapse there.
    std::thread renewal([self, round, timeout_ms] {
      std::string why;
      bool elsewhere = false;
      const bool renewed = witness_n::ask(self->holder, self->pair, 1, witness_lease_n::renew, timeout_ms,
                                          self->heartbeat_s, &why, &elsewhere);
      {
        std::lock_guard<std::mutex> l(self->lock);
        // The round number tells this answer from one left by the round before.
        self->answered = round;
        self->renewed = renewed;
        self->elsewhere = elsewhere;
        self->why = why;
      }
      self->wake.notify_all();
    });
    // With a 5 s heartbeat and a 30 s timeout the master gives up 25 s after the last granted
    // renewal was sent, leaving one heartbeat for its own stop.
    const int64_t deadline = renewed_at + timeout_ms - heartbeat_ms;
    bool renewed = false, elsewhere = false, answered = false, stopped = false;
    std::string why;
    {
      std::unique_lock<std::mutex> l(self->lock);
      plat::wait_until(self->wake, l, deadline, [&] { return self->stop || self->answered == round; });
      stopped = self->stop;
      answered = self->answered == round;
      renewed = self->renewed;
      elsewhere = self->elsewhere;
      why = self->why;
    }
    if (stopped || !answered) {
      // Fenced before the join: waiting for a slow witness first would delay the stop past its
      // time.
      if (!stopped) self->fence(clock.mono_ms() - renewed_at);
      renewal.join();
      return;
    }
    renewal.join();
    if (renewed) {
      // From the send: the witness counts its lease from a later moment.
      renewed_at = sent_at;
      // Notified on a change only: one warning when renewals begin to fail, one message when they
      // work again.
      if (failing) self->core.notify(self->scenario_id, 1, "IR00291");
      failing = false;
    } else if (!failing) {
      failing = true;
      self->core.notify(self->scenario_id, 1, message_c("WR00291") << why.c_str());
    }
    // The replica holds the lease now: nothing is left to wait for.
    const int64_t unrenewed = clock.mono_ms() - renewed_at;
    if (elsewhere || unrenewed >= timeout_ms - heartbeat_ms) return self->fence(unrenewed);
    std::unique_lock<std::mutex> l(self->lock);
    // Whichever comes first. With the same 5 s and 30 s, a grant sent at 0 and a failed renewal
    // sent at 22 s give min(27, 25): the wait ends at 25 s.
    plat::wait_until(self->wake, l, std::min(sent_at + heartbeat_ms, renewed_at + timeout_ms - heartbeat_ms),
                     [&] { return self->stop; });
    if (self->stop) return;
  }
}

void witness_lease_keeper_c::state_s::fence(int64_t unrenewed_ms) {
  ZKTR_ENTRY("witness_lease_keeper_c::fence");
  {
    // The same lock as in the destructor decides which comes first: a stop already asked for
    // cancels the fence, and a fence already marked keeps the destructor from giving the lease
    // back.
    std::lock_guard<std::mutex> l(lock);
    if (stop) return;
    fenced = true;
  }
  core.notify(scenario_id, 1, message_c("ER00294") << static_cast<long long>(unrenewed_ms / 1000));
  // Before its replica may take over: the clients' address and record
  // released, the services stopped, then the direction itself.
  {
    task_release_net_res_c release(core, conf, 1, false, false, true, true);
    release.run_here();
  }
  core.stop_scenario(scenario_id, 1, false);
}

witness_lease_keeper_c::witness_lease_keeper_c(zkha_c& core, scenario_conf_c& conf, uint32_t scenario_id,
                                               uint32_t pair)
    : _state(std::make_shared<state_s>(core, conf, scenario_id, pair)) {
  // The thread takes its own reference to the state, not to the keeper, which may go first.
  _thread = std::thread([state = _state] { state_s::run(state); });
}

// Has to be called before the keeper is destroyed; the thread still ends, but nothing is sent to
// the witnesses.
void witness_lease_keeper_c::leave_lease() {
  std::lock_guard<std::mutex> l(_state->lock);
  _state->leave = true;
}

witness_lease_keeper_c::~witness_lease_keeper_c() {
  ZKTR_ENTRY("witness_lease_keeper_c::~witness_lease_keeper_c");
  bool give_back = false;
  {
    std::lock_guard<std::mutex> l(_state->lock);
    _state->stop = true;
    give_back = !_state->fenced && !_state->leave;
  }
  _state->wake.notify_all();
  // A thread cannot join itself, which would happen if the stop started by a fence destroyed the
  // keeper on the keeper's own thread.
  if (!give_back || _thread.get_id() == std::this_thread::get_id()) {
    // A fence under way waits for the scenario's stop, which ends here: its
    // thread ends by itself once the stop is done.
    _thread.detach();
    return;
  }
  // The thread joins its renewal before it ends, so no late renewal can take the lease again after
  // the release below.
  _thread.join();
  if (!give_back) return;
  std::string why;
  if (!witness_n::ask(_state->holder, _state->pair, 1, witness_lease_n::release, 0, _state->heartbeat_s, &why))
    ZKTR_PRINT(TR_WARNING, "The lease of pair %u was not given back: %s\n", _state->pair, why.c_str());
}
