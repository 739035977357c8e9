// How one synchronisation file leaves a kid's synchronisation sender: whole,
// as a binary difference against the kid's map, as a content map, or many
// small files aggregated into one stream.
#include "replication/kid_sync_file_sender.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "authentication/object_security.h"
#include "notifier/notif_mode.h"
#include "platform/beneath_mount.h"
#include "platform/byte_order.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/open_file_limit.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "replication/sync_job_preprocessor.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "sync/bd_content_map.h"
#include "sync/block_snapshot.h"
#include "sync/file_allocation.h"
#include "sync/sync_file_reader.h"
#include "sync/sync_job.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/base_stats.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/file_mode.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

// A name whose last component holds a colon names a stream ("f:s:$DATA").
bool names_stream(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return name.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

bool put_bytes(job_data_out_i& out, const void* bytes, size_t n) {
  char* to = out.room(n);
  if (!to) return false;
  std::memcpy(to, bytes, n);
  return out.keep(n);
}

bool write_length(job_data_out_i& out, uint64_t n) {
  unsigned char b[8];
  be_n::put64(b, n);
  return put_bytes(out, b, 8);
}

// The stream a send reads as it goes: written through the read buffer.
class memory_out_c final : public job_data_out_i {
 public:
  memory_out_c(memory_file_c& file, std::vector<char>& buffer) : _file(file), _buffer(buffer) {}
  uint64_t size() override { return uint64_t(_file.size()); }
  char* room(size_t n) override {
    if (_buffer.size() < n) _buffer.resize(n);
    return _buffer.data();
  }
  bool keep(size_t k) override {
    _file.seek(_file.size());
    return _file.write(_buffer.data(), k) == int64_t(k);
  }
  void cut(uint64_t size) override { _file.truncate(size); }

 private:
  memory_file_c& _file;
  std::vector<char>& _buffer;
};

// A job's own bytes: each file read straight into them.
class bytes_out_c final : public job_data_out_i {
 public:
  explicit bytes_out_c(job_data_bytes_t& bytes) : _bytes(bytes) {}
  uint64_t size() override { return _used; }
  char* room(size_t n) override {
    if (_bytes.size() - _used < n) {
      // Within the mapping the bytes are only marked used (not zeroed);
      // past it they grow by half.
      const size_t need = _used + n;
      _bytes.resize(need <= _bytes.capacity() ? _bytes.capacity()
                                               : std::max(need, _bytes.size() + std::max<size_t>(_bytes.size() / 2, 64 << 10)));
    }
    return _bytes.data() + _used;
  }
  bool keep(size_t k) override {
    _used += k;
    return true;
  }
  void cut(uint64_t size) override { _used = size_t(size); }

 private:
  job_data_bytes_t& _bytes;
  size_t _used = 0;
};

}  // namespace

bool kid_sync_file_sender_c::_send_sync_file(bool& stop, sync_file_send_info_s& transfer) {
  if (transfer.map) return _send_bin_diff_file(stop, transfer);
  return _send_whole_sync_file(stop, transfer);
}

void kid_sync_file_sender_c::source_unreadable(const std::string& name) {
  _notify("ER00157", {name});
  _peer_out_of_step(name, "it could not be read on this host");
}

bool kid_sync_file_sender_c::_open_file_for_whole_sync(const std::string& path, uint64_t dir,
                                                       sync_file_reader_c& reader,
                                                       bool& stream, uint32_t& attributes, uint32_t open_flags) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_open_file_for_whole_sync");
  if (reader.is_open()) return true;
  // Names of a job lie beneath its root; a job file left damaged in the
  // spool must not make this host send anything else.
  if (!sync_is_safe_relative_name(path) || path.empty()) {
    ZKTR_PRINT(TR_ERROR, "Refusing to synchronise %s: not a name beneath the root directory\n", path.c_str());
    source_unreadable(path);
    return false;
  }
  const std::string root = root_path(dir);
  if (root.empty()) {
    source_unreadable(path);
    return false;
  }
  const std::string full = join_path(root, path);
  stream = path.find(':') != std::string::npos;
  attributes = 0;
  std::string source = full;
  if (stream) {
    bool owner_is_dir = false;
    if (!stream_data_path(root, path, &source, &owner_is_dir)) {
      const uint32_t error = plat::last_error();
      if (!source_gone(error)) source_unreadable(full);
      ZKTR_PRINT(TR_WARNING, "Unable to find stream %s for synchronisation (%u)\n", full.c_str(), unsigned(error));
      return false;
    }
    if (owner_is_dir) attributes |= zk_attr_directory;
  }
  if (!reader.open(source.c_str(), "r", nullptr, open_flags)) {
    const uint32_t error = reader.last_error();
    // A file that is gone is not the user's concern: its event is cancelled.
    if (!source_gone(error)) source_unreadable(full);
    ZKTR_PRINT(TR_WARNING, "Unable to open %s for synchronisation (%u)\n", full.c_str(), unsigned(error));
    return false;
  }
  return true;
}

