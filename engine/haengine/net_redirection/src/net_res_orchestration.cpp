// Acquiring and giving up the whole network identity: the steps in their
// order, continuation after a failed step, the messages, and the roll-back,
// which undoes what the steps recorded they changed, last first.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "authentication/ad_util.h"
#include "haengine_notifier/notifier.h"
#include "ms_cluster/ms_cluster.h"
#include "ms_cluster/ms_cluster_util_ex.h"
#include "net_redirection/net_resources_man.h"
#include "network_services/ns_chat.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/comp_rename.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace {

// Used by cluster_add_comp_name: 24 attempts have 23 pauses of 5000 ms between them, so up to 115
// seconds of waiting on top of the time the attempts take.
constexpr int orch_cluster_attempts = 24;
constexpr int64_t orch_cluster_pause_ms = 5000;
constexpr int32_t orch_os_2008 = 12;
// Counts the terminating zero: a configured name may hold at most 63 bytes here, before the
// stricter NetBIOS test is applied.
constexpr size_t orch_name_size = 64;

std::string orch_moved_text(scenario_conf_c& conf) {
  utl_stream_c out;
  net_resources_man_c::_scenario_moved_ips_to_string(conf, out);
  return out.length() ? out.c_str() : "";
}

// The switches an operation reads once.
struct orch_switches_s {
  // Taken together at the start of an operation, so that its steps and its messages decide from
  // the same values even where several of them test one switch.
  bool comp_name, move_ip, alias, dns, use_alias, forward;
  explicit orch_switches_s(scenario_conf_c& conf)
      : comp_name(conf.scenario_flag(scenario_row::switch_comp_name_status)),
        move_ip(conf.scenario_flag(scenario_row::trafic_redirection_move_ip)),
        alias(conf.scenario_flag(scenario_row::trafic_redirection_switch_alias)),
        dns(conf.scenario_flag(scenario_row::redirect_dns_status)),
        use_alias(conf.scenario_flag(scenario_row::switch_comp_name_use_alias)),
        forward(conf.scenario_flag(scenario_row::is_forward)) {}
};

// An operation's first failed step, and whether it goes on after one.
struct orch_outcome_s {
  bool continue_on_error;
  // Stays NET_RES_DONE until a step fails, so comparing with it tells whether everything so far
  // went well.
  net_res_step_t result = NET_RES_DONE;
  // The step failed; true: the operation stops here.
  bool fail(net_res_step_t code) {
    result = code;
    return !continue_on_error;
  }
};

// A failed restart is only traced; callers get no result and carry on. The who text serves the
// trace alone.
void orch_restart_lanmanserver(const char* who) {
  ZKTR_ENTRY("net_resources_man_c::restart_lanmanserver");
  utl_stream_c err;
  if (service_mng_c().restart_service(err, 50, true))
    ZKTR_PRINT(TR_DEBUG, "%s, restart service [lanmanserver] successed\n", who);
  else
    ZKTR_PRINT(TR_DEBUG, "%s, restart service [lanmanserver] failed: %s\n", who, err.c_str());
}

// Messages kept in their order until they may go after those posted before them.
class orch_held_notifier_c : public notifier_i {
 public:
  // Takes no lock itself: the overload it ends in locks _lock, which is not recursive, so locking
  // here as well would deadlock.
  void post(int64_t scenario_id, uint64_t host_index, const char* id, const std::vector<std::string>& params) override {
    message_c m(id);
    for (const std::string& p : params) m << p.c_str();
    post(scenario_id, host_index, m);
  }
  // Keeps a copy of the message, because the caller's own may be gone by the time pass_on sends
  // it.
  void post(int64_t scenario_id, uint64_t host_index, const message_c& message) override {
    std::lock_guard<std::mutex> l(_lock);
    _held.push_back({scenario_id, host_index, message});
  }
  // Sends in the order of arrival and then empties the list, so a second call sends nothing twice.
  // The lock is held while posting, so the target must not post back into this object.
  void pass_on(notifier_i& to) {
    std::lock_guard<std::mutex> l(_lock);
    for (const held_s& h : _held) to.post(h.scenario_id, h.host_index, h.message);
    _held.clear();
  }

