#include "devinject/inject_rpc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "devinject/sys_utils.h"
#include "platform/registry.h"
#include "platform/win_wait.h"

namespace devinject {

namespace {

constexpr DWORD rpc_error_timeout = 1460;
constexpr uint32_t rpc_default_timeout_s = 600;
constexpr size_t rpc_max_devices = 4096, rpc_max_ids = 1024, rpc_max_drivers = 256, rpc_max_items = 4096;

// Copies text into a fixed array, ended; a longer one is cut with a line naming the field.
template <size_t N>
void rpc_put(char16_t (&field)[N], const std::u16string& text, const char16_t* name, CDRLog* log) {
  const size_t n = std::min(text.size(), N - 1);
  if (text.size() > N - 1 && log)
    log->WriteCoded(ERR_INSUFFICIENT_BUFFER, 0, u"%s: %s of %d characters cut to %d", u"DRInjectDriverRpc::GetDevices",
                    name, text.size(), N - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

// The first element in the owner's head, further ones allocated behind it.
template <class Node, class Source, class Fill>
void rpc_chain(Node* head, const Source& items, Fill fill) {
  Node* last = nullptr;
  for (const auto& item : items) {
    Node* n = last ? new Node() : head;
    fill(n, item);
    if (last) {
      n->Prev = last;
      last->Next = n;
    }
    last = n;
  }
}

template <class Node>
void rpc_free_chain(Node* head) {
  for (Node* n = head->Next; n;) {
    Node* next = n->Next;
    delete n;
    n = next;
  }
}

}  // namespace

uint32_t inject_channel_timeout_s() {
  plat::hkey_t key = nullptr;
  uint32_t seconds = rpc_default_timeout_s;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, product_key, plat::KEY_QUERY_VALUE, &key) == 0) {
    uint32_t v = 0, size = 4, type = 0;
    if (plat::reg_query_value(key, u"InjectChannelTimeout", &type, &v, &size) == 0 && type == plat::REG_DWORD && v)
      seconds = v;
    plat::reg_close_key(key);
  }
  return seconds;
}

DWORD wait_for_answer(CShMem& channel) {
  const uint32_t bound = inject_channel_timeout_s();
  for (uint32_t waited = 0; waited < bound; ++waited) {
    const uint32_t r = channel.wait_read(1000);
    if (r == plat::WAIT_OBJECT_0) return 0;
    if (r != plat::WAIT_TIMEOUT || !shmem_server_alive()) return rpc_error_timeout;
  }
  return rpc_error_timeout;
}

_RPC_DEVICE_NODE* flatten_devices(const std::vector<_DR_DEVICE_INFO>& devices, CDRLog* log, DWORD* error) {
  *error = 0;
  if (devices.size() > rpc_max_devices) {
    *error = ERR_INVALID_DATA;
    return nullptr;
  }
  for (const auto& d : devices) {
    bool ok = d.HardwareIds.size() <= rpc_max_ids && d.CompatibleIds.size() <= rpc_max_ids &&
              d.Drivers.size() <= rpc_max_drivers;
    for (const auto& drv : d.Drivers) ok = ok && drv.Files.size() <= rpc_max_items && drv.SupportOs.size() <= rpc_max_items;
    if (!ok) {
      *error = ERR_INVALID_DATA;
      return nullptr;
    }
  }
  _RPC_DEVICE_NODE* first = nullptr;
  _RPC_DEVICE_NODE* last = nullptr;
  for (const auto& d : devices) {
    auto* node = new _RPC_DEVICE_NODE();
    _RPC_DEVICE& out = node->Device;
    out.Flag = d.Flag;
    out.ClassGuid = d.ClassGuid;
    rpc_put(out.Manufacture, d.Manufacture, u"Manufacture", log);
    rpc_put(out.Desc, d.Desc, u"Desc", log);
    rpc_put(out.InstanceId, d.InstanceId, u"InstanceId", log);
    rpc_chain(&out.HardwareIds, d.HardwareIds,
              [&](_RPC_ID_NODE* n, const std::u16string& id) { rpc_put(n->Id, id, u"HardwareId", log); });
    rpc_chain(&out.CompatibleIds, d.CompatibleIds,
              [&](_RPC_ID_NODE* n, const std::u16string& id) { rpc_put(n->Id, id, u"CompatibleId", log); });
    rpc_chain(&out.Drivers, d.Drivers, [&](_RPC_DRIVER_NODE* n, const _DR_DRIVER_INFO& drv) {
      _RPC_DRIVER& o = n->Driver;
      o.Flag = uint32_t(drv.Flag);
      o.Cpu = drv.Cpu;
      rpc_put(o.Service, drv.Service, u"Service", log);
      rpc_put(o.Sys, drv.Sys, u"Sys", log);
      rpc_put(o.Dir, drv.Dir, u"Dir", log);
      rpc_put(o.InfOri, drv.InfOri, u"InfOri", log);
      rpc_put(o.InfTar, drv.InfTar, u"InfTar", log);
      rpc_chain(&o.SupportOs, drv.SupportOs, [](_RPC_OS_NODE* s, const DR_OS_VERSION& v) {
        s->Major = v.major;
        s->Minor = v.minor;
        s->ProductType = v.product_type;
      });
      rpc_chain(&o.Files, drv.Files, [&](_RPC_FILE_NODE* f, const file_pair_t& p) {
        rpc_put(f->Ori, p.first, u"Ori", log);
        rpc_put(f->Tar, p.second, u"Tar", log);
      });
    });
    if (last) {
      node->Prev = last;
      last->Next = node;
    } else {
      first = node;
    }
    last = node;
  }
  return first;
}

void free_flat_devices(_RPC_DEVICE_NODE* devices) {
  for (_RPC_DEVICE_NODE* n = devices; n;) {
    _RPC_DEVICE_NODE* next = n->Next;
    rpc_free_chain(&n->Device.HardwareIds);
    rpc_free_chain(&n->Device.CompatibleIds);
    for (_RPC_DRIVER_NODE* d = &n->Device.Drivers; d; d = d->Next) {
      rpc_free_chain(&d->Driver.SupportOs);
      rpc_free_chain(&d->Driver.Files);
    }
    rpc_free_chain(&n->Device.Drivers);
    delete n;
    n = next;
  }
}

DRInjectDriverRpc::DRInjectDriverRpc()
    : m_pLog(new CDRLog(u"devinject.DLL", u"")), m_ownLog(true), m_channel(u"Global\\InjectDriverShMem", m_pLog) {}

DRInjectDriverRpc::DRInjectDriverRpc(CDRLog* log) : m_pLog(log), m_channel(u"Global\\InjectDriverShMem", log) {}

DRInjectDriverRpc::~DRInjectDriverRpc() {
  m_channel.CloseShmem();
  if (m_ownLog) delete m_pLog;
}

void DRInjectDriverRpc::Release() { delete this; }

DWORD DRInjectDriverRpc::request(const char16_t* op, const _SHMEM_MSG& msg, const char16_t* send_failure,
                                 const char16_t* read_failure, _SHMEM_MSG* answer) {
  if (const DWORD e = m_channel.WriteShmem(&msg)) {
    Log(e, 0, send_failure, op);
    return e;
  }
  m_channel.SetWriteEvt(1);
  if (const DWORD e = wait_for_answer(m_channel)) {
    Log(e, 0, read_failure, op);
    return e;
  }
  *answer = _SHMEM_MSG{};
  if (const DWORD e = m_channel.ReadShmem(answer)) {
    Log(e, 0, read_failure, op);
    return e;
  }
  if (answer->Cmd != SHMEM_CMD_REPLY) {
    Log(ERR_GEN_FAILURE, 0, u"%s: unexpected error", op);
    return ERR_GEN_FAILURE;
  }
  // An answer with a string, or with status 0, is a success.
  if (answer->Data[0] || answer->Data[1] || answer->Value == 0) return 0;
  Log(answer->Value, 0, u"%s: failed", op);
  return answer->Value;
}

DWORD DRInjectDriverRpc::Init(const char16_t* systemDir) {
  const char16_t* op = u"DRInjectDriverRpc::Init";
  const std::u16string dir = systemDir ? systemDir : u"";
  if (const DWORD e = m_channel.OpenShmem()) {
    Log(e, 0, u"%s: Fail to open shared memory", op);
    return e;
  }
  _SHMEM_MSG answer;
  const DWORD e = request(op, shmem_string_msg(SHMEM_CMD_INIT, dir), u"%s: Fail to send init param", u"%s: Fail to do init",
                          &answer);
  if (!e) Log(0, 2, u"%s: Succeed to init[%s]", op, dir);
  return e;
}

DWORD DRInjectDriverRpc::AddDriverDir(const char16_t* folder) {
  const char16_t* op = u"DRInjectDriverRpc::AddDriverDir";
  const std::u16string dir = folder ? folder : u"";
  _SHMEM_MSG answer;
  const DWORD e = request(op, shmem_string_msg(SHMEM_CMD_ADD_DRIVER_DIR, dir), u"%s: Fail to send folder for driver search",
                          u"%s: Fail to add driver folder for search", &answer);
  if (!e) Log(0, 2, u"%s: Succeed to add driver search folder[%s]", op, dir);
  return e;
}

DWORD DRInjectDriverRpc::InjectDriver(_RPC_DEVICE_NODE*) {
  const char16_t* op = u"DRInjectDriverRpc::InjectDriver";
  _SHMEM_MSG msg, answer;
  msg.Cmd = SHMEM_CMD_INJECT_DRIVER;
  const DWORD e = request(op, msg, u"%s: Fail to send cmd to get device", u"%s: Fail to get inject driver result", &answer);
  if (!e) Log(0, 2, u"%s: Succeed to inject driver", op);
  return e;
}

DWORD DRInjectDriverRpc::UninitInjectDriver() {
  _SHMEM_MSG msg;
  msg.Cmd = SHMEM_CMD_UNINIT;
  if (const DWORD e = m_channel.WriteShmem(&msg)) {
    Log(e, 0, u"%s: Fail to send cmd to get device", u"DRInjectDriverRpc::UninitInjectDriver");
    return e;
  }
  m_channel.SetWriteEvt(1);
  return 0;
}

DWORD DRInjectDriverRpc::GetDevices(_RPC_DEVICE_NODE** devices) {
  const char16_t* op = u"DRInjectDriverRpc::GetDevices";
  _SHMEM_MSG msg, answer;
  msg.Cmd = SHMEM_CMD_GET_DEVICES;
  if (const DWORD e = request(op, msg, u"%s: Fail to send cmd to get device", u"%s: Cannot get the device info", &answer))
    return e;
  const std::u16string path = shmem_msg_string(answer);
  Log(0, 2, u"%s: Got device xml[%s]", op, path);
  DevXml reader(m_pLog);
  std::vector<_DEVXML_DEVICE> nodes;
  if (const DWORD e = reader.ReadXml(path, nodes)) {
    Log(e, 0, u"%s: Fail to read[%s]", op, path);
    return e;
  }
  std::vector<_DR_DEVICE_INFO> records(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) XmlNode2DeviceInfo(nodes[i], records[i]);
  DWORD error = 0;
  _RPC_DEVICE_NODE* list = flatten_devices(records, m_pLog, &error);
  if (error) {
    Log(error, 0, u"%s: The device xml[%s] holds more than the list takes", op, path);
    return error;
  }
  if (devices) *devices = list;
  else free_flat_devices(list);
  return 0;
}

void DRInjectDriverRpc::FreeDevices(_RPC_DEVICE_NODE* devices) { free_flat_devices(devices); }

int DRInjectDriverRpc::CheckNeedInputDriver(_RPC_DEVICE_NODE* devices, int notify) {
  const char16_t* op = u"DRInjectDriverRpc::CheckNeedInputDriver";
  bool needed = false;
  for (_RPC_DEVICE_NODE* n = devices; n && !needed; n = n->Next) {
    const std::u16string id(n->Device.InstanceId);
    if (n->Device.Flag == 0) {
      Log(0, 2, u"%s: The device[%s] has no driver yet", op, id);
      needed = true;
    } else if (n->Device.Drivers.Next) {
      Log(0, 2, u"%s: The device[%s] has more than one drivers", op, id);
      needed = true;
    }
  }
  if (!needed) return 0;
  if (!notify) return 1;
  _SHMEM_MSG msg, answer;
  msg.Cmd = SHMEM_CMD_INPUT_DRIVER;
  if (const DWORD e = m_channel.WriteShmem(&msg)) {
    Log(e, 0, u"%s: Fail to send cmd to show dlg to input driver", op);
    return 1;
  }
  m_channel.SetWriteEvt(1);
  if (wait_for_answer(m_channel) == 0) m_channel.ReadShmem(&answer);
  return 1;
}

}  // namespace devinject

