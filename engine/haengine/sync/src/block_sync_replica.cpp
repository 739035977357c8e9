// The replica's side of block synchronisation.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "stats/sync_stats.h"
#include "sync/block_sync.h"
#include "sync/dir_snapshot.h"
#include "sync/file_sync.h"
#include "sync/reparse_points.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "sync_routes.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/exchange.h"
#include "utl/file.h"
#include "utl/file_mode.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

// Report codes of the replica's own synchronisation report, by item kind.
uint32_t report_code(uint8_t kind) {
  // New and whole items share code 4. _report() tells them apart for the manager through its
  // to_create argument, so a change of code here must keep that in mind.
  switch (kind) {
    case block_request_item_s::k_new:
    case block_request_item_s::k_whole: return 4;
    case block_request_item_s::k_attributes: return 2;
    case block_request_item_s::k_security: return 3;
    case block_request_item_s::k_only_here: return 1;
    case block_request_item_s::k_link: return 7;
    case block_request_item_s::k_hlink_other:
    case block_request_item_s::k_hlink_missing: return 9;
    case block_request_item_s::k_rename: return 10;
    case block_request_item_s::k_special: return 11;
    default: return 12;
  }
}

// The replica's comparison: the parent's snapshot against this host's; every
// difference becomes a decision here or an item of the root's request file.
class block_sync_snapshot_c : public dir_snapshot_c {
 public:
  // The object keeps a raw pointer to the synchroniser and a reference for its settings, so it
  // must not outlive it. _process_master_dir_snapshot() makes one on the stack for each comparison
  // of a root.
  block_sync_snapshot_c(with_parent_block_synchronizator_c* sync, uint64_t root, const std::atomic<bool>* stop)
      : dir_snapshot_c(sync->manager()->scenario_id(), sync->manager()->parent_index(), stop, root),
        _sync(sync),
        _root(root),
        _root_path(sync->root_path(root)),
        _settings(sync->context().settings) {
    // The base comparison and the decisions below must agree on whether sparseness counts, so both
    // take it from the synchroniser.
    set_keep_sparse(sync->sparse_support());
  }

  void _compare_file_attributes(repl_file_c* p, repl_file_c* l, uint32_t mask) override;
  void _new_file_event(int code, repl_file_c* local, repl_file_c* parent) override;
  void _new_dir_event(int code, repl_file_c* first, repl_file_c* second) override;
  // Ends the root's request file once the whole comparison has run. _finish_requests() acts once
  // per root, so the later call after a failed comparison does no harm.
  void _on_completed_diff() override { _sync->_finish_requests(_root); }
  void _on_master_dir(repl_file_c* parent) override { _sync->_keep_dir_time(_root, *parent); }

 private:
  // Returns nothing, which lets the event handlers write "return _item(...)" to hand a difference
  // to the parent and stop there.
  void _item(uint8_t kind, uint8_t flag, uint64_t value, const std::string& name, const std::string& second = {},
             uint32_t number = 0) {
    block_request_item_s item;
    item.kind = kind;
    item.flag = flag;
    item.value = value;
    item.name = name;
    item.second = second;
    item.number = number;
    _sync->_write_request_item(_root, item);
  }
  std::string _local_path(const std::string& name) const {
    std::string out;
    block_settings_n::create_root_file_path(_root_path.c_str(), name.c_str(), out);
    return out;
  }
  // Where the entry's data is read: the file, or a stream's store.
  bool _data_path(const std::string& name, std::string* out) const {
    // A stream has no path of its own beneath the root, so its data is looked up in the store; a
    // failed lookup makes the caller ask for the stream whole.
    if (!block_stream_n::is_stream(name)) {
      *out = _local_path(name);
      return true;
    }
    return block_stream_n::data_path(_root_path, name, out);
  }
  // False when the entry stays, with the error kept as the comparison's.
  bool _remove(const std::string& name);
  // Empties the file or stream; false when that fails.
  bool _truncate(const std::string& name);
  // A synchronisation settles these itself and reports them in its own
  // report; a verification asks the parent (an item of the kind).
  void _report(const std::string& name, uint8_t flag, uint8_t kind, int64_t time, uint64_t size);
  // The parent's properties onto this host's entry (the archive bit stays
  // with "KeepArchiveAttribute"); false with the error traced.
  bool _apply(const std::string& name, const repl_file_c& parent, const repl_file_c* local, bool is_dir,
              uint32_t clear_bits = 0);
  // The parent's link again, from its link text; false with the error traced.
  bool _relink(const std::string& name, const repl_file_c& parent);

  with_parent_block_synchronizator_c* _sync;
  uint64_t _root;
  std::string _root_path;
  const block_settings_s& _settings;
  bool _base_updated = false;  // the last file is sent again: its streams follow it whole
  std::optional<sync_target_c> _target;  // the root, opened at the first attributes set
};