 private:
  struct held_s {
    int64_t scenario_id;
    uint64_t host_index;
    message_c message;
  };
  std::mutex _lock;
  std::vector<held_s> _held;
};

}  // namespace

// The DNS step of an acquisition begun on a thread of its own once the
// addresses are free to take: what it needs of the scenario is read before,
// on the acquisition's thread. Its messages and changes join the
// acquisition's at the step's place, whichever road the acquisition leaves by.
class net_resources_man_c::records_ahead_c {
 public:
  explicit records_ahead_c(net_resources_man_c& man) : _man(man) {}
  // Covers the early returns of _add_net_res: destroying a thread that is still joinable would end
  // the process. It runs before the caller gets the step code, so _undo already holds the DNS
  // changes when add_net_res starts a roll-back.
  ~records_ahead_c() { collect(); }
  records_ahead_c(const records_ahead_c&) = delete;
  records_ahead_c& operator=(const records_ahead_c&) = delete;

  // Not begun when the servers would be given nothing or a peer-to-peer
  // scenario's credentials are needed: the step then runs at its place.
  void start(scenario_conf_c& conf, uint64_t host_index, const uint32_t* address) {
    // After this return started() stays false, which makes _add_net_res run _switch_DNS at the
    // step's place instead.
    if (!_man._plan_DNS(conf, host_index, address, _plan) || _plan.is_p2p) return;
    _started = true;
    // The worker writes to _done, _changes and _held of this object, not to the manager's _undo,
    // which the acquisition's thread may be filling meanwhile. Nobody reads _done or _changes
    // before the join.
    _worker = std::thread([this] { _done = _man._apply_DNS(_plan, nullptr, &_changes, &_held); });
  }
  bool started() const { return _started; }
  // Waits for the step; its messages go on, its changes join the acquisition's.
  bool collect() {
    // Makes a repeated call harmless: once joined, the stored result is returned and nothing is
    // passed on again. A step that was never begun yields false, so ask started() first.
    if (!_worker.joinable()) return _done;
    _worker.join();
    _held.pass_on(_man._notifier ? *_man._notifier : process_notifier());
    // The name is copied only along with changes, so an empty set leaves the one in _undo alone.
    // The changes are appended in their order, which the roll-back relies on when it walks them
    // backwards.
    if (!_changes.dns.empty()) _man._undo.dns_name = _changes.dns_name;
    for (auto& d : _changes.dns) _man._undo.dns.push_back(std::move(d));
    _changes.dns.clear();
    return _done;
  }

 private:
  net_resources_man_c& _man;
  dns_switch_s _plan;
  bool _started = false, _done = false;
  net_res_undo_s _changes;
  orch_held_notifier_c _held;
  std::thread _worker;
};

// Having no cluster object counts as not being clustered, so code behind this test may use
// _cluster without a null check.
bool net_resources_man_c::_is_cluster() { return _cluster && _cluster->is_cluster(); }

// Reads the scenario's id from the configuration for each message, and falls back to the
// process-wide notifier when the manager was given none.
void net_resources_man_c::_notify(scenario_conf_c& conf, uint64_t host_index, const message_c& m) {
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_ulong();
  (_notifier ? *_notifier : process_notifier()).post(id, host_index, m);
}

// The computer name configured must fit and be a NetBIOS name before
// anything is renamed, and so must the release name.
static bool orch_comp_names_ok(scenario_conf_c& conf) {
  const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  char release[orch_name_size];
  net_resources_man_c::_new_name_for_release(conf, release);
  return master.size() < orch_name_size && comp_rename_c::valid_name(master.c_str()) &&
         comp_rename_c::valid_name(release);
}

