/*
 * Lists, queries and changes the devices of a host, which are kept as sections of per-class text
 * files beside the network adapters that netcfg reports. A SetupDi set is a snapshot taken when it
 * is created; its calls find a device there by instance number, and a state change or removal goes
 * back to the class file or to the network link. The CM calls hold no snapshot and read the host
 * again each time. Numbers come from a device's class and place, so they stay the same only while
 * the files do. Driver lists and installs match hardware ids against INF models.
 */
#include "platform/devices.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_netns.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/inf.h"
#include "platform/last_error.h"
#include "platform/netcfg.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "rtnl_ack.h"

namespace plat::devices {
namespace {

// Largest class file that is read; a bigger one counts as having no devices at all.
constexpr size_t dev_max_file = 1u << 20;
// Set in the instance number of a device whose section says Node = missing. Ordinals stop at
// 0x7FFF, so this top bit is never part of one.
constexpr uint32_t dev_missing_node = 0x80000000u;
constexpr uint32_t dev_no_more_items = 259, dev_insufficient_buffer = 122, dev_invalid_data = 13;
constexpr uint32_t dev_no_such_devinst = 0xE000020Bu;
// The place within a class fills the low 16 bits of an instance number and starts at 1, so 0xFFFF
// is the last that fits without running into the ordinal.
constexpr uint32_t dev_max_per_class = 0xFFFF;

// One device, from a class file section or from a network adapter. An adapter has no section and
// no lines, and keeps the defaults for whatever netcfg does not supply.
struct device_s {
  std::string friendly, description, ifname;
  bool node = true, enabled = true;
  std::string section;             // its header in the class file
  // Trimmed, blank ones dropped. dev_write_file writes most keys from here and not from the
  // fields, so a change to such a key must be made in these lines to reach the file.
  std::vector<std::string> lines;  // its lines as written
  bool bad = false;                // a malformed section, kept in the file but not listed
  std::string instance_id, parent, enumerator, service, driver, mfg;
  std::vector<std::string> hardware_ids, compatible_ids, interfaces;
  uint32_t status = DN_STARTED, problem = 0;
  bool ids_unterminated = false;
  std::string inf_path;  // the INF its driver was installed from
  uint32_t install_flags = 0;
  bool adapter = false;  // one of platform/netcfg's adapters
  std::string cls;      // the class GUID text, upper case
  uint32_t devinst = 0;
  // Counts malformed sections too, so it indexes what dev_read_file returns. It differs from the
  // place in devinst, which skips malformed sections and, in the network class, comes after the
  // adapters.
  size_t file_index = 0;  // its section's place in the class file
};

// One INF model that fits a device. The inf field is the Windows path of the file, and ids holds
// the model's ids in INF order, the first being treated as its hardware id.
struct driver_s {
  std::u16string description, manufacturer, provider, section, inf;
  std::vector<std::u16string> ids;
};

// What an HDEVINFO points to. The caller owns it from SetupDiGetClassDevsExW until
// SetupDiDestroyDeviceInfoList.
struct set_s {
  std::string cls;
  bool network = false;
  std::vector<device_s> devices;
  // One request for the whole set: a later SetupDiSetClassInstallParamsW replaces it, whichever
  // device it was made for.
  SP_PROPCHANGE_PARAMS pending{};
  bool has_pending = false;
  std::map<uint32_t, std::vector<driver_s>> drivers;  // by device instance
};

std::string dev_trim(const std::string& s) { return std::string(trimmed(s)); }

std::string dev_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool dev_iequal(const std::string& a, const std::string& b) { return dev_upper(a) == dev_upper(b); }

// Takes the 38-character form with braces, hex digits of either case, and dashes at 9, 14, 19 and
// 24. Since class names become file names, this check also keeps slashes and dots out of the path.
bool dev_braced_guid(const std::string& g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

std::string dev_file(const std::string& cls) { return host_path("devices/" + cls + ".cfg"); }

// Splits at semicolons, trims each item and drops empty ones, so "A; ;B;" gives A and B.
std::vector<std::string> dev_list(const std::string& v) {
  std::vector<std::string> out;
  std::stringstream in(v);
  for (std::string item; std::getline(in, item, ';');) {
    item = dev_trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Base 0 reads 31, 0x1F and 037 as the same number. On failure the target keeps its earlier value.
bool dev_number(const std::string& v, uint32_t* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the result, which could land back inside 32 bits, so a
  // leading minus is refused by itself.
  if (errno || *end || n > 0xFFFFFFFFull || v[0] == '-') return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// One key of a section; false for a key this file does not know or a value that does not read.
bool dev_apply(device_s& d, const std::string& k, const std::string& v) {
  // Keys and values are compared with case. Node is present unless it says exactly "missing", and
  // Enabled holds unless it is "no", "false" or "0". A refused key or number makes the caller mark
  // the whole section malformed.
  if (k == "FriendlyName") d.friendly = v;
  else if (k == "DeviceDesc") d.description = v;
  else if (k == "Node") d.node = v != "missing";
  else if (k == "Enabled") d.enabled = !(v == "no" || v == "false" || v == "0");
  else if (k == "InstanceId") d.instance_id = v;
  else if (k == "Parent") d.parent = v;
  else if (k == "Enumerator") d.enumerator = v;
  else if (k == "HardwareIds") d.hardware_ids = dev_list(v);
  else if (k == "CompatibleIds") d.compatible_ids = dev_list(v);
  else if (k == "Service") d.service = v;
  else if (k == "Driver") d.driver = v;
  else if (k == "Mfg") d.mfg = v;
  else if (k == "Status") return dev_number(v, &d.status);
  else if (k == "Problem") return dev_number(v, &d.problem);
  else if (k == "Interfaces") d.interfaces = dev_list(v);
  else if (k == "IdsUnterminated") d.ids_unterminated = v == "yes";
  else if (k == "InfPath") d.inf_path = v;
  else if (k == "InstallFlags") return dev_number(v, &d.install_flags);
  else return false;
  return true;
}

// Every section of the class file, the malformed ones marked (and traced).
std::vector<device_s> dev_read_file(const std::string& cls) {
  std::vector<device_s> out;
  std::ifstream in(dev_file(cls), std::ios::binary);
  // One byte more than the limit is asked for, so a file of exactly the limit can be told from a
  // longer one. A file that cannot be opened gives zero bytes and so an empty list.
  std::string text(dev_max_file + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > dev_max_file) return out;
  std::istringstream lines(text);
  std::vector<std::string> why;
  for (std::string l; std::getline(lines, l);) {
    l = dev_trim(l);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
      out.push_back({});
      out.back().section = l;
      out.back().file_index = out.size() - 1;
      why.emplace_back();
      continue;
    }
    // Text before the first section and blank lines belong to no section, so they do not return
    // when the file is rewritten.
    if (out.empty() || l.empty()) continue;
    device_s& d = out.back();
    const size_t eq = l.find('=');
    const std::string k = eq == std::string::npos ? l : dev_trim(l.substr(0, eq));
    const std::string v = eq == std::string::npos ? std::string() : dev_trim(l.substr(eq + 1));
    d.lines.push_back(l);
    // A single bad line spoils its section, but reading goes on so that every line is kept for
    // writing back. Only the first offending line is remembered for the trace.
    if (eq == std::string::npos || !dev_apply(d, k, v)) {
      if (!d.bad) why.back() = "line \"" + l.substr(0, 80) + "\"";
      d.bad = true;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    device_s& d = out[i];
    if (d.bad) {
      std::fprintf(stderr, "devices: %s section %s left out: %s\n", cls.c_str(), d.section.substr(0, 80).c_str(),
                   why[i].c_str());
      continue;
    }
    d.cls = dev_upper(cls);
    // A section without an id takes one from its header: [card0] becomes ROOT\UNKNOWN\card0. The
    // enumerator then defaults to what stands before the first backslash, here ROOT. dev_arrivals
    // builds the same id, so that a Parent line can name such a section.
    if (d.instance_id.empty()) d.instance_id = "ROOT\\UNKNOWN\\" + d.section.substr(1, d.section.size() - 2);
    if (d.enumerator.empty()) d.enumerator = d.instance_id.substr(0, d.instance_id.find('\\'));
  }
  return out;
}

// Rewrites the class file from the full list dev_read_file gave. Passing a filtered list would
// delete the sections left out, the malformed ones included.
bool dev_write_file(const std::string& cls, const std::vector<device_s>& devices) {
  std::ostringstream o;
  for (const device_s& d : devices) {
    o << d.section << "\n";
    if (d.bad) {  // as it was
      for (const auto& l : d.lines) o << l << "\n";
      continue;
    }
    if (!d.friendly.empty()) o << "FriendlyName = " << d.friendly << "\n";
    if (!d.description.empty()) o << "DeviceDesc = " << d.description << "\n";
    o << "Node = " << (d.node ? "ok" : "missing") << "\n";
    for (const auto& l : d.lines) {
      const std::string k = dev_trim(l.substr(0, l.find('=')));
      // These four are written from the fields, so their old lines are skipped to avoid standing
      // twice. The other keys go back as they were read.
      if (k != "FriendlyName" && k != "DeviceDesc" && k != "Node" && k != "Enabled") o << l << "\n";
    }
    o << "Enabled = " << (d.enabled ? "yes" : "no") << "\n";
  }
  return write_file_atomic(dev_file(cls), o.str(), 0644);
}

// The set's device in the file as read again: at its place unless the file
// changed since the set was made (another device would be changed instead).
bool dev_same(const device_s& a, const device_s& b) {
  // The place alone is not enough: once section 2 of 5 is removed, sections 3 and 4 move down one,
  // and a set made earlier still holds the old places.
  return a.section == b.section && a.friendly == b.friendly && a.description == b.description;
}

// The class files of the host, in name order (the network class has none).
std::vector<std::string> dev_class_files() {
  std::vector<std::string> out;
  DIR* d = ::opendir(host_path("devices").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // A braced GUID of 38 characters and ".cfg" make 42.
    if (n.size() != 42 || n.substr(38) != ".cfg") continue;
    const std::string cls = dev_upper(n.substr(0, 38));
    // Only names already in upper case count, because dev_file builds its path from the upper-case
    // GUID and would not find another spelling.
    if (dev_braced_guid(cls) && cls != network_class && n.substr(0, 38) == cls) out.push_back(cls);
  }
  ::closedir(d);
  // Order matters twice: the place here becomes the class's ordinal, and dev_ordinal searches it
  // by bisection. readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

// Turns netcfg's adapters into devices with made-up ids, ROOT\NET\0, ROOT\NET\1 and so on in the
// order reported. An adapter without a connection status counts as enabled.
std::vector<device_s> dev_network_devices() {
  std::vector<device_s> out;
  for (const netcfg::adapter_s& a : netcfg::read_adapters()) {
    device_s d;
    d.friendly = d.description = a.description;
    d.ifname = a.interface_name;
    d.enabled = !a.connection_status || *a.connection_status != 7;
    d.adapter = true;
    d.cls = network_class;
    d.instance_id = "ROOT\\NET\\" + std::to_string(out.size());
    d.enumerator = "ROOT";
    d.file_index = out.size();
    out.push_back(std::move(d));
  }
  return out;
}

// A class's listed devices, numbered: the class's ordinal (0 the network
// class, then the files in name order) and its place.
std::vector<device_s> dev_class_devices(const std::string& cls, uint32_t ordinal) {
  // The network class: the host's adapters, then the devices of its file.
  std::vector<device_s> all = cls == network_class ? dev_network_devices() : std::vector<device_s>(), out;
  for (device_s& d : dev_read_file(cls)) all.push_back(std::move(d));
  for (device_s& d : all) {
    // Malformed sections take no number, so the listed devices are numbered without gaps.
    if (d.bad || out.size() >= dev_max_per_class) continue;
    // The second listed device of the first class file gets (1 << 16) | 2 = 0x10002, and
    // 0x80010002 if its node is missing. The place starts at 1, so 0 is never a device.
    d.devinst = (ordinal << 16) | static_cast<uint32_t>(out.size() + 1) | (d.node ? 0 : dev_missing_node);
    out.push_back(std::move(d));
  }
  return out;
}

// The files must be sorted as dev_class_files returns them. With files A and B, B gets 2, as it
// does in dev_all, so that a number from a set also works in the CM calls. A class without a file
// gets 0x7FFF, which dev_all never gives out.
uint32_t dev_ordinal(const std::string& cls, const std::vector<std::string>& files) {
  if (cls == network_class) return 0;
  const auto it = std::lower_bound(files.begin(), files.end(), cls);
  return it != files.end() && *it == cls ? static_cast<uint32_t>(it - files.begin() + 1) : 0x7FFF;
}

// Every device of the host in instance order.
std::vector<device_s> dev_all() {
  // The network class comes first and the files follow by ordinal. A new class file that sorts
  // before others raises their ordinals by one, and with them the instance numbers of their
  // devices.
  std::vector<device_s> out = dev_class_devices(network_class, 0);
  const auto files = dev_class_files();
  for (size_t i = 0; i < files.size() && i < 0x7FFE; ++i) {
    auto more = dev_class_devices(files[i], static_cast<uint32_t>(i + 1));
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

// The result points into the caller's list, so that list must be kept in a variable for as long as
// the device is used.
const device_s* dev_find(const std::vector<device_s>& all, uint32_t devinst) {
  for (const auto& d : all)
    if (d.devinst == devinst) return &d;
  return nullptr;
}

// One rtnetlink link request with its acknowledgement.
bool dev_link(const std::string& ifname, uint16_t type, bool up) {
  const std::string ns = netns::host_namespace();
  if (ns.empty() || netns::is_machine_namespace(ns)) return false;  // never the machine's own links
  bool ok = false;
  netns::run_in_host_namespace([&] {
    // The index is looked up inside the namespace, since the same interface name may have another
    // index, or none, outside it.
    const int index = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (index <= 0) return;
    const int fd = rtnl_socket();
    if (fd < 0) return;
    auto req = rtnl_request<ifinfomsg>(type, NLM_F_REQUEST | NLM_F_ACK);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = index;
    if (type == RTM_NEWLINK) {
      // ifi_change is the mask of flags to alter, so only the up flag is touched. For RTM_DELLINK
      // the argument "up" plays no part.
      req.body.ifi_change = IFF_UP;
      req.body.ifi_flags = up ? IFF_UP : 0;
    }
    ok = rtnl_ack(fd, &req, sizeof req);
    ::close(fd);
  });
  return ok;
}

// Any value besides null and INVALID_HANDLE_VALUE is taken as a pointer to a set, so callers must
// pass a handle that has not been destroyed yet.
set_s* dev_set(HDEVINFO h) { return h && h != INVALID_HANDLE_VALUE ? static_cast<set_s*>(h) : nullptr; }

// Only DevInst identifies the device; ClassGuid is not compared. The pointer is good until the
// set's vector grows, which SetupDiOpenDeviceInfoW can cause.
device_s* dev_of(set_s* s, const SP_DEVINFO_DATA* d) {
  if (!s || !d) return nullptr;
  for (auto& x : s->devices)
    if (x.devinst == d->DevInst) return &x;
  return nullptr;
}

void dev_fill(const device_s& d, SP_DEVINFO_DATA* data) {
  data->DevInst = d.devinst;
  guid_bytes(d.cls, data->ClassGuid);
}

// A multi-string's bytes: each id and its NUL, then the list's NUL.
std::string dev_multi(const std::vector<std::string>& ids, bool unterminated) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    append_utf16le(out, utf8_to_utf16(ids[i]));
    if (!unterminated || i + 1 < ids.size()) out.append(2, '\0');
  }
  if (!unterminated) out.append(2, '\0');
  return out;
}

// Sizes are in UTF-16 units with the NUL counted. The needed size is reported before the buffer is
// checked, so a call with a null buffer serves to ask for it.
bool dev_copy_text(std::u16string_view text, char16_t* buffer, uint32_t size, uint32_t* required) {
  const uint32_t need = static_cast<uint32_t>(text.size() + 1);
  if (required) *required = need;
  if (!buffer || size < need) return fail_with_error(dev_insufficient_buffer);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}

// Cuts the text to the field and always ends it with NUL; chars must be at least 1.
void dev_put(char16_t* field, size_t chars, std::u16string_view text) {
  const size_t n = std::min(text.size(), chars - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
  field[n] = 0;
}

struct class_name_s {
  const char* guid;
  const char16_t* name;
  const char16_t* description;
};
// The GUIDs must stand in upper case with braces, because lookups compare them as plain text with
// what guid_text prints.
constexpr class_name_s class_names[] = {
    {"{4D36E97D-E325-11CE-BFC1-08002BE10318}", u"System", u"System devices"},
    {"{4D36E972-E325-11CE-BFC1-08002BE10318}", u"Net", u"Network adapters"},
    {"{4D36E97B-E325-11CE-BFC1-08002BE10318}", u"SCSIAdapter", u"Storage controllers"},
    {"{36FC9E60-C465-11CF-8056-444553540000}", u"USB", u"Universal Serial Bus controllers"},
    {"{4D36E96A-E325-11CE-BFC1-08002BE10318}", u"hdc", u"IDE ATA/ATAPI controllers"},
    {"{4D36E967-E325-11CE-BFC1-08002BE10318}", u"DiskDrive", u"Disk drives"},
    {"{4D36E97E-E325-11CE-BFC1-08002BE10318}", u"Unknown", u"Other devices"},
    {"{4D36E968-E325-11CE-BFC1-08002BE10318}", u"Display", u"Display adapters"},
};

const class_name_s* dev_class_name(const uint8_t guid[16]) {
  const std::string g = guid_text(guid);
  for (const auto& c : class_names)
    if (g == c.guid) return &c;
  return nullptr;
}

// The INF files the driver lists read: the Windows INF folder, then the driver store's packages.
std::vector<std::pair<std::string, std::u16string>> dev_inf_files() {
  std::vector<std::pair<std::string, std::u16string>> out;
  const std::string windows = system_root();
  std::string host;
  if (!map_engine_path(windows, &host, false)) return out;
  auto scan = [&](const std::string& dir, const std::string& engine_dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && dev_upper(n.substr(n.size() - 4)) == ".INF") names.push_back(n);
      }
      ::closedir(d);
    }
    // Sorting here and for the packages below fixes the order of the driver lists, whose positions
    // callers use as indexes.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.emplace_back(dir + "/" + n, utf8_to_utf16(engine_dir + "\\" + n));
  };
  scan(host + "/INF", windows + "\\INF");
  const std::string store = host + "/System32/DriverStore/FileRepository";
  std::vector<std::string> packages;
  if (DIR* d = ::opendir(store.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") packages.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(packages.begin(), packages.end());
  for (const auto& p : packages) scan(store + "/" + p, windows + "\\System32\\DriverStore\\FileRepository\\" + p);
  return out;
}

}  // namespace

std::string guid_text(const uint8_t g[16]) {
  char buf[40];
  // The first three fields are stored with their low byte first, so they print reversed: the bytes
  // 72 E9 36 4D begin {4D36E972. The last eight bytes print in storage order.
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// The inverse of guid_text. Text that is not a braced GUID leaves the output untouched; after that
// check each two-digit piece is valid hex, so stoul cannot throw.
bool guid_bytes(const std::string& text, uint8_t out[16]) {
  if (!dev_braced_guid(text)) return false;
  auto byte = [&](size_t at) { return static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)); };
  // Text position of each output byte's two digits. Byte 0 comes from position 7, the last pair of
  // the first field, which undoes the reversal.
  const size_t at[16] = {7, 5, 3, 1, 12, 10, 17, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 16; ++i) out[i] = byte(at[i]);
  return true;
}

HDEVINFO SetupDiGetClassDevsW(const std::string& class_guid, uint32_t flags) {
  // The flag for all classes is removed because this form always names a class; left in, it would
  // make the class argument be ignored.
  return SetupDiGetClassDevsExW(class_guid.c_str(), nullptr, flags & ~DIGCF_ALLCLASSES);
}

// Builds the snapshot the other SetupDi calls work on. Later changes to the files do not show in
// it, apart from the enabled state that SetupDiCallClassInstaller mirrors.
HDEVINFO SetupDiGetClassDevsExW(const char* class_guid, const char16_t* enumerator, uint32_t flags) {
  // DIGCF_PRESENT: every device listed is present.
  const bool all = flags & DIGCF_ALLCLASSES;
  if (!all && !class_guid) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!all && !dev_braced_guid(class_guid)) {
    set_last_error(dev_invalid_data);
    return INVALID_HANDLE_VALUE;
  }
  auto* s = new set_s;
  std::vector<device_s> devices;
  if (all) {
    devices = dev_all();
  } else {
    s->cls = dev_upper(class_guid);
    s->network = s->cls == network_class;
    // Numbered with the same ordinal dev_all would use, not from zero for this set.
    devices = dev_class_devices(s->cls, dev_ordinal(s->cls, dev_class_files()));
  }
  const std::string wanted = enumerator ? dev_upper(utf16_to_utf8(enumerator)) : std::string();
  // The enumerator filter runs after numbering, so a filtered set shows the same instance numbers
  // as a full one. A null or empty enumerator keeps all devices.
  for (auto& d : devices)
    if (wanted.empty() || dev_upper(d.enumerator) == wanted) s->devices.push_back(std::move(d));
  return s;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  set_s* s = dev_set(set);
  delete s;
  return s != nullptr;
}

// Callers count up from index 0 until the call fails with dev_no_more_items. DevInst is the key by
// which the later calls find the device again.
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
  dev_fill(s->devices[index], data);
  return true;
}

// Gathers the value as bytes first, then applies one size check to every kind of property. Sizes
// are in bytes here, not in UTF-16 units as in SetupDiGetDeviceInstanceIdW.
bool SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                       uint32_t* type, uint8_t* buffer, uint32_t size, uint32_t* required) {
  const device_s* d = dev_of(dev_set(set), data);
  if (!d) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string bytes;
  uint32_t kind = 1;  // REG_SZ
  auto text = [&](const std::string& v) {
    // An empty value adds not even a NUL, so the property is reported as absent below and not as
    // an empty string.
    if (v.empty()) return;
    append_utf16le(bytes, utf8_to_utf16(v));
    bytes.append(2, '\0');
  };
  switch (property) {
    case SPDRP_FRIENDLYNAME: text(d->friendly); break;
    case SPDRP_DEVICEDESC: text(d->description); break;
    case SPDRP_SERVICE: text(d->service); break;
    case SPDRP_DRIVER: text(d->driver); break;
    case SPDRP_MFG: text(d->mfg); break;
    case SPDRP_ENUMERATOR_NAME: text(d->enumerator); break;
    case SPDRP_CLASSGUID: text(d->cls); break;
    case SPDRP_CLASS: {
      uint8_t g[16];
      // A class outside the table has no name and the property fails, whereas
      // SetupDiClassNameFromGuidW answers with the GUID text.
      const class_name_s* c = guid_bytes(d->cls, g) ? dev_class_name(g) : nullptr;
      if (c) text(utf16_to_utf8(c->name));
      break;
    }
    case SPDRP_HARDWAREID:
    case SPDRP_COMPATIBLEIDS: {
      const auto& ids = property == SPDRP_HARDWAREID ? d->hardware_ids : d->compatible_ids;
      if (!ids.empty()) bytes = dev_multi(ids, d->ids_unterminated);
      kind = 7;  // REG_MULTI_SZ
      break;
    }
    default: break;
  }
  // Covers unset values and properties not handled above alike. The type and size outputs are left
  // alone in this case.
  if (bytes.empty()) {
    set_last_error(dev_invalid_data);
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  // Type and size are given before the buffer is tested, so a first call with no buffer tells the
  // caller how much to allocate.
  if (type) *type = kind;
  if (required) *required = n;
  if (!buffer || size < n) {
    set_last_error(dev_insufficient_buffer);
    return false;
  }
  std::memcpy(buffer, bytes.data(), n);
  return true;
}

bool SetupDiGetDeviceInstanceIdW(HDEVINFO set, const SP_DEVINFO_DATA* data, char16_t* buffer, uint32_t size,
                                 uint32_t* required) {
  const device_s* d = dev_of(dev_set(set), data);
  if (!d) return fail_with_error(ERROR_INVALID_PARAMETER);
  return dev_copy_text(utf8_to_utf16(d->instance_id), buffer, size, required);
}

bool SetupDiOpenDeviceInfoW(HDEVINFO set, const char16_t* instance_id, uint32_t flags, SP_DEVINFO_DATA* data) {
  (void)flags;
  set_s* s = dev_set(set);
  if (!s || !instance_id) return fail_with_error(ERROR_INVALID_PARAMETER);
  const std::string wanted = utf16_to_utf8(instance_id);
  // The set is searched first so that opening the same id twice does not list the device twice.
  for (const auto& d : s->devices) {
    if (dev_iequal(d.instance_id, wanted)) {
      if (data) dev_fill(d, data);
      return true;
    }
  }
  for (auto& d : dev_all()) {
    if (dev_iequal(d.instance_id, wanted)) {
      // The caller's data is filled before the move, because moving the device takes away the
      // class text that ClassGuid is made from.
      if (data) dev_fill(d, data);
      // The added device may be of another class than the set was made for. Growing the vector can
      // move all its devices, so no pointer from dev_of may be held across this call.
      s->devices.push_back(std::move(d));
      return true;
    }
  }
  return fail_with_error(dev_no_such_devinst);
}

// The index counts matching interfaces across the whole set, or within one device when data is
// given. With two matches on the first device and one on the second, index 2 is the second
// device's.
bool SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* data, const uint8_t interface_class[16],
                                 uint32_t index, SP_DEVICE_INTERFACE_DATA* out) {
  set_s* s = dev_set(set);
  if (!s || !interface_class || !out) return fail_with_error(ERROR_INVALID_PARAMETER);
  const std::string cls = guid_text(interface_class);
  uint32_t seen = 0;
  for (const auto& d : s->devices) {
    if (data && d.devinst != data->DevInst) continue;
    for (size_t k = 0; k < d.interfaces.size(); ++k) {
      if (!dev_iequal(d.interfaces[k], cls)) continue;
      if (seen++ != index) continue;
      std::memcpy(out->InterfaceClassGuid, interface_class, 16);
      out->Flags = 1;  // SPINT_ACTIVE
      // Packs the device and the interface's position for SetupDiGetDeviceInterfaceDetailW to
      // unpack: device 0x10002 and position 1 give 0x100020001. This needs a 64-bit pointer type.
      out->Reserved = (static_cast<uintptr_t>(d.devinst) << 16) | k;
      return true;
    }
  }
  return fail_with_error(dev_no_more_items);
}

bool SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* iface, void* detail,
                                      uint32_t size, uint32_t* required, SP_DEVINFO_DATA* data) {
  set_s* s = dev_set(set);
  if (!s || !iface) return fail_with_error(ERROR_INVALID_PARAMETER);
  const uint32_t devinst = static_cast<uint32_t>(iface->Reserved >> 16);
  const size_t k = iface->Reserved & 0xFFFF;
  const device_s* d = nullptr;
  for (const auto& x : s->devices)
    if (x.devinst == devinst) d = &x;
  if (!d || k >= d->interfaces.size()) return fail_with_error(ERROR_INVALID_PARAMETER);
  std::string path = "\\\\?\\" + d->instance_id + "#" + d->interfaces[k];
  for (size_t i = 4; i < path.size(); ++i)
    if (path[i] == '\\') path[i] = '#';
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::u16string w = utf8_to_utf16(path);
  // Four bytes for the leading size field, then the path with its NUL at two bytes per unit. A
  // path of 50 units needs 4 + 51 * 2 = 106 bytes.
  const uint32_t need = static_cast<uint32_t>(4 + (w.size() + 1) * 2);
  if (required) *required = need;
  // The size and the device are delivered even when no detail buffer is given, so a sizing call
  // can already learn which device it is.
  if (data) dev_fill(*d, data);
  if (!detail) return fail_with_error(dev_insufficient_buffer);
  // The caller must have put 8 in the first four bytes; memcpy reads them without assuming that
  // the buffer is aligned. The path still begins at offset 4.
  uint32_t cb = 0;
  std::memcpy(&cb, detail, 4);
  if (cb != 8) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (size < need) return fail_with_error(dev_insufficient_buffer);
  std::memcpy(static_cast<char*>(detail) + 4, w.c_str(), (w.size() + 1) * 2);
  return true;
}

// Reads every INF and keeps one entry for each model that shares an id with the device, hardware
// or compatible, in any letter case. Entries stay in INF file order and are not ranked by how well
// they match.
bool SetupDiBuildDriverInfoList(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t type) {
  set_s* s = dev_set(set);
  const device_s* d = dev_of(s, data);
  if (!d || type != SPDIT_COMPATDRIVER) return fail_with_error(ERROR_INVALID_PARAMETER);
  std::vector<std::string> ids = d->hardware_ids;
  ids.insert(ids.end(), d->compatible_ids.begin(), d->compatible_ids.end());
  for (auto& i : ids) i = dev_upper(i);
  std::vector<driver_s> found;
  for (const auto& [host, engine] : dev_inf_files()) {
    inf::inf_s file;
    // An INF that does not read is passed over, so one broken package does not spoil the list.
    if (!inf::read_inf_file(host, &file)) continue;
    for (const auto& m : file.models) {
      bool meets = false;
      for (const auto& id : m.ids)
        meets = meets || std::find(ids.begin(), ids.end(), dev_upper(utf16_to_utf8(id))) != ids.end();
      if (!meets) continue;
      driver_s r;
      r.description = m.description;
      r.manufacturer = m.manufacturer;
      r.provider = file.provider;
      r.section = m.section;
      r.inf = engine;
      r.ids = m.ids;
      found.push_back(std::move(r));
    }
  }
  // Replaces any list built earlier for this device. No match stores an empty list and is still a
  // success.
  s->drivers[d->devinst] = std::move(found);
  return true;
}

bool SetupDiEnumDriverInfoW(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t type, uint32_t index,
                            SP_DRVINFO_DATA_W* out) {
  set_s* s = dev_set(set);
  const device_s* d = dev_of(s, data);
  if (!d || !out || type != SPDIT_COMPATDRIVER) return fail_with_error(ERROR_INVALID_PARAMETER);
  const auto it = s->drivers.find(d->devinst);
  // A list never built and the end of a list look the same to the caller, so
  // SetupDiBuildDriverInfoList has to come first.
  if (it == s->drivers.end() || index >= it->second.size()) return fail_with_error(dev_no_more_items);
  const driver_s& r = it->second[index];
  out->DriverType = SPDIT_COMPATDRIVER;
  // The position plus one, by which SetupDiGetDriverInfoDetailW finds the entry again; 0 is left
  // to mean that the structure was never filled.
  out->Reserved = index + 1;
  dev_put(out->Description, 256, r.description);
  dev_put(out->MfgName, 256, r.manufacturer);
  dev_put(out->ProviderName, 256, r.provider);
  return true;
}

bool SetupDiGetDriverInfoDetailW(HDEVINFO set, const SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA_W* info,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, uint32_t size, uint32_t* required) {
  set_s* s = dev_set(set);
  const device_s* d = dev_of(s, data);
  if (!d || !info) return fail_with_error(ERROR_INVALID_PARAMETER);
  const auto it = s->drivers.find(d->devinst);
  // The number refers to the list as it is now, so driver data taken before a rebuild may select
  // another entry.
  if (it == s->drivers.end() || info->Reserved == 0 || info->Reserved > it->second.size())
    return fail_with_error(ERROR_INVALID_PARAMETER);
  const driver_s& r = it->second[info->Reserved - 1];
  std::u16string ids;
  // Each id with its NUL, then one more NUL for the list. The ids A1 and B22 give 3 + 4 + 1 = 8
  // units.
  for (const auto& i : r.ids) ids += i + u'\0';
  ids += u'\0';
  const uint32_t need = static_cast<uint32_t>(drvinfo_detail_ids_offset + ids.size() * 2);
  if (required) *required = need;
  if (!detail || size < need) return fail_with_error(dev_insufficient_buffer);
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) return fail_with_error(ERROR_INVALID_PARAMETER);
  dev_put(detail->SectionName, 256, r.section);
  dev_put(detail->InfFileName, 260, r.inf);
  dev_put(detail->DrvDescription, 256, r.description);
  // The offset counts units from the start of the ids and skips the first one. For A1 and B22 it
  // is 3, and the length is 8 - 2 - 1 = 5: B22, its NUL and the list's. A single id means no
  // compatible ones, and both are 0.
  detail->CompatIDsOffset = r.ids.size() > 1 ? static_cast<uint32_t>(r.ids[0].size() + 1) : 0;
  detail->CompatIDsLength =
      r.ids.size() > 1 ? static_cast<uint32_t>(ids.size() - r.ids[0].size() - 1) : 0;  // with the list's NUL
  // The ids run on past the fixed fields, which is why the size check above uses the computed need
  // and not the size of the structure.
  std::memcpy(reinterpret_cast<char*>(detail) + drvinfo_detail_ids_offset, ids.data(), ids.size() * 2);
  return true;
}