bool kid_sync_file_sender_c::_send_whole_sync_file(bool& stop, sync_file_send_info_s& transfer) {
  sync_file_reader_c reader(_scenario_id, _own_index);
  bool stream = false;
  uint32_t attributes = 0;
  // Positioned reads of the packets, as the aggregated files' (a stream read a
  // packet in eight calls after two seeks).
  if (!_open_file_for_whole_sync(transfer.path, _job_dir(), reader, stream, attributes, open_raw_handle)) {
    stop = false;
    return false;
  }
  z_file_c message(zft_sync_file, &reader, _job_message().route(), _job_message().recipient_id());
  if (_compress) message.set_compr(z_file_c::compr_while_sending);
  z_data_c* d = message.data();
  if (_sync_with_replacement) {
    d->add_generic_value("JobID", static_cast<unsigned int>(_current_job->job_id()));
    d->add_generic_value("ID", static_cast<unsigned long long>(transfer.event_number));
  } else {
    d->add_generic_value("RelPath", transfer.path.c_str());
  }
  d->add_generic_value("Directory", static_cast<unsigned long long>(_job_dir()));
  d->add_generic_value("FileSize", static_cast<long long>(transfer.size));
  if (transfer.remove_on_replica) d->add_generic_value("is_remove_file_on_replica", true);
  if (int64_t(transfer.size) > basic_file_c::threshold_for_file_no_buffering())
    d->add_generic_value("FILE_FLAG_NO_BUFFERING", true);
  d->add_generic_value("ScenarioID", static_cast<unsigned int>(_scenario_id));
  if (rep_router_c* r = router(); r && r->is_full_system_restore()) d->add_generic_value("is_p2v_backward", true);
  if (stream) {
    d->add_generic_value("stream_file", true);
    d->add_generic_value("stream_dir_vs_file", (attributes & zk_attr_directory) != 0);
  }
  d->add_generic_value("sync_file_timestamp", static_cast<long long>(transfer.timestamp));
  if (!_reachable() || _abort_pending()) {
    stop = true;
    return false;
  }
  const bool sent = _send_file(message, stop, true, &transfer.ack);
  reader.close();
  return sent;
}

bool kid_sync_file_sender_c::_send_bin_diff_file(bool& stop, sync_file_send_info_s& transfer) {
  auto* map = dynamic_cast<bd_content_map_c*>(transfer.map);
  bool gone = false;
  if (map && !map->host) map->host = map_host();
  // A stream's ranges are read from its data file in the store, found again
  // from the event's name beneath the root (not taken from the map file).
  bool stream = false, dir_stream = false;
  if (map && !_bin_diff_stream(transfer.path, _job_dir(), map, &stream, &dir_stream)) {
    stop = false;
    return false;
  }
  // A map without ranges only carries the file's final size (a copy the
  // replica must cut); the transport sends a map only with its source open.
  if (!map || !map->open_cm_source_file_for_read(&gone, "r")) {
    if (!gone) source_unreadable(transfer.map_name);
    stop = false;
    return false;
  }
  z_file_c message(transfer.kind == zft_sync_job_data ? zft_sync_job_data : zft_sync_file, transfer.map,
                   _job_message().route(), _job_message().recipient_id());
  if (_compress) message.set_compr(z_file_c::compr_while_sending);
  z_data_c* d = message.data();
  d->add_generic_value("RelPath", transfer.path.c_str());
  d->add_generic_value("Directory", static_cast<unsigned long long>(_job_dir()));
  d->add_generic_value("BinDiff", true);
  d->add_generic_value("FileSize", static_cast<long long>(map->get_target_size()));
  if (!dynamic_cast<bd_memory_cmap_c*>(map)) d->add_generic_value("LastMapPart", true);
  if (stream) {
    d->add_generic_value("stream_file", true);
    d->add_generic_value("stream_dir_vs_file", dir_stream);
  }
  if (!_reachable() || _abort_pending()) {
    stop = true;
    return false;
  }
  return _send_file(message, stop, true, &transfer.ack);
}

