#include "replication/sync_job_preprocessor.h"

#include <unistd.h>

#include <algorithm>

#include "replication/kid_sync_file_sender.h"
#include "replication/rep_router.h"
#include "sync/bd_content_map.h"
#include "sync/sync_file_reader.h"
#include "sync/sync_job.h"
#include "sync/sync_pool.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file_mode.h"
#include "utl/thread_pool.h"

namespace {

std::string volume_mark_of(z_spool_file_c* file) {
  utl_stream_c mark;
  if (file->message().data() && file->message().data()->get_generic_value("volume_mark", mark) && mark.c_str() &&
      *mark.c_str())
    return mark.c_str();
  return "N/A";
}

}  // namespace

// ----- reading a job's file

regular_source_reader::regular_source_reader(kid_sync_file_sender_c* sender, const std::string& full_path)
    : _sender(sender), _path(full_path) {}

regular_source_reader::~regular_source_reader() = default;

bool regular_source_reader::read(char* buffer, uint64_t* length) {
  if (!_reader) {
    _reader = std::make_unique<sync_file_reader_c>(_sender->scenario_id(), _sender->own_index());
    if (!_reader->open(_path.c_str(), "r")) {
      // A file that is gone only loses its event.
      if (!source_gone(_reader->last_error())) _sender->source_unreadable(_path);
      _reader.reset();
      return false;
    }
  }
  const int64_t n = _reader->read(buffer, *length);
  if (n < 0) return false;
  *length = uint64_t(n);
  _position += uint64_t(n);
  return true;
}

uint64_t regular_source_reader::position() { return _reader ? _position : 0; }

// ----- maps of a job

regu_cnt_map_generator_c::regu_cnt_map_generator_c(kid_sync_file_sender_c* sender, sync_job_c* job)
    : _sender(sender), _job(job) {
  _next_file();
}

regu_cnt_map_generator_c::~regu_cnt_map_generator_c() {
  if (keep_temporary_maps) return;
  for (const std::string& path : temporary_maps) _sender->remove_temporary_map(path.c_str());
}

bool regu_cnt_map_generator_c::_next_file() {
  _transfer.reset();
  _reader.reset();
  _event_map = nullptr;
  _offset = 0;
  const auto& events = _job->events();
  while (_event < events.size() && events[_event]->get_type() != sync_job_event_c::update_file_t) ++_event;
  if (_event >= events.size()) return false;
  auto* u = dynamic_cast<file_update_sync_event_c*>(events[_event]);
  if (!u) {
    ++_event;
    return _next_file();
  }
  const std::string root = _sender->root_path(_job->root_dir());
  // A name that does not lie beneath the root is never read: its event goes.
  if (root.empty() || u->file_name.empty() || !sync_is_safe_relative_name(u->file_name)) {
    ZKTR_ENTRY("regu_cnt_map_generator_c::_next_file");
    ZKTR_PRINT(TR_ERROR, "Refusing to synchronise %s: not a name beneath the root directory\n", u->file_name.c_str());
    _sender->source_unreadable(u->file_name);
    _job->remove_event(u);
    return _next_file();
  }
  _full_path = kid_sync_file_sender_c::join_path(root, u->file_name);
  _transfer = std::make_unique<sync_file_send_info_s>();
  _transfer->path = _full_path;
  _transfer->event_number = u->event_number;
  _transfer->size = uint64_t(std::max<int64_t>(u->size, 0));
  _transfer->timestamp = u->mtime;
  _transfer->remove_on_replica = u->to_create;
  _reader = std::make_unique<regular_source_reader>(_sender, _full_path);
  auto* map = new bd_content_map_c(_sender->scenario_id(), _sender->own_index(), _full_path.c_str(),
                                   (u->mode.mode() & file_mode_c::s_sparse) != 0, _sender->kid_at_least_14());
  map->new_length = u->size;
  map->host = _sender->map_host();
  auto* b = new bin_diff_sync_event_c(u->file_name.c_str(), u->mtime, u->mode.mode(), map);
  b->size = u->size;
  b->to_create = u->to_create;
  b->mtime_ns = u->mtime_ns;
  b->uid = u->uid;
  b->gid = u->gid;
  b->set_acl(u->security());
  _job->replace_event(u, b);
  _event_map = map;
  uint32_t id32 = 0;
  uint64_t id64 = 0;
  utl_n::generate_unique_id(&id32, &id64);
  const std::string dummy = _sender->spool_dir() + "/m_sync_" + std::to_string(uint32_t(id64)) + ".dummy";
  map->map_file_name() = utl_stream_c();
  map->map_file_name() << dummy.c_str();
  if (map->save_on_disk(dummy.c_str())) temporary_maps.push_back(dummy);
  return true;
}

