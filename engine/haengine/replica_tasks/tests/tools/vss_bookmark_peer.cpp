// One consistency bookmark in a process of its own, for the tests of the
// global mutex between processes:
//   vss_bookmark_peer NAME LOG [hold]
// appends to LOG "NAME preparing" as its requestor begins to prepare the set,
// "NAME holds" as it adds its volumes (the mutex is held then) and "NAME
// prepared" before it lets the mutex go. With "hold" it stays at its first
// volume until the event "Global\release_NAME" is set. Exits 0 when the
// bookmark was taken.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "named_event/named_event.h"
#include "named_event/vss_bookmark_provider.h"
#include "replica_tasks/zk_vssbookmark_generator.h"

namespace {

const plat::vss::id_s sp_writer{0xDA452614, 0x4858, 0x5E53, {0xA5, 0x12, 0x38, 0xAA, 0xB2, 0x5C, 0x61, 0xAD}};

class peer_logger_c : public zkvss::IVssLogger {
 public:
  peer_logger_c(std::string name, std::string log, bool hold) : _name(std::move(name)), _log(std::move(log)), _hold(hold) {}
  void Trace(int, const char* format, ...) override {
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (std::strstr(line, "PrepareSnapshot() : Entered")) {
      append("preparing");
    } else if (std::strstr(line, "PrepareSnapshot() : Add volume") && !_held) {
      _held = true;
      append("holds");
      if (_hold) {
        plat::named_event_c release;
        if (release.open("Global\\release_" + _name, plat::event_reset_e::manual)) release.wait(120000);
      }
    } else if (std::strstr(line, "PrepareSnapshot() : Exited successfully")) {
      append("prepared");
    }
  }

 private:
  void append(const char* what) {
    const std::string text = _name + " " + what + "\n";
    const int fd = ::open(_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
  }
  std::string _name, _log;
  bool _hold;
  bool _held = false;
};

uint32_t taken(zkvss::BookmarkInfo*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vss_bookmark_peer NAME LOG [hold]\n");
    return 2;
  }
  plat::register_vss_bookmark_provider(60000);
  peer_logger_c logger(argv[1], argv[2], argc > 3 && std::strcmp(argv[3], "hold") == 0);
  int ok = 0;
  {
    zkvss::CVssBookmarkGenerator generator(&logger);
    const zkvss::BookmarkInfo info{1, argv[1], nullptr};
    ok = generator.SetBookmarkInfo(&info) && generator.SetBookmarkRoutine(&taken) &&
         generator.SetBookmarkVssWriter(sp_writer) && generator.GenerateBookmark();
  }
  plat::unregister_vss_bookmark_provider();
  return ok ? 0 : 1;
}
