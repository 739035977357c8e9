// The COM shape of the host's services: reference-counted interfaces asked
// for one another by interface id, HRESULTs, and the task allocator that
// hands out the strings and arrays a service returns. Every live interface
// object and every allocation not yet freed is counted, so a test can end by
// checking that its caller released everything.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::com {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = int32_t(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = int32_t(0x80004002);
inline constexpr HRESULT E_POINTER = int32_t(0x80004003);
inline constexpr HRESULT E_FAIL = int32_t(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = int32_t(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = int32_t(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = int32_t(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = int32_t(0x80070057);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = int32_t(0x80080005);  // the server process did not start
inline constexpr HRESULT RPC_E_TOO_LATE = int32_t(0x80010119);            // security is already set

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }
constexpr uint32_t hresult_facility(HRESULT hr) { return (uint32_t(hr) >> 16) & 0x1FFF; }
inline constexpr uint32_t FACILITY_WIN32 = 7;
constexpr HRESULT hresult_from_win32(uint32_t e) {
  return e == 0 ? S_OK : HRESULT((e & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// A GUID in the Windows layout (interface, class and object ids).
struct guid_s {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const guid_s& o) const;
  bool operator!=(const guid_s& o) const { return !(*this == o); }
};
static_assert(sizeof(guid_s) == 16);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, of a GUID in any of
// the Windows layouts; without the braces when asked.
std::string guid_text(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8], bool braces = true);
inline std::string guid_text(const guid_s& g, bool braces = true) {
  return guid_text(g.data1, g.data2, g.data3, g.data4, braces);
}
// The braced form only, either case; out may be null to check the text alone.
bool guid_from_text(std::string_view text, guid_s* out);
using IID = guid_s;
using CLSID = guid_s;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// COM on the calling thread: CoInitialize answers S_OK to the first call of a
// thread and S_FALSE to every later one, each to be matched by one
// CoUninitialize. The process's security is set once: CoInitializeSecurity
// answers S_OK the first time, RPC_E_TOO_LATE after it.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoInitializeSecurity();
// The calling thread's count of CoInitialize calls not yet matched.
int com_init_count();

// CoTaskMemAlloc / CoTaskMemFree; null is freed as nothing.
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* p);
// A task-allocated copy of a text (null terminated), null when it is empty
// and absent_when_empty is set.
char16_t* task_string(std::u16string_view text, bool absent_when_empty = false);

// What is still outstanding: task allocations not freed, interface objects alive.
int64_t outstanding_allocations();
int64_t live_objects();

// The counting base of an object: its count starts at one for its maker.
class ref_counted {
 public:
  ref_counted();
  virtual ~ref_counted();
  uint32_t add_ref() { return ++_refs; }
  uint32_t release() {
    const uint32_t n = --_refs;
    if (n == 0) delete this;
    return n;
  }
  ref_counted(const ref_counted&) = delete;
  ref_counted& operator=(const ref_counted&) = delete;

 private:
  std::atomic<uint32_t> _refs{1};
};

}  // namespace plat::com
