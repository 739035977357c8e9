/*
 * Stands in for a driver loading tool: it logs its command line, then either returns an exit code
 * scripted for the INF or marks the matching devices as driven. Matching compares the ids on the
 * INF's model lines with those in each section of the .cfg files under the host root's devices
 * folder. Both sides are upper-cased first, so letter case does not matter. A matching section
 * gets its Service and Driver values written back to the same file.
 */
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/inf.h"
#include "platform/profile.h"
#include "platform/utf.h"
#include "winpe/drvload.h"

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Cuts at either separator, so Windows and POSIX paths both work.
std::string base_name(const std::string& path) {
  const size_t s = path.find_last_of("\\/");
  return s == std::string::npos ? path : path.substr(s + 1);
}

// The scripted exit code for this tool and file name, if any.
bool scripted(const std::string& tool, const std::string& name, int* code) {
  std::ifstream in(plat::host_path(winpe::drvload_cfg));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key is two words, tool and file name: "drvload net.inf = 5" makes loading net.inf return
    // 5. Letter case is ignored in both.
    std::istringstream key(line.substr(0, eq));
    std::string t, n;
    key >> t >> n;
    if (lower(t) != tool || lower(n) != lower(name)) continue;
    try {
      *code = std::stoi(trimmed(line.substr(eq + 1)));
      return true;
    } catch (...) {
      // The first matching line decides. If its value is no number, later lines are not tried and
      // the INF is loaded as usual.
      return false;
    }
  }
  return false;
}

// Every id the INF's model lines list, upper-cased.
bool inf_ids(const std::string& inf, std::set<std::u16string>* ids) {
  plat::HINF h = plat::SetupOpenInfFileW(plat::utf8_to_utf16(inf).c_str(), nullptr, plat::INF_STYLE_WIN4, nullptr);
  if (!h) return false;
  // Folds ASCII letters only, the same way as split_ids. The two must stay alike, or equal ids
  // would no longer be found in the set.
  auto upper = [](std::u16string s) {
    for (char16_t& c : s)
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return s;
  };
  const long makers = plat::SetupGetLineCountW(h, u"Manufacturer");
  for (long m = 0; m < makers; ++m) {
    plat::INFCONTEXT ctx;
    std::u16string base;
    if (!plat::SetupGetLineByIndexW(h, u"Manufacturer", uint32_t(m), &ctx) ||
        !plat::SetupGetStringFieldW(&ctx, 1, &base) || base.empty())
      continue;
    // Field 1 names the models section, and each further field is a suffix for another one. "Acme,
    // NTamd64" gives the sections Acme and Acme.NTamd64, and the ids of both are taken whatever
    // the platform.
    std::vector<std::u16string> models{base};
    std::u16string deco;
    for (uint32_t f = 2; plat::SetupGetStringFieldW(&ctx, f, &deco); ++f) models.push_back(base + u"." + deco);
    for (const std::u16string& model : models) {
      const long lines = plat::SetupGetLineCountW(h, model.c_str());
      for (long l = 0; l < lines; ++l) {
        plat::INFCONTEXT line;
        if (!plat::SetupGetLineByIndexW(h, model.c_str(), uint32_t(l), &line)) continue;
        std::u16string id;
        // Field 1 of a model line is its install section; the hardware id and any compatible ids
        // start at field 2.
        for (uint32_t f = 2; plat::SetupGetStringFieldW(&line, f, &id); ++f)
          if (!id.empty()) ids->insert(upper(id));
      }
    }
  }
  plat::SetupCloseInfFile(h);
  return true;
}

std::u16string profile(const std::u16string& section, const char16_t* key, const std::u16string& file) {
  std::vector<char16_t> buf(4096, 0);
  plat::get_private_profile_string(section.c_str(), key, u"", buf.data(), uint32_t(buf.size()), file.c_str());
  return buf.data();
}