bool SetupDiDestroyDriverInfoList(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t type) {
  set_s* s = dev_set(set);
  const device_s* d = dev_of(s, data);
  if (!d) return fail_with_error(ERROR_INVALID_PARAMETER);
  // Erasing a list that was never built does nothing, and the call still succeeds.
  s->drivers.erase(d->devinst);
  return true;
}

bool SetupDiClassNameFromGuidW(const uint8_t guid[16], char16_t* buffer, uint32_t size, uint32_t* required) {
  if (!guid) return fail_with_error(ERROR_INVALID_PARAMETER);
  const class_name_s* c = dev_class_name(guid);
  // A class outside the table answers with its GUID text, so the caller always has something to
  // show.
  return dev_copy_text(c ? std::u16string(c->name) : utf8_to_utf16(guid_text(guid)), buffer, size, required);
}

bool SetupDiGetClassDescriptionW(const uint8_t guid[16], char16_t* buffer, uint32_t size, uint32_t* required) {
  if (!guid) return fail_with_error(ERROR_INVALID_PARAMETER);
  const class_name_s* c = dev_class_name(guid);
  return dev_copy_text(c ? std::u16string(c->description) : utf8_to_utf16(guid_text(guid)), buffer, size, required);
}

uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devinst, uint32_t flags) {
  (void)flags;
  // A number with the missing bit has no live node and is refused without reading the files. The
  // other CM calls accept such a number.
  if (devinst == 0 || (devinst & dev_missing_node)) return CR_NO_SUCH_DEVINST;
  const auto all = dev_all();
  const device_s* d = dev_find(all, devinst);
  if (!d) return CR_NO_SUCH_DEVINST;
  if (status) *status = d->status;
  if (problem) *problem = d->problem;
  return CR_SUCCESS;
}