bool kid_sync_file_sender_c::_bin_diff_stream(const std::string& path, uint64_t dir, bd_content_map_c* map,
                                              bool* stream, bool* dir_stream) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_bin_diff_stream");
  *stream = names_stream(path);
  if (!*stream) return true;
  const std::string root = root_path(dir);
  std::string data;
  if (!sync_is_safe_relative_name(path) || root.empty() || !stream_data_path(root, path, &data, dir_stream)) {
    const uint32_t error = plat::last_error();
    if (!source_gone(error)) source_unreadable(path);
    ZKTR_PRINT(TR_WARNING, "Unable to find stream %s for synchronisation (%u)\n", path.c_str(), unsigned(error));
    return false;
  }
  map->read_path = data;
  return true;
}

bool kid_sync_file_sender_c::_send_cmap(bool& stop, sync_map_send_info_s& entry) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_send_cmap");
  z_file_c message(entry.kind == zft_sync_job_data ? zft_sync_job_data : zft_sync_file, entry.map, 'R',
                   entry.recipient);
  if (_compress) message.set_compr(z_file_c::compr_while_sending);
  z_data_c* d = message.data();
  std::string rel = entry.path;
  const std::string root = root_path(entry.directory);
  if (!root.empty() && rel.compare(0, root.size(), root) == 0) {
    rel = rel.substr(root.size());
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  }
  d->add_generic_value("RelPath", rel.c_str());
  d->add_generic_value("Directory", static_cast<unsigned long long>(entry.directory));
  d->add_generic_value("BinDiff", true);
  d->add_generic_value("FileSize", static_cast<long long>(entry.map->get_target_size()));
  d->add_generic_value("check_final_written_size", false);
  // The blocks of a stream are held in memory; the receiver needs to know
  // what owns the stream.
  if (names_stream(rel)) {
    std::string data;
    bool dir_stream = false;
    if (!sync_is_safe_relative_name(rel) || root.empty() || !stream_data_path(root, rel, &data, &dir_stream)) {
      ZKTR_PRINT(TR_ERROR, "Refusing to send the blocks of stream %s: not found beneath the root directory\n",
                 rel.c_str());
      stop = false;
      return false;
    }
    d->add_generic_value("stream_file", true);
    d->add_generic_value("stream_dir_vs_file", dir_stream);
  }
  if (!_reachable() || _abort_pending()) {
    stop = true;
    return false;
  }
  const bool sent = _send_file(message, stop, true, &entry.ack);
  if (auto* bd = dynamic_cast<bd_content_map_c*>(entry.map); bd && bd->source_reader()) bd->source_reader()->close();
  return sent;
}

// ----- the aggregated stream

// The files of one aggregated job opened beneath their directory, whose
// descriptor stays while its files are read: each open resolves one name, and
// neither the file nor a directory between it and the root may be a link (one
// put there since the walk is refused). A directory another volume is mounted
// at is opened by its path, as every name was before.
class job_file_opener_c {
 public:
  // Opens rel, a safe name beneath the engine path root, for reading without
  // waiting (a fifo opens; its read fails). False with errno (ELOOP: a link).
  bool open(const std::string& root, const std::string& rel);
  // The same open for a look only (no share lock): the caller's descriptor,
  // -1 with errno.
  int open_fd(const std::string& root, const std::string& rel);
  // A descriptor open_fd gave for the same name, owned from now on and taken
  // as open takes its own.
  bool adopt(int fd);
  // Reads from the open file at its position until length or its end; -1
  // with errno. A read that stops short at size, the end the walk found,
  // ends there without a second read to see the end.
  int64_t read(char* buffer, size_t length, uint64_t size);
  bool is_open() const { return _file.get() >= 0; }
  void close() {
    _file.reset();
    _at = 0;
  }

