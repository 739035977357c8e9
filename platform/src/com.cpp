/*
 * Covers the plain parts of COM: GUID text, initialisation of threads and security, task memory
 * and object counts. Two process-wide atomic counters follow task memory and ref_counted objects,
 * so a count that stays above zero after the work ends points to a leak. Initialisation is counted
 * per thread, while security is set once for the process.
 */
#include "platform/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"

namespace plat::com {
namespace {

std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_objects{0};

}  // namespace

bool guid_s::operator==(const guid_s& o) const {
  return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

std::string guid_text(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8], bool braces) {
  char t[40];
  std::snprintf(t, sizeof t, "%s%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X%s", braces ? "{" : "", unsigned(data1),
                unsigned(data2), unsigned(data3), data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                data4[7], braces ? "}" : "");
  return t;
}

bool guid_from_text(std::string_view t, guid_s* out) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  uint8_t b[16];
  int k = 0;
  // Positions 9, 14, 19 and 24 hold the dashes, and the groups between them have even lengths, so
  // a pair read at i and i + 1 does not straddle a dash. The 32 digits fill b exactly.
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != '-') return false;
      ++i;
      continue;
    }
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    };
    const int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[k++] = uint8_t(hi * 16 + lo);
    i += 2;
  }
  if (!out) return true;
  // The digits of the first three fields run from the high byte down, hence the big-endian reads;
  // the last eight bytes keep their order.
  out->data1 = be_n::get32(b);
  out->data2 = be_n::get16(b + 4);
  out->data3 = be_n::get16(b + 6);
  std::memcpy(out->data4, b + 8, 8);
  return true;
}

namespace {
thread_local int t_com_inits = 0;
std::atomic<bool> g_security_set{false};
}  // namespace

HRESULT CoInitialize(void*) { return t_com_inits++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_com_inits > 0) --t_com_inits;
}

HRESULT CoInitializeSecurity() { return g_security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK; }

int com_init_count() { return t_com_inits; }

void* CoTaskMemAlloc(size_t bytes) {
  // malloc(0) may return null, which callers would take for lack of memory.
  void* p = std::malloc(bytes ? bytes : 1);
  if (p) ++g_allocations;
  return p;
}

void CoTaskMemFree(void* p) {
  if (!p) return;
  --g_allocations;
  std::free(p);
}

char16_t* task_string(std::u16string_view text, bool absent_when_empty) {
  if (text.empty() && absent_when_empty) return nullptr;
  auto* p = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  p[text.size()] = 0;
  return p;
}

int64_t outstanding_allocations() { return g_allocations.load(); }
int64_t live_objects() { return g_objects.load(); }

ref_counted::ref_counted() { ++g_objects; }
ref_counted::~ref_counted() { --g_objects; }

}  // namespace plat::com
