// The image work of the kit's stand-ins, done with wimlib's tool: copype's
// boot.wim captured from a small Windows PE tree, dism's mount (apply into
// the mount folder) and unmount (/commit captures the folder back into the
// image, /discard drops it; nothing mounted there: dism fails), and the offline servicing calls, which append
// to Windows\servicing\stand-in.log inside the image and put an added
// driver's INF at Windows\INF\oemN.inf.
#include "image_tools.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/volumes.h"

namespace winpe {

namespace {

constexpr const char* mounts_rel = "winpe/mounts.cfg";

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string value_of(const std::vector<std::string>& args, std::string_view option) {
  for (const std::string& a : args)
    if (a.size() > option.size() && lower_ascii(a.substr(0, option.size())) == option) return a.substr(option.size());
  return "";
}

bool has(const std::vector<std::string>& args, std::string_view option) {
  for (const std::string& a : args)
    if (lower_ascii(a) == option) return true;
  return false;
}

int run(const std::vector<std::string>& argv, std::string* err) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  uint32_t code = 1;
  if (!p.start(argv, o) || !p.wait(plat::process_c::infinite) || !p.exit_code(&code)) code = 1;
  std::string out, e;
  p.take_output(&out, &e);
  if (code != 0) *err += argv[0] + " failed: " + e;
  return int(code);
}

// The folder's content goes; the folder stays (links are removed, not followed).
void empty_folder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

// Mount folders and the images mounted there, one "folder\timage" a line.
std::vector<std::pair<std::string, std::string>> read_mounts() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(plat::host_path(mounts_rel));
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

void write_mounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
  plat::make_dirs(plat::host_path("winpe"));
  std::ofstream out(plat::host_path(mounts_rel), std::ios::trunc);
  for (const auto& [dir, wim] : mounts) out << dir << '\t' << wim << '\n';
}

void journal(const std::string& image_root, const std::string& line) {
  plat::make_dirs(image_root + "/Windows/servicing");
  std::ofstream(image_root + "/Windows/servicing/stand-in.log", std::ios::app) << line << "\n";
}

}  // namespace

std::string wimlib_tool() {
  for (const char* c : {"/usr/bin/wimlib-imagex", "/usr/local/bin/wimlib-imagex"})
    if (::access(c, X_OK) == 0) return c;
  return "";
}

std::string windows_host_path(const std::string& windows_path) {
  std::string host;
  if (windows_path.size() < 3 || windows_path[1] != ':' || !plat::map_engine_path(windows_path, &host)) return "";
  return host;
}

int make_boot_wim(const std::string& dir, const std::string& image, std::string* err) {
  const std::string wim = wimlib_tool();
  if (wim.empty()) return *err += "copype: wimlib-imagex is not installed\n", 1;
  const std::string tree = dir + "/.pe_tree";
  for (const char* sub : {"/Windows/System32", "/Windows/INF", "/Windows/servicing"}) plat::make_dirs(tree + sub);
  std::ofstream(tree + "/Windows/System32/winpeshl.ini") << "[LaunchApps]\n";
  const int rc = run({wim, "capture", tree, image, "Microsoft Windows PE", "--compress=none"}, err);
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
  return rc;
}

int dism_work(const std::vector<std::string>& args, std::string* err, bool commit_loses_image) {
  const std::string wim = wimlib_tool();
  if (has(args, "/mount-wim")) {
    const std::string image = windows_host_path(value_of(args, "/wimfile:")), dir = windows_host_path(value_of(args, "/mountdir:"));
    if (image.empty() || dir.empty()) return 0;
    if (wim.empty() || ::access(image.c_str(), R_OK) != 0) return *err += "dism: no image to mount\n", 2;
    plat::make_dirs(dir);
    if (const int rc = run({wim, "apply", image, "1", dir}, err)) return rc;
    auto mounts = read_mounts();
    mounts.emplace_back(dir, image);
    write_mounts(mounts);
    return 0;
  }
  if (has(args, "/unmount-wim")) {
    const std::string dir = windows_host_path(value_of(args, "/mountdir:"));
    auto mounts = read_mounts();
    for (auto it = mounts.begin(); it != mounts.end(); ++it) {
      if (it->first != dir) continue;
      if (has(args, "/commit") && commit_loses_image) {
        std::error_code ec;
        std::filesystem::remove(it->second, ec);
      } else if (has(args, "/commit")) {
        const std::string fresh = it->second + ".new";
        if (const int rc = run({wim, "capture", dir, fresh, "Microsoft Windows PE", "--compress=none"}, err)) return rc;
        std::filesystem::rename(fresh, it->second);
      }
      empty_folder(dir);
      mounts.erase(it);
      write_mounts(mounts);
      return 0;
    }
    // Not in the table: a mount folder with content is a leftover image of an
    // earlier run, discarded; an empty or missing one has nothing mounted,
    // which dism refuses (an image saved with /commit is no longer mounted).
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec) && !std::filesystem::is_empty(dir, ec)) return 0;
    *err += "Error: 0xc1420127\nThe specified image is not mounted.\n";
    return 1;
  }
  const std::string root = windows_host_path(value_of(args, "/image:"));
  if (root.empty()) return 0;
  if (has(args, "/add-driver")) {
    const std::string inf = windows_host_path(value_of(args, "/driver:"));
    if (inf.empty() || ::access(inf.c_str(), R_OK) != 0) return *err += "dism: no driver INF\n", 2;
    plat::make_dirs(root + "/Windows/INF");
    int n = 0;
    while (::access((root + "/Windows/INF/oem" + std::to_string(n) + ".inf").c_str(), F_OK) == 0) ++n;
    std::filesystem::copy_file(inf, root + "/Windows/INF/oem" + std::to_string(n) + ".inf");
  }
  std::string line;
  for (const std::string& a : args)
    if (lower_ascii(a).rfind("/image:", 0) != 0) line += (line.empty() ? "" : " ") + a;
  journal(root, line);
  return 0;
}

}  // namespace winpe
