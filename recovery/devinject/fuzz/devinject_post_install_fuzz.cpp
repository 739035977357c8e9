// Any bytes as a device XML whose drivers the post-install preparation copies:
// the names of its INF targets and files become paths below the post-install
// folder (or below the restored Windows folder) only, never a crash, never a
// file written anywhere else.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devinject/dev_xml.h"
#include "devinject/inject_driver.h"
#include "devinject/restored_files.h"
#include "devinject/sys_utils.h"
#include "fuzz_host_root.h"
#include "platform/utf.h"

namespace {

// No file or link below drives/C outside C:\post.
void only_below_post(const std::string& c) {
  // The default iterator lists a link to a folder without entering it, so a link is judged by its
  // own place and not by its target.
  for (auto it = std::filesystem::recursive_directory_iterator(c); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().string().substr(c.size());
    // The slash after post matters: /post/a.inf passes but /postal aborts. Windows is allowed only
    // as the folder itself, so /Windows/x aborts.
    if (rel == "/post" || rel.rfind("/post/", 0) == 0 || rel == "/Windows") continue;
    std::abort();
  }
}

}  // namespace

// Reads the input as device XML, checks how each INF target splits against C:\Windows, then runs
// the preparation and looks at what is on the disk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("devinject_post_install_fuzz");
  static const bool ready = [] {
    std::filesystem::create_directories(root + "/drives/C/Windows");
    std::filesystem::create_directories(root + "/drives/X/d");
    std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nX: = drives/X\n";
    // The only source files on X:, so an input has to name one of them to have something there to
    // copy.
    for (const char* f : {"a.inf", "s.sys"}) std::ofstream(root + "/drives/X/d/" + f) << f;
    return true;
  }();
  (void)ready;
  // Starts each run with an empty post folder, so one input's files cannot affect the next.
  std::filesystem::remove_all(root + "/drives/C/post");
  std::filesystem::create_directories(root + "/drives/C/post");
  std::ofstream(root + "/in.xml", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
  std::vector<devinject::_DEVXML_DEVICE> read;
  if (devinject::DevXml(&quiet).ReadXml(plat::utf8_to_utf16(root + "/in.xml"), read) != 0) return 0;
  // Sized once up front, because the pointers taken below would dangle if the vector grew.
  std::vector<devinject::_DR_DEVICE_INFO> records(read.size());
  std::vector<devinject::_DR_DEVICE_INFO*> pointers;
  for (size_t i = 0; i < read.size(); ++i) {
    XmlNode2DeviceInfo(read[i], records[i]);
    pointers.push_back(&records[i]);
    for (auto& d : records[i].Drivers) {
      std::u16string folder, name;
      // A target that does not split is accepted as refused. One that does must keep the 10
      // characters of C:\Windows at the front of its folder, in any case; the size test comes
      // first so a shorter folder fails outright.
      if (devinject::split_beneath(d.InfTar, u"C:\\Windows", &folder, &name) &&
          (!devinject::one_component(name) || folder.find(u"\\..") != std::u16string::npos ||
           folder.size() < 10 || !devinject::iequals(std::u16string_view(folder).substr(0, 10), u"C:\\Windows")))
        std::abort();
    }
  }
  auto* inject = new devinject::DRInjectDriver(static_cast<devinject::ILogOutput*>(nullptr));
  inject->PreparePostInstallDriver(u"C:\\post", pointers);
  // Deleted before the disk is examined, so whatever its destructor does is covered too.
  delete inject;
  only_below_post(root + "/drives/C");
  return 0;
}