 private:
  bool _open_dir(const std::string& root, const std::string& dir);
  int _dir_fd() const { return _dir.get() >= 0 ? _dir.get() : _root.get(); }
  std::string _root_name;  // the engine path _root holds
  std::string _root_host;
  plat::unique_fd _root;
  std::string _dir_name;  // relative to the root; _dir: -1 for the root itself
  bool _has_dir = false;
  plat::unique_fd _dir;
  plat::unique_fd _file;
  uint64_t _at = 0;
};

bool job_file_opener_c::_open_dir(const std::string& root, const std::string& dir) {
  if (_has_dir && _dir_name == dir && _root_name == root) return true;
  _has_dir = false;
  _dir.reset();
  if (_root_name != root || _root.get() < 0) {
    _root.reset();
    _root_name.clear();
    if (!plat::map_engine_path(root, &_root_host, false)) {
      errno = ENOENT;
      return false;
    }
    // The root itself is named as configured (it may be a link).
    _root.reset(plat::fs().open(plat::beneath_mount(_root_host).c_str(), O_PATH | O_DIRECTORY, 0));
    if (_root.get() < 0) return false;
    _root_name = root;
    while (_root_host.size() > 1 && _root_host.back() == '/') _root_host.pop_back();
  }
  if (!dir.empty()) {
    std::string host;
    if (!plat::map_engine_path(kid_sync_file_sender_c::join_path(root, dir), &host, false)) {
      errno = ENOENT;
      return false;
    }
    // The engine's names carry a host name's '\' and ':' as other characters.
    const std::string host_dir = plat::needs_host_name(dir) ? plat::host_name(dir) : dir;
    const bool beneath = host == (_root_host == "/" ? std::string() : _root_host) + "/" + host_dir;
    _dir.reset(beneath ? plat::fs().open_beneath(_root.get(), host_dir.c_str(), O_PATH | O_DIRECTORY, 0)
                       : plat::fs().open(plat::beneath_mount(host).c_str(), O_PATH | O_DIRECTORY, 0));
    if (_dir.get() < 0) return false;
  }
  _dir_name = dir;
  _has_dir = true;
  return true;
}

