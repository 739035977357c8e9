// Helpers of the configuration tests: a message file written for the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "utl/message_store.h"

// Loads a message file holding the given message lines ("\"ID\" \"text\"\n").
inline void load_test_messages(const std::string& lines) {
  char pattern[] = "/tmp/conf_messages_XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  std::string path = std::string(dir) + "/mess.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(("$set 1\n$ General:Error:start\n\"EG00347\" \"No text\"\n" + lines + "$ General:Error:end\n").c_str(),
        f);
  fclose(f);
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  std::remove(path.c_str());
  rmdir(dir);
}
