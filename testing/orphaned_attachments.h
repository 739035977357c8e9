// Disk images attached and volumes mounted (storage/disk_attach.h) under the
// host roots of a test process that was killed before its end: their daemons
// outlive it. A test that attaches images cleans them at its start, so a
// crashed run leaves nothing the next one does not take away.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "storage/disk_attach.h"

namespace ha_test {

// Detaches everything under <base>/hrtest_<pid in base 36>_* (the root and
// the roots one and two levels below it) whose test process is gone; how many
// images there were. Test roots live in /tmp; a test of this sweep itself
// names a base of its own, so that no other test's sweep takes its fixture.
inline size_t clear_orphaned_attachments(const std::string& base = "/tmp") {
  const auto below = [](const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_type == DT_DIR && e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
      ::closedir(d);
    }
    return out;
  };
  size_t n = 0;
  const std::string own = plat::host_root();
  for (const std::string& root : below(base)) {
    const std::string prefix = base + "/hrtest_";
    if (root.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(root.c_str() + prefix.size(), &end, 36);
    struct stat st{};
    if (pid <= 1 || *end != '_' || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) continue;
    std::vector<std::string> roots{root};
    for (const std::string& r : below(root)) {
      roots.push_back(r);
      for (const std::string& rr : below(r)) roots.push_back(rr);
    }
    for (const std::string& r : roots)
      if (::stat((r + "/storage/attached").c_str(), &st) == 0) {
        plat::set_host_root(r);
        n += plat::storage::detach_all_images();
      }
  }
  plat::set_host_root(own);
  return n;
}

}  // namespace ha_test
