/*
 * Lists files in the scenario's spool and hands them to the queues of the kids, the parent and
 * this host's own executor. A file is measured before _router_lock is taken, given one holder per
 * receiver by _get_ref_counter, listed, then routed under the lock. When several kids need a
 * compressed copy, the routing step only fills a job, and _compress_and_route finishes it after
 * the lock is released. Holders are the shared currency: a queue that gets a file takes one over,
 * and a path that drops the file must release it. Where both are needed, _conf_lock is taken
 * inside _router_lock. The rest names spool files, saves and restores the queues as XML, and
 * applies queue operations to one kid or to all.
 */
#include "replication/rep_router.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "replication/kid_connector.h"

#include "replication/z_file_handlers.h"
#include "scenario_conf/vkf_rows.h"
#include "stats/sync_stats.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "mtk/mix.h"
#include "platform/signal_stack.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "transport/zknet_status.h"
#include "utl/content_map.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/root_dir.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"

namespace {

// Empties a spool folder of the last run's files, in it and below it. Its
// folders stay, emptied: what a folder holds is the state, and the run makes
// its own folders again right after (each removal and making of a name
// waits for the file system's journal, which other writers keep busy).
// What is in it is the engine's own (no named streams, no attributes to
// clear first), so each file goes with one call; a link goes itself, never
// followed.
bool empty_spool_dir(plat::fs_c& f, const std::string& dir) {
  ZKTR_ENTRY("empty_spool_dir");
  std::vector<std::string> names;
  // A folder that is not there counts as emptied; another listing error is a failure.
  if (!f.list_dir(dir.c_str(), &names)) return errno == ENOENT;
  bool ok = true;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (f.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name that went away between the listing and this call is no failure, as removal was the
      // aim.
      ok = ok && errno == ENOENT;
    } else if (S_ISDIR(st.st_mode)) {
      // The recursive call stands on the left of &&, so this folder is still emptied after an
      // earlier failure. With the operands swapped, the first error would leave all later
      // subfolders full.
      ok = empty_spool_dir(f, path) && ok;
    } else if (f.unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) {
      ZKTR_PRINT(TR_ERROR, "Unable to remove %s: %s\n", path.c_str(), strerror(errno));
      ok = false;
    }
  }
  return ok;
}

void router_append_child(xml_item_c* parent, xml_item_c* child) { generic_links_n::link_before(child, parent, nullptr); }

}  // namespace

// ===== files

z_receiver_c* rep_router_c::receiver() { return _papa->duplex(); }

// Returns a copy, so the text stays valid after the lock is gone even if set_spool_directory
// changes the folder. An empty string means there is no spool.
std::string rep_router_c::spool_dir() {
  multi_reader_lock_c l(_router_lock);
  return _spool ? _spool->directory() : std::string();
}

spool_file_c* rep_router_c::add_file_to_spool(const char* path) {
  multi_reader_lock_c l(_router_lock);
  return _spool ? _spool->add_file_to_spool(path) : nullptr;
}

// Takes the base folder from the SpoolDirectory setting, then from the host's row, then from the
// temporary directory, the first that is not empty. One trailing separator is dropped: base
// "/data/" with scenario 12 and host 3 gives "/data/spool/12_3". The spool, vaze and layout texts
// name folders directly under the base, without the scenario and host part. False means the folder
// could not be made.
bool rep_router_c::_compose_and_check_spool_dir(std::string& path, bool empty_it) {
  ZKTR_ENTRY("rep_router_c::_compose_and_check_spool_dir");
  std::string base;
  if (cfg_value_c* v = cfg_find_value("SpoolDirectory", nullptr); v && v->current_string())
    base = v->current_string();
  if (base.empty()) base = _host_text(host_row::spool_directory);
  if (base.empty()) {
    char tmp[path_n::max_path] = "";
    utl_n::get_tmp_dir(tmp);
    base = tmp;
  }
  if (base.size() > 4096) base.resize(4096);
  if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  path = base + "/spool/" + std::to_string(_scenario_id) + "_" + std::to_string(_host_index);
  _spool_text = base + "/spool";
  _vaze_text = base + "/vaze";
  _layout_text = base + "/layout";
  if (!file_manipulation_n::create_directory(path.c_str(), false, false)) {
    _notify("CR00007", {path});
    return false;
  }
  std::string host = path;
  // A path with a drive letter is an engine path and must be mapped before the host's file system
  // can list it. If the mapping fails nothing is emptied, and the call still succeeds. Other paths
  // are used as they are.
  if (empty_it && (path.size() < 2 || path[1] != ':' || plat::map_engine_path(path, &host, false)))
    empty_spool_dir(plat::fs(), host);
  return true;
}

