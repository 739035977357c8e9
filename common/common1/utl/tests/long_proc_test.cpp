/*
 * Checks the context of a long-running job: a progress counter, a user pointer, and a stop
 * question answered from an event that stays the caller's.
 */
#include "utl/long_proc.h"

#include <gtest/gtest.h>

#include "mtk/sync.h"

TEST(LongProc, ProgressNameUserDataAndStop) {
  mtk_event_c stop;
  stoppable_long_proc_c ctx(&stop);
  EXPECT_EQ(ctx.get_progress(), 0u);
  EXPECT_EQ(ctx.get_user_data(), nullptr);
  EXPECT_STREQ(ctx.get_name(), "");
  ctx.start_item("C:/data/a.db");
  // start_item() leaves both the name and the progress as they were.
  EXPECT_STREQ(ctx.get_name(), "");
  EXPECT_EQ(ctx.get_progress(), 0u);

  // The second argument chooses between adding and replacing: 10 + 5 gives 15, then false sets 7.
  ctx.set_progress(10, true);
  ctx.set_progress(5, true);
  EXPECT_EQ(ctx.get_progress(), 15u);
  ctx.set_progress(7, false);
  EXPECT_EQ(ctx.get_progress(), 7u);
  // The sum needs more than 32 bits.
  ctx.set_progress(uint64_t(1) << 40, true);
  EXPECT_EQ(ctx.get_progress(), (uint64_t(1) << 40) + 7);

  int marker = 0;
  ctx.set_user_data(&marker);
  EXPECT_EQ(ctx.get_user_data(), &marker);

  EXPECT_FALSE(ctx.is_stopped());
  stop.set();
  EXPECT_TRUE(ctx.is_stopped());
  EXPECT_TRUE(ctx.is_stopped());  // asking does not consume the signal
  stop.reset();
  EXPECT_FALSE(ctx.is_stopped());
}

TEST(LongProc, TheEventOutlivesNothingOfTheContext) {
  mtk_event_c stop;
  {
    stoppable_long_proc_c ctx(&stop);
    stop.set();
    EXPECT_TRUE(ctx.is_stopped());
  }
  // Destroying the context leaves the event as it was.
  EXPECT_TRUE(stop.signaled());
}