// Returns true when the operation must be refused. Names are checked only if the computer name is
// to be switched. Both operations call it after emptying _undo and before their first step, so a
// refusal leaves nothing to roll back.
bool net_resources_man_c::_refuse_bad_names(scenario_conf_c& conf, uint64_t host_index, bool comp_name,
                                            const std::string& master) {
  ZKTR_ENTRY("net_resources_man_c::_refuse_bad_names");
  if (!comp_name || orch_comp_names_ok(conf)) return false;
  ZKTR_PRINT(TR_ERROR, "The computer names of the scenario are not NetBIOS names of 1 to 15 bytes\n");
  message_c m("ER00411");
  // A name too long for the buffers is left out of the message: one of 64 bytes or more is
  // replaced by an empty string.
  m << (master.size() < orch_name_size ? master.c_str() : "") << "Invalid computer name.";
  _notify(conf, host_index, m);
  return true;
}

// Shared by both cluster roads: name is the master name after an acquisition and the release name
// after a release. The Server service is restarted only when the computer name was switched, after
// its message is posted.
void net_resources_man_c::_notify_cluster_taken(scenario_conf_c& conf, uint64_t host_index, bool comp_name,
                                                bool move_ip, const char* name, const char* who) {
  if (comp_name) {
    message_c m("IR00278");
    m << name;
    _notify(conf, host_index, m);
    orch_restart_lanmanserver(who);
  }
  if (move_ip) {
    message_c m("IR00277");
    m << orch_moved_text(conf).c_str();
    _notify(conf, host_index, m);
  }
}

// Takes the identity over, either through the cluster in one call or as name, addresses and
// aliases in turn; DNS comes last on both roads. It undoes nothing itself: _undo tells the caller
// what was changed, and the returned code which step failed.
net_res_step_t net_resources_man_c::_add_net_res(scenario_conf_c& conf, uint64_t host_index, bool continue_on_error,
                                                 const uint32_t* address) {
  ZKTR_ENTRY("net_resources_man_c::_add_net_res");
  // Emptied before anything can return, or a roll-back after an early failure would undo the
  // changes of a previous operation.
  _undo = net_res_undo_s();
  const orch_switches_s on(conf);
  const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  if (_refuse_bad_names(conf, host_index, on.comp_name, master)) return NET_RES_COMP_NAME;
  orch_outcome_s out{continue_on_error};
  // Declared before anything returns: every road waits for the records.
  records_ahead_c records(*this);
  if (_is_cluster()) {
    utl_stream_c ip_text;
    const std::string ip = conf.get_host_data_ip(host_index, ip_text);
    utl_stream_c err;
    // Removes the directory account of the master name before the cluster takes that name.
    // _cluster_name_changed outlives the call, so a repeated attempt, as in cluster_add_comp_name,
    // does not remove the account of a name the cluster has already switched to.
    if (on.comp_name && !_cluster_name_changed && !comp_rename_c().remove_account_in_ad(master.c_str(), err)) {
      message_c m("ER00412");
      m << master.c_str() << (err.length() ? err.c_str() : message_c("EG00346").text());
      _notify(conf, host_index, m);
      if (out.fail(NET_RES_COMP_NAME)) return out.result;
    }
    bool changed = false;
    // The third argument gives the direction: true takes the network, false gives it up. A null
    // name is passed when the computer name is not switched.
    const bool taken = _cluster->takeover_network(&changed, ip.c_str(), true, on.comp_name ? master.c_str() : nullptr);
    _cluster->take_errors();
    // Noted even when the takeover as a whole failed, since the name may have been switched before
    // the failure.
    if (changed) _cluster_name_changed = true;
    if (!taken) {
      if (out.fail(NET_RES_COMP_NAME)) return out.result;
    } else if (out.result == NET_RES_DONE) {
      _notify_cluster_taken(conf, host_index, on.comp_name, on.move_ip, master.c_str(), "_add_net_res()");
    }
  } else {
    if (on.comp_name) {
      if (_add_comp_name(conf, host_index)) {
        // Set only after success, so a rename that failed is not reversed. The same holds for the
        // addresses below.
        _undo.comp_name = true;
        // Must match the choice in _release_net_res: IR04000 pairs with IR04001 there, for a
        // master name used as an alias on a scenario that is not forward. All other cases use
        // IR00279.
        message_c m(on.use_alias && !on.forward ? "IR04000" : "IR00279");
        m << master.c_str();
        _notify(conf, host_index, m);
      } else if (out.fail(NET_RES_COMP_NAME)) {
        return out.result;
      }
    }
    if (on.move_ip) {
      // A lost holder serves no client: the records need not wait for the announcement.
      std::function<void()> free;
      // Left empty unless the holder is lost, in which case DNS runs after the addresses and
      // aliases. The callback refers to locals of this function, so it must not be kept beyond the
      // call.
      if (on.dns && _holder == net_res_holder_e::lost) free = [&] { records.start(conf, host_index, address); };
      if (_add_ip_addresses(conf, host_index, _notifier, _holder, free)) {
        _undo.ips = true;
        message_c m("IG00414");
        m << orch_moved_text(conf).c_str();
        _notify(conf, host_index, m);
      } else if (out.fail(NET_RES_IP)) {
        return out.result;
      }
    }
    if (on.alias) {
      // This step gets _undo itself to record in, because its SPN, CNAME and NetBIOS changes are
      // separate and some may be made before another fails.
      if (_update_alias(conf, host_index, true, &_undo)) _notify(conf, host_index, message_c("IG05003"));
      else if (out.fail(NET_RES_ALIAS)) return out.result;
    }
  }
  // The last step, so there is nothing left to stop and fail() is not needed. In a peer-to-peer
  // scenario a DNS failure is only reported with WR03112 and leaves the result as it was.
  if (on.dns && !(records.started() ? records.collect() : _switch_DNS(conf, host_index, address, &_undo))) {
    if (conf.scenario_flag(scenario_row::is_p2p))
      _notify(conf, host_index, message_c("WR03112"));
    else out.result = NET_RES_DNS;
  }
  return out.result;
}

