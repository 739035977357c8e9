#include "history_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"

namespace history_disk_n {

namespace {

// A new name is durable once its directory is synced.
void sync_directory(const std::string& directory) {
  std::string host;
  if (!plat::map_engine_path(directory, &host, false)) return;
  plat::fs_c& f = plat::fs();
  const int fd = f.open(host.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  f.sync_dir(fd);
  ::close(fd);
}

}  // namespace

bool make_directory(const std::string& directory) {
  return file_manipulation_n::if_exists(directory.c_str()) ||
         file_manipulation_n::create_directory(directory.c_str(), false, true);
}

std::string file_path(const std::string& directory, uint32_t sequence, const char* suffix) {
  make_directory(directory);
  return directory + "/" + std::to_string(sequence) + suffix;
}

bool open(FILE_c& file, const std::string& directory, const std::string& path, bool read_only, bool truncate) {
  // Readers go through the stream's buffer: names are read in file order.
  if (read_only) return file.open(path.c_str(), "r");
  const bool existed = exists(path);
  if (!file.open(path.c_str(), truncate || !existed ? "w" : "r+", nullptr, open_flags)) return false;
  if (!existed) sync_directory(directory);
  return true;
}

bool exists(const std::string& path) { return file_manipulation_n::if_exists(path.c_str()); }

bool remove(const std::string& path) {
  ZKTR_ENTRY("history_disk_n::remove");
  if (exists(path) && !file_manipulation_n::remove_path(path.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to remove file %s. \n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace history_disk_n