// Moves a live spool to a new base and keeps it out of replication. The base is used as given,
// with no separator trimmed, unlike in _compose_and_check_spool_dir. False means a null base, a
// folder that could not be made, or no spool; in none of these cases do the directory texts
// change.
bool rep_router_c::set_spool_directory(const char* base) {
  ZKTR_ENTRY("rep_router_c::set_spool_directory");
  if (!base) return false;
  // The new folder made first: where it cannot be, the spool stays where it was.
  const std::string path = std::string(base) + "/spool/" + std::to_string(_scenario_id) + "_" + std::to_string(_host_index);
  if (!file_manipulation_n::create_directory(path.c_str(), false, false)) return false;
  {
    // The writer lock keeps out senders and receivers, which hold the reader lock while they list
    // files, so none of them sees the texts and the spool's directory disagree.
    single_writer_lock_c w(_router_lock);
    if (!_spool) return false;
    _spool_text = std::string(base) + "/spool";
    _vaze_text = std::string(base) + "/vaze";
    _layout_text = std::string(base) + "/layout";
    _spool->set_directory(path.c_str());
    // A spool inside a replicated root directory must not replicate itself.
    mtk_lock_c l(&_conf_lock);
    if (_conf) {
      static cfg_setting_ct<std::string> stat_cache_kept([] {
        cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
        std::string dir = v && v->current_string() ? v->current_string() : "";
        if (dir.empty() && mix_n::get_exe_dir()) dir = mix_n::get_exe_dir();
        return dir + "/StatCache";
      });
      const std::string stat_cache = stat_cache_kept.get();
      const uint64_t count = _conf->master_root_dir_count();
      for (uint64_t i = 0; i < count; ++i) {
        root_dir_c root;
        // The root is a copy. The exclusions reach the configuration only through set_root_dir
        // below, which is called when at least one filter was added.
        if (!_conf->copy_root_dir(i, _host_index, root) || !root.path()) continue;
        if (!path_n::is_file_in_dir(root.path(), base, false, true)) continue;
        ptr_string_list_c paths;
        for (const std::string* p : std::initializer_list<const std::string*>{&_spool_text, &_vaze_text, &_layout_text, &stat_cache})
          paths.append(p->c_str(), nullptr);
        if (root._add_temp_exclude_filt(&paths) > 0) _conf->set_root_dir(i, _host_index, root);
        // Only the first root that contains the base gets the exclusions; later roots are not
        // looked at.
        break;
      }
    }
  }
  return true;
}

