// The repository's providers of root\wmi: the firmware's raw SMBIOS table
// (MSSMBios_RawSMBiosTables, "SMBiosData"), from <host root>/firmware/smbios.bin
// when present, else the machine's own table (readable by root only), else
// no instance.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "platform/host_root.h"

namespace cim {
namespace {

using names::iequal;

// Larger files are not a table the firmware could have given.
constexpr size_t max_table_bytes = size_t{1} << 20;

bool read_table(const std::string& path, std::vector<uint8_t>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(max_table_bytes + 1, 0);
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out->resize(got);
  return got <= max_table_bytes;
}

class smbios_tables_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    std::vector<uint8_t> table;
    const std::string own = plat::host_root() + "/firmware/smbios.bin";
    const bool found = ::access(own.c_str(), F_OK) == 0 ? read_table(own, &table)
                                                         : read_table("/sys/firmware/dmi/tables/DMI", &table);
    if (!found) return S_OK;
    auto o = std::make_shared<object>();
    o->class_name = "MSSMBios_RawSMBiosTables";
    o->set("InstanceName", value::text("SMBiosData"));
    o->set("Size", value::integer(int64_t(table.size()), CIM_UINT32));
    o->set("SMBiosData", value::bytes(table));
    out->push_back(std::move(o));
    return S_OK;
  }
};

}  // namespace

std::shared_ptr<provider> firmware_provider(std::string_view cls) {
  static const auto smbios = std::make_shared<smbios_tables_provider_c>();
  if (iequal(cls, "MSSMBios_RawSMBiosTables")) return smbios;
  return bcd_provider(cls);
}

}  // namespace cim
