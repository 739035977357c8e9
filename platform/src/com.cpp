#include "platform/com.h"

#include <cstdlib>
#include <cstring>

namespace plat::com {
namespace {

std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_objects{0};

}  // namespace

bool guid_s::operator==(const guid_s& o) const {
  return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

void* CoTaskMemAlloc(size_t bytes) {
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
