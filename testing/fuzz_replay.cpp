#include "fuzz_replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool replay(const ha_fuzz_target_s& target, const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  target.test_one_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int ha_fuzz_replay(int argc, char** argv) {
  const size_t prefix = std::strlen(ha_fuzz_replay_option);
  if (argc < 1 || std::strncmp(argv[0], ha_fuzz_replay_option, prefix) != 0) {
    std::fprintf(stderr, "usage: %s<name> <file or directory>...\n", ha_fuzz_replay_option);
    return 2;
  }
  const char* name = argv[0] + prefix;
  const ha_fuzz_target_s* target = ha_fuzz_replay_targets;
  while (target->name != nullptr && std::strcmp(target->name, name) != 0) ++target;
  if (target->name == nullptr) {
    std::fprintf(stderr, "no fuzz target %s in this program\n", name);
    return 2;
  }
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hafuzz.XXXXXX";
  std::string dir;
  if (::mkdtemp(tmpl.data()) != nullptr) {
    dir = tmpl;
    ::setenv("HA_HOST_ROOT", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  if (target->initialize) target->initialize(&argc, &argv);
  size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) ok &= replay(*target, f), ++count;
    } else {
      ok &= replay(*target, arg);
      ++count;
    }
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::printf("replayed %zu inputs\n", count);
  if (count == 0) {
    std::fprintf(stderr, "no corpus input found\n");
    return 1;
  }
  return ok ? 0 : 1;
}
