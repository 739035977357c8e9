#include "replication/rep_connections.h"

#include <algorithm>
#include <cstring>

#include "replication/rep_router.h"
#include "replication/scenario_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/file_transfer.h"
#include "transport/z_file.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/mono_clock.h"
#include "utl/path.h"
#include "utl/utl_n.h"
#include "utl/digest.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

// ----- reconnect_timeout_c

reconnect_timeout_c::reconnect_timeout_c(clock_t clock) : _clock(clock ? clock : &mono_clock_n::now_ms) {}

void reconnect_timeout_c::connect_failure() {
  static const int64_t waits_ms[] = {500, 1000, 2000, 4000, 8000};
  _next_ms = _clock() + waits_ms[std::min(_failures, 4)];
  ++_failures;
}

void reconnect_timeout_c::connect_success() {
  _failures = 0;
  _next_ms = 0;
}

uint32_t reconnect_timeout_c::get_time_till_next_reconnect() {
  if (!_next_ms) return 0;
  const int64_t left = _next_ms - _clock();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// ----- rep_duplex_c

rep_duplex_c::rep_duplex_c(rep_connection_base_c* owner, uint64_t own_id)
    : z_sender_c(own_id, z_connect_data_c::prod_replication, 0), _owner(owner) {}

bool rep_duplex_c::is_connected() { return duplex() && duplex()->is_connected(); }

bool rep_duplex_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  if (answer) *answer = nullptr;
  return _owner->_on_receive_z_command(command, answer);
}

bool rep_duplex_c::_on_receive_z_file(z_file_c& file, z_data_c*) { return _owner->_on_receive_z_file(file); }

bool rep_duplex_c::_on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) {
  ZKTR_ENTRY("rep_duplex_c::_on_to_be_received_file");
  rep_router_c* router = _owner->router();
  if (!router) return false;
  const uint64_t self = router->host_index();
  const bool mine = file.is_my_z(self, _owner->peer_index());
  if (record.compressed) {
    if (!mine)
      record.decompress = false;
    else if (kind == zft_journal) {
      z_command_c probe(z_cmd::none, file.route(), file.recipient_id());
      record.decompress = !router->if_need_to_resend(probe, _owner->peer_index());
    } else
      record.decompress = true;
  }
  switch (kind) {
    case 0: case 3: case 6: case 8: case 9: case 10: case 14: case 20: case 22: case 24: case 25:
      record.remove_on_failure = true;
      break;
    default:
      record.remove_on_failure = false;
  }
  if (kind > zft_updated_config) return false;
  z_data_c* values = file.data();
  unsigned int u32 = 0, u32b = 0;
  unsigned long long u64 = 0, u64b = 0;
  const uint64_t sender = file.from_id();
  char path[path_n::max_path] = "";
  bool compressed_suffix = false;
  bool ok = false;
  switch (kind) {
    case zft_config:
    case zft_updated_config:
      ok = values && values->get_generic_value("ScenarioID", u32) && values->get_generic_value("HostIndex", u64) &&
           router->create_spool_file_name(kind, u32, u64, path, 0);
      if (ok && kind == zft_config && self != 1) {
        // The configuration in use is kept once as ".prior" before the new one lands.
        const std::string prior = std::string(path) + ".prior";
        if (!file_manipulation_n::if_exists(prior.c_str(), nullptr, nullptr) &&
            file_manipulation_n::if_exists(path, nullptr, nullptr)) {
          if (::rename(path, prior.c_str()) == 0)
            ZKTR_PRINT(TR_DEBUG, " File [%s] renamed to [%s]\n", path, prior.c_str());
          else
            ZKTR_PRINT(TR_ERROR, "Failed to rename scenario file [%s]->[%s]\n", path, prior.c_str());
        }
      }
      break;
    case zft_journal: case zft_sync_job: case zft_jour_bookmark: case zft_sync_bin_diff: case zft_sync_job_data:
      ok = values && values->get_generic_value("ID", u32) && router->create_spool_file_name(kind, static_cast<uint32_t>(sender), u32, path, 0);
      compressed_suffix = true;
      break;
    case zft_report:
      ok = router->create_spool_file_name(kind, utl_n::sequential_number(), sender, path, 0);
      compressed_suffix = true;
      break;
    case zft_dir_snapshot:
    case zft_hardlink_info:
      ok = values && values->get_generic_value("Directory", u32) &&
           router->create_spool_file_name(kind, static_cast<uint32_t>(sender), u32, path, 0);
      compressed_suffix = true;
      break;
    case zft_share_snapshot:
      ok = values && values->get_generic_value("ScenarioID", u32) && router->create_spool_file_name(kind, u32, sender, path, 0);
      break;
    case zft_sys_state_rest:
      ok = values && values->get_generic_value("ScenarioID", u32) && values->get_generic_value("SessionID", u32b) &&
           router->create_spool_file_name(kind, u32, u32b, path, 0) &&
           file_manipulation_n::create_directory(path, false, true);
      break;
    case zft_sps_iis_config:
    case zft_iis_metabase_config:
      ok = router->create_spool_file_name(kind, utl_n::generate_unique_id32(), 0, path, 0);
      break;
    case zft_registry_sync:
      ok = values && values->get_generic_value("ID", u64b) &&
           router->create_spool_file_name(kind, static_cast<uint32_t>(u64b), 0, path, 0);
      break;
    case zft_group_config:
      ok = values && values->get_generic_value("scen_group_id", u32) && router->create_spool_file_name(kind, u32, 0, path, 0);
      break;
    case zft_p2v_metadata:
      ok = values && values->get_generic_value("ScenarioID", u32) && router->create_spool_file_name(kind, u32, 0, path, 0);
      break;
    case zft_cloud_config:
      ok = router->create_spool_file_name(kind, 0, 0, path, 0);
      if (ok && file_manipulation_n::if_exists(path, nullptr, nullptr)) strncat(path, ".prior", sizeof path - strlen(path) - 1);
      break;
    case zft_sync_file:
      // In-place synchronisation comes with the synchronisation manager.
      ZKTR_PRINT(TR_ERROR, "Received %s file while in bad state %s %s.\n", "SyncFile",
                 scenario_stats_c::state_name(router->stats.get_state()), "");
      return false;
    default:
      // Journal maps, state files, rewind lists, consolidated maps, event
      // items and system-state files: the transport's receive directory.
      return false;
  }
  if (!ok) return false;
  std::string destination = path;
  if (compressed_suffix && record.compressed && !record.decompress) {
    const size_t dot = destination.rfind('.');
    if (dot == std::string::npos || strcasecmp(destination.c_str() + dot, ".zkgz") != 0) destination += ".zkgz";
  }
  record.set_destination_file_name(destination.c_str());
  return z_sender_c::_on_to_be_received_file(kind, file, record);
}

