#include "platform/program_pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>

#include "own_code_pages.h"

namespace {

int written_at_load = 42;
int* volatile const relocated = &written_at_load;  // a pointer the loader fills in (relocated data)

TEST(program_pages, TheStartsCodeGoesAndWhatRunsMapsItAgain) {
  const long before = ha_test::own_code_kib();
  ASSERT_GT(before, 256);
  EXPECT_GT(plat::release_program_pages(), static_cast<size_t>(before) << 10);
  // What ran since (the reading of smaps, the library's calls) is back; the rest is not.
  const long after = ha_test::own_code_kib();
  EXPECT_LT(after, before / 2);
  // The relocated data keeps its values, and the code runs on.
  EXPECT_EQ(*relocated, 42);
  EXPECT_GT(ha_test::own_code_kib(), 0);
}

// From a thread of its own: the process's mappings go all the same, and the
// caller's code runs on while they go.
TEST(program_pages, ReleasedBesideTheCallerAllTheSame) {
  const long before = ha_test::own_code_kib(true);
  ASSERT_GT(before, 256);
  std::future<size_t> released = plat::release_program_pages_beside();
  EXPECT_EQ(*relocated, 42);
  EXPECT_GT(released.get(), static_cast<size_t>(before) << 10);
  EXPECT_LT(ha_test::own_code_kib(), before / 2);
}

}  // namespace