uint32_t CM_Get_Parent(uint32_t* parent, uint32_t devinst, uint32_t flags) {
  (void)flags;
  if (!parent) return CR_INVALID_POINTER;
  const auto all = dev_all();
  const device_s* d = dev_find(all, devinst);
  if (!d) return CR_INVALID_DEVNODE;
  // A device without a parent and one whose parent is not on the host both give
  // CR_NO_SUCH_DEVINST; CR_INVALID_DEVNODE means the device asked about is itself unknown.
  if (d->parent.empty()) return CR_NO_SUCH_DEVINST;
  for (const auto& x : all) {
    if (dev_iequal(x.instance_id, d->parent)) {
      *parent = x.devinst;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVINST;
}

// Gives the first child in dev_all's order. CM_Get_Sibling goes on in that same order, so one call
// here and repeated calls there visit every child.
uint32_t CM_Get_Child(uint32_t* child, uint32_t devinst, uint32_t flags) {
  (void)flags;
  if (!child) return CR_INVALID_POINTER;
  const auto all = dev_all();
  const device_s* d = dev_find(all, devinst);
  if (!d) return CR_INVALID_DEVNODE;
  for (const auto& x : all) {
    if (!x.parent.empty() && dev_iequal(x.parent, d->instance_id)) {
      *child = x.devinst;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVINST;
}

uint32_t CM_Get_Sibling(uint32_t* sibling, uint32_t devinst, uint32_t flags) {
  (void)flags;
  if (!sibling) return CR_INVALID_POINTER;
  const auto all = dev_all();
  bool after = false;
  const device_s* d = nullptr;
  for (const auto& x : all) {
    // Tested before the device itself is recognised, so a device is never its own sibling. Devices
    // without a parent are not treated as siblings of one another.
    if (after && !d->parent.empty() && dev_iequal(x.parent, d->parent)) {
      *sibling = x.devinst;
      return CR_SUCCESS;
    }
    if (x.devinst == devinst) {
      d = &x;
      after = true;
    }
  }
  return d ? CR_NO_SUCH_DEVINST : CR_INVALID_DEVNODE;
}

// The length is in UTF-16 units without the NUL, so a caller has to add one for a terminated
// string.
uint32_t CM_Get_Device_ID_Size(uint32_t* length, uint32_t devinst, uint32_t flags) {
  (void)flags;
  if (!length) return CR_INVALID_POINTER;
  const auto all = dev_all();
  const device_s* d = dev_find(all, devinst);
  if (!d) return CR_INVALID_DEVNODE;
  *length = static_cast<uint32_t>(utf8_to_utf16(d->instance_id).size());
  return CR_SUCCESS;
}

uint32_t CM_Get_Device_IDW(uint32_t devinst, char16_t* buffer, uint32_t length, uint32_t flags) {
  (void)flags;
  if (!buffer) return CR_INVALID_POINTER;
  const auto all = dev_all();
  const device_s* d = dev_find(all, devinst);
  if (!d) return CR_INVALID_DEVNODE;
  const std::u16string id = utf8_to_utf16(d->instance_id);
  // An id of 10 units fails with length 9, is copied without a NUL at 10, and is terminated from
  // 11 up.
  if (length < id.size()) return CR_BUFFER_SMALL;
  std::copy(id.begin(), id.end(), buffer);
  if (length > id.size()) buffer[id.size()] = 0;
  return CR_SUCCESS;
}

namespace {
// The local machine's handle: any non-null value names it.
char dev_local_machine = 0;
constexpr size_t dev_max_arrival_bytes = size_t(1) << 20;

// lstat does not follow a symbolic link, so a link is refused as not being a regular file.
bool dev_read_small(const std::string& path, std::string* out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > dev_max_arrival_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  *out = o.str();
  // Copying an empty file sets the fail bit of the output stream and not of the input, so an empty
  // file counts as read. One that could not be opened fails here.
  return in.good() || in.eof();
}
}  // namespace

uint32_t CM_Connect_MachineW(const char16_t* machine, HMACHINE* out) {
  if (!out) return CR_INVALID_POINTER;
  *out = nullptr;
  // Only a null or empty name is accepted; any other machine name is refused, and the handle is
  // left null.
  if (machine && machine[0]) return CR_INVALID_MACHINENAME;
  *out = &dev_local_machine;
  return CR_SUCCESS;
}

// The handle is recognised by its address; the byte stored there is never read.
uint32_t CM_Disconnect_Machine(HMACHINE machine) {
  return machine == &dev_local_machine ? CR_SUCCESS : CR_INVALID_MACHINENAME;
}

uint32_t CM_Locate_DevNode_ExW(uint32_t* devinst, const char16_t* instance_id, uint32_t flags, HMACHINE machine) {
  (void)flags;
  if (!devinst) return CR_INVALID_POINTER;
  if (machine && machine != &dev_local_machine) return CR_INVALID_MACHINENAME;
  // No id stands for the root of the device tree, which needs no look at the files.
  if (!instance_id || !instance_id[0]) {
    *devinst = root_devinst;
    return CR_SUCCESS;
  }
  const std::string id = utf16_to_utf8(instance_id);
  // A device whose node is missing is found as well, and its number then carries dev_missing_node.
  for (const auto& d : dev_all())
    if (dev_iequal(d.instance_id, id)) {
      *devinst = d.devinst;
      return CR_SUCCESS;
    }
  return CR_NO_SUCH_DEVINST;
}

namespace {

// One section of an arrival file as written, with the two ids it is placed by.
struct arrival_s {
  std::string text, instance_id, parent;
};

// The sections of an arrival file; what stands before the first stays with
// the file.
std::vector<arrival_s> dev_arrivals(const std::string& text, std::string* before) {
  std::vector<arrival_s> out;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    const std::string l = dev_trim(raw);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
      out.push_back({});
      // The same id dev_read_file would give a section that names none. An InstanceId line further
      // down replaces it.
      out.back().instance_id = "ROOT\\UNKNOWN\\" + l.substr(1, l.size() - 2);
    } else if (out.empty()) {
      *before += raw + "\n";
      continue;
    }
    arrival_s& a = out.back();
    // The untrimmed line is kept, so a section moves to the class file, or stays behind, with its
    // spacing unchanged. Trimming serves only to recognise keys.
    a.text += raw + "\n";
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = dev_trim(l.substr(0, eq)), v = dev_trim(l.substr(eq + 1));
    if (k == "InstanceId" && !v.empty()) a.instance_id = v;
    if (k == "Parent") a.parent = v;
  }
  return out;
}

bool dev_in(const std::vector<std::string>& ids, const std::string& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& x) { return dev_iequal(x, id); });
}

}  // namespace

