/*
 * Compares two directory snapshots, the master's (this object) and the replica's (a second object
 * lent through _other), in one merge pass. diff() opens both files, first waiting for a header if
 * the master is still being written. _diff() then holds one current record per side, lets
 * _compare_path decide which comes first and reports through _new_file_event and _new_dir_event.
 * Both files must hold their records in that order, or a record present on both sides is reported
 * as missing from each. A thrown bool carries failure up to diff(): true for a stop, false for an
 * error.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/object_security.h"
#include "sync/changed_files.h"
#include "sync/dir_snapshot.h"
#include "sync/snapshot_feed.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

namespace {

bool is_stream_record(const repl_file_c* r) {
  return (r->mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file)) != 0;
}

bool is_dir_record(const repl_file_c* r) { return r->is_dir() && !is_stream_record(r); }

// Empty components are dropped, so "a//b/" gives a and b. The views point into p, which has to
// outlive them.
void split_components(std::string_view p, std::vector<std::string_view>* out) {
  out->clear();
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = snap_n::find_separator(p, start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) out->push_back(p.substr(start, end - start));
    start = end + 1;
  }
}

// Whole seconds, and the fractions where both records carry them (a peer
// of an older build sends none).
bool same_mtime(const repl_file_c* m, const repl_file_c* r) {
  return m->mtime == r->mtime && (!m->fraction_known() || !r->fraction_known() || m->mtime_ns == r->mtime_ns);
}

bool owners_differ(const repl_file_c* m, const repl_file_c* r) {
  const bool known = m->uid != -1 && m->gid != -1 && r->uid != -1 && r->gid != -1;
  return known && (m->uid != r->uid || m->gid != r->gid);
}

uint64_t acl_value(const repl_file_c* r) {
  if (r->acl_digest) return r->acl_digest;
  return r->sd ? r->sd->cal_md5() : 0;
}

}  // namespace

// A null record is an exhausted side and sorts last, so the other side drains. Paths are compared
// by component, not as whole strings, which keeps a directory's content together: "a/x" comes
// before "a-b" because a is compared with a-b first, although '-' is a smaller byte than '/'.
int dir_snapshot_c::_compare_path(const repl_file_c* a, const repl_file_c* b) {
  if (!a || !b) return (!a && !b) ? 0 : !a ? 1 : -1;
  const std::string_view na(a->name.c_str(), a->name.length()), nb(b->name.c_str(), b->name.length());
  // A directory's own streams sort inside the directory.
  auto inside = [](std::string_view p, std::string* out) {
    // Puts a separator before each colon: "d:s" becomes "d/:s" and so compares inside d, next to
    // "d/x".
    out->clear();
    for (char c : p) {
      if (c == ':') *out += '/';
      *out += c;
    }
  };
  thread_local std::string sa, sb;
  std::string_view pa = na, pb = nb;
  if (a->mode.mode() & snap_n::mode_stream_of_dir) inside(na, &sa), pa = sa;
  if (b->mode.mode() & snap_n::mode_stream_of_dir) inside(nb, &sb), pb = sb;
  // Components the two paths share byte for byte compare equal: the
  // comparison starts after the last separator of their common prefix (both
  // paths of one directory, as nearly every pair is).
  const size_t common = std::mismatch(pa.begin(), pa.begin() + std::min(pa.size(), pb.size()), pb.begin()).first -
                        pa.begin();
  // For "dir/abc" and "dir/abd" the common prefix is 6 bytes, the last separator in it ends at 4,
  // and only abc and abd are split and compared.
  size_t from = 0;
  for (size_t i = common; i > 0; --i)
    if (pa[i - 1] == '/' || pa[i - 1] == '\\') {
      from = i;
      break;
    }
  thread_local std::vector<std::string_view> ca, cb;
  split_components(pa.substr(from), &ca);
  split_components(pb.substr(from), &cb);
  const size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = snap_n::compare_names(ca[i], cb[i]);
    if (c) return c;
  }
  const size_t la = na.size(), lb = nb.size();
  return la < lb ? -1 : la > lb ? 1 : 0;
}

bool dir_snapshot_c::_acl_differs(repl_file_c* m, repl_file_c* r) {
  // Without the flag on both sides the values prove no difference, since a record that has no ACL
  // data gives 0.
  return _acl_flag && _other && _other->_acl_flag && acl_value(m) != acl_value(r);
}

int dir_snapshot_c::_link_code(repl_file_c* m, repl_file_c* r) {
  const bool ml = m->mode.is_link(), rl = r->mode.is_link();
  if (ml != rl) return ml ? diff_link : diff_master_only;
  if (utl_n::utf8_stricmp(m->link_target.c_str(), r->link_target.c_str()) != 0) return diff_link;
  if (owners_differ(m, r) || !same_mtime(m, r)) return diff_attributes;
  return diff_none;
}

static uint32_t mode_flags(uint32_t mask) {
  uint32_t f = file_mode_c::cmp_sparse;
  if (!(mask & dir_snapshot_c::mask_no_compressed)) f |= file_mode_c::cmp_compressed;
  if (!(mask & dir_snapshot_c::mask_dir_readonly)) f |= file_mode_c::cmp_dir_writable;
  if (!(mask & dir_snapshot_c::mask_no_archive)) f |= file_mode_c::cmp_archive;
  return f;
}

bool dir_snapshot_c::modes_differ(const repl_file_c* m, const repl_file_c* r, uint32_t mask) {
  const bool exact = m->mode.has_exact_permissions();
  // Modes of different origins, or exact permissions against inexact ones, are compared only by
  // type and by the owner's read and write bits; the other bits don't have a common meaning there.
  if (m->origin != r->origin || exact != r->mode.has_exact_permissions()) {
    constexpr uint32_t basic = file_mode_c::s_dir | file_mode_c::s_file | file_mode_c::s_link |
                               file_mode_c::s_uread | file_mode_c::s_uwrite;
    return (m->mode.mode() & basic) != (r->mode.mode() & basic);
  }
  // A directory's write bit is an attribute of no meaning only where it
  // stands for the read-only attribute.
  uint32_t flags = mode_flags(mask);
  if (exact) flags &= ~uint32_t(file_mode_c::cmp_dir_writable);
  return file_mode_c::compare(m->mode, r->mode, flags, true);
}

// The first test that matches decides, and one event goes out per pair, diff_none included.
// Content is tested before ACL and attributes, so a pair that differs in both is reported as
// content.
void dir_snapshot_c::_compare_file_attributes(repl_file_c* m, repl_file_c* r, uint32_t mask) {
  const uint32_t mm = m->mode.mode(), rm = r->mode.mode();
  int code;
  if (snap_n::is_special(mm)) {
    code = diff_special;
  } else if (_keep_sparse && ((mm ^ rm) & file_mode_c::s_sparse)) {
    code = diff_content;
  } else if ((mm | rm) & file_mode_c::s_link) {
    code = _link_code(m, r);
  } else if (m->size != r->size || m->content_digest != r->content_digest) {
    code = diff_content;
  } else if (is_dir_record(m) || same_mtime(m, r)) {
    code = _acl_differs(m, r) ? diff_acl : (modes_differ(m, r, mask) || owners_differ(m, r)) ? diff_attributes
                                                                                             : diff_none;
  } else if (m->size != 0 && m->content_digest == 0) {
    // The times differ and there is no digest to show that the data is the same. Size 10 on both
    // sides with digest 0 and mtimes 100 and 101 gives diff_content; with digest 77 on both sides
    // the last branch is taken instead.
    code = diff_content;
  } else {
    code = _acl_differs(m, r) ? diff_acl : diff_attributes;
  }
  _new_file_event(code, r, m);
}

void dir_snapshot_c::_compare_dirs_attributes(repl_file_c* m, repl_file_c* r, uint32_t mask) {
  int code;
  if ((m->mode.mode() | r->mode.mode()) & file_mode_c::s_link) {
    code = _link_code(m, r);
  } else if (_acl_differs(m, r)) {
    code = diff_acl;
  } else {
    code = (modes_differ(m, r, mask) || owners_differ(m, r)) ? diff_attributes : diff_none;
  }
  _new_dir_event(code, m, r);
}

// _compare_path ignores case, so "Readme" and "README" arrive here as a pair. The case event goes
// out ahead of the pair's other event, not in its place.
void dir_snapshot_c::_compare_file_name_case(repl_file_c* m, repl_file_c* r) {
  if (is_stream_record(m) || is_stream_record(r)) return;
  if (strcmp(m->name.c_str(), r->name.c_str()) != 0) _new_file_event(diff_case, r, m);
}

void dir_snapshot_c::_compare_dirs_name_case(repl_file_c* m, repl_file_c* r) {
  if (strcmp(m->name.c_str(), r->name.c_str()) != 0) _new_dir_event(diff_case, m, r);
}

// Returns 13 when the pair is to be compared like ordinary files, otherwise the code to report.
// Both lookups are made before _update_hlink_synced enters the current names, so a name can't find
// itself as an earlier link. For a master-only file whose lookup fails the answer is
// diff_master_only; a later name whose lookup succeeds gives diff_hlink_master_only.
int dir_snapshot_c::_check_hardlink(repl_file_c* m, repl_file_c* r) {
  const bool m_known = m && (m->mode.mode() & file_mode_c::s_hlink) && _check_hlink_synced(_root_index, m, true);
  const bool r_known = r && (r->mode.mode() & file_mode_c::s_hlink) && _check_hlink_synced(_root_index, r, false);
  if (!m) return 13;
  if (r) {
    if (m_known && !r_known) return diff_hlink_master_synced;
    // Both lookups succeeded: the two sides agree only if hlink_partner is the same on each.
    if (m_known && r_known) return m->hlink_partner != r->hlink_partner ? diff_hlink_master_synced : diff_none;
    if (r_known) {
      if (m->mode.mode() & file_mode_c::s_hlink) _update_hlink_synced(_root_index, m, true);
      return diff_hlink_replica_synced;
    }
    if (m->mode.mode() & file_mode_c::s_hlink) _update_hlink_synced(_root_index, m, true);
    if (r->mode.mode() & file_mode_c::s_hlink) _update_hlink_synced(_root_index, r, false);
    return 13;
  }
  if (m_known) return diff_hlink_master_only;
  _update_hlink_synced(_root_index, m, true);
  return diff_master_only;
}

// m must be set. With r null _check_hardlink can't return 13, so _compare_file_attributes is
// reached only with two records.
void dir_snapshot_c::_handle_hardlink(repl_file_c* m, repl_file_c* r, uint32_t mask) {
  const int code = _check_hardlink(m, r);
  if (code == 13) {
    _compare_file_attributes(m, r, mask);
  } else {
    _new_file_event(code, nullptr, m);
  }
}

// Returns true only after the whole merge has run. Events sent before a stop or an error are not
// taken back.
bool dir_snapshot_c::diff(const char* replica_path, uint32_t mask, const char* master_label,
                          const char* replica_label) {
  ZKTR_ENTRY("dir_snapshot_c::diff");
  _error.clear();
  if (_feed) {
    // The walk creates the file, then publishes its header.
    snapshot_feed_c::state_t state;
    const uint64_t header = _feed->wait_beyond(0, &state, [this] { return stopped(); });
    if (state == snapshot_feed_c::failed || state == snapshot_feed_c::stopped) {
      _set_error("The walk writing snapshot file " + _path + " ended without it");
      return false;
    }
    if (header == 0) {
      _set_error("Synchronisation process has been stopped");
      return false;
    }
  }
  if (!_open_outp_file(0)) return false;
  dir_snapshot_c replica(_scenario_id, 0, nullptr, _root_index);
  replica.set_path(replica_path ? replica_path : "");
  if (!replica._open_outp_file(0)) {
    _set_error(replica._error);
    _file.reset();
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  // Lent for the length of the merge: _diff and _acl_differs reach the replica through _other,
  // which is cleared below before the local object is destroyed.
  _other = &replica;
  bool ok = false;
  try {
    ok = _diff(mask);
  } catch (bool stop) {
    ok = false;
    if (_error.empty() && !replica._error.empty()) _error = replica._error;
    if (stop) {
      _error += "Synchronisation process has been stopped";
      ZKTR_PRINT(TR_DEBUG, "%s\n", _error.c_str());
    } else if (!_error.empty()) {
      ZKTR_PRINT(TR_ERROR, "Compare, %s\n", _error.c_str());
    } else {
      _error += "Unexpected error during DirSnapShot Compare: " + (_path.empty() ? std::string("Undefined") : _path);
      ZKTR_PRINT(TR_DEBUG, "%s\n", _error.c_str());
    }
  }
  _other = nullptr;
  if (ok && _feed) {
    // The walk wrote its counts into the header at its end, after this read it.
    _file->forget_window();
    // Had the window been kept, this read could be served from the old header bytes in memory.
    // seek leaves the bad mark alone, so a buffer that failed stays failed.
    _file->seek(0);
    _load_header();
  }
  _file.reset();
  const auto e =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ZKTR_PRINT(TR_DEBUG, "\nDir. Snapshot (%s -- %s) Difference time=%2d:%2d:%2d.%3d, #files=%d, #bytes=%lld\n",
             master_label ? master_label : "", replica_label ? replica_label : "", int(e / 3600000),
             int(e / 60000 % 60), int(e / 1000 % 60), int(e % 1000), int(_files), (long long)_bytes);
  return ok;
}

bool dir_snapshot_c::_diff(uint32_t mask) {
  ZKTR_ENTRY("dir_snapshot_c::_diff");
  dir_snapshot_c& rep = *_other;
  _file->rewind();
  _load_header();
  rep._file->rewind();
  rep._load_header();
  if (_file->is_bad() || rep._file->is_bad()) throw false;
  repl_file_c m, r;
  std::string mdir, rdir;
  bool mh = _retrieve_repl_item(&m, &mdir) != 0;
  bool rh = false;
  // The replica's next record that the subset wants (a replica that walked
  // more than it was asked to has the rest passed over, never removed).
  auto next_replica = [&](bool skip_content) {
    if (skip_content) {
      std::string inside = r.name.c_str();
      rh = rep._skip_dir_content(&r, &inside) != 0;
      if (rh) rdir = inside;
    } else {
      rh = rep._retrieve_repl_item(&r, &rdir) != 0;
    }
    while (rh && _only) {
      std::string_view name = r.name.c_str();
      // A stream is wanted when its file or directory is, so the name is cut at the colon:
      // "a.txt:s" is asked for as "a.txt".
      if (is_stream_record(&r)) name = name.substr(0, name.find(':'));
      if (name == "." || _only->wants(name)) break;
      // An unwanted directory goes with all its content, so wants() has to accept the parents of a
      // wanted path as well.
      if (is_dir_record(&r)) {
        std::string inside = r.name.c_str();
        rh = rep._skip_dir_content(&r, &inside) != 0;
        if (rh) rdir = inside;
      } else {
        rh = rep._retrieve_repl_item(&r, &rdir) != 0;
      }
    }
  };
  next_replica(false);
  auto last_trace = std::chrono::steady_clock::now();
  uint64_t steps = 0;
  while (mh || rh) {
    if (stopped()) throw true;
    // The clock once every 1,024 pairs: only the five-minute progress line
    // needs it, and every pair read it.
    const auto now = (++steps & 1023) ? last_trace : std::chrono::steady_clock::now();
    if (now - last_trace > std::chrono::seconds(300)) {
      last_trace = now;
      const uint64_t size = _file->file_size();
      ZKTR_PRINT(TR_DEBUG, "\nComparing snapshot for %u, #processed files --> %d%% of %d, r_mast=%s, r_repl=%s\n",
                 unsigned(_root_index), int(size ? _file->get_position() * 100 / size : 0), int(_files),
                 mh ? m.name.c_str() : "", rh ? r.name.c_str() : "");
    }
    int order;
    if (mh && rh && is_dir_record(&m) != is_dir_record(&r)) {
      // A file record goes ahead of a directory record whatever their names, so the snapshot files
      // must keep that order too. The side that holds the directory waits.
      order = is_dir_record(&m) ? 1 : -1;
    } else {
      order = _compare_path(mh ? &m : nullptr, rh ? &r : nullptr);
    }
    if (order < 0) {
      if (is_dir_record(&m)) {
        _new_dir_event(m.mode.is_link() ? diff_link : diff_master_only, &m, nullptr);
        _on_master_dir(&m);
      } else if (m.mode.mode() & file_mode_c::s_hlink) {
        _handle_hardlink(&m, nullptr, mask);
      } else {
        const uint32_t mm = m.mode.mode();
        _new_file_event(snap_n::is_special(mm) ? diff_special : (mm & file_mode_c::s_link) ? diff_link
                                                                                           : diff_master_only,
                        nullptr, &m);
      }
      mh = _retrieve_repl_item(&m, &mdir) != 0;
    } else if (order == 0) {
      if (!is_dir_record(&m)) {
        _compare_file_name_case(&m, &r);
        if ((m.mode.mode() | r.mode.mode()) & file_mode_c::s_hlink) {
          const int code = _check_hardlink(&m, &r);
          if (code == 13) {
            _compare_file_attributes(&m, &r, mask);
          } else {
            _new_file_event(code, nullptr, &m);
          }
        } else {
          _compare_file_attributes(&m, &r, mask);
        }
        next_replica(false);
      } else {
        _compare_dirs_name_case(&m, &r);
        _compare_dirs_attributes(&m, &r, mask);
        _on_master_dir(&m);
        // A master directory marked as not listed has no content to compare with. The replica's is
        // passed over, or it would be reported as replica-only.
        next_replica((m.flags & snap_n::rf_not_listed) != 0);
      }
      mh = _retrieve_repl_item(&m, &mdir) != 0;
    } else {
      if (is_dir_record(&r)) {
        // One event stands for the whole tree below: the content is skipped and gets no events of
        // its own.
        _new_dir_event(diff_replica_only, &r, nullptr);
        next_replica(true);
      } else {
        _new_file_event(diff_replica_only, &r, nullptr);
        next_replica(false);
      }
    }
  }
  // Reached only when both sides are exhausted; a stop or a bad read leaves by exception.
  _on_completed_diff();
  return true;
}
