// The FUSE side of the capture daemon: one mount per volume directory, laid
// over the directory itself; every operation goes to the covered directory
// through a descriptor opened before mounting.
#pragma once
#include <string>
#include <thread>

struct fuse;

namespace vazed {

class capture_policy_c;

struct mount_s {
  capture_policy_c* policy = nullptr;
  std::string dir;   // the volume's host directory
  int backing = -1;  // the covered directory
  struct fuse* fs = nullptr;
  std::thread loop;
};

bool mount_volume(mount_s* m, std::string* why);
void unmount_volume(mount_s* m);
// A FUSE mount left at dir by a daemon that died is taken away; true when
// none remains.
bool clear_stale_mount(const std::string& dir);
bool is_fuse_mount(const std::string& dir);

}  // namespace vazed
