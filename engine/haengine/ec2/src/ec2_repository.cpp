// The EC2 repository: the instance life cycle over the provider, every wait on
// the platform clock, every retry counted.
#include "ec2/ec2_repository.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "ec2/cloud_account.h"
#include "ec2/ec2_rest_common.h"
#include "ec2_repository_helpers.h"
#include "network_services/gui_notifier.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ec2_repository_n {

// EC2 state names and reasons are compared without regard to case throughout this class; b must
// not be null.
bool repo_same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// States at which _monitor_instance_status stops waiting. "pending" and "stopping" are not among
// them, so they are polled further. "shutting-down" is included although it still changes, because
// it can lead only to "terminated".
bool stable(const std::string& state) {
  return repo_same(state, "shutting-down") || repo_same(state, "terminated") || repo_same(state, "running") || repo_same(state, "stopped");
}

// The instance is gone or on its way out and cannot be started again. Every ended state is also
// stable, so the waits return it as a success and callers have to test for it.
bool ended(const std::string& state) { return repo_same(state, "shutting-down") || repo_same(state, "terminated"); }

// Exact match, unlike repo_same, because these are element names and not EC2 states. A missing
// name counts as empty.
bool repo_named(const xml_item_c* e, const char* name) { return std::strcmp(e->name() ? e->name() : "", name) == 0; }

// A reply as a tree; false, traced, when it is none.
bool load_reply(const std::string& text, xml_tree_c* tree) {
  ZKTR_ENTRY("ec2_repository_c::load_reply");
  const size_t at = text.find_first_not_of(" \t\r\n");
  // The test for npos must come first: compare throws when its start position lies beyond the
  // text, as it would for a blank reply.
  const bool declared = at != std::string::npos && text.compare(at, 5, "<?xml") == 0;
  xml_document_c* document = xml_tree_n::new_document();
  xml_tree_n::set_quote_on_failure(*document, false);
  const bool ok = xml_tree_n::load_document(*document, text.c_str(), false, declared, true);
  if (ok) tree->from_document(*document);
  // Runs whether or not the load succeeded, and after the tree has been filled from the document.
  xml_tree_n::delete_document(document);
  if (!ok || !tree->root()) {
    ZKTR_PRINT(TR_ERROR, "Fail to load XML data from string %s\n", ec2_redact_secrets(text).c_str());
    return false;
  }
  return true;
}

std::string repo_rendered(xml_tree_c& tree) {
  utl_stream_c text;
  tree.save_to_stream(text, true);
  return text.c_str() ? text.c_str() : "";
}

std::string repo_utf8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// The leading decimal digits; 0 for none or a number too large.
uint32_t scenario_of(const std::string& text) {
  // n stays 0 when there is no digit, and the error test covers overflow: "42abc" gives 42, "abc"
  // gives 0, and "4294967296", one more than 32 bits hold, gives 0. Signs and leading blanks are
  // not skipped, so " 7" gives 0 as well.
  uint32_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  return r.ec == std::errc() ? n : 0;
}

// Whole seconds, rounded down: 5900 ms counts as 5. Limits measured with this can therefore run up
// to a second off, which is harmless for waits of this kind.
int64_t mono_s() { return plat::clock().mono_ms() / 1000; }

}  // namespace ec2_repository_n

using namespace ec2_repository_n;

