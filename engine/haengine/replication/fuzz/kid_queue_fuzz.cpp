// A kid's saved sending queue as a crash or an edit can leave it: the
// "Spool" child is restored into an empty spool, then the "Replica" child is
// read into a kid file sender against it, written back and released.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host_root.h"
#include "replication/kid_file_sender.h"
#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "transport/z_command.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kidqueuefuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    z_command_c::init(nullptr);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str()) || !tree.root()) return 0;
  xml_item_c* spool_item = nullptr;
  xml_item_c* replica = nullptr;
  for (xml_item_c* i = tree.root()->first_child_item(); i; i = i->next_sibling_item()) {
    if (!spool_item && i->name_equals("Spool")) spool_item = i;
    if (!replica && i->name_equals("Replica")) replica = i;
  }
  spool_stats_c stats;
  rep_spool_c spool(nullptr, 1, "C:/spool/12_1", &stats);
  if (spool_item) spool.from_xml(spool_item);
  {
    kid_file_sender_c sender(nullptr, "h2", 12, 1, 2, nullptr);
    if (replica) sender.from_xml(replica, &spool);
    xml_tree_c out;
    auto* root = new xml_item_c("Replica");
    out.add_child(root, nullptr, true);
    sender.to_xml(root);
    // Each file restored holds one of its entry's holders, given back once;
    // the spool forgets the entries left.
    sender.file_sender_clear();
  }
  return 0;
}
