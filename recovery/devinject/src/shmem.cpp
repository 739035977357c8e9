#include "devinject/shmem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "named_event/named_event.h"
#include "named_event/named_mutex.h"
#include "named_event/named_section.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_wait.h"

namespace devinject {

namespace {

DWORD shmem_error() {
  const DWORD e = plat::last_error();
  return e ? e : ERR_GEN_FAILURE;
}

// The bytes of Data a message's Value names, kept inside the data area.
size_t shmem_data_bytes(uint32_t value) { return std::min<size_t>(value, shmem_data_size); }

}  // namespace

_SHMEM_MSG shmem_string_msg(uint32_t cmd, const std::u16string& text) {
  _SHMEM_MSG m;
  m.Cmd = cmd;
  const size_t chars = std::min(text.size(), shmem_max_chars);
  for (size_t i = 0; i < chars; ++i) {
    m.Data[2 * i] = uint8_t(text[i]);
    m.Data[2 * i + 1] = uint8_t(text[i] >> 8);
  }
  m.Value = uint32_t(2 * chars + 1);
  return m;
}

std::u16string shmem_msg_string(const _SHMEM_MSG& msg) {
  const size_t bytes = shmem_data_bytes(msg.Value);
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t c = char16_t(msg.Data[i] | msg.Data[i + 1] << 8);
    if (!c) break;
    out += c;
  }
  return out;
}

CShMem::CShMem(const std::u16string& name, CDRLog* log) : m_name(name), m_pLog(log) {}

CShMem::~CShMem() { CloseShmem(); }

void CShMem::Release() { delete this; }

bool CShMem::is_open() const { return m_pView != nullptr; }

DWORD CShMem::open_or_create(bool create) {
  const char16_t* op = create ? u"CShMem::CreateShmem" : u"CShMem::OpenShmem";
  const std::string name = plat::utf16_to_utf8(m_name);
  if (!m_hMap) m_hMap = std::make_unique<plat::named_section_c>();
  plat::set_last_error(0);
  if (!(create ? m_hMap->create(name, shmem_msg_size) : m_hMap->open_existing(name, shmem_msg_size))) {
    const DWORD e = shmem_error();
    Log(e, 0, create ? u"%s: Cannot create shared mem" : u"%s: Cannot open shared mem", op);
    return e;
  }
  m_pView = static_cast<uint8_t*>(m_hMap->data());
  const struct {
    std::unique_ptr<plat::named_event_c>* event;
    const char* name;
    const char16_t* failure;
  } events[] = {{&m_hReadEvt, shmem_read_event, u"%s: Fail to get read event"},
                {&m_hWriteEvt, shmem_write_event, u"%s: Fail to get write event"}};
  for (const auto& e : events) {
    if (!*e.event) *e.event = std::make_unique<plat::named_event_c>();
    plat::set_last_error(0);
    if (!(*e.event)->open(e.name, plat::event_reset_e::automatic)) {
      const DWORD err = shmem_error();
      Log(err, 0, e.failure, op);
      return err;
    }
    // A signal left from an earlier exchange is dropped.
    (*e.event)->reset();
  }
  return 0;
}

DWORD CShMem::CreateShmem() {
  if (const DWORD e = open_or_create(true)) return e;
  if (!m_hAlive) m_hAlive = std::make_unique<plat::named_mutex_c>();
  const uint32_t got = m_hAlive->open(shmem_alive_mutex) ? m_hAlive->wait(0) : plat::WAIT_FAILED;
  if (got != plat::WAIT_OBJECT_0 && got != plat::WAIT_ABANDONED)
    Log(ERR_GEN_FAILURE, 1, u"%s: Another server holds the channel", u"CShMem::CreateShmem");
  return 0;
}

bool shmem_server_alive() {
  plat::named_mutex_c m;
  if (!m.open_existing(shmem_alive_mutex)) return false;
  const uint32_t r = m.wait(0);
  if (r == plat::WAIT_TIMEOUT) return true;
  if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED) m.release();
  return false;
}

uint32_t CShMem::wait_read(DWORD ms) {
  if (!m_hReadEvt || !m_hReadEvt->is_open()) return plat::WAIT_FAILED;
  const uint32_t r = m_hReadEvt->wait(ms);
  m_hReadEvt->reset();
  return r;
}

DWORD CShMem::OpenShmem() { return open_or_create(false); }

void CShMem::CloseShmem() {
  for (auto* e : {&m_hReadEvt, &m_hWriteEvt})
    if (*e && (*e)->is_open()) {
      (*e)->set();
      (*e)->close();
    }
  m_pView = nullptr;
  if (m_hMap) m_hMap->close();
  if (m_hAlive) m_hAlive->close();
}

void CShMem::WaitWriteEvt(DWORD ms) {
  if (!m_hWriteEvt || !m_hWriteEvt->is_open()) return;
  m_hWriteEvt->wait(ms);
  m_hWriteEvt->reset();
}

void CShMem::SetReadEvt(int set) {
  if (!m_hReadEvt || !m_hReadEvt->is_open()) return;
  set ? m_hReadEvt->set() : m_hReadEvt->reset();
}

void CShMem::WaitReadEvt(DWORD ms) {
  if (!m_hReadEvt || !m_hReadEvt->is_open()) return;
  m_hReadEvt->wait(ms);
  m_hReadEvt->reset();
}

void CShMem::SetWriteEvt(int set) {
  if (!m_hWriteEvt || !m_hWriteEvt->is_open()) return;
  set ? m_hWriteEvt->set() : m_hWriteEvt->reset();
}

DWORD CShMem::WriteShmem(const _SHMEM_MSG* msg) {
  if (!m_pView || !msg) {
    Log(ERR_GEN_FAILURE, 0, u"%s: Cannot get mapped memory", u"CShMem::WriteShmem");
    return ERR_GEN_FAILURE;
  }
  std::memcpy(m_pView, &msg->Cmd, 4);
  std::memcpy(m_pView + 4, &msg->Value, 4);
  std::memcpy(m_pView + 8, msg->Data, shmem_data_bytes(msg->Value));
  return 0;
}

DWORD CShMem::ReadShmem(_SHMEM_MSG* msg) {
  if (!m_pView || !msg) {
    Log(ERR_GEN_FAILURE, 0, u"%s: Cannot get mapped memory", u"CShMem::ReadShmem");
    return ERR_GEN_FAILURE;
  }
  // One snapshot of the block: the peer may write again while this copies.
  _SHMEM_MSG block;
  std::memcpy(&block, m_pView, shmem_msg_size);
  msg->Cmd = block.Cmd;
  msg->Value = block.Value;
  std::memcpy(msg->Data, block.Data, shmem_data_bytes(block.Value));
  return 0;
}

}  // namespace devinject

extern "C" devinject::DWORD CreateIShMem(devinject::CDRLog* log, devinject::IShMem** out) {
  if (!out) return devinject::ERR_INVALID_PARAMETER;
  *out = new (std::nothrow) devinject::CShMem(u"Global\\InjectDriverShMem", log);
  return *out ? 0 : devinject::ERR_NOT_ENOUGH_MEMORY;
}