rep_duplex_c::~rep_duplex_c() {
  if (duplex()) duplex()->disconnect();
}

void rep_duplex_c::_on_reset_connection(bool& delete_this) {
  delete_this = false;
  _owner->_on_reset_connection();
}

void rep_duplex_c::_on_receive_error(int32_t code) { _owner->_on_error(code); }

uint32_t rep_duplex_c::_get_scenario_id() { return _owner->router() ? _owner->router()->scenario_id() : 0; }

// ----- command_sender_c

command_sender_c::command_sender_c(rep_duplex_c* duplex, const std::string& name, reconnect_timeout_c::clock_t clock)
    : _duplex(duplex), _name(name), _backoff(clock) {}

command_sender_c::~command_sender_c() {
  clear();
}

void command_sender_c::clear() {
  mtk_lock_c l(&_lock);
  for (z_command_c* c : _queue) delete c;
  _queue.clear();
  delete _current;
  _current = nullptr;
}

size_t command_sender_c::queued() {
  mtk_lock_c l(&_lock);
  return _queue.size() + (_current ? 1 : 0);
}

bool command_sender_c::has_waiting_tasks(uint32_t* wait_ms) {
  mtk_lock_c l(&_lock);
  if (!_current && _queue.empty()) return false;
  if (wait_ms) *wait_ms = _backoff.get_time_till_next_reconnect();
  return true;
}

void command_sender_c::add_command(z_command_c* command) {
  if (!command) return;
  {
    mtk_lock_c l(&_lock);
    _remove_duplicate_cmd(command);
    _queue.push_back(command);
  }
  wake_up_dispatcher();
}

