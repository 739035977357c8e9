// The router's replication executor: the commands and spooled files that
// arrived, taken one at a time on the "ReplicatorThread" pool and handed to
// the router under its reader lock.
#include "replication/rep_router.h"

#include "replication/rep_spool.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/xml_item.h"

namespace {

// Files taken in one turn of the pool at most.
constexpr int files_per_turn = 16;

}  // namespace

rep_thread_provider_c::rep_thread_provider_c(rep_router_c* router)
    : _router(router),
      _name("ReplExec: " + std::to_string(router->scenario_id()) + " / " + std::to_string(router->host_index())) {}

rep_thread_provider_c::~rep_thread_provider_c() { thread_provider_clear(true); }

bool rep_thread_provider_c::is_sync_kind(int32_t kind) {
  return kind == zft_dir_snapshot || kind == zft_sync_job || kind == zft_sync_bin_diff ||
         kind == zft_share_snapshot || kind == zft_hardlink_info;
}

bool rep_thread_provider_c::has_waiting_tasks(uint32_t* wait_ms) {
  if (wait_ms) *wait_ms = 0;
  mtk_lock_c l(&_lock);
  // The file handed on meanwhile wakes the pool at its end.
  if (_at_once) return false;
  if (!_commands.empty()) return true;
  if (_out_of_band) return _queued_sync_files != 0 && _file_processing;
  return _file_processing && !_files.empty();
}

void rep_thread_provider_c::execute_task() {
  ZKTR_ENTRY("rep_thread_provider_c::execute_task");
  std::pair<uint64_t, z_command_c*> command{0, nullptr};
  {
    mtk_lock_c l(&_lock);
    if (_at_once) return;
    _turn = true;
  }
  struct turn_end_s {
    rep_thread_provider_c* self;
    ~turn_end_s() {
      mtk_lock_c l(&self->_lock);
      self->_turn = false;
    }
  } turn_end{this};
  {
    mtk_lock_c l(&_lock);
    if (!_commands.empty()) {
      command = _commands.front();
      _commands.pop_front();
    }
  }
  if (command.second) {
    _router->on_new_command(command.first, command.second);
    return;
  }
  // Several files a turn: each turn costs the pool's dispatcher and a worker
  // a wake-up. A command that comes meanwhile ends the turn.
  for (int taken = 0; taken < files_per_turn && _execute_file(); ++taken) {
    mtk_lock_c l(&_lock);
    if (!_commands.empty()) return;
  }
}

bool rep_thread_provider_c::_execute_file() {
  // A file is taken, distributed and processed under the router's reader
  // lock: a run's start or end, which deletes the spool and the kids under
  // the writer lock, waits for it; only a compression for several kids runs
  // outside it.
  rep_router_c::compression_s job;
  std::pair<uint64_t, z_spool_file_c*> file{0, nullptr};
  bool mine = false;
  {
    multi_reader_lock_c router_lock(_router->_router_lock);
    {
      mtk_lock_c l(&_lock);
      if (_file_processing) {
        if (_out_of_band) {
          for (auto it = _files.begin(); it != _files.end(); ++it)
            if (is_sync_kind(it->second->kind())) {
              file = *it;
              _files.erase(it);
              if (_queued_sync_files) --_queued_sync_files;
              break;
            }
        } else if (!_files.empty()) {
          file = _files.front();
          _files.pop_front();
        }
      }
    }
    if (!file.second) return false;
    uint64_t parent = 0;
    {
      mtk_lock_c l(&_router->_conf_lock);
      if (_router->_conf) parent = _router->_conf->parent_host_index(_router->host_index());
    }
    mine = file.second->message().is_my_z(_router->host_index(), parent);
    // The kids' holders go with distribution; this host's stays for on_new_file.
    if (_router->_route_or_prepare_compression(file.second, file.first, job)) {
      if (mine) _router->on_new_file(file.first, file.second);
      return true;
    }
  }
  const std::string name = file.second->name();
  const bool same_run = _router->_compress_and_route(job);
  if (!mine) return true;
  {
    multi_reader_lock_c router_lock(_router->_router_lock);
    if (same_run && job.run == _router->_run_number) {
      _router->on_new_file(file.first, file.second);
      return true;
    }
  }
  // The run it came in ended meanwhile: this host did not apply it (the
  // held spool keeps the file until then; a later run may still list it).
  file.second->release_do_not_delete_file();
  _router->out_of_step(_router->host_index(), name, "its run ended while it was compressed");
  return true;
}

void rep_thread_provider_c::add_command(uint64_t source, z_command_c* command) {
  if (!command) return;
  {
    mtk_lock_c l(&_lock);
    _commands.emplace_back(source, command);
  }
  wake_up_dispatcher();
}