// Moves waiting sections from the arrival files into the class files. From the root everything
// moves; from another device, only what hangs below it. A failure in one class is remembered in
// the result while the others go on.
uint32_t CM_Reenumerate_DevNode_Ex(uint32_t devinst, uint32_t flags, HMACHINE machine) {
  (void)flags;
  if (machine && machine != &dev_local_machine) return CR_INVALID_MACHINENAME;
  // Below a device only what hangs from it (or from what arrives below it) is found.
  std::vector<std::string> below;
  const bool root = devinst == root_devinst;
  if (!root) {
    const auto all = dev_all();
    const device_s* node = dev_find(all, devinst);
    if (!node) return CR_INVALID_DEVNODE;
    below.push_back(node->instance_id);
    // A child may be listed before its parent, so the list is passed over until a round adds
    // nothing. Ids already taken are skipped, which also ends the loop when parents form a circle.
    for (size_t grown = 1; grown;) {
      grown = 0;
      for (const auto& d : all)
        if (!d.parent.empty() && dev_in(below, d.parent) && !dev_in(below, d.instance_id)) {
          below.push_back(d.instance_id);
          ++grown;
        }
    }
  }
  const std::string dir = host_path("devices/arrived");
  DIR* d = ::opendir(dir.c_str());
  // No directory means nothing is waiting, which is a success.
  if (!d) return CR_SUCCESS;
  std::vector<std::string> classes;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() == 42 && n.substr(38) == ".cfg" && dev_braced_guid(dev_upper(n.substr(0, 38))) &&
        dev_upper(n.substr(0, 38)) != network_class)
      classes.push_back(n.substr(0, 38));
  }
  ::closedir(d);
  std::sort(classes.begin(), classes.end());
  uint32_t result = CR_SUCCESS;
  struct waiting_s {
    std::string name, before;
    std::vector<arrival_s> sections;
    std::vector<bool> found;
  };
  std::vector<waiting_s> waiting;
  for (const std::string& name : classes) {
    std::string text;
    if (!dev_read_small(dir + "/" + name + ".cfg", &text)) {
      result = CR_FAILURE;
      continue;
    }
    waiting_s w{name, {}, {}, {}};
    if (root) {
      // From the root the whole file is taken as one piece and marked found, with no need to split
      // it or look at parents.
      w.sections.push_back({text, {}, {}});
    } else {
      w.sections = dev_arrivals(text, &w.before);
    }
    w.found.assign(w.sections.size(), root);
    waiting.push_back(std::move(w));
  }
  // An arrival below another one found is found too, across the classes.
  for (size_t grown = root ? 0 : 1; grown;) {
    grown = 0;
    for (auto& w : waiting)
      for (size_t i = 0; i < w.sections.size(); ++i)
        if (!w.found[i] && !w.sections[i].parent.empty() && dev_in(below, w.sections[i].parent)) {
          w.found[i] = true;
          below.push_back(w.sections[i].instance_id);
          ++grown;
        }
  }
  for (const auto& w : waiting) {
    std::string added, left = w.before;
    // What was not found goes back in its old order behind the text that preceded the first
    // section.
    for (size_t i = 0; i < w.sections.size(); ++i) (w.found[i] ? added : left) += w.sections[i].text;
    if (added.empty() && !root) continue;
    const std::string arrival = dir + "/" + w.name + ".cfg", cls = dev_upper(w.name);
    std::string present;
    // None yet: the arrivals start it; one that does not read is never replaced.
    struct stat st {};
    if (::lstat(dev_file(cls).c_str(), &st) == 0 && !dev_read_small(dev_file(cls), &present)) {
      result = CR_FAILURE;
      continue;
    }
    // Without a line end here, the first arriving header would be glued to the last line of the
    // class file and no longer be seen as a header.
    if (!present.empty() && present.back() != '\n') present += '\n';
    if (!added.empty() && added.back() != '\n') added += '\n';
    // The class file is written before the arrival file is cut down, so a failure between the two
    // leaves the sections in both places rather than in neither.
    if (!write_file_atomic(dev_file(cls), present + added, 0644)) {
      result = CR_FAILURE;
      continue;
    }
    // Once only white space is left, the arrival file is removed instead of being written back.
    const bool rest = left.find_first_not_of(" \t\r\n") != std::string::npos;
    if (rest ? !write_file_atomic(arrival, left, 0644) : ::unlink(arrival.c_str()) != 0) result = CR_FAILURE;
  }
  return result;
}