// Decides how one entry present on both sides is settled. The checks run from the special cases
// (streams, logs, volumes, links) to the general ones, and the first that applies returns. The
// outcome is a whole copy, a digest, a block snapshot, a security or attribute change, or nothing
// to send.
void block_sync_snapshot_c::_compare_file_attributes(repl_file_c* p, repl_file_c* l, uint32_t mask) {
  ZKTR_ENTRY("block_sync_snapshot_c::_compare_file_attributes");
  // E is the parent's size and D this host's; the tests below depend on which is which.
  const uint64_t E = p->size, D = l->size;
  _sync->_update_sub_state(_root, sync_stats_data_c::ss_comp_sir, D, 1);
  const std::string name = p->name.c_str();
  const bool times_equal = p->mtime == l->mtime;
  const bool same = times_equal && E == D;
  // A zero digest on either side counts as equal, so an entry without a known digest does not
  // cause a security item by itself.
  const bool security_equal = !p->acl_digest || !l->acl_digest || p->acl_digest == l->acl_digest;
  const uint32_t pm = p->mode.mode(), lm = l->mode.mode();
  // Equal attributes also require equal times, so a file with a different time is never treated as
  // unchanged here.
  const bool attributes_equal = times_equal && !dir_snapshot_c::modes_differ(p, l, mask) && !p->owner_differs(*l);
  const bool p_sparse = (pm & file_mode_c::s_sparse) != 0, l_sparse = (lm & file_mode_c::s_sparse) != 0;
  // When sparse files are not supported by both sides, a differing sparse bit is ignored, or such
  // files would be seen as different on every run.
  const bool sparse_matches = !_sync->sparse_support() || p_sparse == l_sparse;
  const uint64_t W = _settings.max_whole_size, Q = _settings.whole_ratio;

  // The streams of a file that is sent again go with it; any other stream
  // is compared as a file is.
  const bool stream = block_stream_n::is_stream(name);
  // Each entry that is not a stream starts afresh. This relies on a file's streams being compared
  // after the file and before the next one.
  if (!stream) {
    _base_updated = false;
  } else if (_base_updated && _sync->synchronise()) {
    ZKTR_PRINT(TR_NOTE, "ADS file %s has been copied by default (since the base file is updated)\n",
               _local_path(name).c_str());
    return _item(block_request_item_s::k_whole, 0, E, name);
  }
  // Exchange logs: one in use always travels whole; any log is never
  // compared by digests or blocks.
  bool log = false;
  // An in-use log is settled here unless the run is out of band. In that case, and for a log not
  // in use, the code goes on with "log" set, which steers the later size tests to a whole copy.
  if (_sync->exchange()) {
    bool in_use = false;
    log = exchange_n::is_log_file(name.c_str(), &in_use, true);
    if (log && in_use && !_sync->manager()->is_out_of_band()) {
      ZKTR_PRINT(TR_NOTE, "exchange log file %s has been copied by default\n", _local_path(name).c_str());
      return _item(block_request_item_s::k_whole, 0, E, name);
    }
  }
  // One side having the volume bit is enough: such an entry is asked for whole, with no look at
  // size or time.
  if ((pm | lm) & file_mode_c::s_volume) return _item(block_request_item_s::k_whole, 0, E, name);
  // Links are left to the base class, which does the comparison of link entries; the size and
  // content rules below are for data.
  if ((pm | lm) & file_mode_c::s_link) return dir_snapshot_c::_compare_file_attributes(p, l, mask);
  // A file sent whole takes its streams along, so the flag is set here. A stream must not set it,
  // or it would pull in the streams after it.
  auto whole = [&] {
    if (!stream) _base_updated = true;
    _item(block_request_item_s::k_whole, 0, E, name);
  };
  const bool sparse = _sync->sparse_support() && p_sparse;
  // Blocks mean that this host's file is digested in the background and the result sent to the
  // parent. Streams are never prepared as sparse.
  auto blocks = [&] {
    if (!stream) _base_updated = true;
    _sync->_prepare_file_snapshot(_root, name, E, D, security_equal, attributes_equal, sparse && !stream);
  };
  // With nothing stored here there is no block to compare against, so the file is asked for whole,
  // whatever its size.
  if (E > 0 && D == 0) return whole();
  // Equal time and size suggest equal content. Unless digests are switched off that is still
  // checked: small files by one digest, larger ones block by block.
  if (E > 0 && same && sparse_matches) {
    if (!_sync->without_md5()) {
      if (E <= W || log) {
        bool ok = false;
        std::string data;
        // For a log the digest is not computed at all. "ok" then stays false and the next line
        // asks for the whole file, as it does when the data cannot be found or read.
        const uint64_t fold = log || !_data_path(name, &data) ? 0 : md5_hash64_file(data.c_str(), &ok);
        if (!ok) return whole();
        // Whether the content differs is not known on this side yet, so the streams are handled as
        // if the file were being sent again.
        if (!stream) _base_updated = true;
        block_request_item_s item;
        item.kind = block_request_item_s::k_md5;
        item.value = fold;
        item.name = name;
        // The parent gets both results along with the digest, since this host makes no separate
        // security or attribute item for the file.
        item.security_equal = security_equal;
        item.attributes_equal = attributes_equal;
        return _sync->_write_request_item(_root, item);
      }
      return blocks();
    }
    // Without the digest check equal time and size mean equal content: no
    // byte of the file is read.
    if (!security_equal) return _item(block_request_item_s::k_security, 0, E, name);
    // A file below the size limit is only added to the skipped bytes, which saves an item in the
    // request file; one at or above it is named as identical.
    if (E < W)
      _sync->_skip(_root, E);
    else
      _item(block_request_item_s::k_identical, 0, E, name);
    // The times are equal in this branch, so what differs is the mode or the owner. A security
    // difference has returned above and does not get here.
    if (!attributes_equal) {
      if (!_sync->synchronise()) return _item(block_request_item_s::k_attributes, 0, D, name);
      // The change is reported only when it was really made; _apply() has already traced and kept
      // the error otherwise.
      if (_apply(name, *p, l, false)) _report(name, 0, block_request_item_s::k_attributes, p->mtime, D);
    }
    return;
  }
  if (E > 0) {
    // Q is a percentage of the parent's size. With Q at 50 and E at 1000, a local size of 400
    // gives 600 * 100 = 60000 > 50000 and a whole copy, while 600 gives 40000 and blocks. The test
    // E >= D comes first because the sizes are unsigned and E - D would wrap around for a larger
    // local file.
    if (E <= W || (E >= D && (E - D) * 100 > Q * E) || log) return whole();
    return blocks();
  }
  // An empty file on the parent.
  if (security_equal) {
    // No data has to come for an empty file, so it counts as skipped with zero bytes even if this
    // host still has to cut its own copy down.
    _sync->_skip(_root, 0);
    if (D > 0) {
      if (_sync->synchronise()) {
        // The truncation comes before the attributes, because cutting the file changes its
        // modification time and would undo the time set from the parent.
        if (!_truncate(name)) {
          ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to truncate %s\n", _local_path(name).c_str());
          // The failure is counted with the root's requests, and the attributes are left alone: a
          // file that still has its old content must not get the parent's time.
          _sync->_count_truncation_failure(_root);
          return;
        }
        if (!_apply(name, *p, l, false)) return;
      }
      // The size reported is the local one before the cut. In a verification _report() turns this
      // into an item instead, and the file is untouched.
      _report(name, 0, block_request_item_s::k_whole, p->mtime, D);
    } else if (!attributes_equal) {
      if (!_sync->synchronise()) return _item(block_request_item_s::k_attributes, 0, 0, name);
      if (_apply(name, *p, l, false)) _report(name, 0, block_request_item_s::k_attributes, p->mtime, 0);
    }
    return;
  }
  // Security differs here, and it cannot be settled on this side, so the parent is asked either
  // for the whole file or for its security alone.
  if (D > 0 && !_sync->manager()->is_out_of_band()) return whole();
  _item(block_request_item_s::k_security, 0, 0, name);
}