// Writes the full path for a file of this kind into the buffer, which must hold path_n::max_path
// bytes. Kinds kept outside the spool are settled in the first switch and work without a spool;
// the others need one and give false when it is missing. For scenario 7 and host 2, a journal map
// with number 15 is named "7_2_15" plus its extension, while a kind without a case of its own gets
// "7_2" and ignores the number.
bool rep_router_c::create_spool_file_name(int32_t kind, uint32_t scenario_id, uint64_t host_index, char* buffer,
                                          uint32_t number) {
  ZKTR_ENTRY("rep_router_c::create_spool_file_name");
  if (!buffer) return false;
  const unsigned id = scenario_id;
  const unsigned host = static_cast<unsigned>(host_index);
  const char* ext = z_file_c::file_extension(kind);
  const size_t size = path_n::max_path;
  // A name cut at the buffer's end would name another file: refused instead.
  auto fits = [&](int n) { return n >= 0 && static_cast<size_t>(n) < size; };
  auto config_dir = [&] {
    char dir[4096] = "";
    _get_config_dir(dir);
    return std::string(dir);
  };
  switch (kind) {
    case zft_config:
    case zft_repl_state:
      return fits(snprintf(buffer, size, "%s/%u_%u.%s", config_dir().c_str(), id, host, ext));
    case zft_group_config:
      return fits(snprintf(buffer, size, "%s/%u.%s", config_dir().c_str(), id, ext));
    case zft_cloud_config:
      return fits(snprintf(buffer, size, "%s/cloud_config.%s", config_dir().c_str(), ext));
    case zft_updated_config:
      return fits(snprintf(buffer, size, "%s/%u_%u_updated.%s", config_dir().c_str(), id, host, ext));
    case zft_p2v_metadata: {
      // A recovery's package is sent under the id of the scenario whose
      // machine it restores, the folder its run reads it from; it comes
      // before the run, when this router may not know its configuration yet.
      std::string dir = id != 0 && id != _scenario_id ? _vm_folder_of(id) : _vm_folder();
      std::replace(dir.begin(), dir.end(), '\\', '/');
      if (!dir.empty() && dir.back() == '/') dir.pop_back();
      return fits(snprintf(buffer, size, "%s/fullsys.%s", dir.c_str(), ext));
    }
    case zft_sync_file: {
      // The lock stays held while root is read, since it points to text obtained from the
      // configuration. Here the number is the index of the root directory, not part of the file's
      // name.
      mtk_lock_c l(&_conf_lock);
      const char* root = _conf ? _conf->get_root_dir_path(number, _host_index) : nullptr;
      if (!root || !*root) return false;
      char dir[path_n::max_path];
      // The suffix is 7 characters long, and >= leaves room for the terminator: a root of size
      // minus 8 characters still fits, one more is refused.
      if (std::strlen(root) + std::strlen("/.zktmp") >= sizeof dir) return false;
      path_n::combine_full_path(dir, "%s/%s", root, ".zktmp");
      return fits(snprintf(buffer, size, "%s/%u_%u.%s", dir, id, host, ext));
    }
    case zft_system_state:
    case zft_dr_info: {
      std::unique_ptr<z_file_handler_base_c> handler(z_file_handler_factory_n::create(kind, this));
      return handler && handler->make_file_name(kind, scenario_id, static_cast<uint32_t>(host_index), buffer, false);
    }
    default:
      break;
  }
  const std::string spool = spool_dir();
  if (spool.empty()) return false;
  switch (kind) {
    // Several of these wait in the spool at once: the number tells them apart.
    case zft_jour_map:
    case zft_jour_consolidate_map:
    case zft_jour_event_items:
    case zft_dir_snapshot:
    case zft_jour_bookmark:
    case zft_hardlink_info:
      return fits(snprintf(buffer, size, "%s/%u_%u_%u.%s", spool.c_str(), id, host, number, ext));
    case zft_sps_iis_config:
      return fits(snprintf(buffer, size, "%s/sps_config_%u_%u.%s", spool.c_str(), id, host, ext));
    case zft_iis_metabase_config:
      return fits(snprintf(buffer, size, "%s/iis_metabase_%u_%u.%s", spool.c_str(), id, host, ext));
    case zft_registry_sync:
      return fits(snprintf(buffer, size, "%s/reg/compress/%u.%s", spool.c_str(), id, ext));
    default:
      return fits(snprintf(buffer, size, "%s/%u_%u.%s", spool.c_str(), id, host, ext));
  }
}

// Counts the holders a file needs, which is how many times it must be released before the spool
// may let it go. A file from the parent that is taken here and copied to 3 kids needs 4; the same
// file made here needs 3. The caller must hold _router_lock from this count until the file is
// routed, since a change of kids in between would make the count wrong.
uint32_t rep_router_c::_get_ref_counter(int32_t route, uint64_t recipient, uint64_t source) {
  const z_c probe(route, recipient);
  const z_route_s r = z_route(probe, _host_index, _papa->peer_index(), source);
  // A file made here is not held for this host.
  const uint32_t count = source != _host_index && r.here ? 1 : 0;
  // With no connection toward the recipient the result is 0 even if this host would take the file,
  // and the callers refuse a file with 0 holders.
  if (r.toward_recipient) return _find_sender(recipient) ? count + 1 : 0;
  return count + r.kid_copies(static_cast<uint32_t>(_kids.size()));
}

