// What a synchronisation is about to remove or replace on a host that was
// the master of the pair's other direction, copied out first: the files it
// accepted after its replica's last acknowledgement would otherwise go
// without a trace when the younger direction levels it.
//
//   diverged_files_c kept(plat::host_path("ha_diverged/12/20270103T084512Z"));
//   if (!kept.keep(target, "w/late/31")) ...;   // the event must not run; last error set
//   kept.count();   // files and links kept so far, for the notification
//
// The folder holds the tree as it was, each root beneath its path relative
// to the host root ("drives/C/data/w/late/31"). Only the first version of a
// name is kept; each copy is on disk before keep returns. Made on the first
// copy: a synchronisation that replaces nothing leaves no folder.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

class sync_job_event_c;
class sync_target_c;

class diverged_files_c {
 public:
  explicit diverged_files_c(std::string folder);

  // Copies whatever stands at name beneath the target (a file, a link, a
  // directory with everything beneath it) and any file in the way of its
  // parents. True when nothing stands there or it is kept; false with the
  // last error set when a copy could not be made whole.
  bool keep(const sync_target_c& target, const std::string& name);
  // What the event is about to remove or replace (attributes and security
  // change nothing of the data; a directory is made only where nothing stands).
  bool keep_before(const sync_target_c& target, const sync_job_event_c& event);
  size_t count() const;
  // The folder the copies went to ("" while none was made).
  std::string folder() const;

 private:
  bool _made_folder();
  bool _copy(int from_dir, const std::string& leaf, const std::string& to, int depth);
  bool _copy_file(int from, const struct stat& st, const std::string& to);
  std::string _label(const std::string& root) const;

  std::string _wanted;
  std::once_flag _made;
  std::string _folder;  // the made one (a suffix when _wanted was taken); set once
  std::atomic<bool> _folder_made{false};
  mutable std::mutex _lock;  // over _kept: names claimed under it, copied outside
  std::set<std::string> _kept;  // root label / name
  std::atomic<size_t> _count{0};
};