int job_file_opener_c::open_fd(const std::string& root, const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (!_open_dir(root, dir)) return -1;
  const std::string_view leaf = std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string host_leaf = plat::needs_host_name(leaf) ? plat::host_name(leaf) : std::string(leaf);
  return plat::fs().open_beneath(_dir_fd(), host_leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
}

bool job_file_opener_c::open(const std::string& root, const std::string& rel) {
  close();
  const int fd = open_fd(root, rel);
  if (fd < 0) return false;
  return adopt(fd);
}

bool job_file_opener_c::adopt(int owned) {
  close();
  plat::unique_fd fd(owned);
  // An exclusive open elsewhere keeps readers out, as the open by name does.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return false;
  _file.reset(fd.release());
  return true;
}

// The files of a job its prefetch opened, by their names in the job's order:
// the read of each takes its descriptor instead of opening the name again.
class prefetched_files_c {
 public:
  // Keeps a sixteenth of the host's limit at most: a host with a low one keeps
  // its descriptors for other work.
  prefetched_files_c() : _most(std::min<size_t>(sync_job_c::max_events, plat::open_file_limit() / 16)) {}
  bool full() const { return _files.size() >= _most; }
  prefetched_files_c(const prefetched_files_c&) = delete;
  prefetched_files_c& operator=(const prefetched_files_c&) = delete;
  ~prefetched_files_c() {
    for (size_t k = _next; k < _files.size(); ++k) ::close(_files[k].second);
  }
  void add(const std::string& rel, int fd) { _files.emplace_back(rel, fd); }
  // The descriptor of rel, the caller's (-1 for none). A job's reads come in
  // its order; a file passed over (its event cut out) gives its descriptor up.
  int take(const std::string& rel) {
    constexpr size_t look_ahead = 8;
    for (size_t k = _next; k < _files.size() && k < _next + look_ahead; ++k) {
      if (_files[k].first != rel) continue;
      for (size_t j = _next; j < k; ++j) ::close(_files[j].second);
      _next = k + 1;
      return _files[k].second;
    }
    return -1;
  }

 private:
  size_t _most;
  std::vector<std::pair<std::string, int>> _files;  // those from _next on still open
  size_t _next = 0;
};

int64_t job_file_opener_c::read(char* buffer, size_t length, uint64_t size) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = plat::fs().pread(_file.get(), buffer + done, length - done, off_t(_at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
    _at += uint64_t(n);
    // A regular file's read stops short only at its end: one that stops
    // where the walk saw the end needs no empty read after it (a file grown
    // since reads on, as before).
    if (_at == size) break;
  }
  return int64_t(done);
}

bool aggregation_sync_info_s::reading() const { return reader || (files && files->is_open()); }

void aggregation_sync_info_s::end_file() {
  reader.reset();
  if (files) files->close();
}

int kid_sync_file_sender_c::_open_beneath_root(const std::string& path, uint64_t dir,
                                               aggregation_sync_info_s& info) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_open_beneath_root");
  if (_build_acl || path.empty() || names_stream(path) || !sync_is_safe_relative_name(path)) return 0;
  // Looked up once a job: the root does not change between its files.
  if (!info.root_known || info.root_dir != dir) {
    info.root = root_path(dir);
    info.root_dir = dir;
    info.root_known = true;
  }
  const std::string& root = info.root;
  if (root.empty()) return 0;
  const std::string full = join_path(root, path);
  // A rename recorded since the walk is followed by the open by name.
  const std::string now = notif_mode_n::find_new_name(_scenario_id, _own_index, full.c_str()).name();
  if (now.empty()) {
    ZKTR_PRINT(TR_WARNING, "%s was removed since the snapshot\n", full.c_str());
    return -1;
  }
  if (now != full) return 0;
  if (!info.files) info.files = std::make_unique<job_file_opener_c>();
  const int kept = info.prefetched ? info.prefetched->take(path) : -1;
  if (kept >= 0 ? info.files->adopt(kept) : info.files->open(root, path)) return 1;
  const int err = errno;
  // A link put at the name is the change of a later event, not a failure.
  if (err != ELOOP && !source_gone(plat::win_error_from_errno(err))) source_unreadable(full);
  ZKTR_PRINT(TR_WARNING, "Unable to open %s for synchronisation (%d)\n", full.c_str(), err);
  return -1;
}

void kid_sync_file_sender_c::_prefetch_job_files(const sync_job_c& job, aggregated_sync_file_c& data) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_prefetch_job_files");
  const std::string root = root_path(job.root_dir());
  if (root.empty()) return;
  job_file_opener_c files;
  std::unique_ptr<prefetched_files_c> kept;
  bool first = true;
  for (sync_job_event_c* e : job.events()) {
    auto* u = e->get_type() == sync_job_event_c::update_file_t ? dynamic_cast<file_update_sync_event_c*>(e) : nullptr;
    if (!u || u->size <= 0 || names_stream(u->file_name) || !sync_is_safe_relative_name(u->file_name)) continue;
    // Only a hint: no lock, and nothing waits on what the name is now (a
    // fifo put there since the walk does not hold the open).
    const int fd = files.open_fd(root, u->file_name);
    if (fd < 0) continue;
    if (first) {
      // A job whose first file the page cache already holds is most likely
      // held whole: its second open per file would cost more than it saves.
      first = false;
      char byte;
      struct iovec one = {&byte, 1};
      if (::preadv2(fd, &one, 1, 0, RWF_NOWAIT) >= 0) {
        ::close(fd);
        return;
      }
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    // Its read takes the descriptor: one open and close a file less.
    if (!kept) kept = std::make_unique<prefetched_files_c>();
    if (kept->full())
      ::close(fd);
    else
      kept->add(u->file_name, fd);
  }
  data.info().prefetched = std::move(kept);
}


