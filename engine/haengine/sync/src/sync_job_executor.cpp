#include "sync/sync_job_executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "authentication/object_security.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/reboot.h"
#include "sync/in_place_mark.h"
#include "sync/reparse_points.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/serial_data.h"

namespace {

std::string error_text(uint32_t code) { return plat::win_error_text(code); }

bool is_attr_family(uint32_t type) {
  switch (type) {
    case sync_job_event_c::create_dir_t:
    case sync_job_event_c::change_attr_t:
    case sync_job_event_c::change_acl_t:
    case sync_job_event_c::update_file_t:
    case sync_job_event_c::bin_diff_t:
    case sync_job_event_c::sym_link_t:
    case sync_job_event_c::special_file_t: return true;
    default: return false;
  }
}

// A chunk length of the data file; false at its end or on a short read.
bool read_length(job_data_c* f, uint64_t* length) {
  char raw[8];
  const char* at = f->take(raw, 8);
  if (!at) return false;
  *length = be_n::get64(reinterpret_cast<const unsigned char*>(at));
  return true;
}

// A disk that takes nothing is full (ENOSPC: ERROR_DISK_FULL).
bool write_all(int fd, const char* data, uint64_t n) {
  if (plat::write_all(plat::fs(), fd, data, size_t(n))) return true;
  plat::set_last_error(plat::win_error_from_errno(errno));
  return false;
}

}  // namespace

void sync_job_driver_i::wait_between_passes(uint32_t ms) {
  plat::sleep_for_ms(ms);
}

// --- events on the replica ----------------------------------------------------

bool remove_sync_event_c::execute_self(sync_target_c& target) { return target.remove(file_name); }

bool rename_sync_event_c::execute_self(sync_target_c& target) { return target.rename(source_name, file_name); }

bool update_hlink_sync_event_c::execute_self(sync_target_c& target) {
  if (!link_root_path) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  sync_target_c link_root(*link_root_path, *link_root_path);
  return target.hard_link(link_root, link, file_name);
}

bool change_attr_sync_event_c::execute_self(sync_target_c& target) {
  ZKTR_ENTRY("change_attr_sync_event_c::execute_self");
  if (file_name.empty()) {
    ZKTR_PRINT(TR_DEBUG, "ignore \"hidden\" attribute for top level directory/drive %s, old mode 0x%x\n",
               target.base_path().c_str(), mode.hostmode());
    mode.set_zkmode(mode.mode() & ~uint32_t(file_mode_c::s_hidden));
  }
  // A stream has the attributes of its file.
  if (file_name.find(':') != std::string::npos) return true;
  return target.apply_attributes(file_name, *this);
}

bool acl_sync_event_c::_apply_acl(sync_target_c& target) {
  if (!_security || file_name.find(':') != std::string::npos) return true;
  return target.apply_security(file_name, *_security);
}

bool acl_sync_event_c::execute_self(sync_target_c& target) {
  return _apply_acl(target) && change_attr_sync_event_c::execute_self(target);
}

bool create_dir_sync_event_c::execute_self(sync_target_c& target) {
  if (!target.make_dir(file_name, false)) return false;
  return acl_sync_event_c::execute_self(target);
}

bool file_cancel_sync_event_c::execute_self(sync_target_c& target) {
  // A stream the master no longer has: nothing of it is made here (a plain
  // file would take its name).
  if (is_file && file_name.find(':', file_name.rfind('/') + 1) != std::string::npos) return true;
  struct stat st{};
  if (target.stat_of(file_name, &st)) return true;
  return is_file ? target.create_empty_file(file_name) : target.make_dir(file_name, false);
}

