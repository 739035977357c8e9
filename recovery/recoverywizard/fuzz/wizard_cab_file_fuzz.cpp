// Any bytes as a patch file: the name found inside is one plain component,
// and unpacking writes the target alone, a regular file, never beside it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/cabinet.h"
#include "platform/utf.h"
#include "recoverywizard/cab_file.h"

namespace {

// Names starting with a dot are not counted, which leaves out "." and ".."; a folder that cannot
// be opened counts as 0.
size_t entries_of(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_cab_file_fuzz");
  plat::make_dirs(root + "/out");
  const std::string source = root + "/patch.cab", target = root + "/out/x";
  std::ofstream(source, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  wizard::CabFile cab(nullptr);
  const std::u16string src = plat::utf8_to_utf16(source);
  (void)cab.isCabFile(src);
  // The returned result and the stored name must agree: true exactly when a name was kept.
  if (cab.getOriginalFileName(src) != !cab.OriginalFileName().empty()) std::abort();
  if (!cab.OriginalFileName().empty() && !plat::cab_plain_name(plat::utf16_to_utf8(cab.OriginalFileName())))
    std::abort();
  // Only a result of 0 promises a target; after a failure it may be absent or partial.
  if (cab.extractCabFile(src, plat::utf8_to_utf16(target)) == 0) {
    // lstat does not follow links, so a symbolic link at the target fails the regular-file test.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
  }
  ::unlink(target.c_str());
  // The target is already unlinked, so whatever is still counted was written beside it.
  if (entries_of(root + "/out") != 0) std::abort();
  return 0;
}