bool kid_sync_file_sender_c::_serialise_event(file_update_sync_event_c* e, uint64_t dir,
                                              aggregation_sync_info_s& info, job_data_out_i& out, bool& partial) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_serialise_event");
  // Read once a job: a setting looked up per file cost more than its file's read.
  if (info.chunk_size == 0) info.chunk_size = sync_job_max_size_for_aggregation();
  const uint64_t chunk = info.chunk_size;
  const bool fresh = !info.reading();
  const int beneath = fresh ? _open_beneath_root(e->file_name, dir, info) : 0;
  if (beneath < 0) return false;
  if (beneath > 0) {
    info.stream = false;
    info.base_attributes = 0;
  } else if (fresh) {
    info.reader = std::make_unique<sync_file_reader_c>(_scenario_id, _own_index);
    // Read once from start to end: positioned reads of the descriptor, without
    // a stream's buffer, its status look and its seeks (five calls a file less).
    if (!_open_file_for_whole_sync(e->file_name, dir, *info.reader, info.stream, info.base_attributes,
                                   open_raw_handle)) {
      info.reader.reset();
      return false;
    }
    if (info.stream) e->sync_flags |= file_update_sync_event_c::flag_stream;
    if (info.base_attributes & zk_attr_directory) e->sync_flags |= file_update_sync_event_c::flag_dir_stream;
    if (_build_acl) {
      file_security_c security;
      if (!security.get_file_security_descriptor(info.reader->name(), false, 15)) {
        ZKTR_PRINT(TR_ERROR, "Error %s while reading acl for file %s\n", "unreadable", e->file_name.c_str());
        info.reader.reset();
        return false;
      }
      base_serial_data_c block;
      security.descriptor().serialize(block, false);
      (void)_replace_acl;  // every write on the replica replaces
      if (!write_length(out, block.get_size()) || !put_bytes(out, block.get_data(), block.get_size())) {
        ZKTR_PRINT(TR_ERROR, "Error %s while write acl for file %s, %d\n", "memory", e->file_name.c_str(), 0);
        info.reader.reset();
        return false;
      }
    }
  }
  for (;;) {
    // Each chunk is read behind the room for its length.
    char* to = out.room(8 + chunk);
    if (!to) {
      ZKTR_PRINT(TR_ERROR, "Error %s while writing into file %s, %d\n", "memory", e->file_name.c_str(), 0);
      info.end_file();
      return false;
    }
    const int64_t n = info.reader ? info.reader->read(to + 8, chunk)
                                  : info.files->read(to + 8, chunk, uint64_t(std::max<int64_t>(e->size, 0)));
    if (n < 0) {
      ZKTR_PRINT(TR_ERROR, "Error %s while writing into file %s, %d\n", "read", e->file_name.c_str(), int(n));
      info.end_file();
      return false;
    }
    if (n > 0) {
      be_n::put64(reinterpret_cast<unsigned char*>(to), uint64_t(n));
      if (!out.keep(8 + size_t(n))) {
        ZKTR_PRINT(TR_ERROR, "Error %s while writing into file %s, %d\n", "memory", e->file_name.c_str(), int(n));
        info.end_file();
        return false;
      }
    }
    if (uint64_t(n) < chunk) {
      info.end_file();
      if (!write_length(out, 0)) {
        ZKTR_PRINT(TR_ERROR, "Error %s while writing EOF mark into file %s\n", "memory", e->file_name.c_str());
        return false;
      }
      partial = false;
      return true;
    }
    // A full chunk: the file may go on; the reader stays for the next call.
    if (uint64_t(out.size()) - info.read_position >= chunk) {
      partial = true;
      return true;
    }
  }
}

aggregated_sync_file_c::aggregated_sync_file_c(kid_sync_file_sender_c* sender, sync_job_c* job,
                                               std::vector<std::unique_ptr<sync_file_send_info_s>>* failed)
    : _sender(sender), _job(job), _failed(failed) {}

aggregated_sync_file_c::~aggregated_sync_file_c() { close(); }

bool aggregated_sync_file_c::open(const char* path, const char*, void*, uint32_t) {
  if (_open) close();
  _name.truncate(0);
  _name << (path ? path : "");
  _info = aggregation_sync_info_s();
  _info.buffer = std::make_unique<memory_file_c>();
  _info.buffer->open(nullptr, "read-once");
  _read_total = 0;
  _files = 0;
  _open = true;
  _preloaded = false;
  _bytes.clear();
  return true;
}

