// The host's network description for "syst_stats.log". The program has none
// yet (engine_env.h): start-up traces that it cannot print it.
#pragma once

class utl_stream_c;

class net_info_printer_c {
 public:
  virtual ~net_info_printer_c() = default;
  virtual bool print(utl_stream_c& out) = 0;
};
