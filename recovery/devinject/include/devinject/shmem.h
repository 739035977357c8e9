// The driver-injection channel between the engine (the client) and the
// recovery wizard's restore page (the server): one 528-byte named section,
// "Global\InjectDriverShMem", and two automatic-reset named events,
// "Global\OpWriteEvt" (a request is written; the client sets it, the server
// waits) and "Global\OpReadEvt" (the answer can be read; the server sets it,
// the client waits). One request at a time; the events alone order the
// accesses.
//
// A message fills the block: Cmd (u32), Value (u32: a string's byte count,
// 2 x characters + 1, or a status or a disk number), Data (520 bytes of
// UTF-16 without byte-order mark). Every copy stays inside the 520 bytes,
// whatever Value says, and a string read is always ended.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace plat {
class named_section_c;
class named_event_c;
class named_mutex_c;
}  // namespace plat

namespace devinject {

enum : uint32_t {
  SHMEM_CMD_INIT = 1,
  SHMEM_CMD_ADD_DRIVER_DIR = 2,
  SHMEM_CMD_GET_DEVICES = 3,
  SHMEM_CMD_INPUT_DRIVER = 4,
  SHMEM_CMD_INJECT_DRIVER = 5,
  SHMEM_CMD_SYSTEM_DISK = 6,
  SHMEM_CMD_UNINIT = 7,
  SHMEM_CMD_REPLY = 8,
  SHMEM_CMD_EXIT = 9,
};

inline constexpr size_t shmem_data_size = 520;
inline constexpr size_t shmem_msg_size = 528;
inline constexpr size_t shmem_max_chars = 259;
inline constexpr const char* shmem_name = "Global\\InjectDriverShMem";
inline constexpr const char* shmem_read_event = "Global\\OpReadEvt";
inline constexpr const char* shmem_write_event = "Global\\OpWriteEvt";

struct DEVINJECT_API _SHMEM_MSG {
  uint32_t Cmd = 0;
  uint32_t Value = 0;
  uint8_t Data[shmem_data_size] = {};
};
static_assert(sizeof(_SHMEM_MSG) == shmem_msg_size && offsetof(_SHMEM_MSG, Value) == 4 &&
              offsetof(_SHMEM_MSG, Data) == 8);

// A message carrying a string (cut to 259 characters): Value 2 x characters + 1.
_SHMEM_MSG shmem_string_msg(uint32_t cmd, const std::u16string& text);
// The string of a message's Data: at most Value bytes, never past the data
// area, ended at its first null character.
std::u16string shmem_msg_string(const _SHMEM_MSG& msg);

// Slot order binds across programs (the wizard loads the library by name).
class DEVINJECT_API IShMem {
 public:
  virtual void Release() = 0;
  virtual DWORD CreateShmem() = 0;
  virtual DWORD OpenShmem() = 0;
  virtual void CloseShmem() = 0;
  virtual void WaitWriteEvt(DWORD ms) = 0;
  virtual void SetReadEvt(int set) = 0;
  virtual void WaitReadEvt(DWORD ms) = 0;
  virtual void SetWriteEvt(int set) = 0;
  virtual DWORD WriteShmem(const _SHMEM_MSG* msg) = 0;
  virtual DWORD ReadShmem(_SHMEM_MSG* msg) = 0;
  virtual ~IShMem() = default;
};

class DEVINJECT_API CShMem final : public IShMem {
 public:
  CShMem(const std::u16string& name, CDRLog* log);
  ~CShMem() override;
  CShMem(const CShMem&) = delete;
  CShMem& operator=(const CShMem&) = delete;

  void Release() override;
  DWORD CreateShmem() override;
  DWORD OpenShmem() override;
  // Sets, then closes, each event (waking a peer that waits), then unmaps.
  void CloseShmem() override;
  void WaitWriteEvt(DWORD ms) override;
  void SetReadEvt(int set) override;
  void WaitReadEvt(DWORD ms) override;
  void SetWriteEvt(int set) override;
  DWORD WriteShmem(const _SHMEM_MSG* msg) override;
  DWORD ReadShmem(_SHMEM_MSG* msg) override;

  bool is_open() const;
  // The read event's wait with its outcome (WAIT_OBJECT_0, WAIT_TIMEOUT), reset after.
  uint32_t wait_read(DWORD ms);

 private:
  DWORD open_or_create(bool create);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->WriteCoded(code, level, format, a...);
  }

  std::u16string m_name;
  std::unique_ptr<plat::named_section_c> m_hMap;
  uint8_t* m_pView = nullptr;
  CDRLog* m_pLog = nullptr;
  std::unique_ptr<plat::named_event_c> m_hReadEvt;
  std::unique_ptr<plat::named_event_c> m_hWriteEvt;
  // The server's side holds it while its channel is open: a client waiting
  // for an answer sees a server that ended.
  std::unique_ptr<plat::named_mutex_c> m_hAlive;
};

// The named mutex a server's channel holds for its life.
inline constexpr const char* shmem_alive_mutex = "Global\\InjectDriverServerAlive";
// Whether a server holds its channel open now.
bool shmem_server_alive();

}  // namespace devinject

// Makes a CShMem on "Global\InjectDriverShMem" logging through log (null:
// nothing): 0, or 8 with *out null when it cannot be made.
extern "C" DEVINJECT_API devinject::DWORD CreateIShMem(devinject::CDRLog* log, devinject::IShMem** out);