// Works backwards through the acquisition: DNS, aliases, addresses, computer name. A failure is
// remembered and reported but does not stop the rest, so as much as possible is given back; true
// means that everything was.
bool net_resources_man_c::_roll_back_add(scenario_conf_c& conf, uint64_t host_index, const net_res_undo_s& undo) {
  ZKTR_ENTRY("net_resources_man_c::_roll_back_add");
  bool ok = true;
  const std::string key = conf.scenario_text(scenario_row::redirect_dns_dns_key_filename);
  vkf_value_c ttl_value;
  const uint32_t ttl = conf.get_scenario_data(scenario_row::redirect_dns_dns_ttl, ttl_value).as_ulong();
  for (auto d = undo.dns.rbegin(); d != undo.dns.rend(); ++d) {
    ns_chat_c dns(d->server.c_str());
    if (!key.empty()) dns.set_UNIX_api(key.c_str());
    // With no earlier addresses the server is not asked to replace anything; the entry counts as
    // not given back and is reported like a failed call.
    const int e = d->earlier.empty() ? ns_chat_c::invalid_input : dns.replace_A_rec(undo.dns_name.c_str(), d->earlier, ttl);
    if (e == 0) continue;
    ok = false;
    utl_stream_c text;
    dns.get_error_text(text, e);
    ZKTR_PRINT(TR_ERROR, "Roll-back: the records of %s on %s are not given back: %s\n", undo.dns_name.c_str(),
               d->server.c_str(), text.c_str());
    message_c m("IR00280");
    m << undo.dns_name.c_str() << d->server.c_str() << text.c_str();
    _notify(conf, host_index, m);
  }
  if (undo.alias_step) {
    utl_stream_c err;
    for (auto s = undo.spns.rbegin(); s != undo.spns.rend(); ++s) {
      ad_util_c ad;
      ad.init(s->server.c_str());
      ad_util_c::object_t object;
      string_list_c values;
      for (const std::string& v : s->values) values.add_string(v.c_str());
      if (ad.attach_to_object(s->path.c_str(), &object, err, nullptr, false) < 0 ||
          !ad.put_str_multi_value(s->appended ? plat::ads::ADS_PROPERTY_DELETE : plat::ads::ADS_PROPERTY_APPEND, object,
                                  "servicePrincipalName", values, err)) {
        ok = false;
        ZKTR_PRINT(TR_ERROR, "Roll-back: the SPNs of %s are not given back (%s)\n", s->path.c_str(), err.c_str());
      }
    }
    for (auto c = undo.cnames.rbegin(); c != undo.cnames.rend(); ++c) {
      ns_chat_c dns(c->server.c_str());
      if (!key.empty()) dns.set_UNIX_api(key.c_str());
      utl_stream_c local;
      // An empty earlier target means there was no CNAME to return to, so the record is removed;
      // otherwise it is pointed from target back to earlier_target. update_alias gets only the
      // part before the first dot: "files.corp.example" becomes "files", and a name without a dot
      // is passed whole.
      const bool back = c->earlier_target.empty() ? dns.proc_CNAME_rec(c->target.c_str(), c->alias.c_str(), false) == 0
                                                  : dns.update_alias(c->alias.substr(0, c->alias.find('.')).c_str(),
                                                                     c->target.c_str(), c->earlier_target.c_str(), local);
      if (!back) {
        ok = false;
        // Gathers each failed CNAME with its server, so that the one ER00901 message below can
        // name them together.
        err << "CNAME " << c->alias.c_str() << " on " << c->server.c_str() << " " << local.c_str();
        ZKTR_PRINT(TR_ERROR, "Roll-back: the CNAME %s on %s is not given back\n", c->alias.c_str(), c->server.c_str());
      }
    }
    if (!undo.netbios.empty()) {
      string_list_c list;
      for (const std::string& a : undo.netbios) list.add_string(a.c_str());
      if (!comp_rename_c().update_alias(list, false, err)) ok = false;
    }
    if (!ok) {
      message_c m("ER00901");
      m << err.c_str();
      _notify(conf, host_index, m);
    }
  }
  // Only done if the acquisition recorded the addresses as moved; otherwise they could be taken
  // away although this operation never added them.
  if (undo.ips && !_remove_ip_addresses(conf, host_index, _notifier)) {
    ok = false;
    ZKTR_PRINT(TR_ERROR, "Roll-back: the moved addresses are not removed\n");
  }
  if (undo.comp_name && !_release_comp_name(conf, host_index)) {
    ok = false;
    ZKTR_PRINT(TR_ERROR, "Roll-back: the computer name is not given back\n");
  }
  return ok;
}

