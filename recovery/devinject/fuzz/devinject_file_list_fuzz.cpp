// ModuleFiles.dr as the launcher reads it, with and without its mark: the
// reader ends with a code, and every copy order stays beneath its folder.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devinject/file_list.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

// Writes the input as ModuleFiles.dr twice, bare and then behind a UTF-16 little-endian byte order
// mark, and opens its folder with a fresh list each time. Copy pairs are checked only after a
// successful open; the name query runs just to exercise its code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz_host_root("devinject_file_list_fuzz");
    plat::make_dirs(plat::host_root() + "/drives/C/Med/d");
    std::ofstream(plat::host_root() + "/volumes.cfg") << "C: = drives/C\n";
    std::ofstream(plat::host_root() + "/drives/C/Med/d/a.sys") << "x";
    return true;
  }();
  (void)ready;
  for (int marked = 0; marked < 2; ++marked) {
    std::ofstream out(plat::host_root() + "/drives/C/Med/ModuleFiles.dr", std::ios::binary | std::ios::trunc);
    if (marked) out << "\xFF\xFE";
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // Flushes the buffered bytes to disk; without this Open could read a shortened file.
    out.close();
    devinject::DRFileList list;
    if (list.Open(u"C:\\Med") != 0) continue;
    std::vector<devinject::CopyFilePair> pairs;
    list.GetCopyFileList(pairs);
    for (const auto& p : pairs) {
      if (p.Source.rfind(u"C:\\Med\\", 0) != 0) std::abort();
      // The prefix test alone would let C:\Med\..\x through.
      if (p.Source.find(u"\\..\\") != std::u16string::npos) std::abort();
    }
    std::vector<std::u16string> names;
    list.GetCopyFileNames(u"<VDDK>", names);
  }
  return 0;
}
