#include "sync/spent_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "sync/file_sync_host.h"

spent_files_c::spent_files_c(file_sync_host_i* host) : _host(host) { _host->pool().insert_task_executor(this); }

spent_files_c::~spent_files_c() { finish(); }

void spent_files_c::add(z_spool_file_c* file) { add({file}); }

void spent_files_c::add(std::initializer_list<z_spool_file_c*> files) {
  std::vector<z_spool_file_c*> now;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(_lock);
    const bool was_empty = _files.empty();
    for (z_spool_file_c* f : files) {
      if (!f) continue;
      (_finished ? now : _files).push_back(f);
    }
    wake = was_empty && !_files.empty();
  }
  if (wake) wake_up_dispatcher();
  if (!now.empty()) _release(now);
}

void spent_files_c::finish() {
  // On return the pool runs this executor on no thread: nothing is released twice.
  _host->pool().remove_task_executor(this);
  std::vector<z_spool_file_c*> left;
  std::vector<std::string> emptied;
  {
    std::lock_guard<std::mutex> hold(_lock);
    _finished = true;
    left.swap(_files);
    left.insert(left.end(), _whole.begin(), _whole.end());
    _whole.clear();
    emptied.swap(_emptied);
  }
  _release(left);
  for (const std::string& path : emptied) (void)plat::fs().unlinkat(AT_FDCWD, path.c_str(), 0);
  std::lock_guard<std::mutex> hold(_lock);
  _removed += emptied.size();
}

size_t spent_files_c::released() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _released;
}

size_t spent_files_c::emptied() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _emptied.size() + _removed;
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
  // Outside the lock: each truncation may wait for the disk. An emptied file's
  // spool record goes now (a million files' records would hold tens of MiB
  // until the end), its name stays for the end; a file that cannot be emptied
  // is released whole there.
  std::vector<std::string> emptied;
  std::vector<z_spool_file_c*> whole;
  for (z_spool_file_c* f : now) {
    std::string host;
    // A file whose bytes were kept in memory was never written: empty already.
    if (plat::map_engine_path(_host->file_path(f), &host, false) && !host.empty() &&
        (_host->file_bytes(f) || plat::truncate_path(plat::fs(), host, 0))) {
      _host->release_file(f, true);
      emptied.push_back(std::move(host));
    } else {
      whole.push_back(f);
    }
  }
  std::lock_guard<std::mutex> hold(_lock);
  _released += emptied.size();
  _emptied.insert(_emptied.end(), std::make_move_iterator(emptied.begin()), std::make_move_iterator(emptied.end()));
  _whole.insert(_whole.end(), whole.begin(), whole.end());
}

void spent_files_c::_release(std::vector<z_spool_file_c*>& files) {
  // Outside the lock: a release of a file not emptied may wait for the disk.
  for (z_spool_file_c* f : files) _host->release_file(f, false);
  std::lock_guard<std::mutex> hold(_lock);
  _released += files.size();
  files.clear();
}