void command_sender_c::_remove_duplicate_cmd(z_command_c* command) {
  ZKTR_ENTRY("command_sender_c::_remove_duplicate_cmd");
  if (command->get_type() != z_cmd::get_scenario_state || !command->is_answer() ||
      command->recipient_id() != rep_router_c::papa_of_master)
    return;
  unsigned long long ind = 0;
  if (!command->data() || !command->data()->get_generic_value("Ind", ind)) return;
  for (auto it = _queue.begin(); it != _queue.end(); ++it) {
    z_command_c* q = *it;
    unsigned long long other = 0;
    if (q->get_type() == z_cmd::get_scenario_state && q->is_answer() &&
        q->recipient_id() == rep_router_c::papa_of_master && q->data() &&
        q->data()->get_generic_value("Ind", other) && other == ind) {
      ZKTR_PRINT(TR_DEBUG, "Remove the old command for host index=%u,current command num is=%d",
                 static_cast<unsigned>(ind), static_cast<int>(_queue.size()));
      delete q;
      _queue.erase(it);
      return;
    }
  }
}

bool command_sender_c::_get_current_cmd() {
  mtk_lock_c l(&_lock);
  // Without a connection the queue waits out the back-off; nothing is dropped.
  if (!_duplex || !_duplex->is_connected()) {
    _backoff.connect_failure();
    return false;
  }
  _backoff.connect_success();
  if (_current) return true;
  if (_queue.empty()) return false;
  _current = _queue.front();
  _queue.pop_front();
  return true;
}

void command_sender_c::execute_task() {
  ZKTR_ENTRY("command_sender_c::execute_task");
  if (_duplex) _duplex->update_bandwidth_limit();
  if (!_get_current_cmd()) return;
  z_command_c* current;
  {
    mtk_lock_c l(&_lock);
    current = _current;
  }
  const int32_t type = current->get_type();
  const int32_t rc = _duplex->send_command_sync(*current, nullptr);
  if (rc == 0 || type == z_cmd::get_scenario_state) {
    mtk_lock_c l(&_lock);
    if (_current == current) {
      delete _current;
      _current = nullptr;
    }
  }
  _check_conn_isalive(rc, type);
}

// ----- rep_connection_base_c

rep_connection_base_c::rep_connection_base_c(rep_router_c* router)
    : _router(router), _duplex(new rep_duplex_c(this, router ? router->host_index() : 0)) {}

void rep_connection_base_c::_end_callbacks() {
  if (_duplex && _duplex->duplex()) _duplex->duplex()->disconnect();
}

rep_connection_base_c::~rep_connection_base_c() {
  delete _command_sender;
  delete _duplex;
}

bool rep_connection_base_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  if (_router) _router->_on_receive_command(command, _peer_index, answer);
  return true;
}

bool rep_connection_base_c::_on_receive_z_file(z_file_c& file) {
  if (_router) _router->_on_receive_file(file, _peer_index);
  return true;
}

void rep_connection_base_c::_on_error(int32_t code) {
  if (_router) _router->_on_error(code);
}

void rep_connection_base_c::add_file_for_send(z_spool_file_c* file) {
  // No file sender on this connection.
  if (file) file->release();
}

void rep_connection_base_c::add_command_for_send(z_command_c* command) {
  if (_command_sender)
    _command_sender->add_command(command);
  else
    delete command;
}

// ----- rep_papa_connection_c

rep_papa_connection_c::rep_papa_connection_c(rep_router_c* router) : rep_connection_base_c(router) {
  _command_sender = new command_sender_c(
      _duplex, "SendCmd: " + std::to_string(router ? router->scenario_id() : 0) + " / parent");
}

rep_papa_connection_c::~rep_papa_connection_c() {
  _end_callbacks();
  stop_executors();
}

void rep_papa_connection_c::init(uint64_t parent_index, zknet_stats_c*) { _peer_index = parent_index; }

void rep_papa_connection_c::stop_executors() {
  if (_in_pool) {
    rep_router_c::remove_executor(rep_router_c::send_command_pool, _command_sender);
    _in_pool = false;
  }
}

void rep_papa_connection_c::clear_papa_connection(bool disconnect) {
  stop_executors();
  _command_sender->clear();
  if (disconnect && _duplex->duplex()) _duplex->duplex()->disconnect();
}

void rep_papa_connection_c::add_command_for_send(z_command_c* command) {
  if (!command) return;
  if (!_in_pool) _in_pool = rep_router_c::add_executor(rep_router_c::send_command_pool, _command_sender);
  _command_sender->add_command(command);
}

// ----- rep_kid_connection_c

rep_kid_connection_c::rep_kid_connection_c(rep_router_c* router, uint64_t kid, zknet_stats_c*)
    : rep_connection_base_c(router) {
  _peer_index = kid;
}

rep_kid_connection_c::~rep_kid_connection_c() {
  _end_callbacks();
  clear_kid_connection();
}