// Splits at semicolons, trims spaces and drops empty parts: "pci\a; ;PCI\B" gives PCI\A and PCI\B.
// After the last part at becomes size + 1, which ends the loop.
std::vector<std::u16string> split_ids(const std::u16string& text) {
  std::vector<std::u16string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(u';', at);
    if (end == std::u16string::npos) end = text.size();
    std::u16string id = text.substr(at, end - at);
    while (!id.empty() && id.front() == u' ') id.erase(0, 1);
    while (!id.empty() && id.back() == u' ') id.pop_back();
    for (char16_t& c : id)
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (!id.empty()) out.push_back(id);
    at = end + 1;
  }
  return out;
}

// Marks the devices the INF lists as driven.
int drvload(const std::string& inf) {
  std::set<std::u16string> ids;
  if (!inf_ids(inf, &ids)) return 2;
  std::string service = base_name(inf);
  // The service is named after the INF with its case kept, so Net.INF gives Net.
  if (lower(service).size() > 4 && lower(service).substr(service.size() - 4) == ".inf")
    service.resize(service.size() - 4);
  const std::string dir = plat::host_path("devices");
  DIR* d = ::opendir(dir.c_str());
  // Without a devices folder there is nothing to mark, and the load still succeeds.
  if (!d) return 0;
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".cfg") files.push_back(n);
  }
  ::closedir(d);
  // The folder was read to its end and closed before this loop, so the writes below cannot disturb
  // the listing.
  for (const std::string& f : files) {
    const std::u16string file = plat::utf8_to_utf16(dir + "/" + f);
    std::vector<char16_t> names(65536, 0);
    // With no section and no key the call lists the section names, each ended by a NUL and the
    // list by an empty name. The loop below walks it that way.
    plat::get_private_profile_string(nullptr, nullptr, u"", names.data(), uint32_t(names.size()), file.c_str());
    std::vector<std::u16string> sections;
    for (const char16_t* p = names.data(); *p; p += std::char_traits<char16_t>::length(p) + 1) sections.push_back(p);
    for (const std::u16string& s : sections) {
      bool listed = false;
      for (const char16_t* key : {u"HardwareIds", u"CompatibleIds"})
        for (const std::u16string& id : split_ids(profile(s, key, file))) listed = listed || ids.count(id) != 0;
      // One id in common, hardware or compatible, is enough.
      if (!listed) continue;
      const std::u16string cls = plat::utf8_to_utf16(f.substr(0, f.size() - 4));
      plat::write_private_profile_string(s.c_str(), u"Service", plat::utf8_to_utf16(service).c_str(), file.c_str());
      // The value is the file's name without .cfg and a fixed number: a device in net.cfg gets
      // net\0000.
      plat::write_private_profile_string(s.c_str(), u"Driver", (cls + u"\\0000").c_str(), file.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string tool = lower(base_name(args[0]));
  if (tool.size() > 4 && tool.substr(tool.size() - 4) == ".exe") tool.resize(tool.size() - 4);
  // Run under its own name, the program takes the tool's name from the first argument. Dropping
  // args[0] puts the INF at args[1] in both cases, and the log starts with the tool.
  if (tool == "drvload_tool" && args.size() > 1) {
    args.erase(args.begin());
    tool = lower(args[0]);
  }
  // Opening the log would not create its folder.
  plat::make_dirs(plat::host_path("winpe"));
  {
    std::ofstream log(plat::host_path(winpe::drvload_log), std::ios::app);
    // Logged before any check, so refused calls show up as well. Tabs keep arguments with spaces
    // apart.
    for (size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
    log << "\n";
  }
  if (tool != "drvload") {
    std::fprintf(stderr, "%s: not a tool of this program\n", tool.c_str());
    return 1;
  }
  if (args.size() < 2) return 87;
  int code = 0;
  // A scripted code ends the run before the INF is opened, so no device changes, even when the
  // code is 0.
  if (scripted(tool, base_name(args[1]), &code)) return code;
  return drvload(args[1]);
}