// Sends a file made on this host. False means that it had no receivers or there was no spool, and
// nothing was listed. True means it was listed and processed, not that it arrived: a failed
// compression puts the kids out of step but does not change the result.
bool rep_router_c::send_file(int32_t kind, const char* path, z_data_c* values, int32_t route, uint64_t recipient) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  z_file_c message(kind, path, route, recipient);
  message.set_compr(0);
  if (values && message.data()) message.data()->copy(*values);
  const int64_t size = rep_spool_c::measure(path);
  // Its names are durable before the journal can be acknowledged.
  const uint64_t mark = _note_changed_names(kind, path);
  // Declared outside the locked block, so it is destroyed after the reader lock is released. The
  // spool is put into it under the lock, because _spool_ref may change once the lock is gone.
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    const uint32_t holders = _get_ref_counter(route, recipient, _host_index);
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", path ? path : "");
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(message, holders, size);
    if (mark) _listed_mark = mark;
    if (mark && f) f->set_changed_note(mark);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, _host_index, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

// Takes over the map: when there are no receivers or no spool it is deleted here, so the caller
// must not use it after a false result. The route is fixed to 'A' with no recipient.
bool rep_router_c::send_file(content_map_c* map, z_data_c* values) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  const uint64_t mark = _note_changed_names(zft_jour_map, nullptr, map);
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    const uint32_t holders = _get_ref_counter('A', 0, _host_index);
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", "map");
      delete map;
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(zft_jour_map, map, values, holders);
    if (mark) _listed_mark = mark;
    if (mark && f) f->set_changed_note(mark);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, _host_index, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

bool rep_router_c::send_file(z_file_c& file) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  const int64_t size = rep_spool_c::measure(file.file_name());
  _note_changed_names(file.type(), file.file_name());
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    const uint32_t holders = _get_ref_counter(file.route(), file.recipient_id(), _host_index);
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", file.file_name() ? file.file_name() : "");
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(file, holders, size);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, _host_index, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

// Reports the file and gives up the one holder that was counted for the recipient. Holders of
// other receivers are not touched.
void rep_router_c::_no_route_for_file(z_spool_file_c* file, uint64_t recipient) {
  const char* kind = z_file_c::name_by_file_type(file->kind());
  _notify("ER00011", {kind ? kind : "", file->name(), std::to_string(recipient)});
  file->release();
}

// Needs _router_lock held by the caller. The rule is worked out again from the same message and
// source that _get_ref_counter used, so the queues filled here match the holders counted there.
void rep_router_c::_put_z_spool_file_in_sending_queues(z_spool_file_c* file, uint64_t source) {
  const z_route_s route = z_route(file->message(), _host_index, _papa->peer_index(), source);
  for (auto& [k, kid] : _kids)
    if (route.to_kid(kid->peer_index(), source)) kid->add_file_for_send(file);
  if (route.toward_recipient) _send_toward_recipient(file, source, false);
}

// A file that came from the recipient's own direction has nowhere to go.
void rep_router_c::_send_toward_recipient(z_spool_file_c* file, uint64_t source, bool compress_while_sending) {
  ZKTR_ENTRY("rep_router_c::_send_toward_recipient");
  const uint64_t recipient = file->message().recipient_id();
  rep_connection_base_c* via = _find_sender(recipient);
  if (!via) {
    _no_route_for_file(file, recipient);
  } else if (via->peer_index() == source) {
    ZKTR_PRINT(TR_ERROR, "Received file %s for recipient %u", file->name().c_str(),
               static_cast<unsigned>(recipient));
    // The recipient's holder has no queue to go to and must end here, or the file would stay in
    // the spool.
    file->release();
  } else {
    // The mode is set before the file is queued, because the connection's sender may pick it up as
    // soon as it is there.
    if (compress_while_sending) file->message().set_compr(z_file_c::compr_while_sending);
    via->add_file_for_send(file);
  }
}

