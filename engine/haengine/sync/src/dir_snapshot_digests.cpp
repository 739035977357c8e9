/*
 * Writes content MD5 and ACL digests into the records of a snapshot file that already exists,
 * changing it in place. add_md5 opens the file and has _add_md5 walk its records; when content
 * digests are wanted and none were prepared, a first walk queues the files for threads to hash and
 * a second one stores the results. Queue entries and records are paired by position, so both walks
 * must pick the same records in the same order. Inside the walk a failure travels as a thrown
 * bool, true for a stop request and false for a bad file or record, which add_md5 turns into a
 * false return.
 */
#include "sync/dir_snapshot.h"

#include "snapshot_reads.h"
#include "snapshot_workers.h"

// ---------------------------------------------------------------- digests

bool dir_snapshot_c::stopped() const {
  // Either source can request the stop and either pointer may be null; with neither set the answer
  // is false.
  if (_stop && _stop->load(std::memory_order_relaxed)) return true;
  return _progress && _progress->is_stopped();
}

// Returns false only when the record's name gives no data path. An unreadable descriptor or
// content is traced and still returns true, so one bad file does not end the run; a stop during
// hashing throws true.
bool dir_snapshot_c::_calculate_file_md5(repl_file_c* rec, bool content, bool acl, const std::string& base) {
  ZKTR_ENTRY("dir_snapshot_c::_calculate_file_md5");
  const uint32_t m = rec->mode.mode();
  if ((m & file_mode_c::s_link) || snap_n::is_special(m)) {
    rec->content_digest = 0;
    rec->acl_digest = 0;
    rec->sd.reset();
    return true;
  }
  std::string full;
  if (!snap_read_n::data_path_of(base, rec->name.c_str(), &full)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%s\n", rec->name.c_str(), snap_read_n::system_error_text().c_str());
    return false;
  }
  if (acl) {
    auto fs = std::make_unique<file_security_c>();
    if (fs->get_file_security_descriptor(full.c_str(), false, snap_read_n::acl_information)) {
      // The digest must be taken before the move, which leaves fs empty.
      rec->acl_digest = fs->cal_md5();
      rec->sd = std::move(fs);
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to get ACL from disk for file %s, err=%s\n", full.c_str(),
                 snap_read_n::system_error_text().c_str());
    }
  }
  if (content && !rec->is_dir()) {
    if (_progress) {
      _progress->start_item(full.c_str());
      _progress->set_progress(rec->size, true);
    }
    bool ok = true;
    snap_read_n::digest_watch_c watch(this);
    rec->content_digest = md5_hash64_file(full.c_str(), &ok, &watch);
    if (!ok) {
      // A stop also makes the hash fail, so it is checked first and not traced as a read error.
      if (stopped()) throw true;
      rec->content_digest = 0;
      ZKTR_PRINT(TR_ERROR, "Unable to get MD5 for file %s, err=%s\n", full.c_str(), snap_read_n::system_error_text().c_str());
    }
  }
  return true;
}

bool dir_snapshot_c::_is_exchange_log(const char* name) const {
  bool tmp = false;
  return _scenario_type == 1 && exchange_n::is_log_file(name, &tmp, true);
}

// An empty result means the content cannot be queued. The exclusions match those of
// _calculate_file_md5, which then handles the record inline.
std::string dir_snapshot_c::_digest_source(const repl_file_c& rec, const std::string& base) {
  const uint32_t m = rec.mode.mode();
  std::string full;
  if (rec.is_dir() || (m & file_mode_c::s_link) || snap_n::is_special(m) || !snap_read_n::data_path_of(base, rec.name.c_str(), &full))
    full.clear();
  return full;
}

void dir_snapshot_c::_take_content_digest(digests_ahead_c& ahead, size_t i, repl_file_c* rec, bool acl,
                                          const std::string& base) {
  // Content is passed as false because only the descriptor is read here; the content digest comes
  // from the queue below.
  if (acl) _calculate_file_md5(rec, false, true, base);
  if (_progress) {
    _progress->start_item(ahead.path(i).c_str());
    _progress->set_progress(rec->size, true);
  }
  bool ok = true;
  rec->content_digest = ahead.take(i, &ok);
  // The digest's thread traced a failure.
  if (!ok && stopped()) throw true;
}

bool dir_snapshot_c::_save_exchange_prop(const std::string& base_dir, const char* name) {
  ZKTR_ENTRY("dir_snapshot_c::_save_exchange_prop");
  const std::string path = base_dir + "/" + plat::host_name(name);
  FILE_c f;
  // A file that cannot be opened is skipped and counts as success.
  if (!f.open(path.c_str(), "r")) return true;
  file_prop_data_s props;
  file_prop_access_c access;
  // Nothing is written unless the properties loaded completely.
  const bool ok = access.load_file_properties_from_disk(&f, &props) &&
                  exchange_n::write_prop_to_file(_exchange_prop_dir.c_str(), name, props);
  f.close();
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to write exchange file properties, for file %s <%s>\n", path.c_str(),
               snap_read_n::system_error_text().c_str());
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "write exchange file %s properties to disk \n", path.c_str());
  return true;
}

// ---------------------------------------------------------------- MD5 pass

