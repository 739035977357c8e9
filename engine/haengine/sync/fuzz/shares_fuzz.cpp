// The shares of a replica: the host's share table (a file a crash or a user
// can leave) and the shares file a parent sends. The input is split at
// "\n--\n" into the two; the merge may only touch shares beneath the
// replica's root directory "E:/data".
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/host_root.h"
#include "platform/shares.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "sync/shares_manager.h"

namespace {

const char* conf_text =
    "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
    "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/><title label=\"ReplicationTree\">"
    "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Host\" val=\"h1\" type=\"String\"/><data label=\"Index\" val=\"1\" type=\"Number\"/>"
    "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"C:/data\" type=\"FullPath\"/>"
    "<data label=\"ID\" val=\"1\" type=\"Number\"/></object></object>"
    "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Host\" val=\"h2\" type=\"String\"/><data label=\"Index\" val=\"2\" type=\"Number\"/>"
    "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"E:/data\" type=\"FullPath\"/>"
    "<data label=\"ID\" val=\"1\" type=\"Number\"/></object></object></object></object></title></object>";

std::map<std::string, std::string> table() {
  std::map<std::string, std::string> out;
  std::vector<std::string> names;
  if (plat::share_enum(&names)) return out;
  for (const auto& n : names) {
    plat::share_s s;
    if (plat::share_get(n, &s) == 0) out[s.name] = s.path;
  }
  return out;
}

// Engine paths compare without regard to case, as the root directory's do.
// strict: also no empty component or backslash (what the merge itself makes);
// otherwise (a share of the host's table) a long-path prefix ("\\?\") and
// backslashes name the same place as the plain form.
bool beneath_root(const std::string& path, bool strict = true) {
  std::string p = path;
  if (!strict) {
    if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
    std::replace(p.begin(), p.end(), '\\', '/');
  }
  const bool under = (p.size() == 7 || (p.size() > 7 && p[7] == '/')) && strncasecmp(p.c_str(), "E:/data", 7) == 0;
  if (!under || (strict && (p.find("//") != std::string::npos || p.find('\\') != std::string::npos))) return false;
  for (size_t at = 0; at <= p.size();) {
    const size_t end = p.find('/', at);
    const std::string part = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<scenario_conf_c> conf = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/sharesfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    auto* tree = new mixed_vkf_xml_tree_c();
    if (!tree->load_from_text(conf_text)) std::abort();
    auto c = std::make_unique<scenario_conf_c>(tree);
    c->_build_host_tree(nullptr);
    c->set_header(2, 0, 2, false);
    return c;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find("\n--\n");
  const std::string local = input.substr(0, cut);
  const std::string received = cut == std::string::npos ? std::string() : input.substr(cut + 4);
  std::ofstream(plat::host_path(plat::shares_file_name), std::ios::binary | std::ios::trunc) << local;
  const std::map<std::string, std::string> before = table();
  shares_manager_c m(conf.get(), 2);
  m.sync_shares_text(received, "fuzz");
  // A share that is new or moved lies beneath the root; one outside it stays.
  const std::map<std::string, std::string> after = table();
  for (const auto& [name, path] : after) {
    auto it = before.find(name);
    if ((it == before.end() || it->second != path) && !beneath_root(path)) std::abort();
  }
  for (const auto& [name, path] : before)
    if (!beneath_root(path, false) && (!after.count(name) || after.at(name) != path)) std::abort();
  return 0;
}