// Called under _router_lock. True means routing is finished, also for a null file. False means
// nothing was queued and the job is filled: the caller must release the lock and then call
// _compress_and_route, or the holders are never given up.
bool rep_router_c::_route_or_prepare_compression(z_spool_file_c* file, uint64_t source, compression_s& job) {
  if (!file) return true;
  const bool compress = _host_bool(host_row::compress);
  // A file that is already a compressed package goes out as it is, as does any file when the
  // host's compress setting is off.
  if (!compress || file->message().compr() == z_file_c::compr_package) {
    _put_z_spool_file_in_sending_queues(file, source);
    return true;
  }
  const uint32_t kids = static_cast<uint32_t>(_kids.size());
  const z_route_s route = z_route(file->message(), _host_index, _papa->peer_index(), source);
  if (route.kids != z_route_s::kids_e::none && kids > 1) {
    // Several kids share one compressed copy, made outside the lock.
    job.file = file;
    job.source = source;
    job.copies = route.kid_copies(kids);
    job.toward_recipient = route.toward_recipient;
    // Kids are kept by index, not by pointer, since a connection may be gone once the lock is
    // released. The spool reference keeps the spool alive for the compression, and the run number
    // later shows whether the kids still belong to the same run.
    for (auto& [k, kid] : _kids)
      if (route.to_kid(kid->peer_index(), source)) job.kids.push_back(kid->peer_index());
    job.spool = _spool_ref;
    job.run = _run_number;
    return false;
  }
  if (route.kids != z_route_s::kids_e::none) {
    // One child compresses while sending.
    if (kids == 1) file->message().set_compr(z_file_c::compr_while_sending);
    for (auto& [k, kid] : _kids)
      if (route.to_kid(kid->peer_index(), source)) kid->add_file_for_send(file);
  }
  if (route.toward_recipient) _send_toward_recipient(file, source, true);
  return true;
}

// Second half of a send that needs a shared compressed copy; it must be called without
// _router_lock, which it takes itself after the slow part. The original loses one holder per kid
// and the copy carries that many instead. The original keeps going only toward the recipient and,
// for a received file, to this host's executor. False means the run changed meanwhile.
bool rep_router_c::_compress_and_route(compression_s& job) {
  ZKTR_ENTRY("rep_router_c::_compress_and_route");
  z_spool_file_c* file = job.file;
  const std::string name = file->name();
  z_spool_file_c* target = job.spool ? job.spool->compress_z_file(file, job.copies) : nullptr;
  {
    multi_reader_lock_c l(_router_lock);
    if (job.run == _run_number) {
      // The kids' holders go to the copy, or with the failed copy.
      for (uint32_t i = 0; i < job.copies; ++i) file->release();
      if (target) {
        uint32_t given = 0;
        for (uint64_t index : job.kids)
          if (rep_kid_connection_c* kid = _find_kid(index)) {
            kid->add_file_for_send(target);
            ++given;
          }
        // The copy was made with job.copies holders, so those of kids no longer found are released
        // here. With 3 copies and 2 kids still present, given stops at 2 and one release follows;
        // without it the copy would never leave the spool.
        for (; given < job.copies; ++given) target->release();
      } else {
        // None of them gets it.
        for (uint64_t index : job.kids) out_of_step(index, name, "it could not be compressed");
      }
      if (job.toward_recipient) _send_toward_recipient(file, job.source, true);
      return true;
    }
  }
  // A Run or Stop came meanwhile: the kids it was for are gone and the spool
  // is another run's, which may have saved the file; it stays on disk.
  if (target)
    for (uint32_t i = 0; i < job.copies; ++i) target->release();
  // Only the holders of the kids and the recipient are given up: 3 copies and a recipient make 4
  // releases. A holder counted for this host belongs to the executor and is left alone.
  const uint32_t held = job.copies + (job.toward_recipient ? 1 : 0);
  for (uint32_t i = 0; i < held; ++i) file->release_do_not_delete_file();
  for (uint64_t index : job.kids) out_of_step(index, name, "it could not be compressed");
  return false;
}