void aggregated_sync_file_c::preload(job_data_bytes_t bytes, uint64_t files) {
  _bytes = std::move(bytes);
  _files = files;
  _preloaded = true;
}

bool aggregated_sync_file_c::close() {
  _info.reader.reset();
  _info.files.reset();
  _info.prefetched.reset();
  _info.buffer.reset();
  if (_sender && _bytes.capacity() > 0) _sender->keep_job_bytes(std::move(_bytes));
  job_data_bytes_t().swap(_bytes);
  _preloaded = false;
  _open = false;
  return true;
}

int64_t aggregated_sync_file_c::read(void* buffer, size_t length) {
  ZKTR_ENTRY("aggregated_sync_file_c::read");
  if (!_open) return 0;
  if (_preloaded) {
    const size_t n = std::min(length, _bytes.size() - size_t(_read_total));
    std::memcpy(buffer, _bytes.data() + _read_total, n);
    _read_total += n;
    return int64_t(n);
  }
  memory_file_c& file = *_info.buffer;
  memory_out_c out(file, _info.chunk);
  while (uint64_t(file.size()) - _info.read_position < length && _serialise_next(out)) {
  }
  file.seek(int64_t(_info.read_position));
  const int64_t n = file.read(buffer, length);
  if (n > 0) {
    _info.read_position += uint64_t(n);
    _read_total += uint64_t(n);
  }
  file.seek(int64_t(file.size()));
  return n;
}

void aggregated_sync_file_c::serialise_whole(job_data_bytes_t& bytes) {
  ZKTR_ENTRY("aggregated_sync_file_c::serialise_whole");
  bytes_out_c out(bytes);
  if (_open && !_preloaded)
    while (_serialise_next(out)) {
    }
  bytes.resize(size_t(out.size()));
}

namespace {

// Traced on its own: the steps a file take no trace entry each.
void trace_mismatching_event(const sync_job_c& job, const sync_job_event_c& e) {
  ZKTR_ENTRY("aggregated_sync_file_c::_serialise_next");
  ZKTR_PRINT(TR_WARNING, "Job %u: Mismatching type of file update sync event %d, #%u\n", unsigned(job.job_id()),
             int(e.get_type()), unsigned(e.event_number));
}

}  // namespace

bool aggregated_sync_file_c::_serialise_next(job_data_out_i& out) {
  while (_info.event < _job->events().size()) {
    sync_job_event_c* e = _job->events()[_info.event];
    if (e->get_type() != sync_job_event_c::update_file_t || !dynamic_cast<file_update_sync_event_c*>(e)) {
      trace_mismatching_event(*_job, *e);
      _job->remove_event(e);
      continue;
    }
    auto* u = static_cast<file_update_sync_event_c*>(e);
    const bool started = _info.reading();
    if (!started && _sender->build_acl()) u->sync_flags |= file_update_sync_event_c::flag_security_chunk;
    const uint64_t start = out.size();
    bool partial = false;
    if (_sender->_serialise_event(u, _job->root_dir(), _info, out, partial)) {
      if (!partial) {
        ++_files;
        ++_info.event;
      }
      return true;
    }
    if (!started) {
      // Nothing of the file has left: cut it out of the stream.
      out.cut(start);
      if (u->to_create) {
        auto t = std::make_unique<sync_file_send_info_s>();
        t->path = u->file_name;
        t->event_number = u->event_number;
        t->kind = zft_sync_job_data;
        t->remove_on_replica = true;
        _failed->push_back(std::move(t));
      }
      _job->remove_event(e);
      continue;
    }
    // Part of the file may already be on its way: end it so the stream stays
    // in step, and cancel the short copy on the replica.
    const unsigned char mark[8] = {};
    put_bytes(out, mark, 8);
    auto t = std::make_unique<sync_file_send_info_s>();
    t->path = u->file_name;
    t->event_number = u->event_number;
    t->kind = zft_sync_job_data;
    t->short_sent = true;
    _failed->push_back(std::move(t));
    ++_info.event;
    return true;
  }
  return false;
}