// The connection record's general fields carry EC2 values here: server is the id of the instance
// this runs as, user the account name and password the region. A provider passed in env is taken
// over; otherwise one is made on the same accounts object.
ec2_repository_c::ec2_repository_c(const virtual_platform_conn_s& conn, ec2_repository_env_s env)
    : own_instance_id(repo_utf8(conn.server)),
      account_name(repo_utf8(conn.user)),
      region(repo_utf8(conn.password)),
      instance_type(repo_utf8(conn.instance_type)),
      subnet_id(repo_utf8(conn.subnet_id)),
      dns_redirect_ip(repo_utf8(conn.dns_redirect_ip)),
      volume_type(repo_utf8(conn.ebs_volume_type)),
      iops_ratio(static_cast<int32_t>(conn.ebs_iops_ratio)),
      encryption(conn.ebs_encryption),
      security_group(repo_utf8(conn.security_group)),
      private_ip(repo_utf8(conn.private_address)),
      data_folder(repo_utf8(conn.data_folder)),
      _accounts(env.accounts),
      _book(env.book),
      _provider(env.provider ? std::move(env.provider) : std::make_unique<ec2_vm_provider_c>(env.accounts)) {
  ZKTR_ENTRY("ec2_repository_c::ec2_repository_c");
  // The controller names its folder as the engine does (a drive path): the
  // mapping file lives in the host directory behind it.
  if (std::string host; !data_folder.empty() && plat::map_engine_path(data_folder, &host))
    data_folder = host;
  else if (!data_folder.empty())
    ZKTR_PRINT(TR_ERROR, "The data folder %s lies on no volume of this host.\n", data_folder.c_str());
  // The region comes from the connection first, then from the stored account, and last from the
  // default. It has to be settled before the provider's init below, which derives its endpoint
  // from it.
  if (region.empty()) {
    std::string r;
    _accounts.get_account_region({get_cloud_provider_name(), account_name}, &r);
    region = r.empty() ? default_region : r;
  }
  _provider->init({account_name, region, retry_window_s, true});
  const std::string scenario = repo_utf8(conn.scenario_key);
  // Text without leading digits gives 0, which also turns off the notifications in _notify.
  scenario_number = scenario_of(scenario);
  object_name = "Created by Keldrane TDX (Scenario ID: " + scenario + ")";
  _book._check_if_use_citrix_pv_drivers();
}

ec2_repository_c::~ec2_repository_c() = default;

// Without a scenario there is nothing to attach the message to, so 0 drops it silently.
void ec2_repository_c::_notify(const char* id, const std::vector<std::string>& params) {
  if (scenario_number != 0) notify_gui(scenario_number, 1, id, params);
}

// Gives for example <instances><instance id="i-1" force="true"/></instances>; force is left out
// when it is not wanted. The same document serves to describe, start, stop and terminate, so a
// change to its shape touches all four.
std::string ec2_repository_c::build_instance_request(const std::string& instance_id, bool force) {
  xml_tree_c tree(new xml_item_c("instances"));
  auto* instance = new xml_item_c("instance");
  instance->set_attribute("id", instance_id.c_str());
  if (force) instance->set_attribute("force", "true");
  tree.add_child(instance, tree.root(), true);
  return repo_rendered(tree);
}

// Finds the first instances element at any depth, then takes the first instance directly beneath
// it that has an id. On false, *id is left as it was.
bool ec2_repository_c::_get_instance_id(const std::string& reply, std::string* id) {
  xml_tree_c tree;
  if (!load_reply(reply, &tree)) return false;
  for (xml_item_c* e = tree.root(); e; e = tree.next_in_subtree(e, false)) {
    if (!repo_named(e, "instances")) continue;
    for (xml_item_c* c = e->first_child_item(); c; c = c->next_sibling_item())
      if (repo_named(c, "instance") && c->find_attribute("id")) {
        *id = c->attribute_text("id");
        return true;
      }
    // The search ends with the first instances element; a later one is not tried.
    return false;
  }
  return false;
}

// Describes one instance and turns the first element of the answer into properties. Null covers
// three cases: the request failed, the reply did not load, or it held no element. Only the first
// of them fills last_error and *error.
std::unique_ptr<ec2_instance_props_s> ec2_repository_c::_create_host_inst_props(const std::string& instance_id,
                                                                                std::string* error) {
  ZKTR_ENTRY("ec2_repository_c::_create_host_inst_props");
  // Each read clears last_error, including the reads inside the waits, so a text from an earlier
  // step does not survive a later state query unless the caller saves it.
  last_error.clear();
  ec2_rest_result_s r;
  if (_provider->get_instances(build_instance_request(instance_id).c_str(), &r) != 0) {
    if (error) *error = r.error_message;
    ZKTR_PRINT(TR_ERROR, "Fail to get instance properties, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return nullptr;
  }
  xml_tree_c tree;
  if (!load_reply(r.output, &tree)) return nullptr;
  // The first child is taken without looking at its name; this relies on the request having asked
  // for a single instance.
  const xml_item_c* first = tree.root()->first_child_item();
  if (!first) {
    ZKTR_PRINT(TR_ERROR, "Unable to find the volume node in XML data: %s\n", r.output.c_str());
    return nullptr;
  }
  return std::make_unique<ec2_instance_props_s>(ec2_instance_props_s::from_element(first));
}

// One read, with no waiting and no retry. The outputs are written only on success, and devices and
// reason may be null when they are not needed.
bool ec2_repository_c::_get_instance_state(const std::string& instance_id, std::string* state, bool trace,
                                           std::vector<block_device_s>* devices, std::string* reason) {
  ZKTR_ENTRY("ec2_repository_c::_get_instance_state");
  if (trace)
    ZKTR_PRINT(TR_DEBUG, "Get EC2 instance state the cloud account %s, instance id %s\n", account_name.c_str(),
               instance_id.c_str());
  const std::unique_ptr<ec2_instance_props_s> p = _create_host_inst_props(instance_id);
  if (!p) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
    return false;
  }
  *state = p->state;
  if (trace) ZKTR_PRINT(TR_DEBUG, "OK to get instance state: %s\n", state->c_str());
  if (devices) *devices = p->block_devices;
  if (reason) *reason = p->state_reason;
  return true;
}

