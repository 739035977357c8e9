/*
 * Answers text commands sent to the trace library and builds the same commands for a sender. A
 * request is the key "!$", a decimal command number and an optional argument; the key alone asks
 * for the version. One entry point checks the peer and the right to change settings, then passes
 * the request on to the other, which parses it, calls the matching tlog_text_n function and turns
 * the outcome into a reply. Replies and prepared requests share one buffer owned by the object, so
 * a returned pointer is good only until the next processing or preparing call.
 */
#include "tlog/zktr_remote.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/win_error.h"
#include "tlog_path.h"
#include "tlog_version.h"
#include "tr_stream.h"
#include "zktr_texts.h"

const char* const zktr_remote_proc_c::key_string = "!$";
const char* const zktr_remote_proc_c::greeting = "ZKTR_GREETING";

namespace {

// Must equal the length of key_string, because the prefix compare and the start of the number both
// depend on it.
constexpr size_t key_length = 2;

void badly_formatted(tr_stream_c& out, const char* request) {
  out << "Badly formatted string \"" << request << "\" has been passed to zktrace procesor";
}

// Refuses signs, blanks and the empty string, so std::stoull always finds digits to convert
// afterwards.
bool is_number(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Paths named by requests stay inside the log directory.
bool path_allowed(const std::string& path, std::string& refusal) {
  // The directory is looked up for each check, so a request that moves the log changes what later
  // requests may name.
  if (tlog_path_n::is_inside(tlog_text_n::log_directory(), path)) return true;
  // Callers pass in their reply text here, so the refusal is what the sender gets back.
  refusal = "Error! \"" + path + "\" is outside the log directory";
  return false;
}

// A configuration text may name a log directory too.
bool text_paths_allowed(const std::string& text, std::string& refusal) {
  size_t pos = 0;
  while (pos < text.size()) {
    // CR and LF each end a line. A CR LF pair therefore yields one extra empty line, which the
    // blank check below skips.
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const char* ws = " \t\v\f";
    size_t k = line.find_first_not_of(ws);
    if (k == std::string::npos) continue;
    size_t k_end = line.find_first_of(ws, k);
    // A keyword with nothing after it names no path and is left for the parser to report. When
    // k_end is npos the count is oversized, and compare limits it to the rest of the line.
    if (line.compare(k, k_end - k, "LogDirectoryName") != 0 || k_end == std::string::npos) continue;
    size_t v = line.find_first_not_of(ws, k_end);
    if (v == std::string::npos) continue;
    size_t v_end = line.find_first_of(ws, v);
    if (!path_allowed(line.substr(v, v_end == std::string::npos ? std::string::npos : v_end - v),
                      refusal))
      return false;
  }
  return true;
}

}  // namespace

zktr_remote_proc_c::zktr_remote_proc_c() : _reply(new tr_stream_c) {}

zktr_remote_proc_c::~zktr_remote_proc_c() { delete _reply; }

bool zktr_remote_proc_c::is_local_peer(const char* peer_address) {
  // Null, and text that is no address in either family, count as not local, so an unknown peer is
  // refused.
  if (!peer_address) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, peer_address, &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, peer_address, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 peer can appear as ::ffff:a.b.c.d on an IPv6 socket. Bytes 12 to 15 then hold the IPv4
  // address, and byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Tells whether a request can run for a caller who may not change anything. A command missing from
// the list counts as changing, so a new read-only command has to be added here. Requests without
// the key pass, because the processor only answers them with an error text.
bool zktr_remote_proc_c::only_reads(const char* request) {
  if (!request || std::strncmp(request, key_string, key_length) != 0) return true;
  // The number as the processor reads it.
  unsigned long long number = 0;
  for (const char* d = request + key_length; *d >= '0' && *d <= '9'; ++d) {
    number = number * 10 + static_cast<unsigned>(*d - '0');
    if (number > 10) break;
  }
  // The key alone leaves number at 0, which is also the reload command, so it must be recognised
  // as the version request before the switch.
  if (request[key_length] == '\0') return true;
  switch (number) {
    case zktr_log_filename_cmd:
    case zktr_config_content_cmd:
    case zktr_threads_cmd:
    case zktr_stack_cmd:
    case zktr_version_cmd:
      return true;
    default:
      // Beyond the table the processor refuses it as badly formatted.
      return number > 10;
  }
}

const char* zktr_remote_proc_c::process_received_string(const char* request, const char* peer_address,
                                                        bool may_change) {
  // The peer check comes first and applies to read requests too; may_change lifts only the second
  // condition. Both refusals give the same text.
  if (!is_local_peer(peer_address) || (!may_change && !only_reads(request))) {
    _reply->clear();
    *_reply << plat::win_error_text(plat::ERROR_ACCESS_DENIED).c_str();
    return _reply->c_str();
  }
  return process_received_string(request);
}

const char* zktr_remote_proc_c::process_received_string(const char* request) {
  tr_stream_c& reply = *_reply;
  reply.clear();
  if (!request || !*request) {
    reply << "Empty string has been passed to zktrace procesor";
    return reply.c_str();
  }
  if (std::strncmp(request, key_string, key_length) != 0) {
    badly_formatted(reply, request);
    return reply.c_str();
  }
  const char* p = request + key_length;
  if (!*p) {
    reply << "Version = " << tlog_version::major << "." << tlog_version::minor
          << ", Build Number = " << tlog_version::service_pack;
    return reply.c_str();
  }

  // This has to read the number exactly as only_reads does, or a request could be judged as one
  // command and run as another. Stopping above 10 also keeps a long row of digits from
  // overflowing.
  unsigned long long number = 0;
  for (const char* d = p; *d >= '0' && *d <= '9'; ++d) {
    number = number * 10 + static_cast<unsigned>(*d - '0');
    if (number > 10) break;
  }
  if (number > 10) {
    badly_formatted(reply, request);
    return reply.c_str();
  }
  // The argument follows the number as written without leading zeros.
  size_t digits = number == 10 ? 2 : 1;
  size_t rest = std::strlen(p);
  // "!$10 42" skips two digits and leaves "42" once the blanks are gone. With "!$02 t" only the
  // first digit is skipped, the argument becomes "2 t", and the command is refused because that is
  // no flag.
  const char* a = p + (digits < rest ? digits : rest);
  while (*a == ' ' || *a == '\t') ++a;
  std::string arg = a;
  bool has_arg = !arg.empty();
  bool flag_arg = arg == "t" || arg == "f";

  // The outcome is held in these two variables: a non-empty text is the reply, otherwise ok
  // selects the general success text, otherwise the request is called badly formatted. A case that
  // breaks without setting either therefore reports a bad request.
  bool ok = false;
  std::string text;
  switch (number) {
    case zktr_reparse_file_cmd:
      if (has_arg && !path_allowed(arg, text)) break;
      text = tlog_text_n::reparse_file(has_arg ? arg.c_str() : nullptr, ok);
      break;
    case zktr_parse_buffer_cmd:
      if (has_arg && text_paths_allowed(arg, text)) text = tlog_text_n::parse_buffer(arg.c_str(), ok);
      break;
    case zktr_verbose_cmd:
    case zktr_debug_view_cmd:
      // set_mask yields no text, so its result shows only through ok.
      if (flag_arg) ok = tlog_text_n::set_mask(number == zktr_verbose_cmd, arg == "t");
      break;
    case zktr_add_pid_cmd:
      if (flag_arg) text = tlog_text_n::add_pid(arg == "t");
      break;
    case zktr_log_directory_cmd:
      // A relative path gets the function's own "not full path" reply.
      if (!has_arg || (arg[0] == '/' && !path_allowed(arg, text))) break;
      text = tlog_text_n::set_log_directory(arg.c_str(), nullptr, false, ok);
      break;
    case zktr_log_filename_cmd:
      text = tlog_text_n::log_filename();
      ok = true;
      break;
    case zktr_log_rank_cmd: {
      // A tab separates the names only if there is no space at all: "f\tx.cpp" is cut at the tab.
      size_t cut = arg.find(' ');
      if (cut == std::string::npos) cut = arg.find('\t');
      if (cut == std::string::npos) break;
      text = tlog_text_n::log_rank(arg.substr(0, cut).c_str(), arg.substr(cut + 1).c_str());
      break;
    }
    case zktr_config_content_cmd:
      text = tlog_text_n::config_content();
      ok = true;
      break;
    case zktr_threads_cmd:
      text = tlog_text_n::threads();
      ok = true;
      break;
    case zktr_stack_cmd:
      // At most ten digits are converted, which fits 64 bits, so std::stoull cannot go out of
      // range. The second limit keeps the cast from losing bits: 4000000000 passes, 4294967296
      // does not.
      if (!has_arg)
        text = tlog_text_n::stack(0);
      else if (is_number(arg) && arg.size() <= 10 && std::stoull(arg) <= 0xFFFFFFFFull)
        text = tlog_text_n::stack(static_cast<uint32_t>(std::stoull(arg)));
      break;
  }

  if (!text.empty())
    reply << text.c_str();
  else if (ok)
    reply << "O.K. Operation has been completed";
  else
    badly_formatted(reply, request);
  // Runs last so that text from the called functions and quoted requests alike end their lines
  // with CR LF. The early returns above do not pass through here.
  reply.normalise_line_ends();
  return reply.c_str();
}

const char* zktr_remote_proc_c::prepare_string_to_send(zktr_test_comand_e command) {
  // Clearing comes before the command is checked, so even a call that returns nullptr ends the
  // life of an earlier result.
  _reply->clear();
  switch (command) {
    case zktr_log_filename_cmd:
    case zktr_config_content_cmd:
    case zktr_threads_cmd:
      *_reply << key_string << static_cast<int>(command);
      return _reply->c_str();
    case zktr_version_cmd:
      *_reply << key_string;
      return _reply->c_str();
    default:
      return nullptr;
  }
}

const char* zktr_remote_proc_c::prepare_string_to_send(zktr_test_comand_e command,
                                                       const char* argument) {
  _reply->clear();
  bool has_arg = argument && *argument;
  switch (command) {
    // The argument is optional here, since a bare "!$0" reloads without naming a file; the next
    // two commands are refused without one.
    case zktr_reparse_file_cmd:
      *_reply << key_string << "0";
      if (has_arg) *_reply << " " << argument;
      return _reply->c_str();
    case zktr_parse_buffer_cmd:
    case zktr_log_directory_cmd:
      if (!has_arg) return nullptr;
      *_reply << key_string << static_cast<int>(command) << " " << argument;
      return _reply->c_str();
    case zktr_version_cmd:
      return prepare_string_to_send(command);
    default:
      return nullptr;
  }
}

const char* zktr_remote_proc_c::prepare_string_to_send(zktr_test_comand_e command,
                                                       const char* first, const char* second) {
  _reply->clear();
  // Both names are required because the processor splits its argument at a blank and could not
  // tell which one was left out.
  if (command != zktr_log_rank_cmd || !first || !*first || !second || !*second) return nullptr;
  *_reply << key_string << "7" << " " << first << " " << second;
  return _reply->c_str();
}

const char* zktr_remote_proc_c::prepare_string_to_send(zktr_test_comand_e command,
                                                       unsigned value) {
  _reply->clear();
  // Any non-zero value switches on, so 5 also sends "t"; for the stack command the value itself is
  // sent as a decimal thread id.
  switch (command) {
    case zktr_verbose_cmd:
    case zktr_debug_view_cmd:
      *_reply << key_string << static_cast<int>(command) << " " << (value ? "t" : "f");
      return _reply->c_str();
    case zktr_stack_cmd:
      *_reply << key_string << "10" << " " << value;
      return _reply->c_str();
    default:
      return nullptr;
  }
}
