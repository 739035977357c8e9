// Test-only: a process writing into a volume of a host root's drive table.
// Arguments: the host root and an engine path ("C:/fs/7/E/data.bin"). It
// opens the file, writes and syncs a first block, prints "open" and waits for
// a line on its input; then it writes and syncs a second block, closes the
// file and prints "closed". Exit 0 when every step went through.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/host_root.h"
#include "platform/volumes.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  plat::set_host_root(argv[1]);
  std::string path;
  if (!plat::map_engine_path(argv[2], &path, false)) return 3;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  const std::string block(4096, 'w');
  if (::write(fd, block.data(), block.size()) != ssize_t(block.size()) || ::fsync(fd) != 0) return 5;
  std::cout << "open" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  if (::write(fd, block.data(), block.size()) != ssize_t(block.size()) || ::fsync(fd) != 0) return 6;
  if (::close(fd) != 0) return 7;
  std::cout << "closed" << std::endl;
  return 0;
}
