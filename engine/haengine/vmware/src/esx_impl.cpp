// The VMware objects of the unified interface.
#include "vmware/esx_impl.h"

#include <algorithm>

namespace {

// Depth first, children in order; the first node of that id wins.
const csnapshot_tree* find_node(const csnapshot_tree& node, const std::u16string& id) {
  if (node.id == id) return &node;
  for (const csnapshot_tree& child : node.children)
    if (const csnapshot_tree* found = find_node(child, id)) return found;
  return nullptr;
}

}  // namespace

void sort_disk_images(std::vector<std::u16string>& images) { std::sort(images.begin(), images.end()); }

esx_snapshot_object_impl_c::esx_snapshot_object_impl_c(const std::u16string& snapshot_id, const virtual_machine_c& vm)
    : _vm(vm) {
  const csnapshot_tree tree = _vm.get_snapshot_tree();
  // The top of the tree is no snapshot: only its descendants are searched, so
  // an empty id finds nothing rather than the whole tree.
  for (const csnapshot_tree& root : tree.children) {
    if (const csnapshot_tree* found = find_node(root, snapshot_id)) {
      _details = *found;
      break;
    }
  }
}

void esx_snapshot_object_impl_c::disk_images(std::vector<std::u16string>& out) {
  out = _details.disks;
  sort_disk_images(out);
}