// Returns true only if every step succeeded; a roll-back that works still yields false. The step
// code remains in _last_step, and the resolver cache is flushed on success only.
bool net_resources_man_c::add_net_res(scenario_conf_c& conf, uint64_t host_index, bool roll_back,
                                      bool continue_on_error, const uint32_t* address) {
  ZKTR_ENTRY("net_resources_man_c::add_net_res");
  const net_res_step_t code = _last_step = _add_net_res(conf, host_index, continue_on_error, address);
  if (code == NET_RES_DONE) {
    _flush_dns();
    return true;
  }
  if (!roll_back) return false;
  if (_is_cluster()) {
    // On a cluster only a failed DNS step is answered with giving the network up again, under the
    // release name if the name was switched. For any other code the cluster is left as it stands.
    if (code != NET_RES_DNS) return false;
    char release[orch_name_size] = "";
    const bool comp_name = conf.scenario_flag(scenario_row::switch_comp_name_status);
    if (comp_name) _new_name_for_release(conf, release);
    utl_stream_c ip;
    bool changed = false;
    _cluster->takeover_network(&changed, conf.get_host_data_ip(host_index, ip), false, comp_name ? release : nullptr);
    for (const std::string& e : _cluster->take_errors()) ZKTR_PRINT(TR_ERROR, "%s\n", e.c_str());
    return false;
  }
  // The result is not passed on: what could not be undone shows in the trace and the messages.
  _roll_back_add(conf, host_index, _undo);
  return false;
}

