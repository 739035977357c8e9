// The event-log stand-in's own files: a log file (eventlog/<log>.evt) that a
// crash may cut or another writer damage, read forwards, backwards and by
// record number, then appended to; and a message library (a text file of
// "identifier template" lines) loaded and rendered. The first byte picks the
// file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/host_root.h"
#include "platform/utf.h"

namespace {

// Reads a log again and again with the same flags and offset until a read fails or 64 rounds are
// spent. The entry point calls it on a log file made from the input, or else loads the input as a
// message library. The lowest bit of the first byte chooses between the two, and the other bits
// give a seek offset or a message identifier. Read and format results are not checked: the calls
// need only return without a crash.
void read_all(plat::hevlog_t log, uint32_t flags, uint32_t offset) {
  std::vector<unsigned char> buf(4096);
  for (int i = 0; i < 64; ++i) {
    uint32_t got = 0, needed = 0;
    uint32_t e = plat::evlog_read(log, flags, offset, buf.data(), uint32_t(buf.size()), &got, &needed);
    // An answer of 122 that asks for more room grows the buffer, say from 4096 to 5000 bytes, and
    // the retry uses up one of the 64 rounds. A size over 1 MiB falls through to the break below.
    if (e == 122 && needed > buf.size() && needed <= (1u << 20)) {
      buf.resize(needed);
      continue;
    }
    if (e != 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/evlfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode % 2 == 0) {
    plat::hevlog_t probe = nullptr;  // makes the log directory
    if (plat::evlog_open(u"Fuzz", &probe) == 0) plat::evlog_close(probe);
    const std::string path = root + "/eventlog/Fuzz.evt";
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << body;
    plat::hevlog_t log = nullptr;
    if (plat::evlog_open(u"Fuzz", &log) != 0) return 0;
    uint32_t count = 0;
    plat::evlog_record_count(log, &count);
    read_all(log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0);
    plat::evlog_close(log);
    // A fresh handle, so the backwards read does not start from where the forwards one stopped.
    if (plat::evlog_open(u"Fuzz", &log) != 0) return 0;
    read_all(log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_BACKWARDS_READ, 0);
    // mode is even here: 6 gives offset 3, and 16 wraps round to 0.
    read_all(log, plat::EVENTLOG_SEEK_READ | plat::EVENTLOG_FORWARDS_READ, (mode >> 1) % 8);
    const char16_t* strings[] = {u"one", u"two"};
    plat::evlog_report(log, plat::EVENTLOG_ERROR_TYPE, 1, 7, 2, strings, "d", 1);
    plat::evlog_close(log);
    ::unlink(path.c_str());
  } else {
    const std::string path = root + "/messages.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    plat::hmsglib_t lib = nullptr;
    const std::u16string name = plat::utf8_to_utf16(path);
    if (plat::msglib_load(name.c_str(), &lib) != 0) return 0;
    const char16_t* args[] = {u"a", u"%1", nullptr};
    char16_t out[512];
    uint32_t written = 0;
    // mode is odd here: 7 asks for identifier 3, and 201 for 100 a second time.
    for (uint32_t id : {0u, 1u, 100u, uint32_t(mode >> 1), 0xC0000001u})
      plat::msglib_format(lib, id, args, 3, out, 512, &written);
    plat::msglib_free(lib);
  }
  return 0;
}