bool block_sync_snapshot_c::_truncate(const std::string& name) {
  // The two kinds need different routes: a file goes by its engine path, a stream by its data file
  // in the store.
  if (!block_stream_n::is_stream(name)) return FILE_c::truncate(_local_path(name).c_str(), 0, nullptr);
  std::string data;
  return block_stream_n::data_path(_root_path, name, &data) && plat::truncate_path(plat::fs(), data, 0);
}

bool block_sync_snapshot_c::_remove(const std::string& name) {
  ZKTR_ENTRY("block_sync_snapshot_c::_remove");
  // Traces the error, keeps it as the comparison's and returns false, so each failing step below
  // can return it directly.
  const auto failed = [&](const std::string& path, const std::string& why) {
    const std::string text = "Unable to remove path " + path + ", err=" + why;
    ZKTR_PRINT(TR_ERROR, "BlockSynch: %s\n", text.c_str());
    _set_error(text);
    return false;
  };
  // The name comes from this host's own snapshot; it is still checked, and
  // removed without following links.
  if (!sync_is_safe_relative_name(name) || name.empty()) return failed(_local_path(name), "invalid name");
  if (block_stream_n::is_stream(name)) {
    if (!block_stream_n::remove(_root_path, name)) return failed(_local_path(name), strerror(errno));
    return true;
  }
  std::string host;
  // The file system library needs the host's own form of the path, so the engine path is
  // translated first.
  if (!plat::map_engine_path(_local_path(name), &host, false)) return failed(_local_path(name), "no host path");
  std::error_code ec;
  // A directory goes with everything beneath it, and a symbolic link is removed itself, not its
  // target. A path that is already gone is no error, so the removal then counts as done.
  std::filesystem::remove_all(host, ec);
  if (ec) return failed(host, ec.message());
  return true;
}

void block_sync_snapshot_c::_report(const std::string& name, uint8_t flag, uint8_t kind, int64_t time,
                                    uint64_t size) {
  // The size travels as the item's value. A verification leaves here and changes nothing on this
  // host.
  if (!_sync->synchronise()) return _item(kind, flag, size, name);
  const bool to_create = (kind == block_request_item_s::k_new && !flag) || kind == block_request_item_s::k_hlink_missing;
  // The manager gets the full local path, not the relative name that items carry.
  _sync->manager()->report_on_job_event(_sync->manager()->host_index(), _root, report_code(kind),
                                        _local_path(name).c_str(), time, static_cast<int64_t>(size), flag != 0,
                                        to_create, false);
}

bool block_sync_snapshot_c::_apply(const std::string& name, const repl_file_c& parent, const repl_file_c* local,
                                   bool is_dir, uint32_t clear_bits) {
  ZKTR_ENTRY("block_sync_snapshot_c::_apply");
  // A stream has the attributes, times and security of its owner.
  if (block_stream_n::is_stream(name)) return true;
  // Bits to clear are taken out of the parent's mode before it is applied; the root directory uses
  // this for its hidden bit.
  uint32_t word = parent.mode.mode() & ~clear_bits;
  // The archive bit is replaced by the local one: if the parent has it set and this host does not,
  // it stays clear. Without a local entry there is nothing to keep, and the parent's bit is
  // applied.
  if (_sync->keep_archive() && local)
    word = (word & ~uint32_t(file_mode_c::s_archive)) | (local->mode.mode() & file_mode_c::s_archive);
  // The parent's mode, owner and time as a file-level job carries them.
  change_attr_sync_event_c attributes(name.c_str(), parent.mtime, word);
  // The fraction of a second is copied only when the parent's snapshot has it; otherwise the event
  // keeps its own initial value.
  if (parent.fraction_known()) attributes.mtime_ns = parent.mtime_ns;
  attributes.uid = parent.uid;
  attributes.gid = parent.gid;
  attributes.apply_compression = _sync->replicate_compression();
  // The root is opened once and then used for each later entry of this comparison. If the opening
  // failed it is not tried again, and each entry then ends in the error below.
  if (!_target) _target.emplace(_root_path, _root_path);
  // The name is held beneath the root there, no link followed.
  if (_target->is_open() && _target->apply_attributes(name, attributes)) return true;
  const std::string path = _local_path(name);
  // errno is read here, before the trace calls, since those could change it.
  const std::string text = std::string(is_dir ? "Unable to set attribute for directory " : "Unable to set attributes for file ") +
                           path + " from root dir " + _root_path + " err=" + strerror(errno);
  ZKTR_PRINT(TR_ERROR, "BlockSynch: %s\n", text.c_str());
  _set_error(text);
  return false;
}

bool block_sync_snapshot_c::_relink(const std::string& name, const repl_file_c& parent) {
  ZKTR_ENTRY("block_sync_snapshot_c::_relink");
  // The link text: a mark of where the target lies ('*' inside the root),
  // then "(" and a file mark or ")" for a junction, then the target.
  const std::string text = parent.link_target.c_str() ? parent.link_target.c_str() : "";
  // Checked before anything is removed: a text without both a mark and one further character, or a
  // name that could lead outside the root, leaves the entry as it is.
  if (text.size() < 2 || name.empty() || !sync_is_safe_relative_name(name)) return false;
  // The second character tells whether the text has the longer form. "*(&dir/a" is marked, so
  // three characters are dropped and "dir/a" is left; "*dir/a" is not, so only the star is
  // dropped.
  const bool marked = text[1] == '(' || text[1] == ')';
  std::string target = marked ? (text.size() > 3 ? text.substr(3) : std::string()) : text.substr(1);
  // A target inside the parent's root is rebuilt beneath this host's root, so the link points into
  // the local tree even when the two roots have different paths.
  if (text[0] == '*') {
    char standard[4096];
    path_n::standard_dir_path((_root_path + "/" + target).c_str(), standard, sizeof standard, false);
    target = standard;
  }
  const std::string path = _local_path(name);
  // The old entry must go first, because the link takes the same name and cannot be created while
  // something stands there.
  if (!_remove(name)) return false;
  // The last argument for a symbolic link is true for an unmarked text, or when '&' follows the
  // bracket. Reading text[2] is valid even for a text of two characters, as a string yields a null
  // character at its end.
  const bool ok = text[1] == ')' ? file_manipulation_n::create_junction_point(target.c_str(), path.c_str())
                                 : file_manipulation_n::create_symbolic_link(
                                       target.c_str(), path.c_str(), !marked || (text[1] == '(' && text[2] == '&'));
  if (!ok) {
    const std::string why = "Unable to set attributes for file " + path + " from root dir " + _root_path +
                            " err=" + strerror(errno);
    ZKTR_PRINT(TR_ERROR, "BlockSynch: %s\n", why.c_str());
    _set_error(why);
  }
  return ok;
}

