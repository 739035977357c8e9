// The builder's working page: a second after it shows, a worker thread sets
// the kit's environment and runs the generator with the wizard's choices;
// the status line follows WM_BUILD_STEP; a confirmed cancel starts a short
// stop thread that raises the build's cancel flag under the build-state lock
// (the window thread never takes it); after a failure or cancel the step that
// was running is cleaned up; then an icon, a headline and a summary.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mediabuilder/build_state.h"
#include "mediabuilder/generator.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/rich_text.h"
#include "mediabuilder/settings.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"
#include "wizard_ui/resources.h"

namespace mediabuilder {

struct page_working_env_s {
  WizardSettings* settings = nullptr;
  const ui::resources_c* res = nullptr;
  const ProductInfo* product = nullptr;
  const int* usb_stick = nullptr;  // the sheet's bUSBStick
  BuildState* state = nullptr;
  const ResourceLibrary* library = nullptr;
  ui::message_queue_c* queue = nullptr;  // of the window thread
  uint32_t pause_long_ms = 1000, pause_short_ms = 500;
  // Sets the generator up before the build (tests: its tools' environment).
  std::function<void(CMediaBuilderGenerator&)> prepare_generator;
  // Runs on the window thread after each WM_BUILD_STEP has set the status line.
  std::function<void(uint32_t step, const int* platform)> on_step;
};

class CPageWorking final : public ui::presenter_i, public BuildStepSink {
 public:
  static constexpr int IDD = 2008, IDC_STATUS = 2018, IDC_ANIMATION = 2019, IDC_ICON = 2007, IDC_RESULT = 2000;
  static constexpr int ID_CANCEL = 2, ID_WIZBACK = 12323, ID_WIZFINISH = 12325;
  static constexpr uint64_t TIMER_START = 2, TIMER_SPIN = 3;
  static constexpr uint32_t CMD_OPEN_FOLDER = 1002;
  static constexpr int STEP_ENVIRONMENT = 90;

  explicit CPageWorking(page_working_env_s env);
  ~CPageWorking() override;

  int OnInitDialog();
  int OnSetActive();
  void OnTimer(uint64_t id);
  void StartWorkingThread();
  // True when the wizard may close.
  bool OnQueryCancel();
  int OnWizardBack() { return 2007; }
  void OnBuildStep(uint32_t step, const int* platform) override;
  int OnRichTextCmd(uint32_t command);
  int CleanMountResource(CMediaBuilderGenerator& generator);
  void ShowFinalResult(int result);
  void FillResultInfo(int result);

  // Tests: the worker and the stop thread ended (waits without a bound).
  void JoinWorker();
  void JoinStopThread();
  bool WorkerSet() const { return m_workerSet.load(); }
  int Result() const { return m_result.load(); }
  int Icon() const { return m_icon; }
  ui::window_t Window() const { return m_window; }
  CDRRichEdit& Summary() { return m_summary; }
  // Every text the status line showed, in order.
  const std::vector<std::u16string>& StatusTrail() const { return m_trail; }

  ui::control_model_c& model() override { return m_model; }
  std::u16string caption() override { return Str(200); }
  void on_command(int id) override;
  bool ended() const override { return m_ended; }

 private:
  std::u16string Str(int id) const { return m_env.res ? m_env.res->string(id) : std::u16string(); }
  int64_t OnMessage(const ui::message_s& m);
  void StatusFor(uint32_t step, const int* platform);
  // Runs fn on the window thread and waits for it.
  void OnWindow(const std::function<void()>& fn);
  void ThreadWorking();
  void ThreadStoping();

  page_working_env_s m_env;
  ui::control_model_c m_model;
  CDRRichEdit m_summary;
  ui::window_t m_window = 0;
  std::thread m_worker, m_stop;
  std::atomic<bool> m_workerSet{false}, m_stopStarted{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopDone;
  bool m_stopFinished = false;
  std::atomic<int> m_result{-1};
  void SetStatus(std::u16string text);
  std::vector<std::u16string> m_trail;
  int m_icon = 0, m_spin = 0;
  bool m_ended = false;
};

}  // namespace mediabuilder