void rep_thread_provider_c::add_file(uint64_t source, z_spool_file_c* file) {
  if (!file) return;
  bool wake;
  {
    mtk_lock_c l(&_lock);
    _files.emplace_back(source, file);
    const bool sync = _out_of_band && is_sync_kind(file->kind());
    if (sync) ++_queued_sync_files;
    // Only the first file that can be taken wakes the pool: one queued
    // before it is taken by a turn under way, or at the look its end brings.
    wake = _file_processing && (_out_of_band ? sync && _queued_sync_files == 1 : _files.size() == 1);
  }
  if (wake) wake_up_dispatcher();
}

bool rep_thread_provider_c::begin_at_once() {
  mtk_lock_c l(&_lock);
  if (_turn || _at_once || !_file_processing || _out_of_band || !_files.empty() || !_commands.empty()) return false;
  _at_once = true;
  return true;
}

void rep_thread_provider_c::end_at_once() {
  bool waiting;
  {
    mtk_lock_c l(&_lock);
    _at_once = false;
    waiting = !_commands.empty() || (_file_processing && !_files.empty());
  }
  if (waiting) wake_up_dispatcher();
}

void rep_thread_provider_c::clear_files() {
  std::vector<z_spool_file_c*> gone;
  {
    mtk_lock_c l(&_lock);
    for (auto it = _files.begin(); it != _files.end();) {
      const int32_t k = it->second->kind();
      if (k == zft_journal || k == zft_jour_map || k == zft_jour_bookmark) {
        gone.push_back(it->second);
        it = _files.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (z_spool_file_c* f : gone) f->release();
}

rep_thread_provider_c::taken_s& rep_thread_provider_c::taken_s::operator=(taken_s&& other) noexcept {
  if (this != &other) {
    release();
    files = std::move(other.files);
    commands = std::move(other.commands);
  }
  return *this;
}

void rep_thread_provider_c::taken_s::release() {
  std::deque<std::pair<uint64_t, z_spool_file_c*>> f;
  std::deque<std::pair<uint64_t, z_command_c*>> c;
  f.swap(files);
  c.swap(commands);
  for (auto& [source, file] : f) file->release();
  for (auto& [source, command] : c) delete command;
}

rep_thread_provider_c::taken_s rep_thread_provider_c::take_queued(bool clear_commands) {
  ZKTR_ENTRY("rep_thread_provider_c::thread_provider_clear");
  taken_s taken;
  mtk_lock_c l(&_lock);
  taken.files.swap(_files);
  _queued_sync_files = 0;
  if (clear_commands) {
    ZKTR_PRINT(TR_DEBUG, "Clearing commands");
    taken.commands.swap(_commands);
  }
  return taken;
}

bool rep_thread_provider_c::files_to_xml(xml_item_c* parent) {
  mtk_lock_c l(&_lock);
  for (auto& [s, f] : _files) {
    auto* item = new xml_item_c("File");
    item->set_attribute("Name", f->name().c_str());
    generic_links_n::link_before(item, parent, nullptr);
  }
  return true;
}

bool rep_thread_provider_c::files_from_xml(xml_item_c* parent, rep_spool_c* spool) {
  ZKTR_ENTRY("rep_thread_provider_c::files_from_xml");
  if (!parent || !spool) return false;
  for (xml_item_c* item = parent->first_child_item(); item; item = item->next_sibling_item()) {
    const char* name = item->attribute_text("Name");
    if (!item->name_equals("File") || !name) return false;
    auto* f = dynamic_cast<z_spool_file_c*>(spool->find_file_by_name(name));
    if (!f) return false;
    if (!f->take_restored_holder()) {
      ZKTR_PRINT(TR_ERROR, "Spool file %s is listed more often than it has holders\n", name);
      continue;
    }
    mtk_lock_c l(&_lock);
    _files.emplace_back(0, f);
  }
  return true;
}

bool rep_thread_provider_c::out_of_band() { return mtk_locked_copy(&_lock, _out_of_band); }

void rep_thread_provider_c::set_out_of_band(bool on) {
  {
    mtk_lock_c l(&_lock);
    _out_of_band = on;
    _queued_sync_files = 0;
    if (on)
      for (auto& [s, f] : _files)
        if (is_sync_kind(f->kind())) ++_queued_sync_files;
  }
  // Files held back while out of band may be taken now.
  if (!on) wake_up_dispatcher();
}

void rep_thread_provider_c::set_file_processing(bool on) {
  {
    mtk_lock_c l(&_lock);
    _file_processing = on;
  }
  if (on) wake_up_dispatcher();
}

size_t rep_thread_provider_c::queued_files() {
  mtk_lock_c l(&_lock);
  return _files.size();
}

size_t rep_thread_provider_c::queued_commands() {
  mtk_lock_c l(&_lock);
  return _commands.size();
}
