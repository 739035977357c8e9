// A receiver that answers every command with "echo:" and the command's text,
// and counts the commands it took.
#pragma once
#include <atomic>
#include <string>

#include "transport/zknet_duplex.h"
#include "utl/serial_data.h"

class echo_receiver_c : public zknet_duplex_c {
 public:
  ~echo_receiver_c() override { disconnect(); }
  void _on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c* reply) override {
    const char* text = data.extract_string();
    std::string answer = std::string("echo:") + (text ? text : "");
    if (reply) reply->append_sized(answer.c_str(), answer.size() + 1);
    ++commands;
  }
  std::atomic<int> commands{0};
};