// Handles a file difference that the base class has classified. Either entry may be missing,
// depending on the code; the parent's is preferred for name, time and size.
void block_sync_snapshot_c::_new_file_event(int code, repl_file_c* local, repl_file_c* parent) {
  ZKTR_ENTRY("block_sync_snapshot_c::_new_file_event");
  repl_file_c* e = parent ? parent : local;
  const std::string name = e->name.c_str();
  // A new file ends the run of streams of the one before, as in _compare_file_attributes().
  if (!block_stream_n::is_stream(name)) _base_updated = false;
  switch (code) {
    case diff_master_only:
    case diff_acl:
    case diff_special:
      // The code is used directly as the item's kind, so these three difference codes must keep
      // the same numbers as the item kinds they stand for.
      return _item(static_cast<uint8_t>(code), 0, e->size, name);
    case diff_content:
    case diff_none:
      return;
    case diff_attributes:
      // Setting attributes here needs the parent's entry to copy from; without it the parent is
      // asked, as in a verification.
      if (!_sync->synchronise() || !parent) return _item(block_request_item_s::k_attributes, 1, 0, name);
      if (_apply(name, *parent, local, false)) _report(name, 1, block_request_item_s::k_attributes, e->mtime, 0);
      return;
    case diff_replica_only:
      _sync->_update_sub_state(_root, sync_stats_data_c::ss_comp_sir, e->size, 1);
      // With extra files kept, the entry is neither removed nor reported, in a verification as
      // well. Its size has been added to the progress by then.
      if (_sync->keep_files()) return;
      // An entry that stays is not reported removed.
      if (_sync->synchronise() && !_remove(name)) return;
      _report(name, 0, block_request_item_s::k_only_here, e->mtime, e->size);
      return;
    case diff_link:
      // A synchronisation makes the parent's link here itself.
      if (!_sync->synchronise() || !parent) return _item(block_request_item_s::k_link, 0, 0, name);
      // (The link's own times are not set: that would follow it.)
      if (_relink(name, *parent)) _report(name, 0, block_request_item_s::k_link, e->mtime, 0);
      return;
    // The hard link cases differ in what is asked for: a new file here and for a link known to the
    // parent alone, a whole copy of an existing file for the case between them.
    case diff_hlink_replica_synced:
      return _item(block_request_item_s::k_new, 0, e->size, name);
    case diff_hlink_master_synced:
      return _item(block_request_item_s::k_whole, 0, e->size, name);
    case diff_hlink_master_only:
      return _item(block_request_item_s::k_new, 0, e->size, name);
    case diff_case:
      // The item carries both spellings: the parent's as the name and this host's as the second
      // one, empty when there is no local entry.
      return _item(block_request_item_s::k_rename, 0, e->size, name, local ? local->name.c_str() : "", 0);
    default:
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to compare files %s, from directory %s, err=%s\n", name.c_str(),
                 _root_path.c_str(), " Bad Function Algorithm");
  }
}

// The arguments come in the other order than for files: here the parent's entry is first and this
// host's second. Swapping them would apply this host's own properties back onto itself.
void block_sync_snapshot_c::_new_dir_event(int code, repl_file_c* first, repl_file_c* second) {
  ZKTR_ENTRY("block_sync_snapshot_c::_new_dir_event");
  repl_file_c* e = first ? first : second;
  _base_updated = false;
  if (!e || code == diff_none) return;
  const std::string name = e->name.c_str();
  switch (code) {
    case diff_master_only:
    case diff_acl:
      // As for files, the code serves as the kind and their numbers must match. The flag 1 marks a
      // directory.
      return _item(static_cast<uint8_t>(code), 1, 0, name);
    case diff_attributes: {
      // The root directory never takes the parent's hidden bit.
      uint32_t clear = 0;
      // The root is the one directory with an empty name. The bit is cleared in the word to apply,
      // while the rest of the parent's mode is still set.
      if (name.empty()) {
        ZKTR_PRINT(TR_DEBUG, "skip hidden attr for root directory\n");
        clear = file_mode_c::s_hidden;
      }
      if (!_sync->synchronise()) return _item(block_request_item_s::k_attributes, 1, 0, name);
      if (_apply(name, *e, second, true, clear)) _report(name, 1, block_request_item_s::k_attributes, e->mtime, 0);
      return;
    }
    case diff_link:
      if (!_sync->synchronise()) return _item(block_request_item_s::k_link, 1, 0, name);
      if (_relink(name, *e)) _report(name, 1, block_request_item_s::k_link, e->mtime, 0);
      return;
    case diff_replica_only:
      if (_sync->keep_files()) return;
      // Removing the directory takes its contents along, so one report stands for the whole tree.
      // An entry that could not be removed is not reported.
      if (_sync->synchronise() && !_remove(name)) return;
      _report(name, 1, block_request_item_s::k_only_here, e->mtime, 0);
      return;
    case diff_case:
      return _item(block_request_item_s::k_rename, 1, 0, name, second ? second->name.c_str() : "", 0);
    default:
      return;
  }
}

}  // namespace

// ----- file snapshot builders: one per lane

class with_parent_block_synchronizator_c::file_sns_builder_c : public thread_pool_task_executor_c {
 public:
  explicit file_sns_builder_c(with_parent_block_synchronizator_c* sync) : _sync(sync) {}
  bool has_waiting_tasks(uint32_t*) override {
    // The queue is filled by the comparison and emptied by a pool thread, so each access takes the
    // lock, even this simple test.
    std::lock_guard<std::mutex> l(_lock);
    return !_queue.empty();
  }
  void execute_task() override;
  const char* get_task_name() override { return "File snapshot builder"; }
  // True when the queue had been empty.
  bool add(std::unique_ptr<file_snapshot_data_c> rec) {
    std::lock_guard<std::mutex> l(_lock);
    _queue.push_back(std::move(rec));
    // Worked out under the same lock as the insertion, so that just the caller that filled an
    // empty queue starts the builder.
    return _queue.size() == 1;
  }

