// A notifier that keeps the ids the controller posted, and their texts.
#pragma once
#include <string>
#include <vector>

#include "haengine_notifier/notifier.h"
#include "utl/message.h"

struct posted_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { said.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override {
    said.push_back(m.id());
    texts.push_back(m.text());
  }
  std::vector<std::string> said, texts;
};