// Polls until the state is stable, and returns true for any stable state, even one the caller did
// not hope for. False means that the state could not be read or was still changing at the time
// limit.
bool ec2_repository_c::_monitor_instance_status(const std::string& instance_id, std::string* state,
                                                std::string* reason) {
  ZKTR_ENTRY("ec2_repository_c::_monitor_instance_status");
  // Counted from the start of the wait and not renewed by a change of state. For a start at 5900
  // ms it is 5 plus the limit.
  const int64_t deadline = mono_s() + wait_limit_s;
  int64_t next_report = mono_s() + report_every_s;
  for (;;) {
    bool read = _get_instance_state(instance_id, state, false, nullptr, reason);
    // A failed read is tried again up to state_read_retries times, with a pause each. The count
    // starts anew with every poll, so scattered failures over a long wait do not add up.
    for (int retry = 0; !read && retry < state_read_retries; ++retry) {
      plat::clock().sleep_for(poll_ms);
      read = _get_instance_state(instance_id, state, false, nullptr, reason);
      if (!read) ZKTR_PRINT(TR_DEBUG, "Try again!\n");
    }
    if (!read) {
      ZKTR_PRINT(TR_ERROR, "Fail to get the status of the instance %s, %s\n", instance_id.c_str(),
                 last_error.c_str());
      return false;
    }
    // Tested before the time limit, so a state that turns stable in the last round still counts.
    if (stable(*state)) return true;
    // Tells the user now and then that the wait goes on, since polling itself is silent. The next
    // report is timed from this one.
    if (mono_s() > next_report) {
      ZKTR_PRINT(TR_DEBUG, "The instance %s is in %s state.\n", instance_id.c_str(), state->c_str());
      _notify("IR00601", {instance_id, *state});
      next_report = mono_s() + report_every_s;
    }
    if (mono_s() > deadline) {
      ZKTR_PRINT(TR_ERROR, "After %d seconds, the instance %s is in %s state and remains unstable.\n",
                 static_cast<int>(wait_limit_s), instance_id.c_str(), state->c_str());
      return false;
    }
    plat::clock().sleep_for(poll_ms);
  }
}

// Used right after a request. The pause comes first because EC2 may still report the old state
// just after accepting a change, and an old "running" or "stopped" is stable and would end the
// wait too early.
bool ec2_repository_c::_wait_after(const std::string& instance_id, int64_t pause_ms, std::string* state,
                                   std::string* reason) {
  ZKTR_ENTRY("ec2_repository_c::_wait_after");
  plat::clock().sleep_for(pause_ms);
  if (_monitor_instance_status(instance_id, state, reason)) return true;
  ZKTR_PRINT(TR_ERROR, "Fail to get the instance state, %s\n", last_error.c_str());
  return false;
}