 private:
  with_parent_block_synchronizator_c* _sync;
  std::mutex _lock;
  std::deque<std::unique_ptr<file_snapshot_data_c>> _queue;
};

// Takes one file from the lane's queue, digests it split by split and sends each split to the
// parent. The pool calls again while has_waiting_tasks() is true.
void with_parent_block_synchronizator_c::file_sns_builder_c::execute_task() {
  ZKTR_ENTRY("file_sns_builder_c::execute_task");
  std::unique_ptr<file_snapshot_data_c> rec;
  {
    // The lock covers only the removal of the record. Holding it while reading the file would
    // block the comparison each time it wants to add another.
    std::lock_guard<std::mutex> l(_lock);
    if (_queue.empty()) return;
    rec = std::move(_queue.front());
    _queue.pop_front();
  }
  // "path" is kept for messages, while "source" is what gets opened; they differ for streams.
  std::string path;
  block_settings_n::create_root_file_path(_sync->root_path(rec->root).c_str(), rec->name().c_str(), path);
  // A stream's blocks are read from its data file in the store.
  std::string source = path;
  if (block_stream_n::is_stream(rec->name()) &&
      !block_stream_n::data_path(_sync->root_path(rec->root), rec->name(), &source))
    source.clear();
  if (auto stats = _sync->sub_states())
    stats->set_sub_state(_sync->manager()->parent_index(), static_cast<uint32_t>(rec->root),
                         static_cast<int64_t>(rec->length()), rec->name().c_str());
  FILE_c reader;
  // An empty source means that the stream's data was not found, and it takes the same way out as a
  // failed open. The parent is told, as it would otherwise wait for a snapshot that does not come.
  if (source.empty() || !reader.open(source.c_str(), "r")) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", path.c_str(),
               strerror(errno), 0);
    _sync->_env_notify("ER00033", {path});
    _sync->_send_snapshot_error(static_cast<int64_t>(rec->root), rec->name(), 0);
    return;
  }
  // Each split is sent before the next one is built, so the parent can start work on a large file
  // before all of it has been read.
  for (;;) {
    if (!rec->build_sns_for_one_split(reader)) {
      // A stop is not an error of the file, so neither a notification nor an error command is sent
      // for it.
      if (rec->state == from_kid_synch_data_c::st_stopped) break;
      // The state tells which file was at fault: the split being written or the file being read.
      // The message names that one.
      _sync->_env_notify(rec->state == from_kid_synch_data_c::st_split_file ? "ER00369" : "ER00241",
                         {rec->state == from_kid_synch_data_c::st_split_file ? rec->split_path() : path});
      _sync->_send_snapshot_error(static_cast<int64_t>(rec->root), rec->name(), 0);
      break;
    }
    // Sent before done() is tested, or the last split would never leave this host.
    _sync->_send_sync_bin_diff(rec->split_path());
    if (rec->done()) {
      ZKTR_PRINT(TR_DEBUG, "BlockSynch: File %s, Snapshot is completed %s, time: %s\n", rec->name().c_str(),
                 "successfully", "");
      break;
    }
  }
  reader.close();
}

// ----- the synchroniser

with_parent_block_synchronizator_c::with_parent_block_synchronizator_c(sync_manager_c* manager, block_sync_c* owner,
                                                                       bool synchronise, bool without_md5)
    : _manager(manager),
      _owner(owner),
      _env(owner->env()),
      _synchronise(synchronise),
      _without_md5(without_md5),
      _keep_files(owner->env()->keep_files()),
      _keep_archive(owner->env()->keep_archive()),
      _replicate_compression(owner->env()->replicate_compression()),
      _exchange(owner->env()->exchange() && manager->parent_index() == 1),
      _parent(manager->parent_index()),
      _roots(owner->env()->root_dirs()) {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::with_parent_block_synchronizator_c");
  _name = "With parent " + _env->host_name(_parent) + "(" + std::to_string(_parent) + ")" +
          (synchronise ? "synchronizer" : "verifier");
  _ctx.spool_dir = manager->spool_dir();
  _ctx.settings = owner->settings();
  _ctx.stop = &manager->stop_event();
  // Sparse files need both the local setting and the parent's support. If either is missing,
  // sparseness is ignored throughout the run.
  _ctx.peer_sparse = cfg_get_bool("SparseFileSupport", true) &&
                     manager->is_kid_feature_supported(sync_feature_sparse, _parent);
  _ctx.pool = _env->sync_pool();
  _ctx.threads = block_settings_n::digest_threads(_ctx.settings);
  // One writer per root, stored at the root's number. The callbacks hold "this", so the
  // synchroniser must stay at its address while the writers exist.
  for (size_t i = 0; i < _roots.size(); ++i) {
    _requests.push_back(std::make_unique<block_request_writer_c>(
        _ctx.spool_dir, static_cast<uint32_t>(i), [this](const std::string& p) { return _send_sync_bin_diff(p); },
        [this, i](const char* id, const std::string& p) {
          // A request file that fails concerns the whole root, so the error command names no file.
          _env->notifications().notify(id, {p});
          _send_snapshot_error(static_cast<int64_t>(i), "", 1);
        }));
  }
  // These lists run parallel to the roots and are indexed by root number without further growth,
  // so they must get their full size here.
  _trailer_sent.assign(_roots.size(), 0);
  _failed_roots.assign(_roots.size(), 0);
  _dir_times.assign(_roots.size(), {});
  // Without statistics this pointer stays unset, which is why each use of it is guarded.
  if (manager->stats()) _sub_states = manager->stats()->sub_states();
  if (_sub_states)
    for (size_t i = 0; i < _roots.size(); ++i)
      _sub_states->set_sub_state(_parent, static_cast<uint32_t>(i), sync_stats_data_c::ss_wait_sir);
  // The number of builders must match the lanes that root_dir_lane() hands out, since the lane is
  // the index into this list.
  for (uint64_t i = 0; i < owner->parallel_lane_count(); ++i)
    _builders.push_back(std::make_unique<file_sns_builder_c>(this));
}

