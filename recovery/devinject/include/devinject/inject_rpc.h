// The engine's end of the driver-injection channel (shmem.h): each call is
// one request to the recovery wizard and its answer a return value; the
// devices the wizard found come back as a flat list of fixed-size records
// and plain pointers, which needs no library types and outlives the client.
//
// Every wait for an answer is bounded: "InjectChannelTimeout" (seconds,
// DWORD under HKLM\SOFTWARE\QV\Keldrane TDX; default 600), and the server's
// side is looked at every second: one that no longer holds its channel ends
// the wait with 1460 (ERROR_TIMEOUT), as does the bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devinject/dev_xml.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "devinject/shmem.h"

namespace devinject {

struct _RPC_ID_NODE {
  _RPC_ID_NODE* Next;
  _RPC_ID_NODE* Prev;
  char16_t Id[200];
};

struct _RPC_OS_NODE {
  _RPC_OS_NODE* Next;
  _RPC_OS_NODE* Prev;
  uint32_t Major, Minor, ProductType;
};

struct _RPC_FILE_NODE {
  _RPC_FILE_NODE* Next;
  _RPC_FILE_NODE* Prev;
  char16_t Ori[260];
  char16_t Tar[260];
};

struct _RPC_DRIVER {
  uint32_t Flag;
  uint32_t Cpu;
  char16_t Service[260], Sys[260], Dir[260], InfOri[260], InfTar[260];
  _RPC_OS_NODE SupportOs;
  _RPC_FILE_NODE Files;
};

struct _RPC_DRIVER_NODE {
  _RPC_DRIVER_NODE* Next;
  _RPC_DRIVER_NODE* Prev;
  _RPC_DRIVER Driver;
};

struct _RPC_DEVICE {
  uint32_t Flag;
  GUID ClassGuid;
  char16_t Manufacture[260];
  char16_t Desc[2048];
  char16_t InstanceId[2048];
  _RPC_ID_NODE HardwareIds;
  _RPC_ID_NODE CompatibleIds;
  _RPC_DRIVER_NODE Drivers;
};

struct _RPC_DEVICE_NODE {
  _RPC_DEVICE_NODE* Next;
  _RPC_DEVICE_NODE* Prev;
  _RPC_DEVICE Device;
};

// The layout the engine reads (x64, natural alignment).
static_assert(sizeof(void*) == 8);
static_assert(sizeof(_RPC_ID_NODE) == 416 && sizeof(_RPC_OS_NODE) == 32 && sizeof(_RPC_FILE_NODE) == 1056);
static_assert(offsetof(_RPC_DRIVER, SupportOs) == 2608 && sizeof(_RPC_DRIVER) == 3696);
static_assert(offsetof(_RPC_DEVICE, Manufacture) == 20 && offsetof(_RPC_DEVICE, HardwareIds) == 8736);
static_assert(sizeof(_RPC_DEVICE) == 13280 && sizeof(_RPC_DEVICE_NODE) == 13296);

class DEVINJECT_API IDRInjectDriverRpc {
 public:
  virtual void Release() = 0;
  virtual DWORD Init(const char16_t* systemDir) = 0;
  virtual DWORD AddDriverDir(const char16_t* folder) = 0;
  virtual DWORD GetDevices(_RPC_DEVICE_NODE** devices) = 0;
  virtual void FreeDevices(_RPC_DEVICE_NODE* devices) = 0;
  virtual int CheckNeedInputDriver(_RPC_DEVICE_NODE* devices, int notify) = 0;
  virtual DWORD InjectDriver(_RPC_DEVICE_NODE* devices) = 0;
  virtual DWORD UninitInjectDriver() = 0;
  virtual ~IDRInjectDriverRpc() = default;
};

class DEVINJECT_API DRInjectDriverRpc final : public IDRInjectDriverRpc {
 public:
  DRInjectDriverRpc();
  // With a log of the caller's (tests); the channel logs through it too.
  explicit DRInjectDriverRpc(CDRLog* log);
  ~DRInjectDriverRpc() override;
  DRInjectDriverRpc(const DRInjectDriverRpc&) = delete;
  DRInjectDriverRpc& operator=(const DRInjectDriverRpc&) = delete;

  void Release() override;
  DWORD Init(const char16_t* systemDir) override;
  DWORD AddDriverDir(const char16_t* folder) override;
  DWORD GetDevices(_RPC_DEVICE_NODE** devices) override;
  void FreeDevices(_RPC_DEVICE_NODE* devices) override;
  int CheckNeedInputDriver(_RPC_DEVICE_NODE* devices, int notify) override;
  DWORD InjectDriver(_RPC_DEVICE_NODE* devices) override;
  DWORD UninitInjectDriver() override;

 private:
  // One request and its answer; the answer's status as the common pattern reads it.
  DWORD request(const char16_t* op, const _SHMEM_MSG& msg, const char16_t* send_failure,
                const char16_t* read_failure, _SHMEM_MSG* answer);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->WriteCoded(code, level, format, a...);
  }

  CDRLog* m_pLog = nullptr;
  bool m_ownLog = false;
  CShMem m_channel;
};

// Waits for the answer on an open client channel: 0 once it is there, 1460
// after the library's bound or as soon as no server holds the channel.
DWORD wait_for_answer(CShMem& channel);
// The bound in seconds ("InjectChannelTimeout", default 600).
uint32_t inject_channel_timeout_s();

// The flat list of device records in their order (null for none). A string
// longer than its array is cut with a level-0 line naming the field; more
// than 4096 devices, 1024 ids of a kind, 256 drivers or 4096 files or
// systems of a driver give null with 13 in *error.
_RPC_DEVICE_NODE* flatten_devices(const std::vector<_DR_DEVICE_INFO>& devices, CDRLog* log, DWORD* error);
void free_flat_devices(_RPC_DEVICE_NODE* devices);

}  // namespace devinject

extern "C" {
DEVINJECT_API devinject::DWORD CreateIDRInjectDriverRpc(devinject::IDRInjectDriverRpc** out);
DEVINJECT_API devinject::DWORD SetSystemDiskInfo(int* diskNumber);
}
