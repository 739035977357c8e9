// Trace-control requests: short texts ("!$" followed by a command number and
// an optional argument) that an operator or a tool sends to a running
// process, turned into calls of the exported trace functions; the reply is
// the text those functions produce.
#pragma once

class tr_stream_c;

enum zktr_test_comand_e {
  zktr_reparse_file_cmd = 0,
  zktr_parse_buffer_cmd = 1,
  zktr_verbose_cmd = 2,
  zktr_debug_view_cmd = 3,
  zktr_add_pid_cmd = 4,
  zktr_log_directory_cmd = 5,
  zktr_log_filename_cmd = 6,
  zktr_log_rank_cmd = 7,
  zktr_config_content_cmd = 8,
  zktr_threads_cmd = 9,
  zktr_stack_cmd = 10,
  zktr_version_cmd = 11,
};

class zktr_remote_proc_c {
 public:
  static const char* const key_string;  // "!$"
  static const char* const greeting;    // "ZKTR_GREETING"

  zktr_remote_proc_c();
  ~zktr_remote_proc_c();
  zktr_remote_proc_c(const zktr_remote_proc_c&) = delete;
  zktr_remote_proc_c& operator=(const zktr_remote_proc_c&) = delete;

  // Executes one request; the reply is never null and stays valid until the
  // next call on this processor.
  const char* process_received_string(const char* request);
  // The same for a request that arrived over the network from peer_address
  // (a numeric IPv4 or IPv6 address): only the local host is answered, and
  // without may_change only the requests that read (the version, the log
  // file's name, the configuration, the threads and their stacks).
  const char* process_received_string(const char* request, const char* peer_address, bool may_change = true);
  // Whether the request reads only (or cannot be parsed, which changes nothing).
  static bool only_reads(const char* request);

  // Request texts for a sender; null when the command takes other arguments.
  const char* prepare_string_to_send(zktr_test_comand_e command);
  const char* prepare_string_to_send(zktr_test_comand_e command, const char* argument);
  const char* prepare_string_to_send(zktr_test_comand_e command, const char* first,
                                     const char* second);
  const char* prepare_string_to_send(zktr_test_comand_e command, unsigned value);

  // True for a loopback address of this host.
  static bool is_local_peer(const char* peer_address);

 private:
  tr_stream_c* _reply;
};
