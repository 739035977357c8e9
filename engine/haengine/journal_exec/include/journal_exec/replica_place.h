// Where a replica file lives on this host: the host directory of its root and
// its name relative to that root. Names come from received journals, so every
// access resolves them beneath the root (plat::open_without_links): no
// component may leave the root or be a symbolic link,
// not even the root itself. Failures leave a Windows error in the thread's
// last error: 3 for a refused or missing directory on the way, 2 for a
// missing last component.
//
//   replica_place_c p("/srv/d/data", "sub/a.txt");
//   int fd = p.open(O_RDWR | O_CREAT, 0666, true);  // parents made
#pragma once
#include <string>
#include <string_view>

class replica_place_c {
 public:
  replica_place_c() = default;
  // rel is in the engine's form of names (platform/host_names.h), turned into
  // the host's where the place is opened. root empty: rel is an absolute host
  // path (files named by full path); only symbolic links are refused then.
  replica_place_c(std::string root, std::string rel) : _root(std::move(root)), _rel(std::move(rel)) {}

  // A received name relative to its root: one leading separator is dropped,
  // '\' counts as '/'; empty, "." and ".." components and over-long names are
  // refused, and so is a drive ("C:") as the first component. The empty name
  // is the root itself.
  static bool normalise_name(std::string_view name, std::string* rel);

  const std::string& root() const { return _root; }
  const std::string& rel() const { return _rel; }
  bool is_root_itself() const { return !_root.empty() && _rel.empty(); }
  bool empty() const { return _root.empty() && _rel.empty(); }
  // The host path (for tracing and the host-path stand-ins).
  std::string host_path() const;

  // The target opened with flags (O_NOFOLLOW and O_CLOEXEC are added); with
  // make_parents the missing directories on the way (and the root) are made.
  // -1 on failure.
  int open(int flags, unsigned mode, bool make_parents) const;
  // The directory holding the target, as an O_PATH descriptor, and the last
  // component; -1 on failure (also for the root itself).
  int open_parent(bool make_parents, std::string* leaf) const;
  // Renames this target to to (its missing parents made); with sync_dir the
  // new name's directory is flushed after. 0 when renamed, -1 when a parent
  // was refused or missing (last error set), else the rename's errno.
  int rename_to(const replica_place_c& to, bool sync_dir) const;
  // Whether the target exists (not followed); false also when refused.
  bool exists(bool* is_dir = nullptr) const;
  // Whether this thread's last failure was a refusal (a link or a way out on
  // the way) rather than something missing.
  static bool last_refused();

 private:
  int _open_root(bool make) const;
  std::string _root;
  std::string _rel;
};
