#include "system_wrappers/random_mac.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace {

// rand() * rand() + rand() of a 15-bit generator: the range the MAC
// arithmetic below was made for.
uint32_t draw() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> part(0, 32767);
  const uint32_t a = part(gen), b = part(gen), c = part(gen);
  return a * b + c;
}

std::string mac(const char* prefix, uint32_t v) {
  char text[32];
  snprintf(text, sizeof text, "%s%02x:%02x:%02x", prefix, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return text;
}

}  // namespace

unsigned random_below(unsigned bound) { return bound == 0 ? 0 : draw() % bound; }

std::string make_vmware_mac() { return mac("00:50:56:", draw() % 0x3FFFFF); }

std::string make_hyperv_mac() { return mac("00:1D:D8:", draw() % 3998719 + 0xB71C00); }
