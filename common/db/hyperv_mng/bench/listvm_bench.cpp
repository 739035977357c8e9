// What the inventory costs against the provider queries it is made of, in
// the same run: LISTVM_BENCH_VMS machines (500) of LISTVM_BENCH_FILES writer
// files each (20) in the CIM repository stand-in and the VSS stand-in of a
// scratch host root under $TMPDIR; listvm, then the machine query, each
// machine's settings query and the writer's file list run directly. Prints
// the median times of LISTVM_BENCH_RUNS runs (3), their ratio and the load.
//
//   listvm_bench
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cim/cim.h"
#include "hyperv_mng/hyperv_mng.h"
#include "platform/host_root.h"
#include "utl/stream.h"

namespace {

// The text goes into the XML unescaped, which holds only because the values passed here are GUIDs,
// vm names and backslash paths; one with "&" or "<" would need escaping first.
std::string prop(const char* name, const std::string& v) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
}
// Declares a class whose key property carries the key qualifier; the others are declared without a
// value, and the instances supply theirs through prop.
std::string cls(const char* name, const char* key, std::initializer_list<const char*> others) {
  std::string c = std::string("<CLASS NAME=\"") + name + "\"><PROPERTY NAME=\"" + key +
                  "\" TYPE=\"string\"><QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>";
  for (const char* o : others) c += std::string("<PROPERTY NAME=\"") + o + "\" TYPE=\"string\"/>";
  return c + "</CLASS>";
}
// Puts i in hex into the first and last groups, so 26 gives 0000001a-0000-4000-8000-00000000001a.
// main writes these names and direct asks for them again, so both must count from 0 with this
// function.
std::string guid_of(uint64_t i) {
  char text[64];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", (unsigned long long)i, (unsigned long long)i);
  return text;
}

// The queries listvm makes of the provider, without the document.
void direct(uint64_t vms) {
  std::shared_ptr<cim::services> wmi;
  // A failure aborts instead of returning, so a query that broke off early can't be timed as a
  // cheap one.
  if (cim::services::connect(".", nullptr, nullptr, "\\root\\virtualization\\V2", &wmi) != cim::S_OK) std::abort();
  utl_stream_c files;
  if (hyperv_mng_n::get_vm_file_list(nullptr, files) < 0) std::abort();
  std::unique_ptr<cim::enumerator> e;
  if (wmi->exec_query("select * from Msvm_ComputerSystem", &e) != cim::S_OK) std::abort();
  std::shared_ptr<cim::object> o;
  uint64_t seen = 0;
  while (e->next(&o) == cim::S_OK) ++seen;
  // One settings query for each machine, so the default 500 machines cost 500 queries on top of
  // the machine query above.
  for (uint64_t i = 0; i < vms; ++i) {
    std::unique_ptr<cim::enumerator> s;
    const std::string q =
        "select * from Msvm_VirtualSystemSettingData where VirtualSystemIdentifier = '" + guid_of(i) + "'";
    if (wmi->exec_query(q, &s) != cim::S_OK) std::abort();
    // The rows are fetched and dropped so that the time covers reading the result as well as
    // issuing the query.
    while (s->next(&o) == cim::S_OK) {
    }
  }
  // Fails the run if the repository returned a different number of machines than main generated.
  if (seen != vms) std::abort();
}

}  // namespace

int main() {
  const uint64_t vms = ha_bench::env_u64("LISTVM_BENCH_VMS", 500);
  const uint64_t per = ha_bench::env_u64("LISTVM_BENCH_FILES", 20);
  const uint64_t runs = ha_bench::env_u64("LISTVM_BENCH_RUNS", 3);
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/listvm_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so from here on root holds the real directory name.
  if (!::mkdtemp(root.data())) return 1;
  plat::set_host_root(root);
  std::filesystem::create_directories(root + "/cim/root/virtualization/v2");
  std::filesystem::create_directories(root + "/vss");
  // Maps D: to drives/D, where the loop below creates the folders behind the D:\VMs paths.
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
  std::ofstream(root + "/cim/root/virtualization/v2/classes.xml")
      << "<CIM>" << cls("Msvm_ComputerSystem", "Name", {"ElementName"})
      << cls("Msvm_VirtualSystemSettingData", "InstanceID",
             {"VirtualSystemIdentifier", "ConfigurationDataRoot", "ConfigurationFile", "SnapshotDataRoot"})
      << "</CIM>";
  std::ofstream inst(root + "/cim/root/virtualization/v2/instances.xml");
  std::ofstream writers(root + "/vss/writers.cfg");
  writers << "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
             "\tinstance={11111111-2222-3333-4444-555555555555}\n";
  inst << "<CIM>";
  // Each machine gets two instances and one writer component, tied together by the same GUID.
  for (uint64_t i = 0; i < vms; ++i) {
    const std::string g = guid_of(i), dir = "D:\\VMs\\vm" + std::to_string(i);
    std::filesystem::create_directories(root + "/drives/D/VMs/vm" + std::to_string(i) + "/Snapshots");
    inst << "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" << prop("Name", g) << prop("ElementName", "vm" + std::to_string(i))
         << "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" << prop("InstanceID", "Microsoft:" + g)
         << prop("VirtualSystemIdentifier", g) << prop("ConfigurationDataRoot", dir)
         << prop("ConfigurationFile", "Virtual Machines\\" + g + ".vmcx") << prop("SnapshotDataRoot", dir)
         << "</INSTANCE>";
    writers << "component\tname=" << g;
    // Even numbers are disks and odd ones snapshot files: 0 gives \d0.vhdx, 1 gives
    // \Snapshots\s1.xml. They are only listed, not created on disk.
    for (uint64_t f = 0; f < per; ++f)
      writers << "\tfile=" << dir << (f % 2 ? "\\Snapshots\\s" : "\\d") << f << (f % 2 ? ".xml" : ".vhdx");
    writers << "\n";
  }
  inst << "</CIM>";
  // Both streams are still in scope during the runs, so they are closed here to flush the whole
  // text before anything reads it.
  inst.close();
  writers.close();

  std::vector<double> listed, queried;
  // The two measurements alternate within each run, so a change in machine load affects both sides
  // alike.
  for (uint64_t r = 0; r < runs; ++r) {
    auto t0 = ha_bench::steady::now();
    utl_stream_c out;
    if (!hyperv_mng_n::listvm(out, false)) return 2;
    listed.push_back(ha_bench::seconds_since(t0, ha_bench::steady::now()));
    t0 = ha_bench::steady::now();
    direct(vms);
    queried.push_back(ha_bench::seconds_since(t0, ha_bench::steady::now()));
  }
  // The ratio printed divides these two medians; it is not the median of the per-run ratios. With
  // 0.300 s against 0.150 s it reads 2.00.
  const double l = ha_bench::median(listed), q = ha_bench::median(queried);
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  std::printf("machines %llu, files each %llu, runs %llu\nlistvm %.3f s, the provider queries %.3f s, ratio %.2f\nload %s\n",
              (unsigned long long)vms, (unsigned long long)per, (unsigned long long)runs, l, q, q > 0 ? l / q : 0.0,
              avg.c_str());
  std::filesystem::remove_all(root);
  return 0;
}