// Launches, waits for a stable state, then stops the instance, so the id returned belongs to a
// stopped instance. An empty string means failure, with the text in last_error. An instance that
// cannot be handed back is terminated as far as possible, so that it does not run on unnoticed.
std::string ec2_repository_c::create_instance(const std::string& launch_document) {
  ZKTR_ENTRY("ec2_repository_c::create_instance");
  ZKTR_PRINT(TR_DEBUG, "Create EC2 instance, the cloud account %s, parameters %s\n", account_name.c_str(),
             ec2_redact_secrets(launch_document).c_str());
  last_error.clear();
  std::string new_id;
  bool lost = false;
  // Only launches whose instance was lost are counted and repeated; every other outcome leaves the
  // loop. With launch_attempts at 3, for example, the third lost instance ends it.
  for (int attempts = 0; attempts < launch_attempts;) {
    ec2_rest_result_s r;
    if (_provider->launch_instance(launch_document.c_str(), &r) != 0) {
      ZKTR_PRINT(TR_ERROR, "Fail to launch_instance, %s\n", r.error_message.c_str());
      last_error = r.error_message;
      break;
    }
    ZKTR_PRINT(TR_DEBUG, "Return back from launch_instance ret=%d, rsp=%s!\n", 0, r.output.c_str());
    std::string id, state, reason;
    if (!_get_instance_id(r.output, &id)) {
      ZKTR_PRINT(TR_ERROR, "Fail to get instance id from response message\n");
      last_error = r.error_message;
      break;
    }
    // The id is known here, so the instance can still be cleaned up; in the two failures above
    // there is no id to act on.
    if (!_wait_after(id, 1000, &state, &reason)) {
      // Still unstable or unreadable: not left running unseen.
      ZKTR_PRINT(TR_ERROR, "The instance %s of an unfinished launch is terminated\n", id.c_str());
      // _delete_instance clears last_error at its start, so the reason for the failed wait is
      // saved and put back for the caller.
      const std::string kept = last_error;
      _delete_instance(id);
      last_error = kept;
      break;
    }
    if (repo_same(state, "running")) {
      new_id = id;
      break;
    }
    // The instance vanished during its launch. It needs no deletion, and a new launch is tried.
    if (ended(state)) {
      ZKTR_PRINT(TR_ERROR, "The instance %s is deleted when creating it!!!\n", id.c_str());
      lost = true;
      ++attempts;
      continue;
    }
    if (repo_same(state, "stopped")) {
      ZKTR_PRINT(TR_DEBUG, "After the instance %s is created, it is stopped automatically, state reason %s\n",
                 id.c_str(), reason.c_str());
      // An instance stopped by an internal error is of no use: it is deleted and replaced by
      // another launch. One that stopped for a different reason is accepted below, since it would
      // be stopped in the end anyway.
      if (repo_same(reason, internal_error)) {
        ZKTR_PRINT(TR_ERROR, "Happen Amazon internal error =%s\n", reason.c_str());
        ZKTR_PRINT(TR_ERROR, "As Amazon internal error happened, the newly created instance %s will be deleted\n",
                   id.c_str());
        _delete_instance(id);
        lost = true;
        ++attempts;
        continue;
      }
      new_id = id;
      break;
    }
    ZKTR_PRINT(TR_ERROR, "Receive the unknown state %s of the instance %s\n", state.c_str(), id.c_str());
    break;
  }
  if (!new_id.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Create EC2 instance %s\n", new_id.c_str());
    _notify("IR00604", {new_id});
    // An instance that is already stopped returns from here at once, without a stop request. The
    // arguments ask to wait for the stop and not to force it.
    if (stop_instance(new_id, true, false)) return new_id;
    ZKTR_PRINT(TR_ERROR, "Fail to stop the VM %s\n", new_id.c_str());
    // Not returned, so not left running unseen either.
    const std::string kept = last_error;
    if (!_delete_instance(new_id)) ZKTR_PRINT(TR_ERROR, "The unstoppable instance %s stays\n", new_id.c_str());
    last_error = kept;
    return std::string();
  }
  // Reached without a usable id. If any launch was lost, this general message replaces whatever
  // last_error held.
  if (lost) {
    message_c m("ER04998");
    m << account_name.c_str() << internal_error;
    last_error = m.text();
    ZKTR_PRINT(TR_ERROR, "%s\n", last_error.c_str());
    return std::string();
  }
  ZKTR_PRINT(TR_ERROR, "Fail to create EC2 instance, %s\n", last_error.c_str());
  return std::string();
}