// Blocks the calling thread until the network is taken or the attempts run out. Without a cluster
// there is nothing to do and that counts as success. Success on the third attempt, for example,
// comes after two pauses, 10 seconds in all.
bool net_resources_man_c::cluster_add_comp_name(scenario_conf_c& conf, utl_stream_c& error) {
  ZKTR_ENTRY("net_resources_man_c::cluster_add_comp_name");
  (void)error;
  if (!_is_cluster()) return true;
  for (int attempt = 1; attempt <= orch_cluster_attempts; ++attempt) {
    // Only the last attempt may roll back; the earlier ones leave in place what they achieved for
    // the next to build on.
    if (add_net_res(conf, 1, attempt == orch_cluster_attempts, false)) {
      ZKTR_PRINT(TR_DEBUG, "Successfully added net resources on attempt %d\n", attempt);
      return true;
    }
    // No pause follows the last attempt, as nothing would come after it.
    if (attempt < orch_cluster_attempts) plat::clock().sleep_for(orch_cluster_pause_ms);
  }
  return false;
}

// Gives up the name, the addresses and the aliases, or the cluster's network in one call; DNS
// records are not touched. The notify switch silences the success messages only: refused names and
// a failed account removal are reported regardless.
net_res_step_t net_resources_man_c::_release_net_res(scenario_conf_c& conf, uint64_t host_index, bool notify,
                                                     bool continue_on_error) {
  ZKTR_ENTRY("net_resources_man_c::_release_net_res");
  _undo = net_res_undo_s();
  const orch_switches_s on(conf);
  const std::string master = conf.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  if (_refuse_bad_names(conf, host_index, on.comp_name, master)) return NET_RES_COMP_NAME;
  orch_outcome_s out{continue_on_error};
  // Filled by _new_name_for_release on the cluster road and by _release_comp_name on the other;
  // the success messages read it afterwards.
  char release[orch_name_size] = "";
  if (_is_cluster()) {
    utl_stream_c ip_text;
    const std::string ip = conf.get_host_data_ip(host_index, ip_text);
    _new_name_for_release(conf, release);
    // The account of the release name is removed only if the check does not find that name at this
    // address already, since it would then be the account in use.
    if (on.comp_name && !_cluster->check_network_name_by_ip(ip.c_str(), release)) {
      _cluster->take_errors();
      utl_stream_c err;
      if (!comp_rename_c().remove_account_in_ad(release, err)) {
        // The adding road's id: ER00413 is the replica's "not synchronised".
        message_c m(continue_on_error ? "ER00283" : "ER00412");
        m << release << (err.length() || continue_on_error ? err.c_str() : message_c("EG00346").text());
        _notify(conf, host_index, m);
        if (out.fail(NET_RES_COMP_NAME)) return out.result;
      }
    }
    // A preparation whose outcome is only traced: the takeover below is tried whether or not the
    // resource could be recreated.
    if (sys_info_n::os_ver() >= orch_os_2008 && on.comp_name && !master.empty() &&
        !ms_cluster_util_ex_c::is_computer_clustered_trustee(master.c_str())) {
      ptr_string_list_c messages;
      const bool ok = ms_cluster_util_ex_c::recreate_network_name_resource(messages, ip.c_str(), master.c_str(), release);
      ZKTR_PRINT(TR_DEBUG, "cluster recreate network  name resource %s, when release net resources SW Computer[%d].\n",
                 ok ? "Suc" : "Failed", on.comp_name ? 1 : 0);
    }
    bool changed = false;
    const bool taken = _cluster->takeover_network(&changed, ip.c_str(), false, on.comp_name ? release : nullptr);
    _cluster->take_errors();
    if (!taken) {
      ZKTR_PRINT(TR_ERROR, "cluster takeover network %s, when release net resources SW Computer[%d].\n", "Failed",
                 on.comp_name ? 1 : 0);
      // Called just to record the code. Its answer is ignored because a failed takeover ends the
      // cluster road even with continue_on_error: no step follows it.
      out.fail(NET_RES_COMP_NAME);
      return out.result;
    }
    if (out.result == NET_RES_DONE && notify) {
      // Asked for before the messages go out, and only when the name was switched.
      if (on.comp_name) comp_rename_c::force_replication();
      _notify_cluster_taken(conf, host_index, on.comp_name, on.move_ip, release, "_release_net_res()");
    }
    return out.result;
  }
  if (on.comp_name) {
    if (_release_comp_name(conf, host_index, release)) {
      _undo.comp_name = true;
      if (notify) {
        // When the master name served only as an alias, the computer was not renamed, so the
        // message names the alias given up instead of a release name.
        const bool renamed = !on.use_alias || on.forward;
        message_c m(renamed ? "IR00279" : "IR04001");
        m << (renamed ? release : master.c_str());
        _notify(conf, host_index, m);
      }
    } else if (out.fail(NET_RES_COMP_NAME)) {
      return out.result;
    }
  }
  if (on.move_ip) {
    if (_remove_ip_addresses(conf, host_index, _notifier)) {
      // In a release these marks mean "given up", so _roll_back_release answers them by adding,
      // where _roll_back_add removes.
      _undo.ips = true;
      if (notify) {
        message_c m("IG00285");
        m << orch_moved_text(conf).c_str();
        _notify(conf, host_index, m);
      }
    } else if (out.fail(NET_RES_IP)) {
      return out.result;
    }
  }
  if (on.alias) {
    if (_update_alias(conf, host_index, false, &_undo)) {
      if (notify) _notify(conf, host_index, message_c("IG05002"));
    } else if (out.fail(NET_RES_ALIAS)) {
      return out.result;
    }
  }
  return out.result;
}

