#include "sync/spent_files.h"

#include <unistd.h>

#include "platform/volumes.h"
#include "sync/file_sync_host.h"

spent_files_c::spent_files_c(file_sync_host_i* host) : _host(host) { _host->pool().insert_task_executor(this); }

spent_files_c::~spent_files_c() { finish(); }

void spent_files_c::add(z_spool_file_c* file) {
  if (!file) return;
  bool queued = false, wake = false;
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_finished) {
      wake = _files.empty();
      _files.push_back(file);
      queued = true;
    }
  }
  if (wake) wake_up_dispatcher();
  if (queued) return;
  std::vector<z_spool_file_c*> now{file};
  _release(now);
}

void spent_files_c::finish() {
  // On return the pool runs this executor on no thread: nothing is released twice.
  _host->pool().remove_task_executor(this);
  std::vector<z_spool_file_c*> left;
  {
    std::lock_guard<std::mutex> hold(_lock);
    _finished = true;
    left.swap(_emptied);
    left.insert(left.end(), _files.begin(), _files.end());
    _files.clear();
  }
  _release(left);
}

size_t spent_files_c::released() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _released;
}

size_t spent_files_c::emptied() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _emptied.size();
}

bool spent_files_c::has_waiting_tasks(uint32_t*) {
  std::lock_guard<std::mutex> hold(_lock);
  return !_files.empty();
}

void spent_files_c::execute_task() {
  std::vector<z_spool_file_c*> now;
  {
    std::lock_guard<std::mutex> hold(_lock);
    now.swap(_files);
  }
  // Outside the lock: each truncation may wait for the disk. A file that
  // cannot be emptied keeps its blocks until its release.
  for (z_spool_file_c* f : now) {
    std::string host;
    if (plat::map_engine_path(_host->file_path(f), &host, false) && !host.empty())
      (void)::truncate(host.c_str(), 0);
  }
  std::lock_guard<std::mutex> hold(_lock);
  _emptied.insert(_emptied.end(), now.begin(), now.end());
}

void spent_files_c::_release(std::vector<z_spool_file_c*>& files) {
  // Outside the lock: a release of a file not emptied may wait for the disk.
  for (z_spool_file_c* f : files) _host->release_file(f, false);
  std::lock_guard<std::mutex> hold(_lock);
  _released += files.size();
  files.clear();
}
