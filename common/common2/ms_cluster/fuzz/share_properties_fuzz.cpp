// The property texts of a clustered share come from the master: "<kind>\n<Base64>"
// is decoded and sent to a resource of the stand-in cluster, then read back.
// A send that failed leaves the resource as it was; a common property list
// the resource took reads back as a property list.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "ms_cluster/ms_cluster_utl.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

const char* share_properties_db =
    "cluster\tCLUS1\nnode\t19\nresource\tFS Group\tFile Server\tFS Group\t3\t0\ngroup\tFS Group\tNODE1\t0\n";

std::string share_properties_read(plat::clus::HRESOURCE r, ms_cluster_utl_c& clu, const std::string& kind) {
  utl_stream_c out;
  if (!clu.get_share_properties(r, kind.c_str(), out)) return "<refused>";
  return out.c_str() ? out.c_str() : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/sharepropsfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  std::ofstream(root + "/" + plat::clus::state_file_name, std::ios::trunc) << share_properties_db;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string::npos || input.find('\0') != std::string::npos) return 0;
  const std::string kind = input.substr(0, nl), text = input.substr(nl + 1);
  plat::clus::HCLUSTER c = plat::clus::OpenCluster(nullptr);
  plat::clus::HRESOURCE r = plat::clus::OpenClusterResource(c, u"FS Group");
  if (!r) std::abort();
  ptr_string_list_c errors(true);
  ms_cluster_utl_c clu(errors);
  const std::string before = share_properties_read(r, clu, kind);
  const bool set = clu.set_share_properties(r, kind.c_str(), text.c_str());
  const std::string after = share_properties_read(r, clu, kind);
  if (!set && after != before) std::abort();
  // A common property list the resource took reads back as a list.
  if (set && kind.size() == 6 && (kind[0] == 'c' || kind[0] == 'C') && !after.empty()) {
    utl_stream_c kept;
    kept << after.c_str();
    std::vector<char> bytes(base64_c::decoded_size_max(after.size()) + 1);
    size_t length = bytes.size();
    if (!base64_c::decode(kept, bytes.data(), &length) ||
        !plat::clus::parse_properties(std::string_view(bytes.data(), length), nullptr))
      std::abort();
  }
  plat::clus::CloseClusterResource(r);
  plat::clus::CloseCluster(c);
  return 0;
}