// Takes a file the transport has received: lists it, then hands it on at once or queues it for the
// router's thread. In the stop state, without a spool or without receivers it is reported and not
// listed. With take set, the message is moved into the spool entry, so the caller must not rely on
// its contents afterwards.
void rep_router_c::_on_receive_file(z_file_c& file, uint64_t source, bool take) {
  ZKTR_ENTRY("rep_router_c::_on_receive_file");
  const char* kind = z_file_c::name_by_file_type(file.type());
  const char* name = file.file_name() ? file.file_name() : "";
  // Its bytes if the receiver kept them: the entry's, or gone with the file.
  std::shared_ptr<const job_bytes_c> bytes = file.type() == zft_sync_job_data ? _held_job_data->take(name) : nullptr;
  if (stats.get_state() == scenario_stats_c::st_stop) {
    multi_reader_lock_c l(_router_lock);
    if (_spool)
      ZKTR_PRINT(TR_ERROR, "Received file %s in stop (%s)", kind ? kind : "", name);
    else
      ZKTR_PRINT(TR_ERROR, "Received file %s while non existing spool.(%s)", kind ? kind : "", name);
    return;
  }
  // The disk is read before the lock and the spool's limits checked after it:
  // a slow spool disk holds up no Run, Stop or other reader of the router.
  const int64_t size = rep_spool_c::measure(file.file_name());
  spool_check_s check;
  multi_reader_lock_c l(_router_lock);
  if (!_spool) {
    ZKTR_PRINT(TR_ERROR, "Received file %s while non existing spool.(%s)", kind ? kind : "", name);
    return;
  }
  const uint32_t holders = _get_ref_counter(file.route(), file.recipient_id(), source);
  if (!holders) {
    _notify("ER00011", {kind ? kind : "", name, std::to_string(file.recipient_id())});
    return;
  }
  // Registry sync files pass the checks above but are neither listed nor queued.
  if (file.type() == zft_registry_sync) return;
  if (file.type() == zft_jour_bookmark) {
    bool start = false;
    if (!file.data() || !file.data()->get_generic_value("Start_vs_finish", start))
      ZKTR_PRINT(TR_ERROR,
                 "missing data %s for bookmark journal %s. ASSUMING start journal bookmark. _on_receive_file",
                 "Start_vs_finish", name);
  }
  _take_parent_numbering(file);
  z_spool_file_c* f =
      take ? _spool->list_z_file(std::move(file), holders, size) : _spool->list_z_file(file, holders, size);
  // The bytes are attached before the entry is handed on, so whoever executes the file finds them
  // there.
  f->set_bytes(std::move(bytes));
  check.spool = _spool_ref;
  if (!_hand_on_at_once(f, source)) _thread_provider->add_file(source, f);
}

// Shortcut for sync jobs on a host without kids: the file is routed and executed on the receiving
// thread instead of waiting in the queue. False means nothing was done and the caller must queue
// the file. Runs under the caller's reader lock.
bool rep_router_c::_hand_on_at_once(z_spool_file_c* file, uint64_t source) {
  const int32_t kind = file->kind();
  // Without kids nothing is compressed outside the lock; journals and the
  // rest keep the queue's thread.
  if ((kind != zft_sync_job && kind != zft_sync_job_data) || !_kids.empty()) return false;
  uint64_t parent = 0;
  {
    mtk_lock_c l(&_conf_lock);
    if (_conf) parent = _conf->parent_host_index(_host_index);
  }
  // begin_at_once comes last because a successful one must be paired with end_at_once; asked
  // earlier, it could be left open by a failed is_my_z.
  if (!file->message().is_my_z(_host_index, parent) || !_thread_provider->begin_at_once()) return false;
  rep_router_c::compression_s job;
  // The result can be ignored: a job is prepared only for more than one kid, and here there are
  // none.
  _route_or_prepare_compression(file, source, job);
  // on_new_file may release the last holder, so the file must not be touched after this call.
  on_new_file(source, file);
  _thread_provider->end_at_once();
  return true;
}

// The parent numbered its journals for this host; this host's own kid senders
// number them again for their kids under the same keys, on the one message
// they share with the executor. The parent's numbers move aside before the
// file is shared, so neither overwrites the other's.
void rep_router_c::_take_parent_numbering(z_file_c& file) {
  auto* data = file.data();
  if (!data) return;
  unsigned long long id = 0;
  bool reset = false;
  // Whatever a grandparent's numbers came along stop here too.
  const bool numbered = data->get_generic_value("journal_sequence_id", id);
  const bool resets = data->get_generic_value("reset_journal_sequence_id", reset);
  // With neither value present the message stays as it was. If only one is present, the other is
  // moved as 0 or false. For example, id 57 without a reset becomes parent id 57 and parent reset
  // false, and the plain id is set back to 0.
  if (!numbered && !resets) return;
  data->add_generic_value("parent_journal_sequence_id", id);
  data->add_generic_value("parent_reset_journal_sequence_id", reset);
  data->add_generic_value("journal_sequence_id", 0ull);
  data->add_generic_value("reset_journal_sequence_id", false);
}

void rep_router_c::clear_router_file_queue() { _thread_provider->clear_files(); }

// ===== suspended state