// Takes back what the release recorded, last first: aliases, then addresses, then the computer
// name. As in the other roll-back, one failure does not keep the remaining steps from being tried.
bool net_resources_man_c::_roll_back_release(scenario_conf_c& conf, uint64_t host_index, const net_res_undo_s& undo) {
  ZKTR_ENTRY("net_resources_man_c::_roll_back_release");
  bool ok = true;
  if (undo.alias_step && !undo.netbios.empty()) {
    string_list_c list;
    for (const std::string& a : undo.netbios) list.add_string(a.c_str());
    utl_stream_c err;
    if (!comp_rename_c().update_alias(list, true, err)) {
      ok = false;
      message_c m("ER00901");
      m << err.c_str();
      _notify(conf, host_index, m);
    }
  }
  if (undo.alias_step) {
    // The release stopped the Server service.
    utl_stream_c err;
    // Started after the NetBIOS aliases are put back, and even if that failed. An error here does
    // not change the returned result.
    service_mng_c().start_service("lanmanserver", err);
  }
  if (undo.ips && !_add_ip_addresses(conf, host_index, _notifier)) {
    ok = false;
    ZKTR_PRINT(TR_ERROR, "Roll-back: the moved addresses are not taken back\n");
  }
  // Last, because the release gave the name up first.
  if (undo.comp_name && !_add_comp_name(conf, host_index)) {
    ok = false;
    ZKTR_PRINT(TR_ERROR, "Roll-back: the computer name is not taken back\n");
  }
  return ok;
}

// True only when the release was complete; after a roll-back, even a successful one, the answer is
// false. The failed step can be read from _last_step.
bool net_resources_man_c::release_net_res(scenario_conf_c& conf, uint64_t host_index, bool roll_back, bool notify,
                                          bool continue_on_error) {
  ZKTR_ENTRY("net_resources_man_c::release_net_res");
  const net_res_step_t code = _last_step = _release_net_res(conf, host_index, notify, continue_on_error);
  if (code == NET_RES_DONE) return true;
  // Clusters are excluded: their road records nothing in _undo that could be taken back step by
  // step.
  if (roll_back && !_is_cluster()) _roll_back_release(conf, host_index, _undo);
  return false;
}
