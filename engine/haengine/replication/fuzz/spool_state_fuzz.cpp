// The spool's saved state as a crash or an edit can leave it: the "Spool"
// element is read into an empty spool, written back and dropped. Entries name
// files of the spool directory; none is deleted here.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host_root.h"
#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "transport/z_command.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/spoolfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    z_command_c::init(nullptr);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str()) || !tree.root()) return 0;
  spool_stats_c stats;
  {
    rep_spool_c spool(nullptr, 2, "C:/spool/12_2", &stats);
    spool.from_xml(tree.root());
    xml_tree_c out;
    auto* root = new xml_item_c("Spool");
    out.add_child(root, nullptr, true);
    spool.to_xml(root);
  }
  return 0;
}