with_parent_block_synchronizator_c::~with_parent_block_synchronizator_c() {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::~with_parent_block_synchronizator_c");
  ZKTR_PRINT(TR_DEBUG, "BlockSynch: Synch with parent is completed, time = %s\n", "");
  // The builders leave the pool before the members are destroyed, because the pool holds plain
  // pointers to them.
  remove_builders();
  std::lock_guard<std::mutex> l(_files_lock);
  // Files that were received but not yet processed still belong to this object, so they are
  // released here.
  for (auto* f : _snapshots) _env->release_file(f);
  for (auto* f : _jobs) _env->release_file(f);
}

void with_parent_block_synchronizator_c::remove_builders() {
  // Set first, so that a directory comparison still running sees it and ends early.
  _stop_flag = true;
  for (auto& b : _builders) _env->sync_pool()->remove_task_executor(b.get());
}

void with_parent_block_synchronizator_c::_env_notify(const char* id, const std::vector<std::string>& params) {
  _env->notifications().notify(id, params);
}

// Takes over the received file: it is queued for execute_task(), or released at once when its kind
// is not expected. The work itself is left to the pool's thread.
void with_parent_block_synchronizator_c::on_receive_file(z_spool_file_c* file) {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::on_receive_file");
  const int32_t kind = _env->file_kind(file);
  if (kind == zft_dir_snapshot) {
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: Received snapshot file %s from master, scenario %u\n",
               _env->file_path(file).c_str(), _manager->scenario_id());
    std::lock_guard<std::mutex> l(_files_lock);
    _snapshots.push_back(file);
  } else if (kind == zft_sync_job) {
    std::lock_guard<std::mutex> l(_files_lock);
    _jobs.push_back(file);
  } else {
    // The message needs the file's path and sender, so it comes before the release.
    _env->notifications().notify("WR00364", {_env->file_path(file), std::to_string(kind),
                                             std::to_string(_env->file_sender(file))});
    _env->release_file(file);
    return;
  }
  // Called after the lock is given up, since the woken thread asks has_waiting_tasks(), which
  // takes the same lock.
  wake_up_dispatcher();
}

void with_parent_block_synchronizator_c::on_receive_command(z_command_c& command) {
  // This side expects no commands from the parent, so each one is only named in a notification.
  _env->notifications().notify("WR00363", {z_command_c::name_by_type(command.get_type()),
                                           std::to_string(command.get_type()), std::to_string(command.from_id())});
}

bool with_parent_block_synchronizator_c::has_waiting_tasks(uint32_t*) {
  if (_finished) return false;
  std::lock_guard<std::mutex> l(_files_lock);
  for (auto* f : _snapshots) {
    uint64_t d = 0;
    // A snapshot without a directory number also counts as work, so that execute_task() gets to
    // discard it. Others wait until this host's own snapshot of that root is ready.
    if (!_env->file_value(f, "Directory", &d) || _manager->is_local_snapshot_ready(static_cast<uint32_t>(d)))
      return true;
  }
  // Finishing is work as well: once each root is done, one more call must reach _finish(). The
  // test for roots is needed because with none the comparison 0 >= 0 would be true at once.
  return !_jobs.empty() || (!_roots.empty() && _finished_dirs >= _roots.size());
}

void with_parent_block_synchronizator_c::execute_task() {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::execute_task");
  if (_finished) return;
  // Snapshots go before jobs, and a call handles one or the other. The rest is left to further
  // calls.
  if (!_process_master_snapshot()) {
    z_spool_file_c* job = nullptr;
    {
      std::lock_guard<std::mutex> l(_files_lock);
      if (!_jobs.empty()) {
        job = _jobs.front();
        // Taken out under the lock but executed without it, so files can still be received during
        // a long job.
        _jobs.pop_front();
      }
    }
    if (job) {
      _execute_job(job);
      _env->release_file(job);
    }
  }
  if (_finished_dirs >= _roots.size()) _finish();
}

// Looks for the first parent snapshot whose local counterpart is ready and compares the two.
// Returns true when something was done, even if that was only discarding bad snapshots, and the
// caller then leaves the jobs for its next call.
bool with_parent_block_synchronizator_c::_process_master_snapshot() {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::_process_master_snapshot");
  z_spool_file_c* parent = nullptr;
  z_spool_file_c* local = nullptr;
  uint64_t root = 0;
  std::vector<z_spool_file_c*> to_release;
  std::vector<std::pair<int64_t, uint32_t>> errors;
  {
    std::lock_guard<std::mutex> l(_files_lock);
    for (auto it = _snapshots.begin(); it != _snapshots.end();) {
      uint64_t d = 0;
      // A missing number and one beyond the roots are treated alike, since both would index
      // outside the per-root lists.
      if (!_env->file_value(*it, "Directory", &d) || d >= _roots.size()) {
        _env->notifications().notify("ER00507", {});
        ZKTR_PRINT(TR_ERROR, "Unable to retrieve root directory number from Master dir snapshot file");
        to_release.push_back(*it);
        it = _snapshots.erase(it);
        errors.push_back({-1, 1});
        // The root is unknown, so it is counted as finished here; otherwise the run would wait for
        // it for ever.
        ++_finished_dirs;
        continue;
      }
      bool failed = false;
      z_spool_file_c* mine = _manager->get_local_snapshot(static_cast<uint32_t>(d), &failed, false);
      // The local snapshot failed, so no comparison is possible. The root is not counted as
      // finished here: its last job still does that.
      if (failed) {
        errors.push_back({static_cast<int64_t>(d), 0});
        to_release.push_back(*it);
        it = _snapshots.erase(it);
        continue;
      }
      if (mine) {
        parent = *it;
        local = mine;
        root = d;
        _snapshots.erase(it);
        break;
      }
      // Neither ready nor failed: the snapshot stays in the queue and is tried again at a later
      // call.
      ++it;
    }
  }
  // The commands are sent after the lock is released. A failed root still gets its request file
  // ended, which is impossible for -1, where the root is not known.
  for (auto& e : errors) {
    _send_snapshot_error(e.first, "", e.second);
    if (e.first >= 0) _finish_requests(static_cast<uint64_t>(e.first));
  }
  for (auto* f : to_release) _env->release_file(f);
  if (!parent) return !to_release.empty();
  // The parent's snapshot is released after the comparison. The local one came from the manager
  // and is not released here.
  _process_master_dir_snapshot(root, _env->file_path(parent), _env->file_path(local));
  _env->release_file(parent);
  return true;
}