bool rep_router_c::state_to_xml(xml_item_c* root) {
  if (!root) return false;
  multi_reader_lock_c l(_router_lock);
  // Without a spool the Spool item is left out, and state_from_xml then refuses the saved state.
  if (_spool) {
    auto* spool = new xml_item_c("Spool");
    // Items are linked into the root before they are filled, so a failure further on leaves a
    // partial tree there; the caller should use it only after a true result.
    router_append_child(root, spool);
    if (!_spool->to_xml(spool)) return false;
  }
  auto* files = new xml_item_c("ReplicatorFiles");
  router_append_child(root, files);
  if (!_thread_provider->files_to_xml(files)) return false;
  for (auto& [k, kid] : _kids) {
    auto* item = new xml_item_c("Replica");
    router_append_child(root, item);
    if (!kid->to_xml(item)) return false;
    item->set_attribute("PeerIndex", static_cast<unsigned long long>(k));
  }
  return true;
}

// Restores what state_to_xml wrote into a router whose spool and kid connections already exist.
// The spool is read first, because the file queue and the kids are restored against it. A failure
// leaves the parts read so far in place.
bool rep_router_c::state_from_xml(xml_item_c* root) {
  ZKTR_ENTRY("rep_router_c::state_from_xml");
  if (!root) return false;
  multi_reader_lock_c l(_router_lock);
  auto child = [&](const char* name) -> xml_item_c* {
    for (xml_item_c* i = root->first_child_item(); i; i = i->next_sibling_item())
      if (i->name_equals(name)) return i;
    return nullptr;
  };
  xml_item_c* spool = child("Spool");
  if (!spool || !_spool || !_spool->from_xml(spool)) return false;
  xml_item_c* files = child("ReplicatorFiles");
  if (!files || !_thread_provider->files_from_xml(files, _spool)) return false;
  if (_kids.empty()) return true;
  for (xml_item_c* i = root->first_child_item(); i; i = i->next_sibling_item()) {
    if (!i->name_equals("Replica")) continue;
    labeled_value_c* peer = i->find_attribute("PeerIndex");
    rep_kid_connection_c* kid = peer ? _find_kid(peer->as_uint64()) : nullptr;
    // A saved replica that has no kid here, or no PeerIndex, fails the whole restore. The reverse
    // is accepted: a kid without a saved item keeps its present state.
    if (!kid || !kid->from_xml(i, _spool)) return false;
  }
  return true;
}

// ===== kid operations

void rep_router_c::_for_kids(uint64_t kid, const std::function<void(rep_kid_connection_c*)>& f) {
  multi_reader_lock_c l(_router_lock);
  for (auto& [k, c] : _kids) {
    // Kid 0 means all kids; another value picks the one with that peer index, and an unknown index
    // does nothing. The function runs under the router's reader lock, so it must not ask for the
    // writer lock.
    if (kid && c->peer_index() != kid) continue;
    f(c.get());
    if (kid) break;
  }
}

void rep_router_c::_move_kid_to_connection_mode(uint64_t kid, int mode, bool flag) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->change_sync_state(mode, flag); });
}

void rep_router_c::move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->set_rcv_answer_of_sync(value); });
}

bool rep_router_c::is_kid_rcv_answer_sync_with_parent(uint64_t kid) {
  multi_reader_lock_c l(_router_lock);
  rep_kid_connection_c* c = _find_kid(kid);
  // A kid that is not connected to this router counts as having received the answer.
  return !c || c->is_rcv_answer_of_sync();
}

void rep_router_c::abort_kid_sync_files_sending(uint64_t kid, bool value) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->abort_sync_files_sending(value); });
}

void rep_router_c::abort_kid_files_sending(uint64_t kid) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->abort_files_sending(); });
}

void rep_router_c::clear_kid_sync_files_queue(uint64_t kid, bool value) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->clear_sync_files_queue(value); });
}

void rep_router_c::_bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t value, bool flag) {
  // Kid 0 is turned away here, since _for_kids would take it as all kids and bookmark each of
  // them.
  if (!kid) return;
  _out_of_step->sync_replicated(kid);
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->add_jrnl_bookmark(false, value, flag); });
}

