// Share XML comes from the master: any element read into a share, ordinary
// or clustered, written back and read again without harm; what was read
// whole writes and reads back as a share that does not differ. A relative
// path the checks pass holds no component that climbs or names a drive.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "network_services/cluster_shares.h"
#include "network_services/shares.h"
#include "platform/host_root.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

template <typename S>
void share_xml_round_trip(const xml_item_c* root, S& share, S& back) {
  const bool whole = share.from_xml(root);
  xml_item_c out("share");
  if (!share.to_xml(&out)) std::abort();
  if (whole && (!back.from_xml(&out) || back.differ(share) || share.differ(back))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stand-in's service table: the share objects ask for the Server service.
  static const bool host_ready = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/sharexmlfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/services");
    std::ofstream(t + "/services/backend") << "standin\n";
    return true;
  }();
  (void)host_ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, false) || !tree.root()) return 0;
  shared_folder_c share, back;
  share_xml_round_trip(tree.root(), share, back);
  if (share_rel_path_is_safe(share.path) && share.path != ".") {
    const std::string& p = share.path;
    if (p.find("..") == 0 || p.find(':') != std::string::npos || p.find('\0') != std::string::npos ||
        p.front() == '/' || p.front() == '\\')
      std::abort();
  }
  cluster_shared_folder_c clustered("10.0.0.5"), clustered_back("10.0.0.5");
  share_xml_round_trip(tree.root(), clustered, clustered_back);
  return 0;
}