void with_parent_block_synchronizator_c::_process_master_dir_snapshot(uint64_t root, const std::string& parent_path,
                                                                      const std::string& local_path) {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::_process_master_dir_snapshot");
  ZKTR_PRINT(TR_DEBUG, "\nDir. Snapshot (%s -- %s) Start Diff Master\n", parent_path.c_str(), local_path.c_str());
  const uint32_t r = static_cast<uint32_t>(root);
  if (_sub_states) {
    // Reads just the header, which holds the byte and file totals that the progress display needs,
    // before the real comparison starts.
    dir_snapshot_c local(_manager->scenario_id(), _parent, nullptr, root);
    local.set_path(local_path);
    local.read_header_only();
    _sub_states->change_sub_state(_parent, r, sync_stats_data_c::ss_comp_sir, sync_stats_data_c::ss_count,
                                  sync_stats_data_c::ss_count, static_cast<int64_t>(local.byte_count()),
                                  local.file_count());
    _sub_states->set_sub_state(_parent, r, sync_stats_data_c::ss_send_req_to_master);
    _sub_states->init_overall_data(_parent, r, 0, 0);
  }
  block_sync_snapshot_c cmp(this, root, &_stop_flag);
  cmp.set_path(parent_path);
  // The mask names mode bits to leave out of the comparison. Compression and the archive bit are
  // added when this host does not take them from the parent, or they would be found different on
  // every run.
  uint32_t mask = dir_snapshot_c::mask_dir_readonly;
  if (!_replicate_compression) mask |= dir_snapshot_c::mask_no_compressed;
  if (_keep_archive) mask |= dir_snapshot_c::mask_no_archive;
  // All differences arrive during this call through the overridden events of
  // block_sync_snapshot_c; the result tells only whether the comparison got to its end.
  if (!cmp.diff(local_path.c_str(), mask, "master", "replica")) {
    // A comparison that was stopped is just noted. A real failure is also reported to the parent
    // and, in a synchronisation, recorded as a change that was not applied.
    if (cmp.stopped() || _stop_flag) {
      _env->notifications().notify("IR00367", {});
    } else {
      if (!cmp.error_text().empty()) ZKTR_PRINT(TR_ERROR, "BlockSynch: %s\n", cmp.error_text().c_str());
      _env->notifications().notify("ER00368", {root_path(root)});
      if (_synchronise) _manager->change_not_applied(root_path(root), "it could not be compared with the parent's");
      _send_snapshot_error(static_cast<int64_t>(root), "", 0);
    }
    // A failed comparison may not have reached _on_completed_diff(), so the request file is ended
    // here; if it already was, this does nothing.
    _finish_requests(root);
  }
  if (_sub_states) {
    _sub_states->unset_sub_state(_parent, r);
    _sub_states->change_sub_state(_parent, r, sync_stats_data_c::ss_wait_files_from_master,
                                  sync_stats_data_c::ss_comp_sir, sync_stats_data_c::ss_count, 0, 0);
  }
}

void with_parent_block_synchronizator_c::_update_sub_state(uint64_t root, int32_t sub_state, uint64_t bytes,
                                                           uint64_t files) {
  if (_sub_states)
    _sub_states->update_sub_state(_parent, static_cast<uint32_t>(root), sub_state, static_cast<int64_t>(bytes),
                                  files);
}

void with_parent_block_synchronizator_c::_write_request_item(uint64_t root, const block_request_item_s& item) {
  if (root < _requests.size()) _requests[root]->add_item(item);
}

void with_parent_block_synchronizator_c::_count_truncation_failure(uint64_t root) {
  if (root < _requests.size()) _requests[root]->count_truncation_failure();
}

void with_parent_block_synchronizator_c::_skip(uint64_t root, uint64_t bytes) {
  if (root < _requests.size()) _requests[root]->add_skipped(bytes);
}

void with_parent_block_synchronizator_c::_finish_requests(uint64_t root) {
  // Both the completed comparison and the error paths call this, so the mark makes sure that a
  // root's file is ended a single time.
  if (root >= _requests.size() || _trailer_sent[root]) return;
  _trailer_sent[root] = 1;
  _requests[root]->finish();
}

// Collects directory times during the comparison instead of setting them. Writing files beneath a
// directory changes its time, so they are applied in _execute_job() with the root's last job.
void with_parent_block_synchronizator_c::_keep_dir_time(uint64_t root, const repl_file_c& dir) {
  // A link or a directory whose contents were not listed keeps its time.
  if (!_synchronise || root >= _dir_times.size() || dir.mode.is_link() || (dir.flags & snap_n::rf_not_listed)) return;
  std::vector<sync_dir_time_s>& times = _dir_times[root];
  // The list has an upper limit to bound the memory; directories beyond it are left out.
  if (times.size() >= sync_max_dir_times_per_root) return;
  const std::string name = dir.name.c_str();
  // An empty name is the root and is accepted. Others must stay beneath the root and hold no
  // colon.
  if (!name.empty() && (!sync_is_safe_relative_name(name) || name.find(':') != std::string::npos)) return;
  times.push_back({name, dir.mtime, dir.fraction_known() ? dir.mtime_ns : change_attr_sync_event_c::mtime_ns_unknown});
}

// Queues a file to be digested by the builder of its root's lane, so the comparison can go on
// without waiting for the file to be read.
void with_parent_block_synchronizator_c::_prepare_file_snapshot(uint64_t root, const std::string& name,
                                                                uint64_t master_size, uint64_t my_size,
                                                                bool security_equal, bool attributes_equal,
                                                                bool sparse) {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::_prepare_file_snapshot");
  const int64_t lane = _owner->root_dir_lane(root);
  // A root without a valid lane has no builder, so the file is traced and nothing is queued or
  // counted.
  if (lane < 0 || static_cast<uint64_t>(lane) >= _builders.size()) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Received bad data for file %s, unexpected root directory \"%s\"\n",
               name.c_str(), root_path(root).c_str());
    return;
  }
  // Counted before the record is queued, because a builder on another thread may send the first
  // split straight after that.
  _requests[root]->count_snapshot();
  auto rec = std::make_unique<file_snapshot_data_c>(_ctx, root, name, master_size, my_size, security_equal,
                                                    attributes_equal, sparse);
  auto& builder = _builders[static_cast<size_t>(lane)];
  // A queue that already held a record has its builder at work, which will find the new one too.
  // If the pool does not insert the builder, it is woken instead.
  if (builder->add(std::move(rec))) {
    if (!_env->sync_pool()->insert_task_executor(builder.get())) builder->wake_up_dispatcher();
  }
}

