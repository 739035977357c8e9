// The inventory over what the host holds: a machine's display name, its
// data roots and the Hyper-V writer's files of it, any text; a document that
// listvm writes always reads back, with the machine's name as it was.
// Input: lines: the display name, the configuration data root, the
// configuration file, the snapshot data root, then one file a line.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv_mng.h"
#include "platform/host_root.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr const char* fuzz_vm = "1f0e8a33-5c1d-4b8e-9f2a-0a1b2c3d4e5f";

std::string escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
  }
  return out;
}
std::string prop(const char* name, const std::string& v) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + escaped(v) + "</VALUE></PROPERTY>";
}
std::string cls(const char* name, const char* key, std::initializer_list<const char*> others) {
  std::string c = std::string("<CLASS NAME=\"") + name + "\"><PROPERTY NAME=\"" + key +
                  "\" TYPE=\"string\"><QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>";
  for (const char* o : others) c += std::string("<PROPERTY NAME=\"") + o + "\" TYPE=\"string\"/>";
  return c + "</CLASS>";
}
// A writer's field: no tab, no line end.
std::string field(std::string v) {
  for (char& c : v)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("hyperv_inventory_fuzz");
  static const bool made = plat::make_dirs(root + "/vss") && plat::make_dirs(root + "/cim/root/virtualization/v2");
  (void)made;
  std::vector<std::string> lines;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; std::getline(in, line) && lines.size() < 64;) lines.push_back(line);
  while (lines.size() < 4) lines.emplace_back();
  std::ofstream(root + "/cim/root/virtualization/v2/classes.xml", std::ios::trunc)
      << "<CIM>" << cls("Msvm_ComputerSystem", "Name", {"ElementName"})
      << cls("Msvm_VirtualSystemSettingData", "InstanceID",
             {"VirtualSystemIdentifier", "ConfigurationDataRoot", "ConfigurationFile", "SnapshotDataRoot"})
      << "</CIM>";
  std::ofstream(root + "/cim/root/virtualization/v2/instances.xml", std::ios::trunc)
      << "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" << prop("Name", fuzz_vm) << prop("ElementName", lines[0])
      << "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">"
      << prop("InstanceID", std::string("Microsoft:") + fuzz_vm) << prop("VirtualSystemIdentifier", fuzz_vm)
      << prop("ConfigurationDataRoot", lines[1]) << prop("ConfigurationFile", lines[2])
      << prop("SnapshotDataRoot", lines[3]) << "</INSTANCE></CIM>";
  std::string writers =
      "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
      "\tinstance={11111111-2222-3333-4444-555555555555}\ncomponent\tname=" + std::string(fuzz_vm);
  for (size_t i = 4; i < lines.size(); ++i) writers += "\tfile=" + field(lines[i]);
  std::ofstream(root + "/vss/writers.cfg", std::ios::trunc) << writers << "\n";
  utl_stream_c out;
  if (hyperv_mng_n::listvm(out, (size & 1) != 0)) {
    xml_tree_c doc;
    // The declaration first, then the inventory.
    if (!out.c_str() || !doc.load_from_str(out.c_str(), true, false) || !doc.root() || !doc.root()->name_equals("HYPERV"))
      std::abort();
  }
  return 0;
}
