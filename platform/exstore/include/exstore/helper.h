// The maker's Exchange 2007-and-later helper program ("vq_helper", run as the
// service of that name): it holds its running mutex, waits on the request
// event, reads the one command line of the command file in the temporary
// directory, acts on the directory and the store state of exstore.h, writes
// the error file or its answer, and sets the answer event. One request at a
// time; the engine's call mutex keeps engines from overlapping.
//
// What a test scripts, in "exstore/helper" under the host root (one setting a
// line, rewritten whole as counts go down):
//   "reply <count or *> answer [text]"  the next count requests are answered
//                                       at once, nothing done; a question's
//                                       answer is the text ("\n" for a line
//                                       end), none written without one
//   "reply <count or *> error <text>"   the error file holds the text behind
//                                       three leading bytes
//   "reply <count or *> silent"         no answer at all
//   "reply <count or *> slow <ms> [text]"  as answer, after ms milliseconds
//   "switch_dns YES"                    the answer of -is_switch_dns (else NO)
//   "public_folders <URL>"              the root folder of the public-folder
//                                       tree that -z repairs (none: nothing
//                                       to repair)
// Without a line that applies, every request is carried out and answered.
//
// "exstore/helper.log" (kept when it exists): "request <line>" for each
// request read, "unguarded" first when nobody owned the call mutex, and
// "done <verb>", "error <text>" or "silent" after it; "pf <URL>" for each
// replica list -z rewrote.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace exstore::helper {

// The names shared with the engine.
inline constexpr const char* request_event_name = "Global\\{62EAE289-9FF1-41ce-99D4-A6D7F240B864}";
inline constexpr const char* answer_event_name = "Global\\{83354199-A12F-4170-9153-3F5026F118DB}";
inline constexpr const char* call_mutex_name = "Global\\{9061D616-38DE-4b8c-9EF0-F3F027796ED2}";
inline constexpr const char* running_mutex_name = "Global\\{48BAB345-C3BC-44fb-B1E9-19D4E409E3EE}";
inline constexpr const char* command_file_name = "vq_ex2k7ex.zkcom";
inline constexpr const char* error_file_name = "vq_ex2k7ex.zkerr";

// A command line longer than this is refused unread.
inline constexpr size_t max_command_bytes = 16 * 1024;

enum class verb_e { save_info, autoconfig, adjust_db, mount, mount_status, fix_pf, is_switch_dns, redirect_url };

struct command_s {
  verb_e verb = verb_e::save_info;
  std::string file;  // the quoted path behind -save_xml_info, -exch_autoconfig and the questions
  std::string source, target, group, source_name, target_name, foreign_fqn;
  bool mount = false;  // -m mount (else unmount)
  bool public_store = false;  // -c pub (else mail)
  uint32_t number = 0;        // -num
  bool autoconfig = false, exclude_public = false, store_only = false /* -S */;
  bool has_group = false;
};

// One command line as the engine writes it: words split on blanks, a quoted
// word ends at its closing quote (the next word may follow at once). False
// with why on an unknown switch, a switch without its value, a second verb,
// no verb, a missing server, an unended quote or a control character.
bool parse_command(std::string_view line, command_s* out, std::string* why);

// The verb's switch ("-m", "-save_xml_info", ...).
const char* verb_text(verb_e verb);

// ---- the public-folder repair of -z, over the store's WebDAV service ----
// Readers of the service's multistatus answers; false for a text that is no
// multistatus. A SEARCH gives the folders' permanent URLs and whether each has
// folders below it; a PROPFIND the folder's Base64 replica list.
struct pf_folder_s {
  std::string url;
  bool has_subfolders = false;
};
inline constexpr size_t max_pf_folders = 10000;
bool parse_pf_search(std::string_view text, std::vector<pf_folder_s>* out);
bool parse_pf_replicas(std::string_view text, std::string* base64);
// The Base64 list of NUL-ended store DNs with source's entry replaced by
// target's (dropped when target's is there already); false when the list
// does not decode or has no source entry.
bool fix_pf_list(const std::string& base64, const std::string& source_dn, const std::string& target_dn,
                 std::string* fixed);

// Serves requests until stop is true, checking it every 100 ms; ready runs
// once the helper shows that it runs. False at once when the named objects
// cannot be opened.
bool serve(const std::string& tmp_dir, const std::atomic<bool>& stop, const std::function<void()>& ready);

}  // namespace exstore::helper
