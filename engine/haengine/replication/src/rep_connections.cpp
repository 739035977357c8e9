#include "replication/rep_connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/beneath_mount.h"
#include "platform/clock.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "replication/file_sender.h"
#include "replication/rep_placement.h"
#include "replication/rep_received_map.h"
#include "replication/rep_router.h"
#include "replication/z_file_handlers.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/file_transfer.h"
#include "transport/z_file.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_stats.h"
#include "transport/zknet_status.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/mono_clock.h"
#include "utl/packet_maker.h"
#include "utl/path.h"
#include "utl/utl_n.h"
#include "utl/digest.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "utl/config.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/message.h"
#include "mtk/mix.h"
#include "platform/last_error.h"
#include "platform/host_names.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"

// ----- reconnect_timeout_c

void reconnect_timeout_c::connect_failure() {
  static const int64_t waits_ms[] = {500, 1000, 2000, 4000, 8000};
  const int64_t wait = waits_ms[std::min(_failures, 4)];
  _next_ms = mono_clock_n::now_ms() + (_cap_ms != 0 && wait > _cap_ms ? _cap_ms : wait);
  ++_failures;
}

void reconnect_timeout_c::connect_success() {
  _failures = 0;
  _next_ms = 0;
}

uint32_t reconnect_timeout_c::get_time_till_next_reconnect() {
  if (!_next_ms) return 0;
  const int64_t left = _next_ms - mono_clock_n::now_ms();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// ----- rep_duplex_c

// A file this process synced, found again with the same inode, size and
// times, has had nothing written since: its bytes are on the disk.
struct rep_duplex_c::settled_config_s {
  std::mutex lock;
  bool known = false;
  struct stat synced {};
};

// A scenario's connection receives on a thread of its own: it carries the
// data path, and pooled receiving hands the socket back to the select thread
// and waits for a worker each time the socket runs dry, two thread wake-ups
// that made an initial synchronisation on loopback a third slower.
rep_duplex_c::rep_duplex_c(rep_connection_base_c* owner, uint64_t own_id)
    : z_sender_c(own_id, z_connect_data_c::prod_replication, 1),
      _owner(owner),
      _settled_config(std::make_shared<settled_config_s>()),
      _limits(new bandwidth_throttler_c) {}

// The engine's "BandwidthLimit" first, else the scenario's schedule for the
// peer. Read on first use: a kid's index is known only after construction.
void rep_duplex_c::_read_limits() {
  ZKTR_ENTRY("rep_duplex_c::_read_limits");
  single_writer_lock_c w(_limit_lock);
  if (_limits_read) return;
  _limits_read = true;
  if (_limits->read_cfg()) return;
  ZKTR_PRINT(TR_DEBUG, "Bandwidth parameters are not read from cfg file, defaulting to scenario parameter \n");
  rep_router_c* router = _owner ? _owner->router() : nullptr;
  if (router) {
    mtk_lock_c l(&router->conf_lock());
    if (router->conf()) {
      router->conf()->get_bandwidth_throttler(*_limits, _owner->peer_index());
      ZKTR_PRINT(TR_DEBUG, "Read bandwidth parameter from scenario. \n");
      return;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Unable to read bandwidth parameter from scenario, defaulting to unlimited. \n");
}

int64_t rep_duplex_c::schedule_time() {
  const int64_t now = static_cast<int64_t>(plat::wall_now());
  static cfg_setting_ct<bool> use_master_timezone_kept([] {
    cfg_value_c* v = cfg_find_value("UseMasterTimezone", nullptr);
    const char* t = v ? v->current_string() : nullptr;
    return t && strcasecmp(t, "True") == 0;
  });
  const bool use_master_timezone = use_master_timezone_kept.get();
  const int32_t peer_bias = timezone_bias.load();
  if (use_master_timezone || peer_bias == 0x7FFF) return now;
  const time_t t = static_cast<time_t>(now);
  struct tm local {};
  localtime_r(&t, &local);
  const int64_t own_bias = -static_cast<int64_t>(local.tm_gmtoff) / 60;
  return now + clock_difference.load() - (static_cast<int64_t>(peer_bias) - own_bias) * 60;
}

void rep_duplex_c::_apply_bandwidth_limit(uint64_t kbits_per_second) {
  if (duplex()) duplex()->set_bandwidth_limit(kbits_per_second);
}

void rep_duplex_c::update_bandwidth_limit(const bandwidth_throttler_c* limits) {
  _read_limits();
  if (limits) {
    single_writer_lock_c w(_limit_lock);
    *_limits = *limits;
  }
  const int64_t now = schedule_time();
  // Local minutes begin with UTC's (zones are whole minutes apart now): within
  // one, no conversion, each of which looks at the zone's file again.
  if (_segment_time && (now / 60 == _segment_time / 60 ||
                        bandwidth_throttler_c::is_same_time_segment(now, _segment_time)))
    return;
  _segment_time = now;
  int32_t limit;
  {
    multi_reader_lock_c r(_limit_lock);
    limit = _limits->get_bandwidth_for_time(now);
  }
  _apply_bandwidth_limit(limit > 0 ? static_cast<uint64_t>(limit) : 0);
}

bool rep_duplex_c::is_connected() { return duplex() && duplex()->is_connected(); }

bool rep_duplex_c::is_file_sending_abort() { return duplex() && duplex()->is_file_sending_abort(); }

uint32_t rep_duplex_c::last_system_error() { return duplex() ? duplex()->last_system_error() : 0; }

int32_t rep_duplex_c::runtime_error_number() { return errno; }

int32_t rep_duplex_c::send_command(z_command_c& command) { return send_command_sync(command, nullptr); }

int32_t rep_duplex_c::send_command_for_answer(z_command_c& command, z_command_c* answer) {
  return send_command_sync(command, answer);
}

bool rep_duplex_c::has_network() { return duplex() != nullptr; }

int32_t rep_duplex_c::send_file_async_ack(z_file_c& file, uint32_t& ack) { return send_file_async(file, ack); }

int32_t rep_duplex_c::check_file_ack(uint32_t ack, int32_t& status) { return check_file_async_ack(ack, status); }

int32_t rep_duplex_c::wait_file_ack(uint32_t ack, int32_t& status) { return wait_for_file_async_ack(ack, status); }

void rep_duplex_c::watch_file_acks(zknet_ack_watcher_i* watcher, bool on) {
  if (!duplex()) return;
  if (on)
    duplex()->acks().watch(watcher);
  else
    duplex()->acks().unwatch(watcher);
}

uint32_t rep_duplex_c::peer_version() { return duplex() ? duplex()->socket().peer_version() : 0; }

void rep_duplex_c::abort_file_sending() {
  if (duplex()) duplex()->abort_file_sending();
}

void rep_duplex_c::cancel_abort() {
  if (duplex()) duplex()->cancel_abort();
}

void rep_duplex_c::force_broken() {
  // The socket keeps an error it already has; the receiver sees the link
  // closed and reports the reset.
  if (duplex()) duplex()->socket().set_error(zknet_connection_broken);
}

void rep_duplex_c::break_link() {
  // Wakes the command and acknowledgement waiters; a blocked send notices
  // the error at its next poll.
  if (duplex()) duplex()->disconnect();
}

bool rep_duplex_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  if (answer) *answer = nullptr;
  return _owner->_on_receive_z_command(command, answer);
}

// The transport's message, dropped after this call.
bool rep_duplex_c::_on_receive_z_file(z_file_c& file, z_data_c*) { return _owner->_on_receive_z_file(file, true); }

namespace {

// Writes into a descriptor that holds no file of the disk (a memory file):
// a resume would open the destination's name, so none is taken.
class memory_packets_maker_c : public regular_packets_maker_c {
 public:
  using regular_packets_maker_c::regular_packets_maker_c;
  bool reopen_source_for_write(const char*) override { return false; }
};

class memory_maker_creator_c : public packets_maker_creator_c {
 public:
  memory_maker_creator_c(int fd, std::string name) : _fd(fd), _name(std::move(name)) {}
  ~memory_maker_creator_c() override {
    if (_fd >= 0) ::close(_fd);
  }
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override {
    if (_fd < 0) return nullptr;
    auto* maker = new (std::nothrow) memory_packets_maker_c(_fd, _name.c_str(), packet_size, 0);
    if (maker) _fd = -1;  // the maker's now
    return maker;
  }

 private:
  int _fd;
  std::string _name;
};

// The bytes of a host file, up to most (false: unreadable, or larger), and what stat said of it.
bool read_small_file(const std::string& host, size_t most, std::string* out, struct stat* st) {
  plat::fs_c& f = plat::fs();
  const int fd = f.open(host.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  const bool ok = f.fstat(fd, st) == 0 && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) <= most &&
                  (out->resize(static_cast<size_t>(st->st_size)), plat::read_all_at(f, fd, out->data(), out->size(), 0));
  ::close(fd);
  return ok;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Settles a whole received scenario file (its bytes) at its host path.
bool settle_received_config(const std::string& host, const std::string& bytes,
                            rep_duplex_c::settled_config_s& settled) {
  ZKTR_ENTRY("settle_received_config");
  plat::fs_c& f = plat::fs();
  std::string now;
  struct stat found {};
  if (read_small_file(host, bytes.size(), &now, &found) && now == bytes) {
    // The file stays as it is: synced in case the receive that wrote it
    // ended before its sync (an earlier process's, or one of an earlier
    // build), unless this process synced it and it is unchanged since.
    {
      std::lock_guard<std::mutex> l(settled.lock);
      if (settled.known && same_file_state(settled.synced, found)) return true;
    }
    errno = 0;
    if (!plat::sync_path(f, host, true)) return false;
    // What stat said before the sync: a write after it changes the times.
    std::lock_guard<std::mutex> l(settled.lock);
    settled.synced = found;
    settled.known = true;
    return true;
  }
  const size_t slash = host.rfind('/');
  if (slash != std::string::npos && slash > 0 && !plat::make_path(f, host.substr(0, slash), 0755)) return false;
  // The configuration in use is kept once as ".prior" (a second name of the
  // old file, so the name never stands empty), then the new one takes the name.
  const std::string prior = host + ".prior";
  struct stat st {};
  if (f.fstatat(AT_FDCWD, prior.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      f.fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      f.linkat(AT_FDCWD, host.c_str(), AT_FDCWD, prior.c_str(), 0) != 0)
    ZKTR_PRINT(TR_ERROR, "Failed to keep scenario file [%s] as [%s]: %s\n", host.c_str(), prior.c_str(),
               strerror(errno));
  const bool written = plat::write_file_atomic(host, bytes, 0644);
  // Synced before its name was given: what stat says of it now is durable.
  std::lock_guard<std::mutex> l(settled.lock);
  settled.known = written && f.fstatat(AT_FDCWD, host.c_str(), &settled.synced, AT_SYMLINK_NOFOLLOW) == 0;
  return written;
}

}  // namespace

// The scenario file a parent sends at each of its connections is most often
// the one this host has: received into memory and written only when it
// differs, so that an unchanged one costs no write and no sync.
bool rep_duplex_c::receive_config_in_memory(tobe_received_file_data_c& record, const char* path) {
  std::string host;
  if (!plat::map_engine_path(path, &host)) return false;
  const int fd = ::memfd_create("received-scenario", MFD_CLOEXEC);
  if (fd < 0) return false;
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    ::close(fd);
    return false;
  }
  delete record.maker_creator;
  record.maker_creator = new memory_maker_creator_c(fd, path);
  record.maker_kind = tobe_received_file_data_c::maker_by_creator;
  record.directory_ready = true;
  // Nothing of it is on the disk to remove; the named file is never opened by the maker.
  record.remove_on_failure = false;
  record.remove_on_abort = false;
  record.durable_later = true;
  // Held in memory, so bounded: a scenario file is some kilobytes.
  constexpr uint64_t most_in_memory = uint64_t(64) << 20;
  if (!record.size_limit || record.size_limit > most_in_memory) record.size_limit = most_in_memory;
  auto memory = std::shared_ptr<int>(new int(kept), [](int* p) {
    ::close(*p);
    delete p;
  });
  record.settle_whole = [memory, host, settled = _settled_config](tobe_received_file_data_c&) {
    plat::fs_c& f = plat::fs();
    struct stat st {};
    std::string bytes;
    if (f.fstat(*memory, &st) != 0) return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    if (!plat::read_all_at(f, *memory, bytes.data(), bytes.size(), 0)) return false;
    return settle_received_config(host, bytes, *settled);
  };
  return true;
}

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
  // A journal its parent aborts is one the parent drops (a synchronisation
  // covers it) or sends again, whole then: its part here would stay in the
  // spool for good.
  record.remove_on_abort = kind == zft_journal || kind == zft_jour_map || kind == zft_jour_consolidate_map;
  if (kind > zft_updated_config) return false;
  z_data_c* values = file.data();
  unsigned int u32 = 0, u32b = 0;
  unsigned long long u64 = 0, u64b = 0;
  const uint64_t sender = file.from_id();
  char path[path_n::max_path] = "";
  bool compressed_suffix = false;
  bool received_in_memory = false;
  bool ok = false;
  switch (kind) {
    case zft_config:
    case zft_updated_config:
      ok = values && values->get_generic_value("ScenarioID", u32) && values->get_generic_value("HostIndex", u64) &&
           router->create_spool_file_name(kind, u32, u64, path, 0);
      if (ok && kind == zft_config && self != 1 && (!record.compressed || record.decompress))
        received_in_memory = receive_config_in_memory(record, path);
      if (ok && kind == zft_config && self != 1 && !received_in_memory) {
        // The configuration in use is kept once as ".prior" before the new one lands.
        const std::string prior = std::string(path) + ".prior";
        if (!file_manipulation_n::if_exists(prior.c_str(), nullptr, nullptr) &&
            file_manipulation_n::if_exists(path, nullptr, nullptr)) {
          // The spool name is the engine's ("C:/cfg/..."): renamed by its host form, as it was looked up.
          if (file_manipulation_n::rename_file(path, prior.c_str()))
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
           file_manipulation_n::create_directory(path, true, true);  // the file's directory, not the file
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
    case zft_system_state:
    case zft_dr_info: {
      std::unique_ptr<z_file_handler_base_c> handler(z_file_handler_factory_n::create(kind, router));
      return handler && handler->on_to_be_received(kind, file, record);
    }
    case zft_sync_file:
      if (!_place_sync_file(file, record, path)) return false;
      // Synchronisation data: the replica flushes each root once before it
      // reports the root (and the synchronisation) finished; an interrupted
      // synchronisation is done again.
      record.durable_later = true;
      break;
    default:
      // Journal maps, state files, rewind lists, consolidated maps, event
      // items and system-state files: the transport's receive directory.
      return false;
  }
  // A job and its aggregated data for this host: applied to the roots, which
  // are flushed as the synchronisation data are; one that also goes to a kid
  // below is flushed before it is acknowledged.
  // A snapshot for this host's comparison: read once while it runs and never
  // after a restart (a synchronisation cut short is done again with new ones),
  // so not flushed before it is handed on. Hard-link lists stay flushed: the
  // journal executor keeps what they say past the synchronisation.
  if (kind == zft_sync_job || kind == zft_sync_job_data || kind == zft_dir_snapshot) {
    const z_route_s route = z_route(file, self, _owner->peer_index(), sender);
    if (route.here && route.kids == z_route_s::kids_e::none && !route.toward_recipient) record.durable_later = true;
  }
  if (kind != zft_sync_file && !ok) return false;
  std::string destination = path;
  if (compressed_suffix && record.compressed && !record.decompress) {
    const size_t dot = destination.rfind('.');
    if (dot == std::string::npos || strcasecmp(destination.c_str() + dot, ".zkgz") != 0) destination += ".zkgz";
  }
  record.set_destination_file_name(destination.c_str());
  if (!z_sender_c::_on_to_be_received_file(kind, file, record)) return false;
  if (received_in_memory) {
    record.message_unchanged = true;
    return true;
  }
  // A job or its data comes under a name of its own: made at once (one
  // exclusive create, no look by name first) and written through that
  // descriptor. A name taken already (a part kept from an earlier try) goes
  // the transport's way, which writes it over.
  if ((kind == zft_sync_job || kind == zft_sync_job_data) &&
      record.maker_kind == tobe_received_file_data_c::maker_whole_file && !record.no_buffering &&
      record.created_handle < 0 && !record.refused && record.refusal == zknet_ok && record.final_name.empty() &&
      record.destination_name) {
    std::string host;
    const int fd = plat::map_engine_path(record.destination_name, &host)
                       ? plat::fs().open(plat::beneath_mount(std::move(host)).c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666)
                       : -1;
    if (fd >= 0) {
      record.created_handle = fd;
      record.created_over_old = false;
      record.directory_ready = true;
    }
  }
  // Job data this host alone applies, flushed with the roots it fills: held in
  // memory for its job while it fits (its file stays empty).
  if (kind == zft_sync_job_data && record.durable_later && record.created_handle >= 0 && !record.compressed) {
    if (packets_maker_creator_c* held =
            router->held_job_data()->creator(record.created_handle, record.destination_name)) {
      delete record.maker_creator;
      record.maker_creator = held;
      record.maker_kind = tobe_received_file_data_c::maker_by_creator;
      record.created_handle = -1;
    }
  }
  // Only read above: the file's end may take the message as it is.
  record.message_unchanged = true;
  return true;
}

namespace {

// A whole volume's entry in a volume root's snapshot and binary differences.
constexpr const char* volume_entry = "$$zk-volume";

// The record is received into file in place through a content map of it
// (size -1: not announced), decompressed.
void receive_through_map(tobe_received_file_data_c& record, const std::string& file, int64_t size) {
  delete record.maker_creator;
  record.maker_creator = new cont_map_packets_maker_creator_c(new received_content_map_c(file, size), false, true);
  record.maker_kind = tobe_received_file_data_c::maker_by_creator;
  record.decompress = true;
}

}  // namespace

// Where a synchronisation file goes: the spool of its job, or its place below
// a root directory. Every name the peer gives is checked before use.
bool rep_duplex_c::_place_sync_file(z_file_c& file, tobe_received_file_data_c& record, char* path) {
  ZKTR_ENTRY("rep_duplex_c::_place_sync_file");
  rep_router_c* router = _owner ? _owner->router() : nullptr;
  if (!router || !router->conf() || router->is_stop_requested()) {
    bool pending = false;
    const int32_t state = router ? router->stats.get_state(&pending) : scenario_stats_c::st_unknown;
    ZKTR_PRINT(TR_ERROR, "Received %s file while in bad state %s %s.\n", z_file_c::name_by_file_type(zft_sync_file),
               scenario_stats_c::state_name(state), pending ? "pending" : "");
    return false;
  }
  z_data_c* values = file.data();
  if (!values) return false;
  bool replacement, bmr_restore;
  uint64_t roots;
  std::string root;
  unsigned int directory = 0;
  const bool have_directory = values->get_generic_value("Directory", directory);
  {
    mtk_lock_c l(&router->conf_lock());
    scenario_conf_c* conf = router->conf();
    if (!conf) return false;
    replacement = scenario_context_i::conf_flag(conf, scenario_row::sync_with_replacement);
    bmr_restore = scenario_context_i::conf_flag(conf, scenario_row::is_bmr_restore);
    roots = conf->root_dir_count(router->host_index());
    const char* r = have_directory && directory < roots ? conf->get_root_dir_path(directory, router->host_index())
                                                        : nullptr;
    root = r ? r : "";
  }
  bool bin_diff = false, p2v_backward = false, no_buffering = false, stream_file = false;
  values->get_generic_value("BinDiff", bin_diff);
  long long size = 0;
  const bool have_size = values->get_generic_value("FileSize", size);
  values->get_generic_value("FILE_FLAG_NO_BUFFERING", no_buffering);
  record.no_buffering = no_buffering;
  values->get_generic_value("is_p2v_backward", p2v_backward);
  values->get_generic_value("stream_file", stream_file);
  unsigned long long timestamp = 0;
  values->get_generic_value("sync_file_timestamp", timestamp);
  record.modification_time = timestamp;
  // The root's directory on this host, mapped once per file.
  std::string host_root;
  if (have_size) {
    // The destination is made that long before the first byte: a size the
    // root's volume cannot hold is refused, never allocated.
    uint64_t room = 0;
    const bool known = !root.empty() && plat::map_engine_path(root, &host_root, true) &&
                       placement_n::free_bytes(host_root, &room);
    if (size < 0 || (known && static_cast<uint64_t>(size) > room) ||
        static_cast<uint64_t>(size) > placement_n::max_file_size) {
      ZKTR_PRINT(TR_ERROR, "Refused %s file: announced size %lld does not fit below root directory %u\n",
                 z_file_c::name_by_file_type(zft_sync_file), size, directory);
      record.refused = true;
      if (known && size >= 0 && static_cast<uint64_t>(size) > room) {
        utl_stream_c rel;
        values->get_generic_value("RelPath", rel);
        router->out_of_step(router->host_index(), root + "/" + (rel.c_str() ? rel.c_str() : ""),
                            "not enough disk space below its root directory");
      }
      return false;
    }
    record.expected_size = size;
  }
  if (bin_diff && p2v_backward) {
    // Restores take whole files only.
    ZKTR_PRINT(TR_ERROR, "Binary-difference %s file refused: no content map for it on this host\n",
               z_file_c::name_by_file_type(zft_sync_file));
    record.refused = true;
    return false;
  }
  // A binary difference names its file (the sender gives no job id for it).
  if (replacement && !p2v_backward && !bin_diff) {
    unsigned int job = 0, id = 0;
    return have_directory && directory < roots && values->get_generic_value("JobID", job) &&
           values->get_generic_value("ID", id) && router->create_spool_file_name(zft_sync_file, job, id, path, directory);
  }
  utl_stream_c rel_text;
  if (!have_directory || !values->get_generic_value("RelPath", rel_text) || root.empty()) return false;
  const std::string rel = rel_text.c_str() ? std::string(rel_text.c_str(), rel_text.length()) : std::string();
  if (!placement_n::is_safe_rel_path(rel, stream_file)) {
    ZKTR_PRINT(TR_ERROR, "Refused %s file: unsafe relative path [%s]\n", z_file_c::name_by_file_type(zft_sync_file),
               rel.c_str());
    return false;
  }
  if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  if (p2v_backward && !bmr_restore) {
    if (root.size() < 2 || router->restore_volume.empty()) return false;
    std::string volume = router->restore_volume;
    while (!volume.empty() && (volume.back() == '/' || volume.back() == '\\')) volume.pop_back();
    root = root.substr(0, 2) + "/" + volume + root.substr(2);
    host_root.clear();
  }
  const bool root_stream = stream_file && rel[0] == ':';
  const std::string engine_path = root_stream ? root + rel : root + "/" + rel;
  if (engine_path.size() >= path_n::max_path) return false;
  if (host_root.empty() && !plat::map_engine_path(root, &host_root, true)) return false;
  if (bin_diff && !stream_file && !p2v_backward && rel == volume_entry) {
    // A whole volume's clusters land in the volume itself: the root must be
    // the volume's own root, and the volume must exist on this host.
    utl_stream_c device;
    device << engine_path.c_str();
    const std::string image =
        path_n::volume_pseudo_path_to_device_path(device) && device.c_str() ? plat::raw_volume_image(device.c_str()) : "";
    struct stat st{};
    if (image.empty() || plat::fs().fstatat(AT_FDCWD, image.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
      ZKTR_PRINT(TR_ERROR, "Refused %s file %s: no such volume on this host\n",
                 z_file_c::name_by_file_type(zft_sync_file), engine_path.c_str());
      record.refused = true;
      return false;
    }
    receive_through_map(record, image, have_size ? size : -1);
    // A host path: the transport writes and syncs the image itself.
    snprintf(path, path_n::max_path, "%s", image.c_str());
    return true;
  }
  bool remove_first = false;
  values->get_generic_value("is_remove_file_on_replica", remove_first);
  std::string why;
  if (root_stream) {
    if (!placement_n::make_dirs_beneath(host_root, "", &why)) return false;
  } else if (stream_file) {
    bool dir_vs_file = false;
    if (!values->get_generic_value("stream_dir_vs_file", dir_vs_file)) return false;
    // The file or directory that holds the stream must be a plain one below the root.
    std::string holder = rel.substr(0, rel.find(':'));
    const size_t data = holder.find(":$DATA");
    if (data != std::string::npos) holder.resize(data);
    holder = plat::host_name(holder);
    if (dir_vs_file) {
      ZKTR_PRINT(TR_DEBUG, " path after remove DATA %s\n", holder.c_str());
      if (!placement_n::make_dirs_beneath(host_root, holder, &why)) {
        ZKTR_PRINT(TR_ERROR, "Refused %s file %s: %s\n", z_file_c::name_by_file_type(zft_sync_file),
                   engine_path.c_str(), why.c_str());
        return false;
      }
    } else if (!placement_n::prepare_beneath(host_root, holder, false, false, &why)) {
      ZKTR_PRINT(TR_ERROR, "Refused %s file %s: %s\n", z_file_c::name_by_file_type(zft_sync_file),
                 engine_path.c_str(), why.c_str());
      return false;
    }
  }
  if (stream_file) {
    // A stream's data lives in the host's stream store, never beside its
    // owner as a file named "owner:s:$DATA": the transport writes the
    // store's host file.
    std::string stream = rel.substr(rel.find(':') + 1);
    if (const size_t type = stream.find(':'); type != std::string::npos) stream.resize(type);
    const std::string owner = root_stream ? host_root : host_root + "/" + plat::host_name(rel.substr(0, rel.find(':')));
    std::string data;
    if (!plat::named_stream_path(owner, stream, true, &data)) {
      ZKTR_PRINT(TR_ERROR, "Refused %s file %s: no stream store for it (%u)\n",
                 z_file_c::name_by_file_type(zft_sync_file), engine_path.c_str(), unsigned(plat::last_error()));
      return false;
    }
    if (bin_diff) {
      // The differing ranges land in the stream's data file in place, each
      // within the announced size.
      receive_through_map(record, data, have_size ? size : -1);
    }
    snprintf(path, path_n::max_path, "%s", data.c_str());
    return true;
  } else {
    // A whole file made here is written through the descriptor that made it
    // beneath the root: the path is not looked up again. A full-system restore
    // needs the engine path, and unbuffered writes their own open.
    const bool engine_named = router->is_full_system_restore();
    const bool keep_open = !bin_diff && !record.no_buffering && !engine_named;
    int created = -1;
    bool existing = false;
    // The names below the root as the host names them.
    const std::string host_rel = plat::host_name(rel);
    if (!placement_n::prepare_beneath(host_root, host_rel, remove_first, true, &why, keep_open ? &created : nullptr,
                                      &existing)) {
      if (remove_first)
        ZKTR_PRINT(TR_ERROR, "Failed to remove file [%s]\n", engine_path.c_str());
      ZKTR_PRINT(TR_ERROR, "Refused %s file %s: %s\n", z_file_c::name_by_file_type(zft_sync_file),
                 engine_path.c_str(), why.c_str());
      return false;
    }
    if (remove_first) ZKTR_PRINT(TR_DEBUG, " File [%s] was removed firstly\n", engine_path.c_str());
    record.directory_ready = true;
    if (record.created_handle >= 0) ::close(record.created_handle);
    record.created_handle = created;
    record.created_over_old = existing;
    const std::string host = host_root + "/" + host_rel;
    if (bin_diff) {
      // The ranges land in the file in place; the holes of a sparse file are
      // punched, not written.
      delete record.maker_creator;
      record.maker_creator = new cont_map_packets_maker_creator_c(
          new received_content_map_c(host, have_size ? size : -1), false, true);
      record.maker_kind = tobe_received_file_data_c::maker_by_creator;
      record.decompress = true;
    }
    // The transport gets the host path, which every later step (open,
    // pre-size, close, modification time) takes as it is instead of looking
    // the volume table up again.
    if (!engine_named) {
      if (host.size() >= path_n::max_path) return false;
      snprintf(path, path_n::max_path, "%s", host.c_str());
      return true;
    }
  }
  snprintf(path, path_n::max_path, "%s", engine_path.c_str());
  return true;
}

rep_duplex_c::~rep_duplex_c() {
  shutdown();
  delete _limits;
}

void rep_duplex_c::_on_reset_connection(bool& delete_this) {
  delete_this = false;
  _owner->_on_reset_connection();
}

void rep_duplex_c::_on_receive_error(int32_t code, const char* file) { _owner->_on_error(code, file); }

uint32_t rep_duplex_c::_get_scenario_id() { return _owner->router() ? _owner->router()->scenario_id() : 0; }

// ----- command_sender_c

command_sender_c::command_sender_c(rep_duplex_c* duplex, const std::string& name)
    : _duplex(duplex), _name(name) {}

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

z_command_c* command_sender_c::front() {
  mtk_lock_c l(&_lock);
  return _queue.empty() ? nullptr : _queue.front();
}

size_t command_sender_c::queued() {
  mtk_lock_c l(&_lock);
  return _queue.size() + (_current ? 1 : 0);
}

bool command_sender_c::has_waiting_tasks(uint32_t* wait_ms) {
  mtk_lock_c l(&_lock);
  if (!_current && _queue.empty()) return false;
  // The back-off paces attempts over a missing link only: a link made again
  // (a new run's answer to its Run) is used at once, not after the wait the
  // failures before it left.
  if (wait_ms) *wait_ms = _duplex && _duplex->is_connected() ? 0 : _backoff.get_time_till_next_reconnect();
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
  const int32_t rc = _duplex->send_command(*current);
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

rep_connection_base_c::rep_connection_base_c(rep_router_c* router, duplex_maker_t make)
    : _router(router), _duplex(make ? make(this) : new rep_duplex_c(this, router ? router->host_index() : 0)) {}

void rep_connection_base_c::_end_callbacks() {
  if (_duplex && _duplex->duplex()) _duplex->duplex()->disconnect();
}

rep_connection_base_c::~rep_connection_base_c() {
  delete _file_sender;
  delete _command_sender;
  delete _duplex;
}

bool rep_connection_base_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  if (_router) _router->_on_receive_command(command, _peer_index, answer);
  return true;
}

namespace {

// The transport made the received file durable before it handed it here
// (and refused it when the sync failed); a file gone since then is refused.
bool received_file_present(const char* name) {
  std::string host;
  if (!name || !*name || !plat::map_engine_path(name, &host, false)) return false;
  struct stat st {};
  return plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool rep_connection_base_c::_on_receive_z_file(z_file_c& file, bool take) {
  ZKTR_ENTRY("rep_connection_base_c::_on_receive_z_file");
  const int32_t kind = file.type();
  const char* name = file.file_name() ? file.file_name() : "";
  ZKTR_PRINT(TR_DEBUG, "Got %s file %s\n", z_file_c::name_by_file_type(kind), name);
  if (!_router) return true;
  switch (kind) {
    case zft_config:
    case zft_updated_config:
    // The full-system package comes before the Run, into the machine's
    // folder, where the run's preparation reads it.
    case zft_p2v_metadata:
      return true;  // the scenario reads them at their spool names
    case zft_sync_file: {
      unsigned int directory = 0;
      z_data_c* values = file.data();
      if (values && values->get_generic_value("Directory", directory)) {
        long long size = 0;
        values->get_generic_value("FileSize", size);
        bool counted = true;
        if (values->get_generic_value("BinDiff")) {
          bool last = false;
          counted = values->get_generic_value("LastMapPart", last) && last;
        }
        _router->_on_sync_file_received(directory, size > 0 ? static_cast<uint64_t>(size) : 0, counted);
      }
      if (_router->is_full_system_restore()) {
        std::string windows_name = name;
        std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
        if (_router->is_bmr_restore()) {
          _router->reboot_required = true;
        } else {
          bool deferred = false;
          if (!_router->_restore_full_system_file(windows_name.c_str(), &deferred))
            ZKTR_PRINT(TR_ERROR, "Restore file %s failed.\n", windows_name.c_str());
          else if (deferred)
            _router->reboot_required = true;
        }
      }
      return true;
    }
    case zft_cloud_config:
      if (!_router->_combine_cloud_accounts(name))
        ZKTR_PRINT(TR_ERROR, "Fail to combine cloud accounts from %s!\n", name);
      break;
    default:
      break;
  }
  // A refused file is not acknowledged when the sender waits for the answer.
  if ((kind == zft_journal || kind == zft_jour_bookmark) && !received_file_present(name)) {
    ZKTR_PRINT(TR_ERROR, "Received file %s is not on disk\n", name);
    return false;
  }
  _router->_on_receive_file(file, _peer_index, take);
  return true;
}

void rep_connection_base_c::_on_error(int32_t code, const char* file) {
  if (_router) _router->_on_error(code, file);
}

void rep_connection_base_c::add_file_for_send(z_spool_file_c* file) {
  if (!file) return;
  if (_file_sender)
    _file_sender->add_file(file);
  else
    file->release();
}

void rep_connection_base_c::add_command_for_send(z_command_c* command) {
  if (_command_sender)
    _command_sender->add_command(command);
  else
    delete command;
}

// ----- rep_papa_connection_c

namespace {

bool read_text(const std::string& path, std::string* text) {
  const int fd = plat::fs().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = plat::fs().read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

std::string conf_text(scenario_conf_c* conf, bool host_data, uint32_t row, uint64_t host) {
  if (!conf) return {};
  return host_data ? conf->host_text(row, host) : conf->scenario_text(row);
}

}  // namespace

rep_papa_connection_c::rep_papa_connection_c(rep_router_c* router) : rep_connection_base_c(router) {
  _command_sender = new command_sender_c(_duplex, "papa");
  _file_sender = new file_sender_c(_duplex, "papa", router ? router->scenario_id() : 0,
                                   router ? router->host_index() : 0, 0);
}

rep_papa_connection_c::~rep_papa_connection_c() {
  _end_callbacks();
  _leave_pools();
  delete _file_sender;
  _file_sender = nullptr;
  delete _command_sender;
  _command_sender = nullptr;
}

// The senders join their pools when they first have work: a connection that
// never sends starts no pool threads.
void rep_papa_connection_c::_join_pools(bool files) {
  ZKTR_ENTRY("rep_papa_connection_c::_join_pools");
  mtk_lock_c l(&_pool_lock);
  // A sender on its way out joins again once it is out: its leaver sees to it.
  if (_command_leaving) {
    _command_rejoins = true;
  } else if (!_command_in_pool) {
    _command_in_pool = rep_router_c::add_executor(rep_router_c::send_command_pool, _command_sender);
    ZKTR_PRINT(TR_DEBUG, "Dbg& Insert: comm_send %p %s\n", static_cast<void*>(_command_sender),
               _command_in_pool ? "Y" : "N");
  }
  if (files && _files_enabled && _file_leaving) {
    _file_rejoins = true;
  } else if (files && _files_enabled && !_file_in_pool) {
    _file_in_pool = rep_router_c::add_executor(rep_router_c::send_file_pool, _file_sender);
    ZKTR_PRINT(TR_DEBUG, "Dbg& Insert: fl_send %p %s\n", static_cast<void*>(_file_sender),
               _file_in_pool ? "Y" : "N");
  }
}

// Decided under the pool lock, removed after it: a removal waits for the
// sender's run in progress, which may wait on a slow parent.
void rep_papa_connection_c::_leave_pools() {
  ZKTR_ENTRY("rep_papa_connection_c::_leave_pools");
  bool command_in, file_in;
  {
    mtk_lock_c l(&_pool_lock);
    command_in = _command_in_pool && !_command_leaving;
    file_in = _file_in_pool && !_file_leaving;
    _command_in_pool = false;
    _file_in_pool = false;
    _command_leaving |= command_in;
    _file_leaving |= file_in;
  }
  const bool c = command_in && rep_router_c::remove_executor(rep_router_c::send_command_pool, _command_sender);
  const bool f = file_in && rep_router_c::remove_executor(rep_router_c::send_file_pool, _file_sender);
  if (command_in || file_in)
    ZKTR_PRINT(TR_DEBUG, "Dbg& Remove: com_send %p %s, fl_send %p %s\n", static_cast<void*>(_command_sender),
               c ? "Y" : "N", static_cast<void*>(_file_sender), f ? "Y" : "N");
  _left_pools(command_in, file_in);
}

void rep_papa_connection_c::_left_pools(bool command, bool file) {
  bool commands_join, files_join;
  {
    mtk_lock_c l(&_pool_lock);
    if (command) _command_leaving = false;
    if (file) _file_leaving = false;
    commands_join = command && std::exchange(_command_rejoins, false);
    files_join = file && std::exchange(_file_rejoins, false);
  }
  if (commands_join || files_join) _join_pools(files_join);
}

void rep_papa_connection_c::init(uint64_t parent_index, zknet_stats_c* stats) {
  ZKTR_ENTRY("rep_papa_connection_c::init");
  if (_duplex->duplex() && stats) _duplex->duplex()->traffic_data().set_statistics_handler(stats);
  _stats = stats;
  _peer_index = parent_index;
  std::string peer = "Manager";
  if (parent_index != rep_router_c::papa_of_master && _router) {
    mtk_lock_c l(&_router->conf_lock());
    peer = conf_text(_router->conf(), true, host_row::host, parent_index);
  }
  _file_sender->set_peer_name(peer);
  _file_sender->set_peer_index(parent_index);
  _command_sender->set_name("CommandSender to " + peer + ": " + std::to_string(_router ? _router->scenario_id() : 0));
  bool pending = false;
  {
    mtk_lock_c l(&_pool_lock);
    _files_enabled = true;
  }
  pending = _file_sender->queued() != 0;
  if (pending) _join_pools(true);
}

void rep_papa_connection_c::stop_executors() { _leave_pools(); }

void rep_papa_connection_c::send_queued_commands() {
  ZKTR_ENTRY("rep_papa_connection_c::send_queued_commands");
  // One try each: a command the parent does not take is left to the clear.
  for (size_t left = _command_sender->queued(); left > 0; --left) {
    if (!_duplex->is_connected()) return;
    _command_sender->execute_task();
    if (_command_sender->queued() >= left) return;
  }
}

void rep_papa_connection_c::disconnect_papa() {
  ZKTR_ENTRY("rep_papa_connection_c::disconnect_papa");
  if (!_router || _router->is_master() || !_duplex->duplex()) return;
  utl_stream_c description;
  ZKTR_PRINT(TR_LOG, "Disconnect with papa %s, sc_id=%u.\n", _duplex->duplex()->full_connect_str(description),
             _router->scenario_id());
  _duplex->duplex()->disconnect();
}

void rep_papa_connection_c::clear_papa_connection(bool disconnect) {
  ZKTR_ENTRY("rep_papa_connection_c::clear_papa_connection");
  if (_duplex->duplex() && _stats) _duplex->duplex()->traffic_data().set_statistics_handler(nullptr);
  _stats = nullptr;
  if (disconnect) disconnect_papa();
  // A scenario cleared starts its next run without a loss to report.
  _loss_reported = false;
  _parent_stopping = false;
  {
    mtk_lock_c l(&_pool_lock);
    _files_enabled = false;
  }
  _leave_pools();
  _command_sender->clear();
  _file_sender->file_sender_clear();
  _peer_index = 0;
  _file_sender->set_peer_index(0);
  if (_duplex->duplex()) _duplex->duplex()->clear_received_files();
}

void rep_papa_connection_c::clear_synchronization_files() {
  ZKTR_ENTRY("rep_papa_connection_c::clear_synchronization_files");
  if (_duplex->duplex()) _duplex->duplex()->abort_file_sending();
  bool was_in;
  {
    mtk_lock_c l(&_pool_lock);
    was_in = _file_in_pool && !_file_leaving;
    _file_in_pool = false;
    _file_leaving |= was_in;
  }
  // Removal waits for a run in progress; the abort shortens that wait.
  if (was_in) {
    rep_router_c::remove_executor(rep_router_c::send_file_pool, _file_sender);
    ZKTR_PRINT(TR_DEBUG, "Dbg& Remove: fl_send %p %s\n", static_cast<void*>(_file_sender), "Y");
    _left_pools(false, true);
  }
  if (_duplex->duplex()) _duplex->duplex()->cancel_abort();
  _file_sender->clear_send_q_by_type();
  if (was_in) _join_pools(true);
}

void rep_papa_connection_c::add_command_for_send(z_command_c* command) {
  if (!command) return;
  _join_pools(false);
  _command_sender->add_command(command);
}

void rep_papa_connection_c::add_file_for_send(z_spool_file_c* file) {
  if (!file) return;
  _file_sender->add_file(file);
  _join_pools(true);
}

void rep_papa_connection_c::_on_reset_connection() {
  ZKTR_ENTRY("rep_papa_connection_c::_on_reset_connection");
  utl_stream_c description;
  ZKTR_PRINT(TR_LOG, "Connection with papa %s reset\n",
             _duplex->duplex() ? _duplex->duplex()->full_connect_str(description) : "");
  if (rep_router_c* r = router()) r->_on_parent_connection_reset();
  // A replica of a running scenario that lost its parent says so once per
  // loss; the master's link is the management one.
  if (!_router || _router->is_master() || _router->is_stop_requested() || _parent_stopping.load() ||
      _router->stats.get_state() != scenario_stats_c::st_running)
    return;
  // Named after the parent it lost: the replica's own name told the user nothing.
  const std::string parent = _parent_host_name();
  if (parent.empty() || _loss_reported.exchange(true)) return;
  _router->_notify("ER00073", {parent});
}

void rep_papa_connection_c::_note_parent_back() {
  if (!_loss_reported.load() || !_router) return;
  const std::string parent = _parent_host_name();
  if (parent.empty() || !_loss_reported.exchange(false)) return;
  _router->_notify("IR00073", {parent});
}

std::string rep_papa_connection_c::_parent_host_name() {
  mtk_lock_c l(&_router->conf_lock());
  scenario_conf_c* conf = _router->conf();
  return conf ? conf_text(conf, true, host_row::host, conf->parent_host_index(_router->host_index())) : std::string();
}

bool rep_papa_connection_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("rep_papa_connection_c::_on_receive_z_command");
  _note_parent_back();
  // A Stop from the parent ends its connection as no loss; whatever it sends
  // after that says it goes on.
  if (command.get_type() == z_cmd::stop && !command.is_answer())
    _parent_stopping = true;
  else if (command.get_type() != z_cmd::none && command.get_type() != z_cmd::socket_is_alive_check)
    _parent_stopping = false;
  switch (command.get_type()) {
    case z_cmd::none:
      return true;
    case z_cmd::stop:
      if (command.is_answer()) {
        ZKTR_PRINT(TR_WARNING, "Received answer command %s from Master, Skip it. Command From index %u.",
                   z_command_c::name_by_type(command.get_type()), static_cast<unsigned>(command.from_id()));
        return true;
      }
      break;
    case z_cmd::get_scenario_state:
      if (!_build_state_answer(command, answer)) return false;
      break;
    case z_cmd::compare_time_settings:
      _compare_time_settings(command);
      return true;
    case z_cmd::socket_is_alive_check:
      ZKTR_PRINT(TR_DEBUG, "Is-alive check for zknet connection from kid.\n");
      return true;
    default:
      break;
  }
  if (_router) _router->_on_receive_command(command, _peer_index, answer);
  return true;
}

bool rep_papa_connection_c::_build_state_answer(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("rep_papa_connection_c::_build_state_answer");
  if (!answer || !_router) return false;
  auto* reply = new z_command_c(command);
  reply->set_answer(true);
  unsigned int other_scenario = 0;
  unsigned long long other_host = 0;
  scenario_stats_c* stats = nullptr;
  if (command.data() && command.data()->get_generic_value("ScenarioID_2", other_scenario) &&
      command.data()->get_generic_value("HostIndex_2", other_host) && other_scenario && other_host) {
    ZKTR_PRINT(TR_DEBUG, "Indirectly get scenario %u / %u states\n", other_scenario,
               static_cast<unsigned>(other_host));
    stats = _router->_find_scenario_stats(other_scenario, other_host);
  }
  if (!stats) stats = &_router->stats;
  auto* item = new xml_item_c("Stats");
  bool ok;
  // The scenario file and the machine are looked at before the lock.
  const bool vm_running = _switched_vm_running(command);
  // The link this answer goes back on: the parent link's "Connected" reads what it is.
  const bool linked = _duplex->is_connected();
  // So does each replica's link, asked of its connection outside the statistics' lock.
  std::vector<std::pair<uint64_t, bool>> kids;
  if (stats == &_router->stats) {
    {
      mtk_lock_c l(&stats->lock());
      uint64_t kid = 0;
      for (zknet_stats_c* k = stats->first_kid_zknet_stats(kid); k; k = stats->next_kid_zknet_stats(kid, kid))
        kids.emplace_back(kid, false);
    }
    for (auto& [kid, up] : kids) {
      const std::shared_ptr<rep_kid_connection_c> c = _router->kid(kid);
      up = c && c->duplex() && c->duplex()->is_connected();
    }
  }
  {
    mtk_lock_c l(&stats->lock());
    _set_sw_vm_state(*stats, vm_running);
    if (stats == &_router->stats) {
      if (zknet_stats_c* link = stats->parent_zknet_stats()) link->set_connected(linked);
      for (const auto& [kid, up] : kids)
        if (zknet_stats_c* link = stats->kid_zknet_stats(kid)) link->set_connected(up);
    }
    ok = stats->to_xml(item);
  }
  if (!ok) {
    delete item;
    delete reply;
    *answer = nullptr;
    return false;
  }
  _add_cache_statistics(item);
  if (!reply->data()) {
    delete item;
    delete reply;
    *answer = nullptr;
    return false;
  }
  generic_links_n::link_before(item, reply->data()->_get_generic_node(), nullptr);
  *answer = reply;
  return true;
}

bool rep_papa_connection_c::_switched_vm_running(z_command_c& command) {
  ZKTR_ENTRY("rep_papa_connection_c::_switched_vm_running");
  bool check = false;
  if (!_router || !command.data() || !command.data()->get_generic_value("check_vm_state", check) || !check)
    return false;
  char path[path_n::max_path] = "";
  std::string host_path, text;
  std::unique_ptr<scenario_conf_c> conf;
  if (_router->create_spool_file_name(zft_config, _router->scenario_id(), _router->host_index(), path, 0) &&
      plat::map_engine_path(path, &host_path, false) && read_text(host_path, &text)) {
    bool translated = false;
    conf.reset(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, true));
  }
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "Can't load the scenario file %s", path);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "rep_papa_connection_c::_set_sw_vm_state load conf success.\n");
  const std::string application = conf_text(conf.get(), false, scenario_row::application, 0);
  if (application == "FullSystem") return _router->_is_switched_over_vm_running(*conf);
  if (application != "HyperV") return false;
  utl_stream_c uuid;
  if (!conf->get_hyper_v_vm_uuid(uuid)) {
    ZKTR_PRINT(TR_ERROR, "get_hyper_v_vm_uuid failed.\n");
    return false;
  }
  return _router->_is_hyper_v_vm_alive(uuid.c_str() ? uuid.c_str() : "");
}

void rep_papa_connection_c::_set_sw_vm_state(scenario_stats_c& stats, bool running) {
  if (ha_stats_c* ha = stats.get_ha_stats()) ha->set_switched_over_vm_running(running);
}

std::string rep_papa_connection_c::cache_dir() {
  cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
  std::string root = v && v->current_string() ? v->current_string() : "";
  if (root.empty() && mix_n::get_exe_dir()) root = mix_n::get_exe_dir();
  return root + "/StatCache/" + std::to_string(_router ? _router->scenario_id() : 0) + "_" +
         std::to_string(_router ? _router->host_index() : 0);
}

void rep_papa_connection_c::_add_cache_statistics(xml_item_c* stats) {
  ZKTR_ENTRY("rep_papa_connection_c::_add_cache_statistics");
  if (!stats) return;
  const std::string dir = cache_dir();
  cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
  const char* configured = v ? v->current_string() : nullptr;
  if (configured && *configured && dir.find(configured) == std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "cache_path is wrong, %s", dir.c_str());
    return;
  }
  std::string host;
  if (!plat::map_engine_path(dir, &host, false)) return;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(host.c_str())) {
    int looked = 0;
    while (dirent* e = ::readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      if (++looked > 100) break;  // the rest waits for a later request
      struct stat st {};
      if (plat::fs().fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  xml_item_c* cache = nullptr;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string host_path = host + "/" + name;
    xml_tree_c doc;
    if (doc.load(host_path.c_str()) && doc.root()) {
      if (!cache) cache = new xml_item_c("StatCache");
      generic_links_n::link_before(new xml_item_c(*doc.root(), true), cache, nullptr);
      ZKTR_PRINT(TR_DEBUG, "Load the cache stat file %s successfully!", path.c_str());
    } else {
      ZKTR_PRINT(TR_ERROR, "Can't load the cache stat file %s.", path.c_str());
    }
    plat::fs().unlinkat(AT_FDCWD, host_path.c_str(), 0);
  }
  if (cache) generic_links_n::link_before(cache, stats, nullptr);
}

void rep_papa_connection_c::_compare_time_settings(z_command_c& command) {
  ZKTR_ENTRY("rep_papa_connection_c::_compare_time_settings");
  if (!_router) return;
  mtk_lock_c l(&_router->conf_lock());
  scenario_conf_c* conf = _router->conf();
  if (!conf) return;
  long long parent_time = 0;
  if (!command.data() || !command.data()->get_generic_value("Timestamp", parent_time)) {
    ZKTR_PRINT(TR_ERROR, "command_compare_time_settings_t misses timestamp of parent host.\n");
    return;
  }
  const int64_t now = static_cast<int64_t>(plat::wall_now());
  const int64_t difference = now > parent_time ? now - parent_time : parent_time - now;
  if (difference <= 60) return;
  const uint64_t self = _router->host_index();
  std::string id = conf_text(conf, false, scenario_row::scenario_id, 0);
  // The role word names this host: the master's is "Master", every other "Replica".
  _router->_notify("WR00398", {conf_text(conf, false, scenario_row::scenario_name, 0), id,
                               conf_text(conf, true, host_row::host, self),
                               message_c(self == rep_router_c::master_index ? "IG00221" : "IG00222").text(),
                               conf_text(conf, true, host_row::host, command.from_id())});
}