extern "C" devinject::DWORD CreateIDRInjectDriverRpc(devinject::IDRInjectDriverRpc** out) {
  if (!out) return devinject::ERR_INVALID_PARAMETER;
  *out = new (std::nothrow) devinject::DRInjectDriverRpc();
  return *out ? 0 : devinject::ERR_NOT_ENOUGH_MEMORY;
}

extern "C" devinject::DWORD SetSystemDiskInfo(int* diskNumber) {
  using namespace devinject;
  const char16_t* op = u"SetSystemDiskInfo";
  const int disk = diskNumber ? *diskNumber : 0;
  CDRLog log(u"devinject.dll", u"");
  CShMem channel(u"Global\\InjectDriverShMem", &log);
  log.WriteCoded(0, 2, u"%s: The disk No for system volume is %d", op, disk);
  if (const DWORD e = channel.OpenShmem()) {
    log.WriteCoded(e, 0, u"%s: Fail to open shared memory", op);
    return e;
  }
  _SHMEM_MSG msg;
  msg.Cmd = SHMEM_CMD_SYSTEM_DISK;
  msg.Value = uint32_t(disk);
  DWORD result = 0;
  if (channel.WriteShmem(&msg)) {
    log.WriteCoded(ERR_GEN_FAILURE, 0, u"%s: Fail to send system disk no[%d]", op, disk);
    result = ERR_GEN_FAILURE;
  } else {
    channel.SetWriteEvt(1);
    _SHMEM_MSG answer;
    const DWORD waited = wait_for_answer(channel);
    if (waited || channel.ReadShmem(&answer)) {
      result = waited ? waited : ERR_GEN_FAILURE;
      log.WriteCoded(result, 0, u"%s: Fail to get ack from peer", op);
    } else if (answer.Cmd == SHMEM_CMD_REPLY) {
      log.WriteCoded(0, 2, u"%s: Succeed to set disk No[%d]", op, disk);
    } else {
      result = ERR_GEN_FAILURE;
      log.WriteCoded(result, 0, u"%s: Fail to set disk No[%d]", op, disk);
    }
  }
  channel.CloseShmem();
  return result;
}