void regu_cnt_map_generator_c::_cancel_current() {
  ZKTR_ENTRY("regu_cnt_map_generator_c::_cancel_current");
  const auto& events = _job->events();
  sync_job_event_c* e = events[_event];
  const std::string name = e->file_name;
  const bool remove_on_replica = _transfer && _transfer->remove_on_replica;
  _job->remove_event(e);
  if (remove_on_replica) {
    auto* cancel = new file_cancel_sync_event_c(name.c_str(), true);
    _job->add_event(cancel);
    ZKTR_PRINT(TR_LOG, "Cancelled event type %s  #%u, file %s was replaced with new event type %s\n",
               sync_job_event_c::type_name(sync_job_event_c::update_file_t), unsigned(cancel->event_number),
               name.c_str(), sync_job_event_c::type_name(sync_job_event_c::cancel_t));
  }
}

int32_t regu_cnt_map_generator_c::create_cmap(content_map_c** out) {
  *out = nullptr;
  for (;;) {
    if (!_transfer) return job_end;
    auto map = std::make_unique<bd_single_entry_memory_cmap_c>(_sender->scenario_id(), _sender->own_index(),
                                                               _full_path.c_str());
    map->host = _sender->map_host();
    char* buffer = nullptr;
    uint64_t capacity = 0;
    if (!map->get_buffer(&buffer, &capacity)) return no_buffer;
    uint64_t n = capacity;
    if (!_reader->read(buffer, &n)) {
      // Unreadable: its event leaves the job (a new file keeps its place).
      _cancel_current();
      _next_file();
      continue;
    }
    const bool last = n < capacity;
    if (n == 0 && _offset > 0 && last) {
      // The file ended exactly at a buffer's start: nothing more to send.
      _event_map->new_length = int64_t(_offset);
      ++_event;
      _next_file();
      continue;
    }
    map->set_range(int64_t(_offset), n);
    map->new_length = last ? int64_t(_offset + n) : int64_t(std::max<uint64_t>(_transfer->size, _offset + n));
    if (last) _event_map->new_length = int64_t(_offset + n);
    _offset += n;
    if (last) {
      ++_event;
      _next_file();
    }
    *out = map.release();
    return map_made;
  }
}

// ----- one volume's task

job_task_c::job_task_c(kid_sync_file_sender_c* sender, sync_job_preprocessor_c* preprocessor, const std::string& mark)
    : file_sender_c(*sender), mark(mark), _sender(sender), _preprocessor(preprocessor) {}

job_task_c::~job_task_c() { file_sender_clear(); }

void job_task_c::forget_files() {
  mtk_lock_c l(&_lock);
  _current = nullptr;
  _queue.clear();
}

bool job_task_c::_prepare(bool& stop) {
  if (!_job) {
    auto job = std::make_unique<sync_job_c>(uint64_t(-1), false);
    const std::string path = _current->name();
    if (!job->from_xml(path.c_str())) {
      _notify("ER00117", {path});
      stop = false;
      return false;
    }
    _job = std::move(job);
    if (!_job->aggregate) _generator = std::make_unique<regu_cnt_map_generator_c>(_sender, _job.get());
  }
  if (_generator) {
    z_data_c* d = _current->message().data();
    for (;;) {
      if (abort) {
        stop = false;
        _generator.reset();
        _job.reset();
        return false;
      }
      content_map_c* map = nullptr;
      const int32_t r = _generator->create_cmap(&map);
      if (r == cnt_map_generator_c::map_made) {
        uint64_t recipient = _current->message().recipient_id();
        (void)d;
        _sender->add_sync_map(map, uint32_t(_job->root_dir()), recipient, zft_sync_file);
        continue;
      }
      if (r == cnt_map_generator_c::no_buffer) continue;
      break;
    }
    const std::string path = _current->name();
    if (!_job->to_xml(path.c_str(), nullptr)) {
      _notify("ER00116", {std::to_string(_job->job_id()), path});
      _generator.reset();
      _job.reset();
      stop = false;
      return false;
    }
    // The rewritten job names its maps; the sender removes them with the job.
    auto* generator = static_cast<regu_cnt_map_generator_c*>(_generator.get());
    _sender->note_temporary_maps(path, generator->temporary_maps);
    generator->keep_temporary_maps = true;
  }
  _current->message().set_usr_flg(1);
  _current->add_holder();
  _sender->add_file(_current);
  _generator.reset();
  _job.reset();
  return true;
}