bool sym_link_sync_event_c::execute_self(sync_target_c& target) {
  ZKTR_ENTRY("sym_link_sync_event_c::execute_self");
  if (link.size() < 2) {
    plat::set_last_error(plat::ERROR_INVALID_DATA);
    return false;
  }
  const bool marked = link[1] == '(' || link[1] == ')';
  if (marked && link.size() < 4) {
    plat::set_last_error(plat::ERROR_INVALID_DATA);
    return false;
  }
  std::string t = marked ? link.substr(3) : link.substr(1);
  std::string host_target;
  std::string engine_target = t;
  if (link[0] == '*') {
    // Inside the root: the same place below this host's root.
    const char* sep = t.empty() || t.front() == '/' ? "" : "/";
    host_target = target.base_host() + sep + t;
    engine_target = target.base_path() + sep + t;
  } else {
    host_target = file_manipulation_n::link_host_target(t);
  }
  // The target may point anywhere; it is never followed when writing.
  return target.sym_link(host_target, engine_target, file_name, marked && link[1] == ')') &&
         change_attr_sync_event_c::execute_self(target);
}

bool special_file_sync_event_c::execute_self(sync_target_c& target) {
  ZKTR_ENTRY("special_file_sync_event_c::execute_self");
  std::string leaf;
  const int dir = target.open_parent(file_name, true, false, &leaf);
  if (dir < 0) {
    ZKTR_PRINT(TR_DEBUG, "Fail to create folder for special file %s\n", target.path_of(file_name).c_str());
  } else {
    ::close(dir);
  }
  if (!target.remove_file(file_name)) return false;
  // No device node is made from a peer's record: nothing stands there now,
  // and there are no attributes to apply.
  struct stat st{};
  if (!target.stat_of(file_name, &st)) return true;
  return change_attr_sync_event_c::execute_self(target);
}

bool job_data_c::is_open() const { return _bytes || (_file && _file->is_open()); }

const char* job_data_c::name() const { return _file ? _file->name() : _name; }

int64_t job_data_c::tell() const { return _file ? _file->tell() : int64_t(_at); }

bool job_data_c::seek(int64_t at) {
  if (_file) return _file->seek(at);
  if (!_bytes || at < 0 || uint64_t(at) > _bytes->size()) return false;
  _at = uint64_t(at);
  return true;
}

const char* job_data_c::take(char* buffer, uint64_t n) {
  if (_file) return _file->read(buffer, int64_t(n)) == int64_t(n) ? buffer : nullptr;
  if (!_bytes || n > _bytes->size() - _at) return nullptr;
  const uint64_t piece = _bytes->piece_size();
  const std::vector<char*>& pieces = _bytes->pieces();
  if (_at % piece + n <= piece) {
    const char* at = pieces[_at / piece] + _at % piece;
    _at += n;
    return at;
  }
  // Across pieces: put together in the caller's buffer.
  for (uint64_t done = 0; done < n;) {
    const uint64_t off = _at % piece, part = std::min(piece - off, n - done);
    std::memcpy(buffer + done, pieces[_at / piece] + off, part);
    done += part;
    _at += part;
  }
  return buffer;
}

uint32_t job_data_c::last_error() const { return _file ? _file->last_error() : 0; }

void file_update_sync_event_c::set_aggregate_info(job_data_c* data_file, memory_buffer_mng_i* buffers) {
  aggregate_file = data_file;
  aggregate_buffers = buffers;
  if (data_offset == -1 && data_file) data_offset = data_file->tell();
}

bool acl_sync_event_c::_apply_acl_to(sync_target_c& target, int fd) {
  return !_security || target.apply_security_to(fd, *_security);
}

