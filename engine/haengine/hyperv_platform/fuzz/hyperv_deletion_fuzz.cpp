// The paths a deletion names come from the controller's request: whatever
// the text, nothing outside the storage folder the platform handed out is
// removed, and no link below it is followed to what it points at.
// Input: the path as UTF-16LE; an odd byte at the end chooses
// delete_datastore_file, else destroy_disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "application_services/p2v_util.h"
#include "fuzz_host_root.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "platform/host_root.h"

namespace uv = virtualization::unified_virtual;

namespace {

const std::string& deletion_root() { return fuzz_host_root("hyperv_deletion_fuzz"); }

bool deletion_present(const std::string& rel) {
  struct stat st {};
  return ::lstat((deletion_root() + "/" + rel).c_str(), &st) == 0;
}

// The storage D:\R\ with a file, a folder and links out of it, beside what
// must stay: D:\keep\k and C:\k.
void deletion_lay_out() {
  const std::string d = deletion_root() + "/drives/D/";
  std::filesystem::create_directories(d + "R/v");
  std::filesystem::create_directories(d + "keep");
  std::filesystem::create_directories(deletion_root() + "/drives/C");
  for (const char* f : {"R/v/d.vhdx", "R/x", "keep/k"}) std::ofstream(d + f) << "x";
  std::ofstream(deletion_root() + "/drives/C/k") << "x";
  if (!deletion_present("drives/D/R/out")) (void)::symlink((d + "keep").c_str(), (d + "R/out").c_str());
  if (!deletion_present("drives/D/R/v/up")) (void)::symlink(d.c_str(), (d + "R/v/up").c_str());
}

uv::hyperv_platform_impl_c& deletion_platform() {
  static uv::hyperv_platform_impl_c* p = [] {
    deletion_root();
    std::ofstream(deletion_root() + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    auto* made = new uv::hyperv_platform_impl_c(11, win32::wmi::connect_local(hyperv::v2_namespace));
    p2v_platform_info_s info;
    info.storage = u"D:\\R\\";
    made->set_platform_info(info);
    ::setenv("ProgramData", "C:\\ProgramData", 1);
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uv::hyperv_platform_impl_c& p = deletion_platform();
  deletion_lay_out();
  std::u16string path(size / 2, u'\0');
  std::memcpy(path.data(), data, path.size() * 2);
  const bool datastore = size % 2 == 1;
  uv::hyperv_disk_object_impl_c disk(path);
  if (datastore)
    p.delete_datastore_file(path, u"");
  else
    p.destroy_disk(&disk, {});
  if (!deletion_present("drives/D/keep/k") || !deletion_present("drives/C/k") || !deletion_present("drives/D/R")) std::abort();
  return 0;
}
