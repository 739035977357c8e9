// A hostile device document as GetDevices flattens it for the engine: every
// string ends inside its array, every chain links back, the counts match the
// records, and the list frees whole.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devinject/inject_rpc.h"
#include "fuzz_host_root.h"
#include "platform/utf.h"

namespace {

// The array is taken by reference so that N is its real size: four units holding abcd abort, abc
// with its null passes.
template <size_t N>
void ended(const char16_t (&field)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (!field[i]) return;
  std::abort();
}

// The head lies inside its owner, so it is counted even when it carries nothing and the result is
// at least 1. Its own Prev is not examined.
template <class Node, class Check>
size_t walk(const Node& head, Check check) {
  size_t n = 0;
  for (const Node* e = &head; e; e = e->Next, ++n) {
    if (e != &head && e->Prev->Next != e) std::abort();
    check(*e);
  }
  return n;
}

}  // namespace

// Flattens the parsed records, then walks the list beside them, relying on both having the same
// order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("devinject_rpc_devices_fuzz");
  std::ofstream(root + "/Device.xml", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
  devinject::DevXml reader(&quiet);
  std::vector<devinject::_DEVXML_DEVICE> nodes;
  if (reader.ReadXml(plat::utf8_to_utf16(root + "/Device.xml"), nodes) != 0) return 0;
  std::vector<devinject::_DR_DEVICE_INFO> records(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) XmlNode2DeviceInfo(nodes[i], records[i]);
  devinject::DWORD error = 0;
  devinject::_RPC_DEVICE_NODE* list = devinject::flatten_devices(records, &quiet, &error);
  if (error) {
    // A failure must hand back no list, since this path frees nothing.
    if (list) std::abort();
    return 0;
  }
  size_t i = 0;
  for (const devinject::_RPC_DEVICE_NODE* n = list; n; n = n->Next, ++i) {
    // The index test comes first: it keeps records[i] below in range and also ends a list that
    // loops.
    if (i >= records.size() || (n != list && n->Prev->Next != n)) std::abort();
    const auto& d = n->Device;
    ended(d.Manufacture);
    ended(d.Desc);
    ended(d.InstanceId);
    const size_t ids = walk(d.HardwareIds, [](const devinject::_RPC_ID_NODE& e) { ended(e.Id); });
    walk(d.CompatibleIds, [](const devinject::_RPC_ID_NODE& e) { ended(e.Id); });
    // No ids still leave the embedded head, so 0 expects 1 node and 3 expects 3.
    if (ids != std::max<size_t>(records[i].HardwareIds.size(), 1)) std::abort();
    walk(d.Drivers, [](const devinject::_RPC_DRIVER_NODE& e) {
      ended(e.Driver.Service);
      ended(e.Driver.InfTar);
      walk(e.Driver.Files, [](const devinject::_RPC_FILE_NODE& f) {
        ended(f.Ori);
        ended(f.Tar);
      });
    });
  }
  // The loop catches surplus nodes; this catches missing ones, including a null list for a
  // non-empty document.
  if (i != records.size()) std::abort();
  devinject::free_flat_devices(list);
  return 0;
}