bool dir_snapshot_c::add_md5(const char* root, bool content, bool acl) {
  ZKTR_ENTRY("dir_snapshot_c::add_md5");
  if (!_open_outp_file(2)) return false;
  snap_read_n::stopwatch_s watch;
  _error.clear();
  bool ok = true;
  const std::string root_path = root ? root : "";
  try {
    std::string host_root;
    snap_read_n::host_of(root_path, &host_root);
    if (content || acl) _add_md5(snap_read_n::strip_trailing_separator(host_root), content, acl);
    // The result depends on the close as well, so a walk without errors can still end in false.
    ok = _close_written();
  } catch (bool stop) {
    ok = false;
    _report_failure(stop, "Add MD5", "Unexpected error during calculation of MD5: ");
  }
  _file.reset();
  int h, m, s, ms;
  watch.split(&h, &m, &s, &ms);
  ZKTR_PRINT(TR_DEBUG, "\nDir. Snapshot md5[%c%c] time=%2d:%2d:%2d.%3d for %s, #files=%d, #bytes=%lld\n",
             content ? 'f' : '-', acl ? 'a' : '-', h, m, s, ms, root ? root : "UnknownDir", int(_files),
             (long long)_bytes);
  return ok;
}

// A stream record is not a directory even if is_dir() says so: it must not replace the current
// directory in the walk.
bool dir_snapshot_c::_is_dir_record(const repl_file_c& rec) {
  return rec.is_dir() && !(rec.mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file));
}

void dir_snapshot_c::_add_md5(const std::string& host_root, bool content, bool acl, digests_ahead_c* prepared) {
  ZKTR_ENTRY("dir_snapshot_c::_add_md5");
  // Walks the records: for each one its name relative to the root and whether
  // its content and descriptor get digests; write says whether the digest
  // fields are written (the second pass) or read over (the first).
  repl_file_c rec;
  auto pass = [&](auto&& each) {
    // Each pass starts again from the header, since the previous one left the position at the end
    // marker.
    _file->rewind();
    _load_header();
    if (_file->is_bad()) throw false;
    std::string dir_path, name;
    for (;;) {
      if (stopped()) throw true;
      bool none = false;
      if (!_file->read_text(snap_n::max_name, &name, &none)) throw false;
      if (name == "\xFF") break;
      // "." is the root itself; as an empty dir_path it lets the files below it keep their bare
      // names.
      if (name == ".") name.clear();
      // Reading stops just before the digest fields, so they can be overwritten where they stand.
      if (rec._read_uptil_acl(*_file) < 0) throw false;
      const bool is_dir = _is_dir_record(rec);
      std::string rel;
      if (is_dir) {
        if (!snap_n::is_safe_record_path(name)) throw false;
        dir_path = name;
        rel = name;
      } else {
        if (name.empty() || snap_n::find_separator(name) != std::string::npos) throw false;
        // With dir_path "a/b", "c.txt" becomes "a/b/c.txt" and the stream ":s" becomes "a/b:s".
        // Records after a directory belong to it until the next directory record.
        rel = dir_path.empty() ? name : (name[0] == ':' ? dir_path + name : dir_path + "/" + name);
        if (!snap_n::is_safe_record_path(rel)) throw false;
      }
      rec.name.truncate(0);
      rec.name << rel.c_str();
      const bool exchange_log = !is_dir && _is_exchange_log(name.c_str());
      const bool want_content = content && !is_dir && !exchange_log;
      const bool want_acl = acl && !exchange_log;
      const bool write = each(want_content, want_acl);
      // Only the 8-byte digest fields change; the rest is read over.
      if (rec.flags & snap_n::rf_content_digest) {
        // Both branches move on by the same 8 bytes, which keeps _read_rest aligned.
        if (write && want_content) {
          _file->append_uint64(rec.content_digest);
        } else {
          _file->extract_uint64();
        }
      }
      if (rec.flags & snap_n::rf_acl_digest) {
        if (write && want_acl) {
          _file->append_uint64(rec.acl_digest);
        } else {
          _file->extract_uint64();
        }
      }
      if (_file->is_bad() || rec._read_rest(*_file) < 0) throw false;
    }
  };
  // The first pass names the files whose content digests are computed ahead;
  // an empty name leaves a record to the inline computation (links, special
  // files, names without a data path).
  // Digests the walk prepared name their files in the records' order; each
  // is taken only for the record whose file it read.
  std::unique_ptr<digests_ahead_c> own;
  // The owner is declared outside the block below so that its digests outlive the first pass.
  digests_ahead_c* ahead = prepared;
  if (content && !ahead) {
    // The threads digest while this pass still reads the records.
    own = std::make_unique<digests_ahead_c>(this, digests_ahead_c::window);
    ahead = own.get();
    pass([&](bool want_content, bool) {
      // An entry is added even when the source is empty, so that positions stay in step with the
      // second pass.
      if (want_content) ahead->add(_digest_source(rec, host_root));
      return false;
    });
    ahead->close();
  }
  size_t next = 0;
  pass([&](bool want_content, bool want_acl) {
    if (!want_content) {
      if (want_acl) _calculate_file_md5(&rec, false, true, host_root);
      return true;
    }
    // Counts each record that wants content, including those computed inline, just as the first
    // pass queued them.
    const size_t i = next++;
    const std::string source = ahead && i < ahead->size() ? ahead->path(i) : std::string();
    // The path is compared only for prepared digests, as the tree may differ from the one they
    // were made for; this call's own queue came from these same records.
    if (!source.empty() && (!prepared || source == _digest_source(rec, host_root)))
      _take_content_digest(*ahead, i, &rec, want_acl, host_root);
    else
      _calculate_file_md5(&rec, true, want_acl, host_root);
    return true;
  });
}
