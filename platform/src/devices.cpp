#include "platform/devices.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/netcfg.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "rtnl_ack.h"

namespace plat::devices {
namespace {

constexpr size_t dev_max_file = 1u << 20;
constexpr uint32_t dev_missing_node = 0x80000000u;
constexpr uint32_t dev_no_more_items = 259, dev_insufficient_buffer = 122, dev_invalid_data = 13;
constexpr uint32_t dev_no_such_devinst = 0xE000020Bu;

struct device_s {
  std::string friendly, description, ifname;
  bool node = true, enabled = true;
  std::string section;  // its header in the class file
};

struct set_s {
  std::string cls;
  bool network = false;
  std::vector<device_s> devices;
  SP_PROPCHANGE_PARAMS pending{};
  bool has_pending = false;
};

std::string dev_trim(const std::string& s) { return std::string(trimmed(s)); }

std::string dev_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool dev_braced_guid(const std::string& g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

std::string dev_file(const std::string& cls) { return host_path("devices/" + cls + ".cfg"); }

std::vector<device_s> dev_read_file(const std::string& cls) {
  std::vector<device_s> out;
  std::ifstream in(dev_file(cls), std::ios::binary);
  std::string text(dev_max_file + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > dev_max_file) return out;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    l = dev_trim(l);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
      out.push_back({});
      out.back().section = l;
      continue;
    }
    const size_t eq = l.find('=');
    if (out.empty() || eq == std::string::npos) continue;
    const std::string k = dev_trim(l.substr(0, eq)), v = dev_trim(l.substr(eq + 1));
    device_s& d = out.back();
    if (k == "FriendlyName") d.friendly = v;
    else if (k == "DeviceDesc") d.description = v;
    else if (k == "Node") d.node = v != "missing";
    else if (k == "Enabled") d.enabled = !(v == "no" || v == "false" || v == "0");
  }
  return out;
}

bool dev_write_file(const std::string& cls, const std::vector<device_s>& devices) {
  std::ostringstream o;
  for (const device_s& d : devices) {
    o << d.section << "\n";
    if (!d.friendly.empty()) o << "FriendlyName = " << d.friendly << "\n";
    if (!d.description.empty()) o << "DeviceDesc = " << d.description << "\n";
    o << "Node = " << (d.node ? "ok" : "missing") << "\n";
    o << "Enabled = " << (d.enabled ? "yes" : "no") << "\n";
  }
  return write_file_atomic(dev_file(cls), o.str(), 0644);
}

// The set's device in the file as read again: at its place unless the file
// changed since the set was made (another device would be changed instead).
bool dev_same(const device_s& a, const device_s& b) {
  return a.section == b.section && a.friendly == b.friendly && a.description == b.description;
}

// One rtnetlink link request with its acknowledgement.
bool dev_link(const std::string& ifname, uint16_t type, bool up) {
  const std::string ns = netns::host_namespace();
  if (ns.empty() || netns::is_machine_namespace(ns)) return false;  // never the machine's own links
  bool ok = false;
  netns::run_in_host_namespace([&] {
    const int index = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (index <= 0) return;
    const int fd = rtnl_socket();
    if (fd < 0) return;
    auto req = rtnl_request<ifinfomsg>(type, NLM_F_REQUEST | NLM_F_ACK);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = index;
    if (type == RTM_NEWLINK) {
      req.body.ifi_change = IFF_UP;
      req.body.ifi_flags = up ? IFF_UP : 0;
    }
    ok = rtnl_ack(fd, &req, sizeof req);
    ::close(fd);
  });
  return ok;
}

set_s* dev_set(HDEVINFO h) { return h && h != INVALID_HANDLE_VALUE ? static_cast<set_s*>(h) : nullptr; }

const device_s* dev_of(set_s* s, const SP_DEVINFO_DATA* d) {
  if (!s || !d) return nullptr;
  const uint32_t i = (d->DevInst & ~dev_missing_node) - 1;
  return i < s->devices.size() ? &s->devices[i] : nullptr;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const std::string& class_guid, uint32_t flags) {
  (void)flags;  // every device listed is present
  if (!dev_braced_guid(class_guid)) {
    set_last_error(dev_invalid_data);
    return INVALID_HANDLE_VALUE;
  }
  auto* s = new set_s;
  s->cls = dev_upper(class_guid);
  s->network = s->cls == network_class;
  if (s->network) {
    for (const netcfg::adapter_s& a : netcfg::read_adapters()) {
      device_s d;
      d.friendly = d.description = a.description;
      d.ifname = a.interface_name;
      d.enabled = !a.connection_status || *a.connection_status != 7;
      s->devices.push_back(std::move(d));
    }
  } else {
    s->devices = dev_read_file(s->cls);
  }
  return s;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  set_s* s = dev_set(set);
  delete s;
  return s != nullptr;
}

bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* data) {
  set_s* s = dev_set(set);
  if (!s || !data) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (index >= s->devices.size()) {
    set_last_error(dev_no_more_items);
    return false;
  }
  data->DevInst = (index + 1) | (s->devices[index].node ? 0 : dev_missing_node);
  return true;
}

