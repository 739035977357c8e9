// The driver search's scan over a generated driver tree of 20,000 INF files
// (100 folders of 200), once with one worker and once with every usable
// processor, in the same run; prints both times, their ratio and the load.
//
//   devinject_driver_search_bench [INF_COUNT]     DRIVER_SEARCH_BENCH_DIR=/scratch
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devinject/driver_search.h"
#include "platform/host_root.h"
#include "platform/usable_cpus.h"
#include "platform/utf.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const char* base = std::getenv("DRIVER_SEARCH_BENCH_DIR");
  std::string root = std::string(base ? base : "/tmp") + "/driver_search_bench_XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  plat::set_host_root(root);
  plat::make_dirs(root + "/drives/C");
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
  for (int i = 0; i < count; ++i) {
    const std::string dir = root + "/drives/C/drv/" + std::to_string(i / 200);
    if (i % 200 == 0) plat::make_dirs(dir);
    std::ofstream(dir + "/d" + std::to_string(i) + ".inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\n"
        << "DriverVer=01/02/2020,1.2.3.4\n[Manufacturer]\n%M%=Models,NTamd64.6.1\n[Models.NTamd64.6.1]\n"
        << "%D%=Inst,PCI\\VEN_" << (i % 1000) << "&DEV_" << i << "\n[Inst]\nCopyFiles=Files\n[Files]\nd.dll\n"
        << "[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
  }
  devinject::GUID scsi;
  devinject::parse_guid36(u"4D36E97B-E325-11CE-BFC1-08002BE10318", &scsi);
  double seconds[2] = {};
  const unsigned all = plat::usable_cpus();
  size_t found[2] = {};
  for (int round = 0; round < 2; ++round) {
    devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
    devinject::BMRDriverFind find(&quiet);
    find.SetTargetOs({6, 1, 3, 9}, u"X:\\Windows\\System32");
    find.AddDeviceClass(scsi);
    find.set_workers(round == 0 ? 1 : all);
    std::vector<devinject::_DR_DEVICE_INFO> devices(50);
    std::vector<devinject::_DR_DEVICE_INFO*> list;
    for (size_t k = 0; k < devices.size(); ++k) {
      devices[k].HardwareIds = {u"PCI\\VEN_" + plat::utf8_to_utf16(std::to_string(k * 7)) + u"&DEV_" +
                                plat::utf8_to_utf16(std::to_string(k * 7))};
      list.push_back(&devices[k]);
    }
    const auto start = std::chrono::steady_clock::now();
    find.FindInfFileEx(u"C:\\drv", list);
    seconds[round] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& d : devices) found[round] += d.Drivers.size();
  }
  double load[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("INF files %d, matches %zu / %zu\n1 worker:   %.2f s\n%u workers: %.2f s\nratio %.2f, load %.2f %.2f %.2f\n",
              count, found[0], found[1], seconds[0], all, seconds[1], seconds[0] / seconds[1], load[0], load[1], load[2]);
  std::system(("rm -rf '" + root + "'").c_str());
  return found[0] == found[1] ? 0 : 2;
}