void rep_kid_connection_c::add_file_for_send(z_spool_file_c* file) {
  if (!file) return;
  mtk_lock_c l(&_lock);
  _files.push_back(file);
}

void rep_kid_connection_c::add_command_for_send(z_command_c* command) {
  if (!command) return;
  mtk_lock_c l(&_lock);
  _commands.push_back(command);
}

void rep_kid_connection_c::clear_kid_connection() {
  std::deque<z_spool_file_c*> files;
  std::deque<z_command_c*> commands;
  {
    mtk_lock_c l(&_lock);
    files.swap(_files);
    commands.swap(_commands);
  }
  for (z_spool_file_c* f : files) f->release();
  for (z_command_c* c : commands) delete c;
}

bool rep_kid_connection_c::is_suspended() {
  mtk_lock_c l(&_lock);
  return _suspended;
}

bool rep_kid_connection_c::suspend_file_sending() {
  mtk_lock_c l(&_lock);
  if (_suspended) return false;
  _suspended = true;
  return true;
}

bool rep_kid_connection_c::resume_file_sending() {
  mtk_lock_c l(&_lock);
  if (!_suspended) return false;
  _suspended = false;
  return true;
}

void rep_kid_connection_c::change_sync_state(int mode, bool) {
  mtk_lock_c l(&_lock);
  _mode = mode;
}

int rep_kid_connection_c::sync_mode() {
  mtk_lock_c l(&_lock);
  return _mode;
}

std::deque<z_spool_file_c*> rep_kid_connection_c::files() {
  mtk_lock_c l(&_lock);
  return _files;
}

size_t rep_kid_connection_c::command_count() {
  mtk_lock_c l(&_lock);
  return _commands.size();
}

bool rep_kid_connection_c::to_xml(xml_item_c* element) {
  if (!element) return false;
  mtk_lock_c l(&_lock);
  for (z_spool_file_c* f : _files) {
    auto* item = new xml_item_c("File");
    item->set_attribute("Name", f->name().c_str());
    generic_links_n::link_before(item, element, nullptr);
  }
  return true;
}

bool rep_kid_connection_c::from_xml(xml_item_c* element, rep_spool_c* spool) {
  if (!element || !spool) return false;
  for (xml_item_c* item = element->first_child_item(); item; item = item->next_sibling_item()) {
    const char* name = item->attribute_text("Name");
    auto* f = item->name_equals("File") && name ? dynamic_cast<z_spool_file_c*>(spool->find_file_by_name(name))
                                                : nullptr;
    if (!f) return false;
    mtk_lock_c l(&_lock);
    _files.push_back(f);
  }
  return true;
}

void rep_kid_connection_c::abort_files_sending() {
  std::deque<z_spool_file_c*> files;
  {
    mtk_lock_c l(&_lock);
    files.swap(_files);
  }
  for (z_spool_file_c* f : files) f->release();
}

bool rep_kid_connection_c::abort_sync_files_sending(bool) {
  ZKTR_ENTRY("rep_kid_connection_c::abort_sync_files_sending");
  if (sync_mode() == 0) {
    ZKTR_PRINT(TR_WARNING, "cannot abort synchronization file sending on replication mode");
    return false;
  }
  return true;
}

bool rep_kid_connection_c::clear_sync_files_queue(bool) {
  ZKTR_ENTRY("rep_kid_connection_c::clear_sync_files_queue");
  if (sync_mode() != 0) {
    ZKTR_PRINT(TR_WARNING, "Cannot clear synchronization file sender queue, while this sender queue is in use");
    return false;
  }
  return true;
}

bool rep_kid_connection_c::try_clear_send_files_by_type(int32_t kind, bool) {
  std::deque<z_spool_file_c*> gone;
  {
    mtk_lock_c l(&_lock);
    for (auto it = _files.begin(); it != _files.end();) {
      if ((*it)->kind() == kind) {
        gone.push_back(*it);
        it = _files.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (z_spool_file_c* f : gone) f->release();
  return true;
}

void rep_kid_connection_c::clean_files_if_disconnected() {
  if (is_disconnected()) abort_files_sending();
}

bool rep_kid_connection_c::update_replication_queues_in_sync_mode() {
  ZKTR_ENTRY("rep_kid_connection_c::update_replication_queues_in_sync_mode");
  if (sync_mode() != 1) {
    ZKTR_PRINT(TR_WARNING, "Unable to update replication queues: not in sync");
    return false;
  }
  return true;
}
