// A virtualization platform's inventory lists, as arbitrary as a hostile
// platform makes them (names, nesting, loops, missing properties): one line
// "<kind>|<parent>|<name>|<property>=<value>;..." an object. The discovery
// tree built from them stays bounded, its text reads back as XML, and every
// element is a "db_pool" under the root.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "executor/rep_comm_exec.h"
#include "platform/utf.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "virtual_platform/unified_virtual.h"

namespace {

// Turns the input text into a platform inventory and checks the discovery tree built from it. The
// constructor files each line's object under its kind and parent, and get_obj_list serves those
// groups to the tree builder. The entry point chooses the platform by the low bit of the first
// byte, builds the tree, saves it as text, loads that text again and compares the element counts
// of both trees.
class listed_platform_c : public virtualization::virtual_platform_impl_c {
 public:
  explicit listed_platform_c(const std::string& text, int32_t type) : _type(type) {
    std::istringstream in(text);
    // The cap counts groups of one kind and parent, not lines, so many objects under one parent
    // use up a single place.
    for (std::string line; std::getline(in, line) && _objects.size() < 4096;) {
      std::string parts[4];
      size_t at = 0;
      for (int i = 0; i < 4; ++i) {
        // The fourth part takes the rest of the line, so a '|' among the properties stays in them;
        // parts missing from a short line stay empty.
        const size_t bar = i < 3 ? line.find('|', at) : std::string::npos;
        parts[i] = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      // Only the first character counts: "12" gives kind 1, and an empty part gives 0.
      const int32_t kind = parts[0].empty() ? 0 : parts[0][0] - '0';
      // The object exists from here on even without properties; a repeated line adds to it, and
      // the later value of a property wins.
      auto& properties = _objects[{kind, plat::utf8_to_utf16(parts[1])}][plat::utf8_to_utf16(parts[2])];
      std::istringstream list(parts[3]);
      for (std::string p; std::getline(list, p, ';');) {
        const size_t eq = p.find('=');
        if (eq == std::string::npos) continue;
        properties[plat::utf8_to_utf16(p.substr(0, eq))] =
            virtualization::property_value(plat::utf8_to_utf16(p.substr(eq + 1)));
      }
    }
  }
  std::u16string get_id() override { return u"fuzz"; }
  int32_t get_platform_type() override { return _type; }
  bool get_obj_list(int32_t kind, const std::u16string& parent, virtualization::object_property_tree& tree,
                    const std::u16string&) override {
    // The count runs over the whole input, so an inventory that loops back on itself ends in an
    // abort instead of a hang.
    if (++_calls > 200000) std::abort();  // the walk must be bounded
    const auto it = _objects.find({kind, parent});
    if (it == _objects.end()) return false;
    for (const auto& [name, properties] : it->second) tree[name] = properties;
    return true;
  }

 private:
  int32_t _type;
  size_t _calls = 0;
  std::map<std::pair<int32_t, std::u16string>, virtualization::object_property_tree> _objects;
};

// Counts the elements below item, without item itself.
size_t count_pools(xml_item_c* item, int depth) {
  if (depth > 64) std::abort();
  size_t n = 0;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("db_pool")) std::abort();
    n += 1 + count_pools(c, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool vsphere = data[0] & 1;
  listed_platform_c platform(std::string(reinterpret_cast<const char*>(data + 1), size - 1), vsphere ? 2 : 1);
  auto* root = new xml_item_c("db_root");
  root->set_attribute("name", "fuzz");
  // The platform numbers run crosswise: an odd first byte gives type 2 above and 1 here, an even
  // one 1 and 2.
  rep_comm_exec_n::_add_platform_objects(platform, vsphere ? 1 : 2, u"", root, u"10.0.0.5");
  if (vsphere) rep_comm_exec_n::_lift_datacenter_folders(root);
  xml_tree_c tree(root);
  utl_stream_c text;
  tree.save_to_stream(text, false);
  xml_tree_c back;
  if (!back.load_from_str(text.c_str(), false, false) || !back.root()) std::abort();
  if (count_pools(back.root(), 0) != count_pools(root, 0)) std::abort();
  return 0;
}
