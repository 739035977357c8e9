/*
 * Reacts to user events from the journal: depending on the configuration it makes a volume
 * snapshot on this host or sends a replica_on_user_event command through the scenario.
 * update_on_success filters the event, opens the configuration and picks the path;
 * _make_vss_snapshot decides from the event text and the settings whether a snapshot is due, then
 * fills in the request. The configuration pointer is used inside the with_scenario callbacks, so
 * the later rewind check opens the configuration again.
 */
#include "journal_svc/user_event_observer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "replication/scenario_context.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/root_dir.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"

namespace {

// The text of the first element "name" (or the first "name" attribute), depth first.
const char* find_name(xml_node_c* node, int depth) {
  // Siblings are walked by the loop and children by recursion, so 64 bounds the nesting, not the
  // number of siblings. A "name" element without text falls through to its attribute, then to its
  // children.
  for (; node && depth < 64; node = node->next_sibling_node()) {
    if (node->name() && std::strcmp(node->name(), "name") == 0) {
      if (node->text().is_not_empty()) return node->text().c_str();
      for (xml_node_c* c = node->first_child_node(); c; c = c->next_sibling_node())
        if (c->kind() == xml_node_c::kind_text && c->text().is_not_empty()) return c->text().c_str();
    }
    if (const char* v = node->get_attribute("name")) return v;
    if (const char* v = find_name(node->first_child_node(), depth + 1)) return v;
  }
  return nullptr;
}

// The same walk as find_name, for a tag given by the caller; nullptr when nothing matches.
const char* find_value(xml_node_c* node, const char* tag, int depth) {
  for (; node && depth < 64; node = node->next_sibling_node()) {
    if (node->name() && std::strcmp(node->name(), tag) == 0) {
      if (node->text().is_not_empty()) return node->text().c_str();
      for (xml_node_c* c = node->first_child_node(); c; c = c->next_sibling_node())
        if (c->kind() == xml_node_c::kind_text && c->text().is_not_empty()) return c->text().c_str();
    }
    if (const char* v = node->get_attribute(tag)) return v;
    if (const char* v = find_value(node->first_child_node(), tag, depth + 1)) return v;
  }
  return nullptr;
}

// Empty parts are dropped: "2\True" gives "2" and "True", and an empty text gives an empty vector.
std::vector<std::string> split_backslash(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find('\\', start);
    if (at == std::string::npos) at = text.size();
    if (at > start) parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

}  // namespace

user_event_observer_c::user_event_observer_c(uint32_t scenario_id, uint64_t host_index,
                                             std::unique_ptr<scenario_i> scenario, notify_sink_i& notifications,
                                             snapshot_maker_i* snapshots)
    : _scenario_id(scenario_id),
      _host_index(host_index),
      _scenario(std::move(scenario)),
      _notifications(notifications),
      _snapshots(snapshots) {}

void user_event_observer_c::update_on_success(journal_event_c* event, uint64_t) {
  ZKTR_ENTRY("user_event_observer_c::update_on_success");
  if (!event || event->type != jtype::user) return;
  auto* user = dynamic_cast<usr_event_c*>(event);
  if (!user || !_scenario) return;
  const uint32_t type = user->user_type;
  const std::string text = user->get_name();
  bool no_conf = false, full_system = false;
  // A scenario that is not found differs from one found without a configuration: the first still
  // lets type 3 through below, the second ends the handling.
  const bool found = _scenario->with_scenario(_scenario_id, _host_index, [&](scenario_conf_c* conf) {
    if (!conf) {
      no_conf = true;
      return;
    }
    full_system = conf->application() == VKF_APP_FULL_SYSTEM;
    if (!full_system && (type == 0 || type == 4)) _make_vss_snapshot(conf, user);
  });
  if (found && no_conf) return;
  // Outside a full system application, types 0 and 4 end here after their snapshot attempt; type 3
  // goes on, to recipient 1.
  if (!((found && full_system) || type == 3)) return;
  const uint64_t recipient = full_system ? _host_index : 1;
  z_command_c command(z_cmd::replica_on_user_event, 'R', recipient);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("Type", static_cast<unsigned int>(type));
  if (type == 6) {
    const std::vector<std::string> parts = split_backslash(text);
    // The first part is the host the event is for, the last one the Auto flag. With recipient 2,
    // "2\True" sends Message "2" and Auto true, while "3\True" is dropped. A lone "2" is first and
    // last part at once, so Auto is false.
    if (parts.empty() || static_cast<uint64_t>(std::atoi(parts.front().c_str())) != recipient) return;
    command.data()->add_generic_value("Message", parts.front().c_str());
    command.data()->add_generic_value("Auto", parts.back() == "True");
  } else {
    command.data()->add_generic_value("Message", text.c_str());
  }
  // Type 0 gets this far in a full system application alone. If the configuration is gone by this
  // second look, rewind_off stays false and the command is sent.
  if (type == 0) {
    bool rewind_off = false;
    _scenario->with_scenario(_scenario_id, _host_index, [&](scenario_conf_c* conf) {
      rewind_off = conf && !scenario_context_i::conf_host_flag(conf, host_row::data_rewind, recipient);
    });
    if (rewind_off) {
      ZKTR_PRINT(TR_DEBUG, "the event is skipped due to DataRewind is off");
      return;
    }
  }
  if (_scenario->send_command_to_replicator(_scenario_id, _host_index, command)) return;
  uint32_t address = 0;
  uint16_t port = 0;
  _scenario->receiver_peer(_scenario_id, _host_index, &address, &port);
  _notifications.notify("ER00325", {z_command_c::name_by_type(z_cmd::replica_on_user_event), std::to_string(address),
                                    std::to_string(port)});
}

// Returns snapshot_none when nothing asks for a snapshot, otherwise snapshot_done or
// snapshot_failed. An event whose name equals label triggers one; source becomes its description.
user_event_observer_c::snapshot_e user_event_observer_c::_make_vss_snapshot(scenario_conf_c* conf,
                                                                            usr_event_c* event) {
  ZKTR_ENTRY("user_event_observer_c::_make_vss_snapshot");
  if (!conf || !event) return snapshot_none;
  std::string label = "Create Snapshot", source = "Triggered by bookmark";
  if (scenario_context_i::conf_flag(conf, scenario_row::keldrane_q5q_integrated)) {
    label = "Q5Q Backup";
    source = "Q5Q";
  } else if (scenario_context_i::conf_flag(conf, scenario_row::vossmere_integrated)) {
    label = "QRVX Backup";
    source = "QRVX";
  }
  // Two configured values override the label and source chosen above, integrations included; any
  // other count leaves them as they are.
  if (cfg_value_c* v = cfg_find_value("TriggerVSSsnapshots", nullptr); v && v->value_count() == 2) {
    const std::vector<std::string> both = v->strings();
    label = both[0];
    source = both[1];
  }
  const bool make_always = cfg_get_bool("MakeVolumeSnapshot", false);
  const std::string text = event->get_name();
  std::string name = text;
  bool requested = false;
  if (!text.empty() && text[0] == '<') {
    xml_document_c doc;
    if (doc.load_from_str(text.c_str(), xml_declared(text.c_str()), false)) {
      // Copied into a string that outlives doc. If the text does not parse or holds no name, the
      // whole text stays the name.
      if (const char* n = find_name(doc.root(), 0)) name = n;
      const char* flag = find_value(doc.root(), "makevs", 0);
      requested = flag && strcasecmp(flag, "True") == 0;
    }
  }
  // The makevs flag has an effect only while data_rewind is on for this host; the event's name
  // then becomes the description.
  const bool counts = requested && scenario_context_i::conf_host_flag(conf, host_row::data_rewind, _host_index);
  if (counts) source = name;
  if (!(name == label || counts || make_always)) return snapshot_none;

  snapshot_request_s request;
  request.description = source;
  vkf_value_c number, storage, size;
  conf->get_host_data(host_row::number, _host_index, number);
  conf->get_host_data(host_row::storage, _host_index, storage);
  conf->get_host_data(host_row::storage_size, _host_index, size);
  if (!number.lookup_failed()) request.keep_sets = number.as_uint();
  if (!storage.lookup_failed() && storage.as_text()) request.storage = storage.as_text();
  // Bytes to MiB, rounded down: 10737418240 gives 10240.
  if (!size.lookup_failed()) request.storage_limit_mib = size.as_uint64() >> 20;
  for (uint64_t i = 0; i < conf->root_dir_count(_host_index); ++i) {
    root_dir_c* root = conf->get_root_dir(i, _host_index);
    const char* path = root ? root->path() : nullptr;
    // Only a path with a drive letter yields a volume: "C:\data" gives "C:", and a later "c:\logs"
    // adds nothing, as the comparison ignores case.
    if (!path || std::strlen(path) < 2 || path[1] != ':') continue;
    const std::string volume(path, 2);
    bool listed = false;
    for (const std::string& v : request.volumes) listed = listed || strcasecmp(v.c_str(), volume.c_str()) == 0;
    if (!listed) request.volumes.push_back(volume);
  }
  // Each step needs the one before it, so shadow storage is set before the snapshot is created. A
  // null snapshot maker ends as snapshot_failed.
  bool ok = _snapshots && _snapshots->can_work();
  if (ok && !request.storage.empty()) ok = _snapshots->set_shadow_storage(request);
  if (ok) ok = _snapshots->create_snapshot(request);
  if (ok) {
    ZKTR_PRINT(TR_DEBUG, "Create VSS snapshot %s for %s done!", source.c_str(), name.c_str());
    return snapshot_done;
  }
  ZKTR_PRINT(TR_ERROR, "Create VSS snapshot %s for %s failed!", source.c_str(), name.c_str());
  return snapshot_failed;
}
