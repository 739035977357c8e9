// Each test's controllers find the program's folder below the test's own host
// root: the folder one test found is forgotten with it, or a later test's
// controller writes below a root already removed.
#include "mtk/mix.h"
#include "test_process.h"

[[maybe_unused]] static const bool program_place_forgotten =
    ha_test::release_after_each_test("the program's place", [] {
      mix_n::forget_exe_dir();
      return true;
    });
