#include "utl/flush_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/file_cache.h"

namespace {

constexpr uint64_t MiB = flush_cache_c::MiB;
constexpr uint64_t GiB = 1024 * MiB;

struct fake_strategy_c : flush_cache_c::strategy_c {
  bool get_cache_size(uint64_t* minimum, uint64_t* maximum, uint32_t* flags) override {
    *minimum = min;
    *maximum = max;
    *flags = 0;
    return true;
  }
  bool set_cache_size(uint64_t minimum, uint64_t maximum, uint32_t) override {
    min = minimum;
    max = maximum;
    ++sets;
    return true;
  }
  bool query_memory_notification(void*, bool* state) override {
    *state = low;
    return true;
  }
  void sleep(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  std::atomic<uint64_t> min{0}, max{0};
  std::atomic<int> sets{0};
  std::atomic<bool> low{false};
};

class limiter_c : public flush_cache_c {
 public:
  limiter_c(fake_strategy_c* s, uint64_t physical, settings_s settings)
      : flush_cache_c(s, physical), _settings(settings) {}
  ~limiter_c() override { stop(); }
  void _on_create() override { _set_settings(_settings); }
  void _on_settings_changed() override { ++changes; }
  std::atomic<int> changes{0};

 private:
  settings_s _settings;
};

flush_cache_c::settings_s all(uint64_t max, uint64_t min, uint64_t backoff, uint64_t threshold, uint32_t interval) {
  flush_cache_c::settings_s s;
  s.max = max;
  s.min = min;
  s.backoff = backoff;
  s.threshold = threshold;
  s.interval = interval;
  s.mask = 0x1F;
  return s;
}

template <class F>
bool wait_for(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

TEST(flush_cache_test, limits_from_settings_and_memory) {
  struct {
    uint64_t physical;
    uint64_t max_setting, min_setting;
    uint64_t max_limit, min;
  } cases[] = {
      {8 * GiB, 50, 0, 4 * GiB, 100 * MiB},
      {8 * GiB, 150, 0, 200 * MiB, 100 * MiB},
      {8 * GiB, 100, 0, 200 * MiB, 100 * MiB},
      {8 * GiB, 1000, 300, 1000 * MiB, 300 * MiB},
      {8 * GiB, 0, 10, static_cast<uint64_t>(8 * GiB * 0.9), 100 * MiB},
      {2 * GiB, 0, 0, 2 * GiB - 300 * MiB, 100 * MiB},
      {200 * MiB, 0, 0, 180 * MiB, 100 * MiB},
  };
  for (const auto& c : cases) {
    limiter_c l(new fake_strategy_c, c.physical, all(c.max_setting, c.min_setting, 200, 0, 60));
    l._set_settings(all(c.max_setting, c.min_setting, 200, 0, 60));
    EXPECT_EQ(l.max_limit(), c.max_limit) << c.physical << " " << c.max_setting;
    EXPECT_EQ(l.current_min(), c.min) << c.min_setting;
    EXPECT_EQ(l.update_threshold(), 100 * MiB);
    EXPECT_EQ(l.backoff_step(), 200 * MiB);
    EXPECT_EQ(l.sample_interval(), 60000u);
  }
}

TEST(flush_cache_test, cache_limit_is_applied_outside_the_threshold) {
  auto* s = new fake_strategy_c;
  limiter_c l(s, 8 * GiB, all(2000, 100, 200, 100, 0));
  l._set_settings(all(2000, 100, 200, 100, 0));
  s->min = 100 * MiB;
  s->max = 1000 * MiB;
  struct {
    uint64_t asked;
    bool set;
    uint64_t result;
  } cases[] = {
      {950 * MiB, false, 1000 * MiB},
      {850 * MiB, true, 850 * MiB},
      {10 * MiB, true, 200 * MiB},   // at least min + 100 MiB
      {5000 * MiB, true, 2000 * MiB},  // at most the limit
      {(2000 * MiB) + 12345, false, 2000 * MiB},
  };
  for (const auto& c : cases) {
    const int before = s->sets;
    l._limit_cache(c.asked, 100 * MiB);
    EXPECT_EQ(s->sets - before, c.set ? 1 : 0) << c.asked;
    EXPECT_EQ(l.current_max(), c.result) << c.asked;
  }
}

TEST(flush_cache_test, backing_off_and_restoring) {
  auto* s = new fake_strategy_c;
  limiter_c l(s, 8 * GiB, all(2000, 100, 200, 100, 0));
  l._set_settings(all(2000, 100, 200, 100, 0));
  s->min = 100 * MiB;
  s->max = 1000 * MiB;
  l._limit_cache(1000 * MiB, 100 * MiB);
  s->low = true;
  l._backoff_for_low_memory();
  EXPECT_EQ(l.current_max(), 800 * MiB);
  EXPECT_EQ(l.backed_off(), 200 * MiB);
  l._backoff_for_low_memory();
  EXPECT_EQ(l.current_max(), 600 * MiB);
  EXPECT_EQ(l.backed_off(), 400 * MiB);
  s->low = false;
  l._backoff_for_low_memory();
  EXPECT_EQ(l.current_max(), 800 * MiB);
  EXPECT_EQ(l.backed_off(), 200 * MiB);
  s->low = true;
  l._backoff_for_low_memory();
  l._restore_backoff_memory();
  EXPECT_EQ(l.backed_off(), 0u);
  EXPECT_EQ(s->max, 1000 * MiB);

  // A step larger than the maximum takes it down to min + 100 MiB at once.
  flush_cache_c::settings_s step;
  step.backoff = 5000;
  step.mask = flush_cache_c::has_backoff;
  l._set_settings(step);
  s->low = true;
  l._backoff_for_low_memory();
  EXPECT_EQ(l.current_max(), 200 * MiB);
  EXPECT_EQ(l.backed_off(), 800 * MiB);
  s->low = false;
  l._restore_backoff_memory();
  EXPECT_EQ(s->max, 1000 * MiB);  // all 800 MiB back in one step
}

TEST(flush_cache_test, thread_backs_off_and_gives_back_on_stop) {
  auto* s = new fake_strategy_c;
  s->min = 100 * MiB;
  s->max = 1000 * MiB;
  {
    limiter_c l(s, 8 * GiB, all(1000, 100, 200, 100, 1));
    l.start();
    EXPECT_EQ(l.max_limit(), 1000 * MiB);
    l.notify_settings_changed();
    EXPECT_TRUE(wait_for([&] { return l.changes == 1; }));
    s->low = true;
    EXPECT_TRUE(wait_for([&] { return s->max <= 600 * MiB; }));
    s->low = false;
    l.stop();
    EXPECT_EQ(l.backed_off(), 0u);
    EXPECT_EQ(s->max, 1000 * MiB);
  }
}

TEST(flush_cache_test, host_stand_in_records_limits) {
  uint64_t min = 0, max = 0;
  uint32_t flags = 0;
  EXPECT_FALSE(plat::set_system_file_cache_size(200 * MiB, 100 * MiB, 1));
  EXPECT_TRUE(plat::set_system_file_cache_size(100 * MiB, 300 * MiB, 1));
  EXPECT_TRUE(plat::get_system_file_cache_size(&min, &max, &flags));
  EXPECT_EQ(min, 100 * MiB);
  EXPECT_EQ(max, 300 * MiB);
  EXPECT_GT(plat::physical_memory_bytes(), 0u);
  struct {
    uint64_t physical, threshold;
  } cases[] = {{1 * GiB, 32 * MiB}, {4 * GiB, 32 * MiB}, {6 * GiB, 64 * MiB}, {64 * GiB, 64 * MiB}};
  for (const auto& c : cases) EXPECT_EQ(plat::low_memory_threshold(c.physical), c.threshold) << c.physical;
}
