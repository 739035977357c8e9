// Captures seeds of the vss_storage and vss_requestor targets from the files
// the shadow-copy stand-in writes when the requestors really use it: two
// associations made through WMI, a copy of C: taken and exposed at X:. Run by hand after a change of the stand-in's formats:
//   vss_seed_capture engine/haengine/storage_utilities/fuzz/corpus
// writes <corpus>/vss_storage/captured_* and <corpus>/vss_requestor/captured_*.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host_root.h"
#include "platform/volumes.h"
#include "storage_utilities/vss_requestor.h"
#include "storage_utilities/vss_storage.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string, not an error, for a file that is missing or empty.
std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The result is false only for an empty text, and by then the file has already been created or
// truncated.
bool write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  std::printf("%s: %zu bytes\n", path.c_str(), text.size());
  return !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vss_seed_capture CORPUS_DIR\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  fs::create_directories(corpus / "vss_storage");
  fs::create_directories(corpus / "vss_requestor");
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vss_seed_capture_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  plat::set_host_root(root);
  sys_info_n::set_os_ver(1001);
  // The directories come first, since an ofstream creates a file but not its parent folders.
  for (const char* d : {"vss", "drives/C/mnt", "drives/C/dir", "drives/E", "drives/G"}) fs::create_directories(root + "/" + d);
  std::ofstream(root + "/" + plat::volumes_file_name) << "C: = drives/C\nE: = drives/E\nG: = drives/G\n";
  std::ofstream(root + "/volume_facts.cfg") << "C: vss=software\nE: vss=default\nG: vss=software\n";
  std::ofstream(root + "/drives/C/dir/a.txt") << "at the copy";

  int rc = 0;
  {
    vss_storage_c s;
    if (!s.create_association("C:", "C:", 0) || !s.create_association("G:", "C:", 629145600)) rc = 1;
  }
  // Outlives the requestor that took the copy: the seeds and the second requestor below know the
  // copy by this text alone.
  std::string id;
  {
    vss_requestor_c req;
    string_list_c vols;
    vols.add_string("C:\\");
    char text[64];
    // create_snapshot_set reports success as 0, the calls around it as true; the first failure
    // skips the rest and leaves id empty.
    if (!req.init(0x20019) || req.create_snapshot_set(&vols, nullptr, nullptr) != 0 || !req.snapshot_id("C:\\", text))
      rc = 1;
    else
      id = text;
  }
  // One text holds both files, because the vss_storage target writes its whole input to
  // storage.cfg and to copies.rec.
  if (!rc && !write(corpus / "vss_storage" / "captured_with_a_copy",
                    text_of(root + "/vss/storage.cfg") + text_of(root + "/vss/copies.rec")))
    rc = 1;
  // Line one is the id, line two the mount path, the rest the record, as the vss_requestor target
  // splits its input. It must be written before the copy is exposed below, to hold the unexposed
  // state.
  if (!rc && !write(corpus / "vss_requestor" / "captured_taken", id + "\nX:\\\n" + text_of(root + "/vss/copies.rec")))
    rc = 1;
  {
    vss_requestor_c req;
    if (!rc && (!req.init(0x20019) || !req.expose_snapshot_locally(id.c_str(), "X:\\"))) {
      std::fprintf(stderr, "vss_seed_capture: %s\n", req.error_text().c_str());
      rc = 1;
    }
  }
  // copies.rec is read again after the exposure, now with the mount table behind it.
  if (!rc && !write(corpus / "vss_requestor" / "captured_exposed_at_x",
                    id + "\nC:\\mnt\n" + text_of(root + "/vss/copies.rec") +
                        text_of(root + "/" + plat::mount_points_file_name)))
    rc = 1;
  // Failed steps only set rc, so the scratch tree is removed after them too.
  fs::remove_all(root);
  return rc;
}