// Clears queued files of the given group for the kids whose configured parent is the given host.
// It stops at the first kid that refuses, so after false the kids before it may already be
// cleared.
bool rep_router_c::try_clear_files_queue(uint64_t parent, int32_t kind_group, bool flag) {
  ZKTR_ENTRY("rep_router_c::try_clear_files_queue");
  multi_reader_lock_c l(_router_lock);
  for (auto& [k, c] : _kids) {
    uint64_t kid_parent = 0;
    {
      // Taken anew for each kid and released before its queue is touched, so the configuration is
      // not locked during the clearing. Without a host tree the kid's parent stays 0 and matches
      // only a parent of 0.
      mtk_lock_c cl(&_conf_lock);
      if (_conf && _conf->host_tree())
        kid_parent = _conf->parent_host_index(k);
      else
        ZKTR_PRINT(TR_ERROR, "VKF tree is missing");
    }
    if (kid_parent != parent) continue;
    if (!c->try_clear_send_files_by_type(kind_group, flag)) return false;
  }
  return true;
}

// Removes this scenario's folder under the receiver's temporary directory: "/tmp", port 9000 and
// scenario 12 give "/tmp/recv_9000/12". Other scenarios on the same port keep theirs.
void rep_router_c::clear_router_spool_file(const char* tmp_dir, uint16_t port) {
  if (!tmp_dir) return;
  const std::string path = std::string(tmp_dir) + "/recv_" + std::to_string(port) + "/" + std::to_string(_scenario_id);
  file_manipulation_n::remove_path(path.c_str());
}

// ===== files to the kids

void rep_router_c::forward_rotate_report_to_kids(z_data_c& values) {
  utl_stream_c reason;
  if (!values.get_generic_value("Reason", reason) || reason.length() == 0) return;
  z_command_c rotate(z_cmd::rotate_report, 'P', 0);
  rotate.data()->add_generic_value("Reason", reason.c_str());
  // Sent synchronously, outside the router lock: the kids are taken under it
  // and held, with the spool their senders use, so that a Stop or Run that
  // clears the router meanwhile leaves them to end here.
  std::shared_ptr<router_spool_c> spool;
  std::vector<std::shared_ptr<rep_kid_connection_c>> kids;
  {
    multi_reader_lock_c l(_router_lock);
    spool = _spool_ref;
    for (auto& [k, c] : _kids) kids.push_back(c);
  }
  for (const auto& c : kids)
    if (c->duplex()->is_connected()) c->duplex()->send_command_sync(rotate, nullptr);
  kids.clear();  // before the spool
}

// Sends a consolidated map to part of the kids: those listed when for_listed is true, the others
// when it is false. With kids 2, 3 and 5 and only 3 listed, true gives 1 holder and false gives 2.
// As in the other map overload, the map is deleted here when the file is refused.
bool rep_router_c::send_file(content_map_c* map, z_data_c* values, const std::vector<uint64_t>& listed, bool for_listed) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  _note_changed_names(zft_jour_consolidate_map, nullptr);
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    uint32_t holders = 0;
    for (auto& [k, c] : _kids) {
      const bool in = std::find(listed.begin(), listed.end(), k) != listed.end();
      // The comparison adds 1 for a kid that receives the file and 0 for one that does not. It
      // must select the same kids as the receives test in the routing step, or holders and queues
      // would not match.
      holders += in == for_listed;
    }
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", "consolidated map");
      delete map;
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(zft_jour_consolidate_map, map, values, holders);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, listed, for_listed, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

// Works like the overload that follows the routing rule, but the receivers come from the list, and
// the parent gets nothing. True means the file is queued; false means the job is filled and the
// caller must run _compress_and_route after releasing the lock.
bool rep_router_c::_route_or_prepare_compression(z_spool_file_c* file, const std::vector<uint64_t>& listed,
                                                 bool for_listed, compression_s& job) {
  auto receives = [&](uint64_t k) {
    const bool in = std::find(listed.begin(), listed.end(), k) != listed.end();
    return in == for_listed;
  };
  std::vector<uint64_t> receivers;
  for (auto& [k, c] : _kids)
    if (receives(k)) receivers.push_back(k);
  if (_host_bool(host_row::compress) && file->message().compr() != z_file_c::compr_package) {
    // A single receiver needs no shared copy, so its connection compresses while sending and the
    // file is queued below under the lock.
    if (receivers.size() == 1) {
      file->message().set_compr(z_file_c::compr_while_sending);
    } else if (receivers.size() > 1) {
      job.file = file;
      job.copies = static_cast<uint32_t>(receivers.size());
      job.kids = std::move(receivers);
      job.spool = _spool_ref;
      job.run = _run_number;
      return false;
    }
  }
  for (auto& [k, c] : _kids)
    if (receives(k)) c->add_file_for_send(file);
  return true;
}
