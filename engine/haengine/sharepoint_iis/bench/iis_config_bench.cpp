// Export and import of an IIS configuration document of many sites (each
// with its root directory and its own pool) over the host's metabase
// stand-in, against one `xmllint --format` pass over the same document in
// the same run; the ratios are the cost of the export and of the import.
// With the machine's load.
//   iis_config_bench [sites]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "iis/metabase.h"
#include "platform/host_root.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

double iis_bench_seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int sites = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/iis_config_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  plat::set_host_root(root);
  iis::metabase_c mb;
  mb.put({"/LM/W3SVC", "IIsWebService", {}});
  std::vector<std::string> paths;
  for (int i = 1; i <= sites; ++i) {
    const std::string id = std::to_string(i), site = "/LM/W3SVC/" + id;
    mb.put({site, "IIsWebServer", {{"ServerComment", "site " + id}, {"AppPoolId", "pool" + id},
                                   {"ServerBindings", ":" + std::to_string(8000 + i) + ":"}, {"ServerAutoStart", "1"}}});
    mb.put({site + "/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/site" + id}}});
    mb.put({"/LM/W3SVC/AppPools/pool" + id, "IIsApplicationPool", {}});
    paths.push_back(site);
  }
  if (!mb.save()) return 1;

  xml_item_c* doc = new xml_item_c("ROOTNODE");
  xml_tree_c tree(doc, true);
  auto t = std::chrono::steady_clock::now();
  {
    iis_auto_config_c config;
    if (!config.init("localhost", nullptr) || !config.to_xml(doc, paths, nullptr)) return 1;
  }
  const double exported = iis_bench_seconds(t);
  const std::string file = root + "/document.xml";
  if (!tree.save_to_file(file.c_str())) return 1;

  t = std::chrono::steady_clock::now();
  const std::string lint = "xmllint --format '" + file + "' > /dev/null";
  if (std::system(lint.c_str()) != 0) return 1;
  const double linted = iis_bench_seconds(t);

  if (!iis::metabase_c().save()) return 1;  // the target host's metabase, empty
  t = std::chrono::steady_clock::now();
  {
    iis_auto_config_c config;
    if (!config.init(nullptr, "localhost") || config._set_all_keys(doc, {}) != 0) return 1;
  }
  const double imported = iis_bench_seconds(t);
  iis::metabase_c after;
  if (!after.load(nullptr) || after.sites().size() != static_cast<size_t>(sites)) return 1;

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("sites %d, document %ju bytes, load %.2f %.2f %.2f\n", sites,
              static_cast<uintmax_t>(std::filesystem::file_size(file)), load[0], load[1], load[2]);
  std::printf("xmllint --format   %8.3f s  1.00\n", linted);
  std::printf("export (to_xml)    %8.3f s  %.1f\n", exported, exported / linted);
  std::printf("import             %8.3f s  %.1f\n", imported, imported / linted);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
