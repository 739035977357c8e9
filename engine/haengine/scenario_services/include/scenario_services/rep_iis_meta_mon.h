// The IIS configuration monitor of an IIS scenario, master side: it dumps the
// configuration of the sites the scenario protects, and of the application
// pools they use, into "meta.xml" in the scenario's meta folder whenever it
// changed. Here the dump itself; the thread, the folder from the scenario's
// installation-temporary root directory and the replica's apply come with
// the rest of the monitor.
//
//   rep_iis_meta_dump_c dump(folder);
//   dump.set_protection_info({"/LM/W3SVC/1"}, {"/LM/W3SVC/2"}, true);
//   dump.dump_iis_meta(false);   // writes <folder>/meta.xml when it changed
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"

class iis_meta_stat_c;

class rep_iis_meta_dump_c {
 public:
  explicit rep_iis_meta_dump_c(const std::string& folder);
  ~rep_iis_meta_dump_c();
  rep_iis_meta_dump_c(const rep_iis_meta_dump_c&) = delete;
  rep_iis_meta_dump_c& operator=(const rep_iis_meta_dump_c&) = delete;

  void set_protection_info(const std::vector<std::string>& protected_sites,
                           const std::vector<std::string>& excluded_sites, bool include_new);
  // The local IIS's site and pool ids; false (traced) when it cannot be read.
  bool get_sites_and_apppools(std::vector<std::string>& sites, std::vector<std::string>& pools);
  // Fills state from the local IIS: the protected sites, the new ones when
  // the include-new flag is set (but excluded ones), and the pools they use.
  bool dump_iis_meta(iis_meta_stat_c& state);
  // With use_last and a last state: that state written again. Otherwise a
  // fresh dump, written only when its "ROOTNODE" differs from the last one.
  bool dump_iis_meta(bool use_last);
  // A copy of the last state; null before the first dump.
  iis_meta_stat_c* get_meta_stat_copy();
  std::string meta_file() const { return _folder + "/meta.xml"; }

 private:
  bool _pass();

  const std::string _folder;
  std::vector<std::string> _protected, _excluded;
  bool _include_new = false;
  // Guards the last state and every dump.
  mtk_crit_section_c _lock;
  std::unique_ptr<iis_meta_stat_c> _last;
};