// Returns true once the instance is running, including when it was running already. An instance in
// transition is first waited for, so a start is not sent into the middle of a stop.
bool ec2_repository_c::start_instance(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::start_instance");
  ZKTR_PRINT(TR_DEBUG, "Start EC2 instance, the cloud account %s, instance id %s\n", account_name.c_str(),
             instance_id.c_str());
  last_error.clear();
  std::string state, reason;
  if (!_monitor_instance_status(instance_id, &state, &reason)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the instance state, %s\n", last_error.c_str());
    return false;
  }
  if (repo_same(state, "running")) return true;
  const std::string request = build_instance_request(instance_id);
  // Each round sends one request: the stopped ones are counted, and so are
  // the ended ones, which EC2 refuses to start anyway.
  for (int count = 0, rounds = 0; rounds < start_attempts * 2; ++rounds) {
    ec2_rest_result_s r;
    if (_provider->start_instance(request.c_str(), &r) != 0) {
      ZKTR_PRINT(TR_ERROR, "Fail to start_instance, %s\n", r.error_message.c_str());
      last_error = r.error_message;
      break;
    }
    // Overwrites state and reason with those after the request, so the tests below judge this
    // round's outcome.
    if (!_wait_after(instance_id, 2000, &state, &reason)) break;
    if (repo_same(state, "running")) return true;
    if (ended(state)) {
      ZKTR_PRINT(TR_ERROR, "The instance %s is in %s state after starting it\n", instance_id.c_str(), state.c_str());
      continue;
    }
    if (repo_same(state, "stopped")) {
      ZKTR_PRINT(TR_ERROR, "The instance %s is in stopped state after starting it, state reason %s, try start again\n",
                 instance_id.c_str(), reason.c_str());
      if (repo_same(reason, internal_error)) ZKTR_PRINT(TR_ERROR, "Happen Amazon internal error =%s\n", reason.c_str());
      // With start_attempts at 3, for example, the first two stops make count 1 and 2 and lead to
      // another request; the third makes it 3 and ends the loop.
      if (++count < start_attempts) continue;
      break;
    }
    ZKTR_PRINT(TR_ERROR, "Receive the unknown state %s of the instance %s\n", state.c_str(), instance_id.c_str());
    break;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to start instance, %s\n", last_error.c_str());
  return false;
}

// With wait false, the call returns as soon as the stop request is accepted, so true does not yet
// mean stopped. Even then the state is first waited for until it is stable, which can take up to
// the full limit.
bool ec2_repository_c::stop_instance(const std::string& instance_id, bool wait, bool force) {
  ZKTR_ENTRY("ec2_repository_c::stop_instance");
  ZKTR_PRINT(TR_DEBUG, "Stop EC2 instance, the cloud account %s, instance id %s\n", account_name.c_str(),
             instance_id.c_str());
  last_error.clear();
  std::string state, reason;
  if (!_monitor_instance_status(instance_id, &state, &reason)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the instance state, %s\n", last_error.c_str());
    return false;
  }
  // Nothing is sent for an instance that is stopped already, which makes repeated calls harmless.
  if (repo_same(state, "stopped")) return true;
  const std::string request = build_instance_request(instance_id, force);
  // Every round waits up to the state wait's limit; the rounds are counted
  // so that an instance that never stops ends in a failure.
  for (int rounds = 0; rounds < start_attempts * 2; ++rounds) {
    ec2_rest_result_s r;
    if (_provider->stop_instance(request.c_str(), &r) != 0) {
      ZKTR_PRINT(TR_ERROR, "Fail to stop_instance, %s\n", r.error_message.c_str());
      last_error = r.error_message;
      break;
    }
    // Comes after the check of the request's result, so a refused stop is reported as a failure to
    // callers that do not wait as well.
    if (!wait) return true;
    if (!_wait_after(instance_id, 2000, &state, &reason)) break;
    if (repo_same(state, "stopped")) return true;
    if (ended(state)) {
      ZKTR_PRINT(TR_ERROR, "The instance %s is in %s state after stopping it\n", instance_id.c_str(), state.c_str());
      continue;
    }
    if (repo_same(state, "running")) {
      ZKTR_PRINT(TR_ERROR, "The instance %s is in running state after stopping it, try stop again\n",
                 instance_id.c_str());
      continue;
    }
    ZKTR_PRINT(TR_ERROR, "Receive the unknown state %s of the instance %s\n", state.c_str(), instance_id.c_str());
    break;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to stop instance, %s\n", last_error.c_str());
  return false;
}

// Asks for termination and does not wait for it to finish. It clears last_error, so callers that
// clean up after another failure must save that text first.
bool ec2_repository_c::_delete_instance(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::_delete_instance");
  ZKTR_PRINT(TR_DEBUG, "Delete EC2 instance, the cloud account %s, instance id %s\n", account_name.c_str(),
             instance_id.c_str());
  last_error.clear();
  ec2_rest_result_s r;
  // The provider already turns "instance not found" into success, so deleting an instance that is
  // gone returns true here.
  if (_provider->terminate_instance(build_instance_request(instance_id).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to delete instance, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  _notify("IR00607", {instance_id});
  return true;
}

// A single read, without waiting. False also covers a state that could not be read, so it must not
// be taken as proof that the instance is stopped; is_instance_stopped answers that.
bool ec2_repository_c::is_instance_running(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::is_instance_running");
  std::string state;
  if (!_get_instance_state(instance_id, &state, true)) return false;
  if (repo_same(state, "running")) {
    ZKTR_PRINT(TR_DEBUG, "Instance %s is running\n", instance_id.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Instance %s is not running, but at %s state\n", instance_id.c_str(), state.c_str());
  return false;
}

// Ended instances count as stopped too, since they no longer run. A failed read gives false, so
// for an unreachable service both this and is_instance_running are false.
bool ec2_repository_c::is_instance_stopped(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::is_instance_stopped");
  std::string state;
  if (!_get_instance_state(instance_id, &state, true)) return false;
  if (repo_same(state, "stopped") || ended(state)) {
    ZKTR_PRINT(TR_DEBUG, "Instance %s is stopped\n", instance_id.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Instance %s is not stopped, but at %s state\n", instance_id.c_str(), state.c_str());
  return false;
}

// False when the state cannot be read and when the instance has ended; *out is untouched in both
// cases. States in transition such as "pending" are passed on.
bool ec2_repository_c::get_live_instance_state(const std::string& instance_id, std::u16string* out) {
  std::string state;
  if (!_get_instance_state(instance_id, &state, true) || ended(state)) return false;
  *out = plat::utf8_to_utf16(state);
  return true;
}

// Sends one request and does not retry. A failure is traced, but last_error is left alone, unlike
// in the start, stop and delete calls.
bool ec2_repository_c::create_tag(const std::string& object_id, const std::string& key, const std::string& value) {
  ZKTR_ENTRY("ec2_repository_c::create_tag");
  xml_tree_c tag(new xml_item_c("tag"));
  tag.root()->set_attribute("id", object_id.c_str());
  tag.root()->set_attribute("tag_key", key.c_str());
  tag.root()->set_attribute("tag_value", value.c_str());
  ec2_rest_result_s r;
  if (_provider->create_tag(repo_rendered(tag).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to create the tag %s of %s, %s\n", key.c_str(), object_id.c_str(),
               r.error_message.c_str());
    return false;
  }
  return true;
}

bool ec2_repository_c::rename(const std::string& object_id, const std::string& name) {
  ZKTR_ENTRY("ec2_repository_c::rename");
  // No name means nothing to do and counts as success; no empty Name tag is written.
  if (name.empty()) return true;
  ZKTR_PRINT(TR_DEBUG, "rename ec2 object id [%s] to be [%s], cloud account %s\n", object_id.c_str(), name.c_str(),
             account_name.c_str());
  xml_tree_c tag(new xml_item_c("tag"));
  tag.root()->set_attribute("id", object_id.c_str());
  // EC2 shows the value of the tag with the key "Name" as the object's name, so renaming is a
  // matter of setting that tag. The key is case-sensitive.
  tag.root()->set_attribute("tag_key", "Name");
  tag.root()->set_attribute("tag_value", name.c_str());
  ec2_rest_result_s r;
  if (_provider->create_tag(repo_rendered(tag).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to rename, %s\n", r.error_message.c_str());
    return false;
  }
  return true;
}

// Number of further volumes that this instance can take: the mount points known to the book, less
// the devices attached now. 0 can mean either that all are taken or that the instance could not be
// described.
uint32_t ec2_repository_c::get_free_volume_num() {
  ZKTR_ENTRY("ec2_repository_c::get_free_volume_num");
  std::string error;
  // Asks about the instance this code runs as, not one that it created.
  const std::unique_ptr<ec2_instance_props_s> p = _create_host_inst_props(own_instance_id, &error);
  if (!p) {
    ZKTR_PRINT(TR_ERROR, "%s\n", error.c_str());
    ZKTR_PRINT(TR_ERROR, "Fail to get the info of the instance %s\n", own_instance_id.c_str());
    return 0;
  }
  std::string names;
  for (const block_device_s& d : p->block_devices) names += d.device + " ";
  ZKTR_PRINT(TR_DEBUG, "OK to get the name of the attached devices %s\n", names.c_str());
  const size_t n = p->block_devices.size();
  const size_t points = static_cast<size_t>(_book.point_count());
  // The comparison guards the unsigned subtraction: with 20 points and 3 devices the result is 17,
  // while 21 devices give 0 instead of a huge wrapped number.
  return n < points ? static_cast<uint32_t>(points - n) : 0;
}