// Serves both the request writers and the builders. The fresh ID tells the files apart, and the
// result of sending goes back to the caller.
bool with_parent_block_synchronizator_c::_send_sync_bin_diff(const std::string& path) {
  z_file_c file(zft_sync_bin_diff, path.c_str(), route_r, _parent);
  file.data()->add_generic_value("ID", static_cast<unsigned long long>(utl_n::sequential_number()));
  return _manager->send_file(file);
}

void with_parent_block_synchronizator_c::_send_snapshot_error(int64_t root, const std::string& file, uint32_t flag) {
  z_command_c command(z_cmd::snapshot_error, route_r, _parent);
  command.set_id(utl_n::sequential_number());
  // Signed, because -1 stands for an unknown root.
  command.data()->add_generic_value("Directory", static_cast<long long>(root));
  // "Type" 9 is what the parent's block synchroniser expects of this command.
  command.data()->add_generic_value("Type", 9);
  command.data()->add_generic_value("File", file.c_str());
  command.data()->add_generic_value("number_errors", static_cast<unsigned int>(flag));
  _manager->send_command(command);
}

void with_parent_block_synchronizator_c::_execute_job(z_spool_file_c* file) {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::_execute_job");
  const std::string path = _env->file_path(file);
  // The root starts at the largest number, so a job whose file fails before its root is read is
  // recognised below as having an unknown root.
  sync_job_c job(uint64_t(-1), false);
  const bool read = job.from_xml(path.c_str());
  if (!read || job.root_dir() >= _roots.size()) {
    // Whether the root is known decides what a bad job costs: with it just that root is marked as
    // failed, without it the run may have to end.
    const bool known = job.root_dir() < _roots.size();
    _env->notifications().notify("ER00117", {path});
    _send_snapshot_error(-1, "", 1);
    // A job read whole for a root the master does not have holds nothing this host lacks.
    if (_synchronise && (!read || known))
      _manager->change_not_applied(known ? root_path(job.root_dir()) : path, "a synchronisation job could not be read");
    if (!read && !known) {
      // Whose root it was, and whether it was the root's last, is unknown: no
      // job to come may end a root, so the run ends here as one that missed changes.
      _cut_short = true;
      ++_errors;
      // Makes the test at the end of execute_task() true, so _finish() follows directly after this
      // job.
      _finished_dirs = _roots.size();
      return;
    }
    // A root's last job read only in part still ends the root (the parent
    // sends no other), as a root that missed changes.
    if (job.root_dir() >= _roots.size() || !job.last_job) return;
    ++_errors;
    // Marks the root so that it is not reported as synchronised, while the code below still brings
    // it to its end.
    _failed_roots[job.root_dir()] = 1;
  }
  const uint32_t r = static_cast<uint32_t>(job.root_dir());
  if (_sub_states)
    _sub_states->change_sub_state(_parent, r, sync_stats_data_c::ss_proc_files_from_master,
                                  sync_stats_data_c::ss_comp_sir, sync_stats_data_c::ss_count, 0, 0);
  // A job read only in part is never executed. A failed execution does not end the root; later
  // jobs for it are still carried out.
  if (read && !_env->execute_job(job)) {
    ++_errors;
    _failed_roots[r] = 1;
    _send_snapshot_error(static_cast<int64_t>(job.root_dir()), "", 0);
  }
  // The order of the steps counts: directory times, then flushing to disk, then the report, and
  // last the count of finished roots.
  if (job.last_job) {
    // What the root received is on disk before the root is reported
    // synchronised; a root that missed a change is not reported so at all.
    const std::string root = root_path(job.root_dir());
    bool whole = !_failed_roots[r];
    // Everything beneath the directories is written now: their times last.
    if (_synchronise) _env->set_dir_times(r, _dir_times[r]);
    // Swapping with an empty list gives the memory back at once, which clear() would not do.
    std::vector<sync_dir_time_s>().swap(_dir_times[r]);
    if (_synchronise && !_manager->flush_finished_root(root)) {
      // Copied before the notification, since errno may be changed by the calls that follow.
      const std::string error = std::strerror(errno);
      _env->notifications().notify("ER00386", {root, error});
      _manager->change_not_applied(root, error);
      ++_errors;
      whole = false;
    }
    if (whole) _env->notifications().notify(_synchronise ? "IR00119" : "IR00557", {root});
    if (_sub_states)
      _sub_states->change_sub_state(_parent, r, sync_stats_data_c::ss_completed,
                                    sync_stats_data_c::ss_proc_files_from_master, sync_stats_data_c::ss_count, 0, 0);
    // Counted for failed roots as well. Otherwise one bad root would keep the run from ever
    // reaching _finish().
    ++_finished_dirs;
  }
}

void with_parent_block_synchronizator_c::_finish() {
  ZKTR_ENTRY("with_parent_block_synchronizator_c::_finish");
  // The exchange lets just the first caller through, so the final command and the manager's
  // callbacks happen once.
  if (_finished.exchange(true)) return;
  // A synchronisation whose data are not all on disk is not reported complete.
  const bool durable = _manager->on_sync_to_be_finished() || !_synchronise;
  // Only a synchronisation gets here, as a verification counts as durable. Its failure concerns
  // all roots, because what is missing on disk cannot be tied to one of them.
  if (!durable) {
    ++_errors;
    for (size_t r = 0; r < _roots.size(); ++r)
      _manager->change_not_applied(root_path(r), "what the synchronisation wrote is not all on disk");
  }
  // A run cut short by a job it could not read is not complete either.
  if (durable && !_cut_short) _env->notifications().notify(_synchronise ? "SR00120" : "SR00178", {});
  // Sent whether or not the run was complete. The parent learns from the error count how it went,
  // so the count must be final by now.
  z_command_c command(z_cmd::sync_finished, route_r, _parent);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("number_errors", static_cast<unsigned long long>(_errors.load()));
  _manager->send_command(command);
  _manager->on_sync_finished();
}
