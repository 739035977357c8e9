// The record of one critical device that the collector library hands the
// boot-media builder: allocated inside the library, owned and freed by the
// caller, so both sides build against the same standard library and heap.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DriverFileEntry {
  std::u16string Path;         // the file's full path on this machine
  std::u16string PackageName;  // catalogs: the name the INF declares
};

struct CriticalDevice {
  std::u16string ClassName;
  std::u16string HardwareId;
  std::u16string InstanceId;
  std::u16string Description;
  std::vector<DriverFileEntry> Files;
  CriticalDevice* Parent = nullptr;  // owned: freed with FreeCriticalDevices
};

// Frees every record's Parent chain and empties the list.
inline void FreeCriticalDevices(std::vector<CriticalDevice>& devices) {
  for (CriticalDevice& d : devices) {
    CriticalDevice* p = d.Parent;
    d.Parent = nullptr;
    while (p) {
      CriticalDevice* next = p->Parent;
      delete p;
      p = next;
    }
  }
  devices.clear();
}

// The library's one export, looked up by this name.
using ZrvCollectDeviceInfoW_t = uint32_t(std::vector<CriticalDevice>& devices);
extern "C" uint32_t ZrvCollectDeviceInfoW(std::vector<CriticalDevice>& devices);
