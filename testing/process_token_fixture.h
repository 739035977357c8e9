// A host root whose process token each test states itself (none: the default token).
#pragma once
#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "platform/wintoken.h"

class process_token_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
  }
  void TearDown() override {
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  void token(const std::string& text) {
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf") << text;
    plat::reset_process_token();
  }
};
