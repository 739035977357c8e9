// A tmux server of the test's own on a socket it names, for driving a
// full-screen program as a user's terminal would; the server and its sessions
// go with the object, whatever the test's road. tmux runs by argv, no shell.
// The test target defines TMUX_PROGRAM (the found tmux).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace ha_test {

class tmux_c {
 public:
  // `pane` is the session screen() captures; the socket defaults to $TMPDIR/tmux.sock.
  explicit tmux_c(std::string pane, std::string socket = std::string(std::getenv("TMPDIR")) + "/tmux.sock")
      : _pane(std::move(pane)), _socket(std::move(socket)) {}
  ~tmux_c() { run({"kill-server"}); }
  tmux_c(const tmux_c&) = delete;
  tmux_c& operator=(const tmux_c&) = delete;

  bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {TMUX_PROGRAM, "-f", "/dev/null", "-S", _socket};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    if (!p.start(argv, o) || !p.wait(60'000)) return false;
    uint32_t code = 1;
    std::string err, text;
    p.take_output(&text, &err);
    if (out) *out = text;
    return p.exit_code(&code) && code == 0;
  }
  std::string screen() {
    std::string s;
    run({"capture-pane", "-p", "-t", _pane}, &s);
    return s;
  }

 private:
  std::string _pane, _socket;
};

}  // namespace ha_test
