// Test-only libdevinject.so: the two exports with a scripted injection.
// FAKE_DEVINJECT holds "<init> <get devices> <devices> <lacking> <inject>"
// (codes and counts); every call is appended to FAKE_DEVINJECT_LOG.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "devinject/inject_rpc.h"

using namespace devinject;

namespace {

struct script_s {
  DWORD init = 0, get = 0, devices = 0, lacking = 0, inject = 0;
};

script_s script() {
  script_s s;
  if (const char* t = std::getenv("FAKE_DEVINJECT")) std::istringstream(t) >> s.init >> s.get >> s.devices >> s.lacking >> s.inject;
  return s;
}

void log(const std::string& line) {
  if (const char* p = std::getenv("FAKE_DEVINJECT_LOG")) std::ofstream(p, std::ios::app) << line << "\n";
}

void put(char16_t* to, size_t cap, const std::string& s) {
  size_t i = 0;
  for (; i + 1 < cap && i < s.size(); ++i) to[i] = char16_t(s[i]);
  to[i] = 0;
}

class fake_c final : public IDRInjectDriverRpc {
 public:
  void Release() override {
    log("Release");
    delete this;
  }
  DWORD Init(const char16_t* dir) override {
    std::string d;
    for (; *dir; ++dir) d += char(*dir);
    log("Init " + d);
    return script().init;
  }
  DWORD AddDriverDir(const char16_t*) override { return 0; }
  DWORD GetDevices(_RPC_DEVICE_NODE** out) override {
    log("GetDevices");
    const script_s s = script();
    *out = nullptr;
    _RPC_DEVICE_NODE* last = nullptr;
    for (DWORD i = 0; i < s.devices; ++i) {
      auto* n = new _RPC_DEVICE_NODE{};
      put(n->Device.Manufacture, 260, "Maker" + std::to_string(i));
      put(n->Device.Desc, 2048, "Controller " + std::to_string(i));
      auto* id = new _RPC_ID_NODE{};
      put(id->Id, 200, "PCI\\VEN_1000&DEV_00" + std::to_string(i));
      n->Device.HardwareIds.Next = id;
      if (i >= s.lacking) n->Device.Drivers.Next = new _RPC_DRIVER_NODE{};
      (last ? last->Next : *out) = n;
      last = n;
    }
    return s.get;
  }
  void FreeDevices(_RPC_DEVICE_NODE* d) override {
    log("FreeDevices");
    while (d) {
      _RPC_DEVICE_NODE* next = d->Next;
      delete d->Device.HardwareIds.Next;
      delete d->Device.Drivers.Next;
      delete d;
      d = next;
    }
  }
  int CheckNeedInputDriver(_RPC_DEVICE_NODE*, int) override { return script().lacking ? 1 : 0; }
  DWORD InjectDriver(_RPC_DEVICE_NODE*) override {
    log("InjectDriver");
    return script().inject;
  }
  DWORD UninitInjectDriver() override {
    log("UninitInjectDriver");
    return 0;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD CreateIDRInjectDriverRpc(IDRInjectDriverRpc** out) {
  *out = new fake_c;
  return 0;
}
extern "C" __attribute__((visibility("default"))) DWORD SetSystemDiskInfo(int* disk) {
  log("SetSystemDiskInfo " + std::to_string(*disk));
  return 0;
}
