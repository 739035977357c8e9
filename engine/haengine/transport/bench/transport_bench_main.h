// The main of a transport benchmark program: the benchmarks, then the
// transport's threads end before the program does, so the thread manager that
// goes with the program finds none left.
#pragma once
#include <benchmark/benchmark.h>

#include "platform/crypto_at_exit.h"
#include "transport/zknet_thread_pool.h"

inline int run_transport_benchmarks(int argc, char** argv) {
  plat::keep_crypto_until_exit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zknet_thread_pool_c::shut_down();
  return 0;
}
