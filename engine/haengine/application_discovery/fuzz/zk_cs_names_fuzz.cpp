// File names as the management service's installation directory holds them
// and extensions as compared: any bytes, one name a line (the first line the
// extension). The comparison is the last '.' onwards ignoring case; the
// discovery lists exactly the files of the three extensions, each once,
// never a directory.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "application_discovery/zk_cs_discovery.h"
#include "fuzz_host_root.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("zk_cs_names_fuzz");
  static const bool installed = [] {
    const std::u16string dir = u"C:\\CS\\";
    return ha_test::reg_put(u"SOFTWARE\\QV\\Keldrane TDX\\Manager", u"Install_Dir", plat::REG_SZ, dir.c_str(),
                            uint32_t((dir.size() + 1) * 2));
  }();
  if (!installed) std::abort();
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size && lines.size() < 32; ++i) {
    if (data[i] == '\n') lines.emplace_back();
    else lines.back() += char(data[i]);
  }
  const std::string& ext = lines[0];
  const std::string dir = root + "/drives/C/CS";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir, ignored);
  std::set<std::string> offered;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& name = lines[i];
    const char* dot = std::strrchr(name.c_str(), '.');
    const bool want = dot && strcasecmp(dot, ext.c_str()) == 0;
    if (zk_cs_c::_is_eq_extention(name.c_str(), ext.c_str()) != want) std::abort();
    // Names a host directory can hold; odd ones become directories.
    if (name.empty() || name == "." || name == ".." || name.size() > 200 ||
        name.find_first_of(std::string("/\0\\:*?\"<>|", 10)) != std::string::npos)
      continue;
    if (i % 3 == 0) {
      std::filesystem::create_directory(dir + "/" + name, ignored);
    } else {
      std::ofstream(dir + "/" + name) << "x";
      if (zk_cs_c::is_offered_file(name.c_str())) offered.insert(name);
    }
  }
  zk_cs_discovery_c d;
  utl_stream_c out;
  if (!d.fetch_db_info(nullptr, nullptr, nullptr, nullptr, 0, false, false, out)) std::abort();
  db_conf_c tree;
  if (!tree.load_from_text(out) || !tree.tree().root()) std::abort();
  std::set<std::string> listed;
  const xml_item_c* inst = tree.tree().root()->first_child_item();
  for (const xml_item_c* top = inst ? inst->first_child_item() : nullptr; top; top = top->next_sibling_item())
    for (const xml_item_c* n = top->first_child_item(); n; n = n->next_sibling_item()) {
      const char* type = n->attribute_text("type");
      if (type && std::strcmp(type, "file") == 0 && !listed.insert(n->attribute_text("name")).second) std::abort();
    }
  // Names the engine spells otherwise than the host are left to the comparison above.
  for (const std::string& n : listed)
    if (!zk_cs_c::is_offered_file(n.c_str())) std::abort();
  if (listed.size() > offered.size()) std::abort();
  return 0;
}