bool SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                       uint32_t* type, uint8_t* buffer, uint32_t size, uint32_t* required) {
  const device_s* d = dev_of(dev_set(set), data);
  if (!d) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string& v = property == SPDRP_FRIENDLYNAME ? d->friendly : property == SPDRP_DEVICEDESC ? d->description
                                                                                                      : std::string();
  if (v.empty()) {
    set_last_error(dev_invalid_data);
    return false;
  }
  const std::u16string w = utf8_to_utf16(v);
  const uint32_t bytes = static_cast<uint32_t>((w.size() + 1) * sizeof(char16_t));
  if (type) *type = 1;  // REG_SZ
  if (required) *required = bytes;
  if (!buffer || size < bytes) {
    set_last_error(dev_insufficient_buffer);
    return false;
  }
  std::memcpy(buffer, w.c_str(), bytes);
  return true;
}

uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devinst, uint32_t flags) {
  (void)flags;
  if (devinst == 0 || (devinst & dev_missing_node)) return CR_NO_SUCH_DEVINST;
  if (status) *status = DN_STARTED;
  if (problem) *problem = 0;
  return CR_SUCCESS;
}

bool SetupDiSetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* params,
                                   uint32_t size) {
  set_s* s = dev_set(set);
  if (!s || !params || size != sizeof(SP_PROPCHANGE_PARAMS) || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
      (data && !dev_of(s, data))) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::memcpy(static_cast<void*>(&s->pending), params, sizeof s->pending);
  s->has_pending = true;
  return true;
}

bool SetupDiCallClassInstaller(uint32_t function, HDEVINFO set, const SP_DEVINFO_DATA* data) {
  set_s* s = dev_set(set);
  const device_s* d = dev_of(s, data);
  if (!d || (function == DIF_PROPERTYCHANGE && (!s->has_pending || s->pending.ClassInstallHeader.InstallFunction !=
                                                                          DIF_PROPERTYCHANGE))) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const size_t index = static_cast<size_t>(d - s->devices.data());
  const bool enable = s->pending.StateChange == DICS_ENABLE;
  bool ok = false;
  if (function == DIF_PROPERTYCHANGE) {
    if (s->pending.StateChange != DICS_ENABLE && s->pending.StateChange != DICS_DISABLE) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (s->network) {
      ok = !d->ifname.empty() && dev_link(d->ifname, RTM_NEWLINK, enable);
    } else {
      auto devices = dev_read_file(s->cls);
      if (index >= devices.size() || !dev_same(devices[index], *d)) return fail_with_error(dev_no_such_devinst);
      devices[index].enabled = enable;
      ok = dev_write_file(s->cls, devices);
    }
    if (ok) s->devices[index].enabled = enable;
  } else if (function == DIF_REMOVE) {
    if (s->network) {
      ok = !d->ifname.empty() && dev_link(d->ifname, RTM_DELLINK, false);
    } else {
      auto devices = dev_read_file(s->cls);
      if (index >= devices.size() || !dev_same(devices[index], *d)) return fail_with_error(dev_no_such_devinst);
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
      ok = dev_write_file(s->cls, devices);
    }
  } else {
    set_last_error(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (!ok && s->network) set_last_error(ERROR_NOT_SUPPORTED);  // a file's write sets its own
  return ok;
}

}  // namespace plat::devices
