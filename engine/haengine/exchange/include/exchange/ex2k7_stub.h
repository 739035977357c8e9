// Exchange 2007 and later through the maker's helper program, which runs as
// the "vq_helper" service. One process-wide channel (named events and
// mutexes, the command and error files in the temporary directory) carries
// every request of the process, one at a time; an ex2k7_stub_c per task.
//
// The engine makes the channel at its start and drops it at its end:
//   ex2k7_stub_c::ex2k7_comm_c channel;          // the process's one
//   ...
//   ex2k7_stub_c stub;
//   utl_stream_c err;
//   if (!stub.mount_unmount_dbs("EX1", true, "SG", false, err)) report(err.c_str());
//
// Without a channel every request fails as with a helper that cannot be
// brought up. Names that would break out of the helper's command line (a '"'
// or a control character) are refused before anything is asked.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "named_event/named_event.h"
#include "named_event/named_mutex.h"
#include "utl/stream.h"

class ex2k7_stub_c {
 public:
  // The names shared with the helper program.
  static constexpr const char* request_event_name = "Global\\{62EAE289-9FF1-41ce-99D4-A6D7F240B864}";
  static constexpr const char* answer_event_name = "Global\\{83354199-A12F-4170-9153-3F5026F118DB}";
  static constexpr const char* spare_mutex_name = "Global\\{3F6A738C-0680-42ec-ABA1-E420A8959F9E}";
  static constexpr const char* call_mutex_name = "Global\\{9061D616-38DE-4b8c-9EF0-F3F027796ED2}";
  static constexpr const char* running_mutex_name = "Global\\{48BAB345-C3BC-44fb-B1E9-19D4E409E3EE}";
  static constexpr const char* helper_service = "vq_helper";
  static constexpr const char* command_file_name = "/vq_ex2k7ex.zkcom";
  static constexpr const char* error_file_name = "/vq_ex2k7ex.zkerr";
  static constexpr const char* info_file_name = "/vq_ex2k7ex_info.xml";
  static constexpr const char* config_file_name = "/vq_ex2k7ex_config.xml";

  class ex2k7_comm_c {
   public:
    ex2k7_comm_c();
    virtual ~ex2k7_comm_c();
    ex2k7_comm_c(const ex2k7_comm_c&) = delete;
    ex2k7_comm_c& operator=(const ex2k7_comm_c&) = delete;

    // Brings the helper up when it does not run, then owns the call mutex
    // (no time limit). False only when the helper cannot be brought up.
    bool lock();
    void unlock();
    // Sets the request event, then gives the helper 500 ms.
    bool signal_request();
    // Whether the answer event came within timeout_ms of the clock seam.
    bool wait_for_answer(uint32_t timeout_ms);
    // Whether the helper holds its running mutex; not: the request is withdrawn.
    bool is_helper_running();
    // Withdraws the request and restarts the helper's service.
    void restart_helper();

    char _helper_path[260] = {};
    char _helper_args[260] = {};

   private:
    bool _bring_helper_up();

    plat::named_event_c _request_event;
    plat::named_event_c _answer_event;
    plat::named_mutex_c _call_mutex;
    plat::named_mutex_c _spare_mutex;
    // The named mutex is one handle for the process: its owner is a thread,
    // so the threads of this process take turns on this first.
    std::mutex _threads;
  };

  ex2k7_stub_c();

  bool init_info(const char* server, bool autoconfig, const char* foreign_fqn, bool exclude_public,
                 utl_stream_c& out, utl_stream_c& err);
  bool config_exchange(const char* server, const char* config_xml, utl_stream_c& out, utl_stream_c& err);
  bool adjust_db_name(const char* source, const char* source_name, const char* target, const char* target_name,
                      uint32_t operation, bool is_public, utl_stream_c& err);
  bool mount_unmount_dbs(const char* target, bool mount, const char* group, bool exclude_public, utl_stream_c& err);
  bool is_ex2k7_dbs_mount(const char* target, const char* group, bool exclude_public, utl_stream_c& out,
                          utl_stream_c& err);
  bool fix_PF_replicas_list(const char* source, const char* target, utl_stream_c& err, bool web_site,
                            bool second_chance);
  bool is_switch_DNS(const char* source, const char* target, utl_stream_c& out, utl_stream_c& err);
  bool redirection_url(const char* source, const char* target, utl_stream_c& err);

  // Restarts the helper's service through the process's channel; nothing
  // without one.
  static void restart_helper_service();

  const char* command_file() const { return _command_file.c_str(); }
  const char* error_file() const { return _error_file.c_str(); }
  uint32_t timeout_ms() const { return _timeout_ms; }

  // The first line of an error file or an answer past its three leading
  // bytes ("" for a shorter line).
  static std::string after_lead(const char* line);
  // An error file's text (its first line past the lead), or the text of an
  // unreadable one, appended to text.
  static void read_error_file(const char* path, utl_stream_c& text);
  // An answer in the command file: its first line past the lead equals yes
  // (any case): true; else false with the second line appended to out. True
  // when the file cannot be opened.
  static bool read_answer_file(const char* path, const char* yes, utl_stream_c& out);

 private:
  struct request_s {
    std::string line;
    const char* timeout_text = "";
    const char* lock_text = "Unable to establish connection with DARiziri";
    bool lock_text_to_err = true;
    const char* data_file = nullptr;  // written after the command file
    const char* data = nullptr;
    bool keep_command_file = false;
    // Reads the answer once the helper has answered without error.
    std::function<bool()> answer;
  };
  // The request's result; *locked whether the helper was reached.
  bool _request(const request_s& request, utl_stream_c& err, bool* locked = nullptr);
  bool _ret_status(utl_stream_c& err);
  void _clean_error();
  std::string _dir_file(const char* name) const;

  utl_stream_c _command_file;
  utl_stream_c _error_file;
  uint32_t _timeout_ms = 15 * 60000;
  std::string _tmp_dir;
};
