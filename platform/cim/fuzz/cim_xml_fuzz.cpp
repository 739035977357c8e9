// CIM-XML as the repository's state files and method parameters carry it. The
// first byte chooses: a fragment read and written back, or the namespace's
// classes.xml / instances.xml under a scratch host root, queried. Readers may
// refuse it; they must not crash, and what one writes must read again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cim/cim.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzz_host_root("cim_xml_fuzz");
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 3 == 0) {
    std::vector<std::shared_ptr<cim::object>> objects;
    if (!cim::from_xml(text, &objects)) return 0;
    for (const auto& o : objects) {
      std::vector<std::shared_ptr<cim::object>> back;
      if (!cim::from_xml(cim::to_xml(*o, {true, true, false}), &back) || back.size() != 1) std::abort();
    }
    return 0;
  }
  plat::make_dirs(scratch + "/cim/root/cimv2");
  const char* file = data[0] % 3 == 1 ? "/cim/root/cimv2/classes.xml" : "/cim/root/cimv2/instances.xml";
  std::ofstream(scratch + file, std::ios::binary | std::ios::trunc) << text;
  std::shared_ptr<cim::services> s;
  if (cim::services::connect(".", nullptr, nullptr, "\\root\\cimv2", &s) == cim::S_OK) {
    std::unique_ptr<cim::enumerator> e;
    for (const char* q : {"select * from meta_class", "select * from CIM_ManagedElement where Name like '%a%'"}) {
      if (s->exec_query(q, &e) != cim::S_OK) continue;
      std::shared_ptr<cim::object> o;
      while (e->next(&o) == cim::S_OK) {
        cim::value v;
        o->get("__PATH", &v);
        std::shared_ptr<cim::object> again;
        if (!v.null) s->get_object(v.s, &again);
      }
    }
  }
  ::unlink((scratch + file).c_str());
  plat::set_host_root("");
  return 0;
}
