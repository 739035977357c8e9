// Out-of-band synchronisation of a run, as the scenario object and its
// synchronisation manager call it. No host has one yet: the program's
// provider gives none.
#pragma once

class z_command_c;

class out_of_band_c {
 public:
  virtual ~out_of_band_c() = default;
  virtual bool sync_begin(bool is_master) = 0;
  virtual void sync_end(bool is_master, z_command_c& command) = 0;
  virtual void stop(bool is_master) = 0;
};
