// The test client: connects to an engine with the given connect data, sends
// one command named as in the command table ("None", "GetSystemInfo", ...),
// and describes the answer or the refusal.
//
//   std::string out;
//   z_sender_n::send_named_command("127.0.0.1", 25000, cd, "None", {}, out);
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class z_connect_data_c;
class z_sender_c;

namespace z_sender_n {

enum result_t { answered = 0, refused = 1, failed = 2, unknown_command = 3 };

// A logon of the connection before its command: "Negotiate" with the
// process's own identity (its Kerberos ticket) to the engine's service name.
struct logon_s {
  std::string target;
};

// The logon exchange on a connected sender: the level granted (0 when the
// exchange did not end), why not full rights into why.
int32_t log_on(z_sender_c& sender, const logon_s& logon, std::string& why);

// The type of a command name (case-insensitive), or -1.
int32_t command_type(const char* name);
// out: "Answer <status>\n<XML of the answer>" or "Refused: <reason>" or "Failed: <reason>".
// A value named "xml" is a fragment of items added under the command's values.
// recipient: the host of the scenario's tree that executes the command (0: the
// connection's host); the hosts between pass it on. logon: the connection
// logs on first; "Refused: ..." when that grants no full rights.
result_t send_named_command(const char* ip, uint16_t port, z_connect_data_c& connect_data, const char* name,
                            const std::vector<std::pair<std::string, std::string>>& values, std::string& out,
                            uint64_t recipient = 0, const logon_s* logon = nullptr);

}  // namespace z_sender_n
