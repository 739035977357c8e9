// The utility every Hyper-V management call builds for its run: the host's
// generation, a connection to its virtualization namespace, text
// conversion, the program-data folders of the first generation's definition
// links, such a link made with its target's security, a machine's definition
// file read as UTF-8 with its connection state, and whether a machine exists.
//
//   hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
//   if (!util.get_VM_object("4F1C0C6B-...")) ...;
//   std::unique_ptr<char[]> xml(hyperv_mng_util_c::load_VM_config_in_utf8("C:\\VMs\\x.xml"));
//
// The generation-specific operations (networks, adapters, media,
// registration) come with their implementations.
#pragma once
#include <cstdint>
#include <string>

#include "hyperv_mng/hyperv.h"

class utl_stream_c;

class hyperv_mng_util_c {
 public:
  // Attempts to open a definition file, this far apart.
  static constexpr int32_t open_tries = 10;
  static constexpr int64_t open_pause_ms = 1000;
  // A definition file larger than this is not read (real ones are kilobytes).
  static constexpr uint64_t max_config_bytes = 64u << 20;

  hyperv_mng_util_c(hyperv_server server, int32_t os_version) : server(std::move(server)), os_version(os_version) {}

  // A fresh connection to the namespace of the host's generation; 0 when it
  // is made, else the connection's negative code and nothing to release.
  int32_t _initWMI(hyperv_server& out) const;
  static void _uninitWMI(hyperv_server& c) { c = hyperv_server(); }

  // UTF-8 to a new UTF-16 array (delete[]) in out; the units written with the
  // terminator, 0 (out null) for a null text.
  static int32_t convertToWidechar(const char* text, char16_t*& out);
  // Appended to folder: "ProgramData" then the first generation's folder of
  // links to machine or snapshot definitions; false when it is not set.
  static bool get_hyperv_vm_folder(utl_stream_c& folder);
  static bool get_hyperv_snapshot_folder(utl_stream_c& folder);
  // link made a symbolic link to the definition file target (one there
  // already replaced once), with target's security; true at once for the same
  // path in any case.
  static bool create_VM_link(const char* target, const char* link);
  // The UTF-16 definition file as new UTF-8 text (delete[]); null when it
  // cannot be opened within the tries, is empty, too large or unreadable.
  static char* load_VM_config_in_utf8(const char* path);
  // The definition's first "IsConnected" says "True" (any case); the first
  // "MacAddress" is appended to mac when there is one.
  static bool is_VM_connected(const char* path, utl_stream_c& mac);
  // A machine of that Name on this host, on a connection of its own; false
  // for a null or empty identifier without connecting.
  bool get_VM_object(const char* vm_guid) const;

  hyperv_server server;
  int32_t os_version;
};
