// A host root that is also the program's directory and the current
// directory (settings, the capture file and coverage reports land there), and
// a shell run over given console lines.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "relayconf/zkshell.h"
#include "text_files.h"

// The shell with the thirteen built-ins; counts the runs of its own "q" work.
class test_shell_c : public shell_c {
 public:
  test_shell_c() : shell_c("test", nullptr) {}
  const char* builtin_name(uint32_t i) const override { return shell_builtin_name(i); }
  const char* builtin_description(uint32_t i) const override { return shell_builtin_description(i); }
  bool run_builtin(uint32_t index) override {
    if (index == 0) ++quit_work;
    return shell_c::run_builtin(index);
  }
  int quit_work = 0;
};

class shell_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_EQ(::getcwd(_cwd, sizeof _cwd), _cwd);
    ASSERT_EQ(::chdir(_root.c_str()), 0);
    const std::string program = _root + "/relayconf";
    ASSERT_TRUE(mix_n::reset_exe_dir(std::u16string(program.begin(), program.end()).c_str()));
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(_cwd), 0);
    host_root_fixture::TearDown();
  }
  // Runs the shell over the console lines; what it wrote (the console aside).
  std::string run(shell_c& shell, const std::string& lines) {
    std::string text = lines;
    FILE* in = ::fmemopen(text.data(), text.size(), "r");
    EXPECT_NE(in, nullptr);
    shell.set_console_input(in);
    shell.output().set_active(multi_ascii_write_c::console_name, false);
    const std::string out = _root + "/out.txt";
    EXPECT_TRUE(shell.output().add_file_sink(out.c_str()));
    shell.go();
    shell.output().find_sink(out.c_str());
    shell.output().remove_current_sink();
    std::fclose(in);
    return ha_test::read_text(out);
  }
  static bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  char _cwd[4096];
};
