// Included by one source of a test program whose code finds the program's
// folder (mix_n::get_exe_dir: below the host root of the test that first
// asks): the folder one test found is forgotten with it, or a later test
// writes below a root already removed.
#pragma once
#include "mtk/mix.h"
#include "test_process.h"

[[maybe_unused]] static const bool program_place_forgotten =
    ha_test::release_after_each_test("the program's place", [] {
      mix_n::forget_exe_dir();
      return true;
    });
