#include "authentication/security_n.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"

TEST(security_n, print_last_error_keeps_the_error_and_returns_zero) {
  plat::set_last_error(1332);
  EXPECT_EQ(security_n::print_last_error("LookupAccountSid", 32), 0);
  EXPECT_EQ(plat::last_error(), 1332u);
  EXPECT_EQ(security_n::print_last_error(nullptr, 4), 0);
  EXPECT_EQ(plat::last_error(), 1332u);
}
