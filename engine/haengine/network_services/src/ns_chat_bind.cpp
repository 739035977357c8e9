// The nsupdate road: one input file per update, the program run from its
// argument vector with a time limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "network_services/ns_chat.h"
#include "platform/host_netns.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

namespace {

constexpr const char* program_name = "win_nsupdate.exe";
constexpr const char* input_name = "win_nsupdate_inp.txt";

bool program_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Letters, digits, '-', '_' and '.': nothing else reaches the input file.
bool safe_name(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_' && *p != '.') return false;
  return true;
}

std::string dotted(uint32_t address) {
  char buf[utl_n::ip_text_size];
  return utl_n::ip_to_string(address, buf);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

int ns_chat_c::_proc_record_use_Bind(const char* host, const std::vector<uint32_t>& add,
                                     const std::vector<uint32_t>& remove, const char* alias, bool flag,
                                     uint32_t ttl) {
  ZKTR_ENTRY("ns_chat_c::_proc_record_use_Bind");
  const std::string first = _program_dir + "/nsupdate/" + program_name;
  const std::string second = _program_dir + "/nsupdate/nsupdate/" + program_name;
  std::string program;
  if (program_exists(first))
    program = first;
  else if (program_exists(second))
    program = second;
  else {
    ZKTR_PRINT(TR_ERROR, "Executable file %s is not found\n", second.c_str());
    return nsupdate_not_found;
  }
  if (!safe_name(host) || (alias && !safe_name(alias)) ||
      _key_file.find_first_of("\"\r\n") != std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "Invalid name for the nsupdate input\n");
    return invalid_input;
  }
  std::string text = "server " + dotted(_server);
  // A server on another port than 53 (the host's DNS table) is asked there.
  if (_server)
    if (const uint16_t port = plat::dns_server_port(_server); port != 53) text += " " + std::to_string(port);
  text += "\n";
  auto record_line = [&](const char* op, uint32_t address) {
    std::string l = std::string("update ") + op + " ";
    const std::string owner = flag ? std::string(host) : _create_reverse_IP_string(address);
    l += owner + " ";
    if (std::strcmp(op, "add") == 0) l += std::to_string(ttl) + " ";
    l += flag ? "A " + dotted(address) : std::string("PTR ") + host;
    return l + "\n";
  };
  if (!alias) {
    for (uint32_t a : add) text += record_line("add", a);
    for (uint32_t a : remove) text += record_line("delete", a);
  } else if (flag) {
    text += std::string("update add ") + alias + " " + std::to_string(ttl) + " CNAME " + host + "\n";
  } else {
    text += std::string("update delete ") + alias + " CNAME " + host + "\n";
  }
  text += "send\n";
  // Beside the program, each update its own input file (the name's prefix is
  // the program's), so two updates never share one. mkstemp makes it new,
  // 0600, and follows no link.
  std::string input = program.substr(0, program.rfind('/') + 1) + input_name + ".XXXXXX";
  int fd = ::mkstemp(input.data());
  bool written = fd >= 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) written = false;
    done += n > 0 ? size_t(n) : 0;
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    ZKTR_PRINT(TR_ERROR, "Cannot create input file %s\n", input.c_str());
    if (fd >= 0) ::unlink(input.c_str());
    return file_creation_failed;
  }
  std::vector<std::string> argv = {program, "-d"};
  if (!_key_file.empty()) {
    argv.push_back("-k");
    argv.push_back(_key_file);
  }
  argv.push_back(input);
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.output_limit = 1 << 20;
  // The program talks to the server from the host's network (its namespace
  // when the host root names one).
  bool started = false;
  if (!plat::netns::run_in_host_namespace([&] { started = p.start(argv, o); }) || !started) {
    ZKTR_PRINT(TR_ERROR, "Cannot execute script, errnumber=%d\n", int(plat::last_error()));
    return script_failed;
  }
  const bool ended = p.wait(_nsupdate_limit_ms);
  if (!ended) p.terminate(0);
  uint32_t status = 0;
  if (ended) p.exit_code(&status);
  const int result = ended && status == 0 ? 0 : script_aborted;
  // A failed update's input stays for inspection.
  if (!result) ::unlink(input.c_str());
  if (result) {
    ZKTR_PRINT(TR_ERROR, "Script execution failed, exit_status=%d\n", ended ? int(status) : 0);
    ZKTR_PRINT(TR_ERROR, "The input file %s is kept\n", input.c_str());
  }
  if (!ended) {
    p.wait(5000);  // reaped: a killed group ends at once
    return result;
  }
  std::string out, err;
  p.take_output(&out, &err);
  const auto out_lines = lines_of(out), err_lines = lines_of(err);
  if (!out_lines.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Outp Script %s execution results:\n", program_name);
    for (const auto& l : out_lines) ZKTR_PRINT(TR_DEBUG, "%s\n", l.c_str());
  }
  if (!err_lines.empty()) {
    if (status != 0) {
      _stream << "DNS update failed, ErrorID=" << status;
      ZKTR_PRINT(TR_ERROR, "%s; Script %s execution results:\n", _stream.c_str(), program_name);
      for (const auto& l : err_lines) ZKTR_PRINT(TR_ERROR, "%s\n", l.c_str());
    } else {
      ZKTR_PRINT(TR_DEBUG, "stderr Script %s execution results:\n", program_name);
      for (const auto& l : err_lines) ZKTR_PRINT(TR_DEBUG, "%s\n", l.c_str());
    }
  }
  return result;
}
