// Any IIS configuration document applied to a small metabase and an IIS 7.5
// configuration: the import never crashes, never writes a key outside "/LM",
// never touches the site a skip path names (its keys, its FTP bindings and
// settings, its sections), and leaves a metabase and a configuration that
// load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "iis/apphost.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/xml_tree.h"

namespace {

// Two FTP sites: "keep" on port 21, which the import is told to skip, and "other" on port 2121,
// which it may change. iis_import_fuzz_site_kept searches for these exact strings, so both must
// change together.
constexpr const char* iis_import_fuzz_apphost =
    "<configuration><configSections><sectionGroup name=\"system.ftpServer\"><sectionGroup name=\"security\">"
    "<section name=\"authorization\"/></sectionGroup></sectionGroup></configSections><system.applicationHost><sites>"
    "<site name=\"keep\" id=\"1\"><bindings><binding protocol=\"ftp\" bindingInformation=\"*:21:\"/></bindings>"
    "<ftpServer serverAutoStart=\"true\"/></site><site name=\"other\" id=\"2\"><bindings><binding protocol=\"ftp\" "
    "bindingInformation=\"*:2121:\"/></bindings><ftpServer serverAutoStart=\"true\"/></site></sites>"
    "</system.applicationHost></configuration>";

void iis_import_fuzz_version() {
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp", plat::KEY_ALL_ACCESS, &k,
                           nullptr) != 0)
    std::abort();
  const uint32_t major = 7, minor = 5;
  plat::reg_set_value(k, u"MajorVersion", plat::REG_DWORD, &major, 4);
  plat::reg_set_value(k, u"MinorVersion", plat::REG_DWORD, &minor, 4);
  plat::reg_close_key(k);
}

// Site 1 of the configuration as the seed has it: one binding, the same
// FTP settings, no location.
bool iis_import_fuzz_site_kept(const std::string& text) {
  const size_t site = text.find("<site name=\"keep\" id=\"1\">");
  // If the site is gone, this search starts at npos and finds nothing either, so both results can
  // be checked together afterwards.
  const size_t end = text.find("</site>", site);
  if (site == std::string::npos || end == std::string::npos) return false;
  const std::string part = text.substr(site, end - site);
  // The space in "<binding " keeps "<bindings>" from matching. The second search starts one
  // character past the first hit, so it finds something only when a second binding was added.
  return part.find("bindingInformation=\"*:21:\"") != std::string::npos &&
         part.find("<binding ", part.find("<binding ") + 1) == std::string::npos &&
         part.find("serverAutoStart=\"true\"") != std::string::npos &&
         text.find("<location path=\"keep\"") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process, on the first input; the comma operator sets the host root before the
  // registry values are written.
  static const bool versioned = (fuzz_host_root("iis_config_import_fuzz"), iis_import_fuzz_version(), true);
  (void)versioned;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  // Input that is no document is simply passed over, not counted as a failure.
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  // Metabase and configuration are written anew for each input, so a finding does not depend on
  // the inputs that ran before it.
  iis::metabase_c seed;
  seed.put({"/LM/W3SVC", "IIsWebService", {}});
  seed.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "keep"}}});
  seed.put({"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "other"}}});
  if (!seed.save()) std::abort();
  const std::string config_file = plat::host_path("iis/applicationHost.config");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // import opens it.
  std::ofstream(config_file, std::ios::trunc) << iis_import_fuzz_apphost;
  {
    iis_auto_config_c config;
    if (!config.init(nullptr, "localhost")) std::abort();
    // The result is ignored because an arbitrary document may be refused; what counts is the state
    // left behind.
    config._set_all_keys(tree.root(), {"/LM/W3SVC/1"});
  }
  iis::metabase_c after;
  if (!after.load(nullptr)) std::abort();
  const iis::node_s* kept = after.find("/LM/W3SVC/1");
  // The subtree includes the site's own node, so 1 means nothing was added below it; a new
  // "/LM/W3SVC/1/ROOT" would give 2.
  if (!kept || kept->keys.at("ServerComment") != "keep" || after.subtree("/LM/W3SVC/1").size() != 1) std::abort();
  for (const iis::node_s* n : after.subtree("/LM"))
    if (!iis::valid_path(n->path)) std::abort();
  std::ifstream in(config_file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<iis::ah_admin_manager_c> reread;
  // The file must load through the configuration reader, and the skipped site is checked in the
  // raw text, independently of that reader.
  if (iis::ah_admin_manager_c::create(&reread) < 0 || !iis_import_fuzz_site_kept(written)) std::abort();
  return 0;
}
