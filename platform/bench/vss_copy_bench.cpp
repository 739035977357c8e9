// What a shadow copy of the stand-in costs against `cp -a` of the same tree,
// in the same run: a tree of VSS_BENCH_FILES files (10,000) and VSS_BENCH_MB
// MiB (1024) on drive C:, copied by DoSnapshotSet, then by cp -a. Prints both
// times and their ratio; the scratch host root goes under $TMPDIR.
//
//   vss_copy_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/volumes.h"
#include "platform/vss.h"

namespace {

namespace vss = plat::vss;

long env_or(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : def;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const long files = env_or("VSS_BENCH_FILES", 10000), mb = env_or("VSS_BENCH_MB", 1024);
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/vss_bench.XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  plat::set_host_root(root);
  std::ofstream(root + "/" + plat::volumes_file_name) << "C: = drives/C\n";
  plat::make_dirs(root + "/vss");
  // This disk cannot clone: the plain copy is what is measured.
  std::ofstream(root + "/vss/settings.cfg") << "plain_copy = yes\n";
  const std::string c = root + "/drives/C";
  const size_t size = size_t(mb) * 1024 * 1024 / size_t(files);
  std::string block(size, 'x');
  for (long i = 0; i < files; ++i) {
    const std::string dir = c + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) plat::make_dirs(dir);
    for (size_t k = 0; k < block.size(); k += 4096) block[k] = char('a' + (i + long(k)) % 26);
    std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << block;
  }
  std::system("sync");

  std::unique_ptr<vss::backup_components_c> comp;
  vss::id_s set, snap;
  std::unique_ptr<vss::async_c> async;
  auto failed = [](const char* step, vss::HRESULT hr) {
    std::fprintf(stderr, "%s: 0x%08x\n", step, unsigned(hr));
    return 1;
  };
  if (vss::HRESULT hr = vss::CreateVssBackupComponents(&comp); hr != 0) return failed("create", hr);
  if (vss::HRESULT hr = comp->InitializeForBackup(); hr != 0) return failed("initialize", hr);
  if (vss::HRESULT hr = comp->SetContext(0x20019); hr != 0) return failed("context", hr);
  if (vss::HRESULT hr = comp->StartSnapshotSet(&set); hr != 0) return failed("start", hr);
  if (vss::HRESULT hr = comp->AddToSnapshotSet("C:\\", vss::software_provider, &snap); hr != 0)
    return failed("add", hr);
  auto t = std::chrono::steady_clock::now();
  vss::HRESULT status = 0;
  if (vss::HRESULT hr = comp->DoSnapshotSet(&async); hr != 0) return failed("commit", hr);
  if (async->QueryStatus(&status) != 0 || status != vss::VSS_S_ASYNC_FINISHED) return failed("commit", status);
  const double shadow = seconds_since(t);

  t = std::chrono::steady_clock::now();
  if (std::system(("cp -a '" + c + "' '" + root + "/cp_copy'").c_str()) != 0) return 1;
  const double cp = seconds_since(t);

  std::printf("tree: %ld files, %ld MiB\nshadow copy: %.3f s\ncp -a: %.3f s\nshadow copy / cp -a = %.2f\n"
              "writes held: 0 s (no capture daemon on this host root)\n",
              files, mb, shadow, cp, shadow / cp);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