bool file_update_sync_event_c::execute_self(sync_target_c& target) {
  if (sync_flags & flag_nothing) return true;
  // The transport wrote the whole file before this event: a copy that once took
  // in-place writes is whole again, and a mark left on it would make every later
  // walk see it changed.
  if (!aggregate_file || !aggregate_file->is_open())
    return acl_sync_event_c::execute_self(target) && target.complete_in_place(file_name);
  int fd = -1;
  bool created = false, found = false;
  if (!_extract(target, &fd, &created, &found)) return false;
  if (fd < 0) return acl_sync_event_c::execute_self(target);
  // The file just written is still open: its security and attributes go
  // through the descriptor, not another walk of its path.
  struct closer_s {
    int fd;
    ~closer_s() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // A file this event made exclusively carries no in-place mark: no look for one.
  // A security descriptor may change the owner and mode a create gave it.
  const bool done = _apply_acl_to(target, fd) &&
                    target.apply_attributes_to(fd, *this, created, created && !security()) &&
                    (created || in_place_mark_n::clear(fd) || (plat::set_last_error_from_errno(), false));
  // Only the file's own inode changed: its descriptor serves the flush.
  if (done && found && target.hand_over(fd)) closer.fd = -1;
  return done;
}

bool bin_diff_sync_event_c::execute_self(sync_target_c& target) {
  // The blocks came before this event, which sets the file's time last: the
  // copy written in place is complete now.
  return file_update_sync_event_c::execute_self(target) && target.complete_in_place(file_name);
}

bool file_update_sync_event_c::_extract(sync_target_c& target, int* kept_fd, bool* created, bool* found) {
  ZKTR_ENTRY("file_update_sync_event_c::execute_self");
  const char* data_name = aggregate_file->name();
  const bool stream = (sync_flags & flag_stream) && file_name.find(':') != std::string::npos;
  if (stream && (sync_flags & flag_dir_stream) && file_name.front() != ':') {
    const std::string dir = file_name.substr(0, file_name.find(':', file_name.rfind('/') + 1));
    if (!target.make_dir(dir, false)) {
      ZKTR_PRINT(TR_ERROR, "Unable to create directory %s to extract %s, err=%s\n", target.path_of(dir).c_str(),
                 data_name, error_text(plat::last_error()).c_str());
      return false;
    }
  }
  int fd = -1;
  int64_t kept_size = 0;  // a file written over in place: its old size
  if (stream) {
    std::string host;
    if (!target.stream_data_path(file_name, &host)) return false;
    fd = plat::fs().open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) plat::set_last_error_from_errno();
  } else {
    fd = target.open_for_write(file_name, created, &kept_size, found);
  }
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s to extract %s, current state: %s\n",
               target.path_of(file_name).c_str(), data_name, "open");
    return false;
  }
  struct closer_s {
    int fd;
    ~closer_s() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  const uint64_t max = sync_job_max_size_for_aggregation();
  char* buffer = aggregate_buffers ? static_cast<char*>(aggregate_buffers->get_buffer(max)) : nullptr;
  if (!buffer) {
    ZKTR_PRINT(TR_WARNING, "Unable to acquire buffer, length=0x%.8x, file=%s\n", unsigned(max),
               target.path_of(file_name).c_str());
    plat::set_last_error(plat::ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  if (data_offset >= 0 && !aggregate_file->seek(data_offset)) {
    ZKTR_PRINT(TR_WARNING, "failed to seek offset, offset=0x%.8x, file=%s\n", unsigned(data_offset),
               target.path_of(file_name).c_str());
    return false;
  }
  // Every file's run ends with a zero length: a data file that ends before
  // it was cut on its way, and the file would be left short.
  const auto cut = [&] {
    ZKTR_PRINT(TR_ERROR, "data missed, %s to extract %s, err=%s\n", target.path_of(file_name).c_str(), data_name,
               "the data file ends before the file's end mark");
    plat::set_last_error(plat::ERROR_HANDLE_EOF);
    return false;
  };
  uint64_t length = 0;
  if (!read_length(aggregate_file, &length)) return cut();
  bool security_chunk = (sync_flags & flag_security_chunk) != 0;
  if (security_chunk && length == 0) {
    security_chunk = false;
    if (!read_length(aggregate_file, &length)) return cut();
  }
  uint64_t written = 0;
  while (length != 0) {
    // The reader's buffer holds one chunk of the agreed size; a longer one
    // is refused instead of read past it.
    if (length > max) {
      ZKTR_PRINT(TR_ERROR, "data missed, %s to extract %s, err=%s\n", target.path_of(file_name).c_str(), data_name,
                 "chunk longer than MaxSizeForAggregation");
      plat::set_last_error(plat::ERROR_INVALID_DATA);
      return false;
    }
    const char* chunk = aggregate_file->take(buffer, length);
    if (!chunk) {
      ZKTR_PRINT(TR_ERROR, "data missed, %s to extract %s, err=%s\n", target.path_of(file_name).c_str(), data_name,
                 error_text(aggregate_file->last_error()).c_str());
      plat::set_last_error(plat::ERROR_HANDLE_EOF);
      return false;
    }
    if (security_chunk) {
      security_chunk = false;
      base_serial_data_c in(chunk, length);
      in.rewind();
      file_security_c sec;
      if (sec.descriptor().unserialize(in, false)) set_acl(&sec);
    } else {
      if (!write_all(fd, chunk, length)) {
        ZKTR_PRINT(TR_ERROR, "unable to process data (len: 0x%.8x) %s to extract %s, err=%s\n", unsigned(length),
                   target.path_of(file_name).c_str(), data_name, error_text(plat::last_error()).c_str());
        return false;
      }
      written += length;
    }
    if (!read_length(aggregate_file, &length)) return cut();
  }
  if ((int64_t(written) < size || int64_t(written) < kept_size) && plat::fs().ftruncate(fd, off_t(written)) != 0) {
    plat::set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "unable to truncate from (len: 0x%.8x) to (len: 0x%.8x) for %s, err=%s\n", unsigned(size),
               unsigned(written), target.path_of(file_name).c_str(), error_text(plat::last_error()).c_str());
    return false;
  }
  // No flush per file: the replica flushes the root once before it reports it synchronised.
  // A stream's descriptor is its data file's; a stream takes no attributes.
  if (file_name.find(':') == std::string::npos) {
    *kept_fd = fd;
    closer.fd = -1;
  }
  return true;
}

void file_update_sync_event_c::on_skip_self() {
  ZKTR_ENTRY("file_update_sync_event_c::on_skip_self");
  if (!aggregate_file || !aggregate_file->is_open()) return;
  if (data_offset >= 0 && !aggregate_file->seek(data_offset)) {
    ZKTR_PRINT(TR_ERROR, "skip event 1, failed to seek offset, offset=0x%.8x, file=%s\n", unsigned(data_offset),
               file_name.c_str());
    return;
  }
  // A flagged security chunk may be announced by a zero length of its own.
  bool leading_zero_allowed = (sync_flags & flag_security_chunk) != 0;
  uint64_t length = 0;
  while (read_length(aggregate_file, &length)) {
    if (length == 0) {
      if (leading_zero_allowed) {
        leading_zero_allowed = false;
        continue;
      }
      break;
    }
    leading_zero_allowed = false;
    const int64_t at = aggregate_file->tell();
    if (length > uint64_t(INT64_MAX - at) || !aggregate_file->seek(at + int64_t(length))) {
      ZKTR_PRINT(TR_ERROR, "skip event 2, failed to seek offset, offset=0x%.8x, file=%s\n", unsigned(at),
                 file_name.c_str());
      return;
    }
  }
}

// --- the executor ---------------------------------------------------------------

sync_job_executor_c::sync_job_executor_c(sync_job_driver_i* driver)
    : _driver(driver), _settings(driver->executor_settings()) {
  // A limit of 0 would never let a refused event finish.
  if (_settings.attempt_limit < 1) _settings.attempt_limit = 1;
}

sync_job_executor_c::~sync_job_executor_c() = default;

bool sync_job_executor_c::execute_job(sync_job_c& job) {
  ZKTR_ENTRY("sync_job_executor_c::execute_job");
  ZKTR_PRINT(TR_DEBUG, "Executing job id %u\n", job.job_id());
  _compression_seen.assign(job.events().size(), false);
  uint64_t total = 0;
  bool result = true;
  for (;;) {
    uint64_t finished = 0;
    if (!_execute_job(job, &finished)) result = false;
    total += finished;
    if (total >= job.events().size()) break;
    _driver->wait_between_passes(_settings.pass_interval_ms);
  }
  ZKTR_PRINT(TR_DEBUG, "Finished execution of job id %u\n", job.job_id());
  return result;
}

namespace {

// The host names of the events of job not yet applied that may write a file over in place.
std::vector<std::string> overwrite_names(const sync_job_c& job) {
  std::vector<std::string> names;
  for (const sync_job_event_c* e : job.events())
    if (!e->done && e->get_type() == sync_job_event_c::update_file_t && e->names_are_safe() &&
        e->file_name.find(':') == std::string::npos)
      names.push_back(plat::host_name(e->file_name));
  return names;
}

}  // namespace

bool overwrite_keep_c::kept(sync_job_driver_i* driver, const std::string& root_host) {
  std::unique_lock<std::mutex> hold(_lock);
  _answered.wait(hold, [&] { return _state != 2; });
  if (_state) return _state > 0;
  _state = 2;
  hold.unlock();
  const bool kept = driver->before_overwrites(root_host, _names);
  hold.lock();
  _state = kept ? 1 : -1;
  hold.unlock();
  _answered.notify_all();
  return kept;
}

void sync_job_executor_c::share_overwrite_keep(sync_job_c& job) {
  job.overwrite_keep = std::make_shared<overwrite_keep_c>(overwrite_names(job));
}

bool sync_job_executor_c::place_job_data(sync_job_c& job) {
  if (!job.aggregate || !job.aggregate_bytes) return false;
  job_data_c data(job.aggregate_bytes.get(), job.aggregate_file.c_str());
  std::vector<int64_t> places;
  places.reserve(job.events().size());
  for (const sync_job_event_c* e : job.events()) {
    if (e->get_type() != sync_job_event_c::update_file_t || e->done) return false;
    const auto* u = static_cast<const file_update_sync_event_c*>(e);
    if (u->data_offset != -1 || (u->sync_flags & file_update_sync_event_c::flag_stream)) return false;
    places.push_back(data.tell());
    // Such an event reads nothing: the next one's data begin here too.
    if (u->sync_flags & file_update_sync_event_c::flag_nothing) continue;
    // A file's run: lengths and their chunks to a zero length; a flagged
    // security chunk may be announced by a zero length of its own.
    bool leading_zero = (u->sync_flags & file_update_sync_event_c::flag_security_chunk) != 0;
    for (;;) {
      uint64_t length = 0;
      if (!read_length(&data, &length)) return false;
      if (length == 0) {
        if (!leading_zero) break;
        leading_zero = false;
        continue;
      }
      leading_zero = false;
      const int64_t at = data.tell();
      if (length > uint64_t(INT64_MAX - at) || !data.seek(at + int64_t(length))) return false;
    }
  }
  for (size_t i = 0; i < places.size(); ++i)
    static_cast<file_update_sync_event_c*>(job.events()[i])->data_offset = places[i];
  return true;
}

bool sync_job_executor_c::_execute_job(sync_job_c& job, uint64_t* finished) {
  ZKTR_ENTRY("sync_job_executor_c::_execute_job");
  *finished = 0;
  std::string root;
  if (!_driver->root_dir_path(job.root_dir(), &root)) {
    // Nothing of the job can be placed.
    for (sync_job_event_c* e : job.events()) {
      if (e->done) continue;
      e->done = 1;
      ++*finished;
      const char* name = sync_job_event_c::type_name(e->get_type());
      _driver->notifications().notify("ER00127", {name ? name : "", e->file_name});
      _driver->change_not_applied(e->file_name, "its root directory is not on this host");
    }
    return false;
  }
  sync_target_c root_target(root, root);
  // Files written one after another mostly share their directory: it stays
  // open between them, and is dropped before any other kind of event, which
  // may move or remove directories.
  root_target.keep_parent(true);
  // Files found at the pass's names are written over in place once the driver
  // keeps those names for a crash; asked at the first such file.
  int kept_names = 0;  // 1 kept, -1 refused
  root_target.overwrite_in_place([&] {
    if (!kept_names) {
      const bool kept = job.overwrite_keep ? job.overwrite_keep->kept(_driver, root_target.base_host())
                                           : _driver->before_overwrites(root_target.base_host(), overwrite_names(job));
      kept_names = kept ? 1 : -1;
    }
    return kept_names > 0;
  });
  root_target.keep_written([this, root_dir = job.root_dir()](int fd) {
    return _handed = _driver->written_through(root_dir, fd);
  });
  // Events relative to the root share its opened target for the pass.
  struct pass_root_s {
    sync_target_c*& slot;
    ~pass_root_s() { slot = nullptr; }
  } pass_root{_pass_root = &root_target};
  // The statistics take the pass's applied events at its end, not one call
  // (two locks) a file.
  struct counted_s {
    sync_job_driver_i* driver;
    uint64_t root, events = 0, bytes = 0;
    ~counted_s() {
      if (events) driver->update_overall_data(root, events, bytes);
    }
  } counted{_driver, job.root_dir()};
  bool result = true;
  FILE_c data_file;
  // The received bytes when the receiver kept them, else the data file.
  job_data_c data =
      job.aggregate_bytes ? job_data_c(job.aggregate_bytes.get(), job.aggregate_file.c_str()) : job_data_c(&data_file);
  bool data_tried = job.aggregate_bytes != nullptr;
  // Made once a pass, and only for a job with links: most jobs have none.
  _link_roots.clear();
  for (size_t i = 0; i < job.events().size(); ++i) {
    sync_job_event_c* e = job.events()[i];
    if (e->done) continue;
    const uint32_t type = e->get_type();
    if (type != sync_job_event_c::update_file_t) root_target.forget_parent();
    if (is_attr_family(type) && !_compression_seen[i]) {
      _compression_seen[i] = true;
      auto* a = static_cast<change_attr_sync_event_c*>(e);
      if (!_settings.replicate_compression) {
        a->apply_compression = false;
      } else if (a->mode.hostmode() & zk_attr_compressed) {
        // The host's file systems compress nothing on request.
        a->apply_compression = false;
        _driver->notifications().notify("ER08028", {root_target.path_of(e->file_name)});
      } else {
        a->apply_compression = true;
      }
    }
    if (job.aggregate && type == sync_job_event_c::update_file_t) {
      if (!data_tried) {
        data_tried = true;
        // Read ahead in large blocks: each file's data starts where the one
        // before ended, and a seek per file would drop and read the stream's
        // small buffer again.
        if (!data_file.open(job.aggregate_file.c_str(), "r", nullptr, open_sequential_scan | open_pre_read))
          ZKTR_PRINT(TR_ERROR, "Unable to open aggregate data file %s\n", job.aggregate_file.c_str());
      }
      static_cast<file_update_sync_event_c*>(e)->set_aggregate_info(data.is_open() ? &data : nullptr,
                                                                    _driver->buffer_provider());
    }
    if (type == sync_job_event_c::update_hlink_t) {
      auto* h = static_cast<update_hlink_sync_event_c*>(e);
      h->link_root_path = nullptr;
      // Sized before the first pointer into it is taken; never again in the pass.
      if (_link_roots.empty()) _link_roots.resize(job.events().size());
      if (_driver->root_dir_path(h->link_root_index, &_link_roots[i])) h->link_root_path = &_link_roots[i];
    }
    if ((type == sync_job_event_c::change_attr_t || type == sync_job_event_c::change_acl_t) &&
        _driver->keep_archive_attribute()) {
      uint32_t now = 0;
      if (e->names_are_safe() && root_target.attributes_of(e->file_name, &now)) {
        auto* a = static_cast<change_attr_sync_event_c*>(e);
        const uint32_t word = (a->mode.mode() & ~uint32_t(file_mode_c::s_archive)) |
                              ((now & zk_attr_archive) ? uint32_t(file_mode_c::s_archive) : 0);
        a->mode.set_zkmode(word);
      }
    }
    // An aggregate job's file update has its content only in the job's data
    // file: without it the file would keep its old bytes under the new time.
    const bool no_data = job.aggregate && type == sync_job_event_c::update_file_t && !data.is_open();
    if (no_data) plat::set_last_error(plat::ERROR_FILE_NOT_FOUND);
    if (!no_data && _execute_event(job, *e, root)) {
      e->done = 1;
      ++*finished;
      if (type == sync_job_event_c::remove_t || type == sync_job_event_c::change_attr_t ||
          type == sync_job_event_c::change_acl_t) {
        ++counted.events;
      } else if (type == sync_job_event_c::update_file_t || type == sync_job_event_c::bin_diff_t) {
        ++counted.events;
        counted.bytes += uint64_t(static_cast<file_update_sync_event_c*>(e)->size);
      }
      _driver->report_on_job_event(_driver->host_index(), job.root_dir(), *e);
      continue;
    }
    const uint32_t error = plat::last_error();
    e->on_skip_self();
    if (error == plat::ERROR_ACCESS_DENIED || error == plat::ERROR_SHARING_VIOLATION) {
      if (++e->attempts >= _settings.attempt_limit) e->done = 1;
    } else {
      e->done = 1;
    }
    if (!e->done) continue;
    ++*finished;
    // Made only for a failed event: made for every file it cost allocations.
    const std::string target_path = root_target.path_of(e->file_name);
    // Deletion at the next start gets only a name whose parents lie beneath
    // the root without a link: the list is carried out by path.
    if (type == sync_job_event_c::remove_t && e->names_are_safe()) {
      std::string leaf;
      const int parent = root_target.open_parent(e->file_name, false, false, &leaf);
      if (parent >= 0) {
        ::close(parent);
        if (_p2v_need_reboot(target_path)) return true;
      }
    }
    ZKTR_PRINT(TR_ERROR, "%s of %s failed, err=%s\n", sync_job_event_c::type_name(type), target_path.c_str(),
               error_text(error).c_str());
    _driver->notifications().notify("ER00127", {sync_job_event_c::type_name(type), target_path});
    _driver->change_not_applied(target_path, error_text(error));
    result = false;
  }
  return result;
}

bool sync_job_executor_c::_execute_event(sync_job_c& job, sync_job_event_c& event, const std::string& root) {
  // Names come from the parent: a name that could leave the root is a
  // failed event, never a write elsewhere.
  if (!event.names_are_safe()) {
    plat::set_last_error(plat::ERROR_INVALID_NAME);
    return false;
  }
  const std::string base = _driver->base_path_of(root, event.file_name);
  // The pass's root target when the event is relative to the root (a look-up
  // of the volume table and an open less per event).
  const bool shared = _pass_root && base == root && _pass_root->base_path() == root;
  // A file update of the root's target may give its file's descriptor to the
  // driver instead of its name: told once it ran, the name only when it did not.
  const bool may_hand = shared && event.get_type() == sync_job_event_c::update_file_t && !_settings.replace_by_rename;
  _handed = false;
  if (!may_hand) _note_writes(job.root_dir(), event, base == root);
  struct note_after_s {
    sync_job_executor_c* self;
    bool on;
    uint64_t root_dir;
    const sync_job_event_c& event;
    ~note_after_s() {
      if (on && !self->_handed) self->_note_writes(root_dir, event, true);
    }
  } note_after{this, may_hand, job.root_dir(), event};
  std::optional<sync_target_c> own;
  if (!shared) own.emplace(base, root);
  sync_target_c& target = shared ? *_pass_root : *own;
  if (!target.is_open()) return false;
  if (base == root && !_driver->before_change(target, event)) return false;
  if (event.get_type() == sync_job_event_c::update_file_t && _settings.replace_by_rename) {
    std::optional<sync_target_c> own_root;
    if (!_pass_root || _pass_root->base_path() != root) own_root.emplace(root, root);
    const sync_target_c& root_target = own_root ? *own_root : *_pass_root;
    const std::string sync_file =
        ".zktmp/" + std::to_string(job.job_id()) + "_" + std::to_string(event.event_number) + ".7";
    if (!target.rename_in_from(root_target, sync_file, event.file_name)) return false;
  }
  return event.execute_self(target);
}

void sync_job_executor_c::_note_writes(uint64_t root_dir, const sync_job_event_c& event, bool beneath_root) {
  if (!beneath_root) return _driver->writes(root_dir, nullptr);
  _driver->writes(root_dir, &event.file_name);
  // A rename changes the directory it leaves as well.
  if (event.get_type() == sync_job_event_c::rename_t)
    _driver->writes(root_dir, &static_cast<const rename_sync_event_c&>(event).source_name);
}

size_t sync_job_executor_c::set_dir_times(uint64_t root_dir, std::vector<sync_dir_time_s>& times) {
  ZKTR_ENTRY("sync_job_executor_c::set_dir_times");
  std::string root;
  if (times.empty() || !_driver->root_dir_path(root_dir, &root)) return 0;
  // Deepest first: each directory's time is set after everything beneath it,
  // as a copy that walks back up sets them.
  // Each name's depth counted once: a root of millions of directories sorts
  // them by a number.
  std::vector<std::pair<size_t, size_t>> order;  // depth, place
  order.reserve(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    const std::string& n = times[i].name;
    order.emplace_back(n.empty() ? 0 : 1 + size_t(std::count(n.begin(), n.end(), '/')), i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<sync_dir_time_s> sorted;
  sorted.reserve(times.size());
  for (const auto& [depth, i] : order) sorted.push_back(std::move(times[i]));
  times.swap(sorted);
  sync_target_c root_target(root, root);
  size_t set = 0;
  for (const sync_dir_time_s& d : times) {
    const std::string base = _driver->base_path_of(root, d.name);
    std::optional<sync_target_c> own;
    if (base != root) own.emplace(base, root);
    const sync_target_c& target = own ? *own : root_target;
    bool changed = false;
    const bool done = target.is_open() && target.set_dir_time(d.name, d.mtime, d.mtime_ns, &changed);
    // Told even when it failed: a time written part way is still a write.
    if (changed || own) _driver->writes(root_dir, own ? nullptr : &d.name);
    if (done) {
      ++set;
      continue;
    }
    const uint32_t error = plat::last_error();
    // A directory gone since its job (a later change removed it) has no time to take.
    ZKTR_PRINT(error == plat::ERROR_FILE_NOT_FOUND ? TR_DEBUG : TR_WARNING,
               "Time of directory %s not set, err=%s\n", target.path_of(d.name).c_str(), error_text(error).c_str());
  }
  return set;
}

bool sync_job_executor_c::_p2v_need_reboot(const std::string& path) {
  ZKTR_ENTRY("sync_job_executor_c::_p2v_need_reboot");
  if (!_driver->is_full_system_restore()) return false;
  if (!plat::schedule_delete(path)) return false;
  ZKTR_PRINT(TR_DEBUG, "file name %s is blocked by other process, it will be removed after reboot.", path.c_str());
  _driver->set_reboot_required(true);
  return true;
}
