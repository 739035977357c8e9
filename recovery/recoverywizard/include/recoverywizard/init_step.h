// The preparation of Windows PE before the wizard's first page: its own
// start-up (wpeinit), the wizard's working folders, the drivers of a driver
// store on the first volume that has one, the disks brought online and the
// foreign ones imported, the DHCP and DNS clients started. No stage stops the
// others; what each did is logged and its results are left in the context.
#pragma once
#include <memory>
#include <string>

#include "devinject/dr_log.h"

namespace wizard {

inline constexpr uint32_t wpeinit_wait_ms = 30000;

class IDRStep {
 public:
  virtual int Prepare() = 0;
  virtual int Run() = 0;
  virtual int Cancel() = 0;
  virtual int Progress() = 0;
  virtual int SetContext(void* context) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IDRStep() = default;
};

class CDRStepInit final : public IDRStep {
 public:
  // The step's lines go to output (owned; null: the executable's own log).
  explicit CDRStepInit(devinject::ILogOutput* output = nullptr);
  int Prepare() override { return 0; }
  int Run() override;
  int Cancel() override { return 0; }
  int Progress() override { return 0; }
  // The step always works on the wizard's context; nothing is kept.
  int SetContext(void*) override { return 1; }
  void Release() override { delete this; }

  void _init_winpe();
  void _init_directories();
  void _find_driver_store();
  void _load_drivers();
  void _import_offline_disks();
  void _init_services();

 private:
  ~CDRStepInit() override = default;
  devinject::CDRLog _log;
};

enum DR_STEPS { DR_STEP_INIT = 0 };
// A new step for step 0, null for any other.
IDRStep* CreateDRStep(int step, void* context);

// "a\\\\b" -> "a\\b", a leading pair kept.
std::u16string collapse_backslashes(std::u16string path);

}  // namespace wizard