// Only stores the request; SetupDiCallClassInstaller carries it out. The exact size is demanded
// because the whole property-change structure is copied, while cbSize covers just its header.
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
  // A property change needs a request stored beforehand for that very function; a removal needs
  // none.
  if (!d || (function == DIF_PROPERTYCHANGE && (!s->has_pending || s->pending.ClassInstallHeader.InstallFunction !=
                                                                          DIF_PROPERTYCHANGE))) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The device is held as const, so its position in the set is kept to update the entry after the
  // change has succeeded.
  const size_t set_index = static_cast<size_t>(d - s->devices.data());
  const size_t index = d->file_index;
  const bool enable = s->pending.StateChange == DICS_ENABLE;
  bool ok = false;
  if (function == DIF_PROPERTYCHANGE) {
    if (s->pending.StateChange != DICS_ENABLE && s->pending.StateChange != DICS_DISABLE) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (d->adapter) {
      // An adapter has no section to edit, so its link is switched instead. dev_link refuses
      // unless the host has a namespace of its own.
      ok = !d->ifname.empty() && dev_link(d->ifname, RTM_NEWLINK, enable);
    } else {
      // The file is read afresh and only this one section altered, so changes made to other
      // sections since the set was created are kept.
      auto devices = dev_read_file(d->cls);
      if (index >= devices.size() || !dev_same(devices[index], *d)) return fail_with_error(dev_no_such_devinst);
      devices[index].enabled = enable;
      ok = dev_write_file(d->cls, devices);
    }
    // The snapshot follows only after the change took hold, so a failed call leaves the set as it
    // was.
    if (ok) s->devices[set_index].enabled = enable;
  } else if (function == DIF_REMOVE) {
    if (d->adapter) {
      ok = !d->ifname.empty() && dev_link(d->ifname, RTM_DELLINK, false);
    } else {
      auto devices = dev_read_file(d->cls);
      if (index >= devices.size() || !dev_same(devices[index], *d)) return fail_with_error(dev_no_such_devinst);
      // The set keeps its entry for the removed device, and later sections move down one place, so
      // a new set is needed to see the file as it now stands.
      devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
      ok = dev_write_file(d->cls, devices);
    }
  } else {
    set_last_error(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (!ok && d->adapter) set_last_error(ERROR_NOT_SUPPORTED);  // a file's write sets its own
  return ok;
}

// Records an INF as the driver of every listed section with the given hardware id. Compatible ids
// are not considered, and a reboot is never asked for.
bool UpdateDriverForPlugAndPlayDevicesW(void* hwnd, const char16_t* hardware_id, const char16_t* inf_path,
                                        uint32_t flags, int* reboot) {
  (void)hwnd;
  if (reboot) *reboot = 0;
  if (!hardware_id || !*hardware_id || !inf_path || !*inf_path) return fail_with_error(ERROR_INVALID_PARAMETER);
  const std::string id = dev_upper(utf16_to_utf8(hardware_id)), inf = utf16_to_utf8(inf_path);
  std::string host;
  inf::inf_s file;
  if (!map_engine_path(inf, &host, false) || !inf::read_inf_file(host, &file))
    return fail_with_error(ERROR_FILE_NOT_FOUND);
  bool listed = false;
  for (const auto& m : file.models)
    for (const auto& i : m.ids) listed = listed || dev_upper(utf16_to_utf8(i)) == id;
  // The INF must itself list the id before any device file is opened for change.
  if (!listed) return fail_with_error(ERROR_NO_DRIVER_SELECTED);
  bool matched = false, changed = false;
  std::vector<std::string> classes = dev_class_files();
  classes.insert(classes.begin(), network_class);  // the devices of its file besides the adapters
  for (const std::string& cls : classes) {
    auto devices = dev_read_file(cls);
    bool here = false;
    for (device_s& d : devices) {
      // Skipped here but still in the list, so dev_write_file puts it back unchanged.
      if (d.bad) continue;
      bool has = false;
      for (const auto& h : d.hardware_ids) has = has || dev_upper(h) == id;
      if (!has) continue;
      matched = true;
      // A device that already has an INF is left alone unless the force flag is given, but it
      // still counts as matched for the result below.
      if (!(flags & INSTALLFLAG_FORCE) && !d.inf_path.empty()) continue;
      std::vector<std::string> kept;
      // The two keys are replaced in the kept lines because dev_write_file writes them from there;
      // setting the fields would not reach the file. Old entries are dropped first so that each
      // key stands once.
      for (const auto& l : d.lines) {
        const std::string k = dev_trim(l.substr(0, l.find('=')));
        if (k != "InfPath" && k != "InstallFlags") kept.push_back(l);
      }
      kept.push_back("InfPath = " + inf);
      kept.push_back("InstallFlags = " + std::to_string(flags));
      d.lines = std::move(kept);
      here = true;
    }
    // Files are written class by class, so a failure here leaves the classes before it already
    // updated.
    if (here && !dev_write_file(cls, devices)) return false;  // the write set its error
    changed = changed || here;
  }
  // Tells apart two ways of doing nothing: no device has the id, or every device that has it
  // already had an INF and force was not given.
  if (!matched) return fail_with_error(ERROR_NO_SUCH_DEVINST);
  if (!changed) return fail_with_error(ERROR_NO_MORE_ITEMS);
  set_last_error(0);
  return true;
}

}  // namespace plat::devices

namespace plat {

// Looks up the same table from GUID text, with or without braces and in either case. Unlike the
// form taking bytes, it fails for a class outside the table, and the name is then left untouched.
bool SetupDiClassNameFromGuidW(std::u16string_view class_guid, std::u16string* name) {
  std::string g = utf16_to_utf8(class_guid);
  if (g.size() == 36) g = "{" + g + "}";
  for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : devices::class_names)
    if (g == c.guid) {
      *name = c.name;
      set_last_error(0);
      return true;
    }
  return fail_with_error(ERROR_INVALID_CLASS);
}

}  // namespace plat
