// The progress of a running build that the generator shares with the working
// page: the step last started, the cancel request, the build's folders. The
// program owns one and hands it to the generator; cancel and step are read
// and written under the lock only.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

namespace mediabuilder {

// Step codes: 90 the page opened; 100 the build folder; 101 to 110 one
// platform's image; 111 the ISO, 112 the USB copy, 113 clean-up.
inline constexpr uint32_t STEP_OPENED = 90, STEP_TEMP_FOLDER = 100, STEP_COPYPE = 101, STEP_MOUNT = 102,
                          STEP_BMR_FILES = 103, STEP_LANGUAGES = 104, STEP_DRIVERS = 105, STEP_PACKAGES = 106,
                          STEP_LOCALE = 107, STEP_KEYBOARD = 108, STEP_SCRATCH = 109, STEP_COMMIT = 110,
                          STEP_ISO = 111, STEP_USB = 112, STEP_CLEAN_UP = 113;
// Results besides 0 and a failing step's code.
inline constexpr int BUILD_CANCELLED = 9999, BUILD_COMMIT_TIMEOUT = 9998;
// The page's message at the start of each step (WM_USER + 1234).
inline constexpr uint32_t WM_BUILD_STEP = 2258;

struct BuildState {
  std::mutex csLock;
  int bCancel = 0;
  uint32_t nStep = STEP_OPENED;
  int nBuildPlatform = 0;
  std::u16string strTempPath;
  std::u16string strX86Path;
  std::u16string strAMD64Path;
  int nUnmountTimeout = 0;
};

// The working page as the generator sees it: WM_BUILD_STEP, sent before the
// step's gate takes the lock. platform is null for steps 100 and 111 to 113.
class BuildStepSink {
 public:
  virtual ~BuildStepSink() = default;
  virtual void OnBuildStep(uint32_t step, const int* platform) = 0;
};

}  // namespace mediabuilder