void job_task_c::execute_task() {
  if (_get_next_current_file()) {
    bool stop = true;
    const bool prepared = _prepare(stop);
    if (prepared || !stop) {
      z_spool_file_c* file;
      {
        mtk_lock_c l(&_lock);
        file = _current;
        _current = nullptr;
      }
      if (file) file->release();
    }
  }
  bool idle;
  {
    mtk_lock_c l(&_lock);
    idle = !_current && _queue.empty();
  }
  if (idle) _preprocessor->task_finished(this);
}

// ----- the preprocessor

sync_job_preprocessor_c::sync_job_preprocessor_c(kid_sync_file_sender_c* sender) : _sender(sender) {
  cfg_value_c* v = cfg_find_value("MaxParallelSyncSendingTask", nullptr);
  _max_running = v ? v->as_uint() : ~uint64_t(0);
}

sync_job_preprocessor_c::~sync_job_preprocessor_c() {
  clear_tasks();
  if (_buffers) const_size_buffer_man_c::instance().unlock_and_delete_buffers();
}

void sync_job_preprocessor_c::add_task_job(z_spool_file_c* file) {
  if (!file) return;
  _reap();
  const std::string mark = volume_mark_of(file);
  mtk_lock_c l(&_lock);
  if (!_buffers) {
    const_size_buffer_man_c::instance().allocate_and_lock_buffers();
    _buffers = true;
  }
  auto it = _tasks.find(mark);
  if (it != _tasks.end()) {
    it->second->add_file(file);
    return;
  }
  auto* task = new job_task_c(_sender, this, mark);
  task->add_file(file);
  _tasks[mark] = task;
  if (_running.size() < _max_running) {
    _running.push_back(task);
    get_sync_thread_pool()->insert_task_executor(task);
    get_sync_thread_pool()->wake_up_dispatcher();
  } else {
    _waiting.push_back(task);
  }
}

void sync_job_preprocessor_c::task_finished(job_task_c* task) {
  job_task_c* next = nullptr;
  {
    mtk_lock_c l(&_lock);
    uint32_t wait = 0;
    // A clearing has taken it already, or new work arrived.
    auto it = _tasks.find(task->mark);
    if (it == _tasks.end() || it->second != task || task->has_waiting_tasks(&wait)) return;
    // Out of the pool now; deleted once its step has returned.
    task->leave_pool();
    _tasks.erase(task->mark);
    _running.erase(std::remove(_running.begin(), _running.end(), task), _running.end());
    _finished.push_back(task);
    if (!_waiting.empty() && _running.size() < _max_running) {
      next = _waiting.front();
      _waiting.pop_front();
      _running.push_back(next);
      get_sync_thread_pool()->insert_task_executor(next);
    }
  }
  if (next) get_sync_thread_pool()->wake_up_dispatcher();
}

void sync_job_preprocessor_c::_reap() {
  std::vector<job_task_c*> finished;
  {
    mtk_lock_c l(&_lock);
    finished.swap(_finished);
  }
  for (job_task_c* t : finished) {
    // Waits for the step that reported it finished.
    get_sync_thread_pool()->remove_task_executor(t);
    delete t;
  }
}

void sync_job_preprocessor_c::_clear(bool release) {
  std::vector<job_task_c*> tasks;
  {
    mtk_lock_c l(&_lock);
    for (auto& [mark, task] : _tasks) {
      task->abort = true;
      tasks.push_back(task);
    }
    _tasks.clear();
    _running.clear();
    _waiting.clear();
  }
  // Outside the lock: a running step may be reporting itself finished.
  for (job_task_c* t : tasks) {
    get_sync_thread_pool()->remove_task_executor(t);
    if (!release) t->forget_files();
    delete t;
  }
  _reap();
}

void sync_job_preprocessor_c::clear_tasks() { _clear(true); }

void sync_job_preprocessor_c::forget_files() { _clear(false); }

size_t sync_job_preprocessor_c::running() {
  mtk_lock_c l(&_lock);
  return _running.size();
}

size_t sync_job_preprocessor_c::waiting() {
  mtk_lock_c l(&_lock);
  return _waiting.size();
}
