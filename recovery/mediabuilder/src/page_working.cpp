#include "mediabuilder/page_working.h"

#include <chrono>

#include "mediabuilder/pages.h"
#include "mediabuilder/sp_logger.h"
#include "platform/utf.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {
namespace {

constexpr uint32_t WM_RUN_ON_WINDOW = ui::WM_USER + 1;
constexpr const char16_t* spinner[] = {u"|", u"/", u"-", u"\\"};

struct step_text_s {
  uint32_t step;
  int string;
  bool formatted;
};
constexpr step_text_s step_texts[] = {
    {100, 1421, false}, {101, 1422, true}, {102, 1423, true}, {103, 1424, true},  {104, 1425, true},
    {105, 1426, true},  {106, 1432, true}, {107, 1433, true}, {108, 1434, true},  {109, 1427, true},
    {110, 1428, true},  {111, 1429, false}, {112, 1430, false}, {113, 1431, false}};

struct headline_s {
  int result;
  int string;
};
constexpr headline_s headlines[] = {{90, 1440},  {100, 1441}, {101, 1442}, {102, 1443}, {103, 1444}, {104, 1445},
                                    {105, 1446}, {106, 1452}, {107, 1453}, {108, 1454}, {109, 1447}, {110, 1448},
                                    {111, 1449}, {112, 1450}, {113, 1451}, {9999, 1409}};

}  // namespace

CPageWorking::CPageWorking(page_working_env_s env) : m_env(std::move(env)), m_summary(m_model, IDC_RESULT) {}

CPageWorking::~CPageWorking() {
  // A build still running stops at its next gate; its messages to the gone window are answered with 0.
  if (m_worker.joinable()) {
    std::lock_guard<std::mutex> g(m_env.state->csLock);
    m_env.state->bCancel = 1;
  }
  if (m_env.queue && m_window) m_env.queue->destroy_window(m_window);
  JoinWorker();
  JoinStopThread();
}

int CPageWorking::OnInitDialog() {
  using k = ui::control_kind_e;
  if (m_env.res && m_env.res->dialog(IDD)) m_model = m_env.res->dialog_model(IDD);
  m_model.add(IDC_STATUS, k::static_text);
  SetStatus(Str(1420));
  m_model.add(IDC_ANIMATION, k::static_text);
  m_model.add(IDC_ICON, k::static_text);
  m_model.add(IDC_RESULT, k::rich_text);
  m_model.add(ID_WIZBACK, k::button, u"< &Back");
  m_model.add(ID_WIZFINISH, k::button, Str(104));
  m_model.add(ID_CANCEL, k::button, u"&Cancel");
  m_model.enable(ID_WIZBACK, false);
  m_model.enable(ID_WIZFINISH, false);
  m_model.show(IDC_RESULT, false);
  m_model.show(IDC_ICON, false);
  {
    std::lock_guard<std::mutex> g(m_env.state->csLock);
    m_env.state->nStep = STEP_ENVIRONMENT;
    m_env.state->bCancel = 0;
  }
  m_env.state->nBuildPlatform = m_env.settings->GetPlatform();
  m_env.state->strTempPath.clear();
  m_env.state->strX86Path.clear();
  m_env.state->strAMD64Path.clear();
  if (m_env.queue) m_window = m_env.queue->create_window([this](const ui::message_s& m) { return OnMessage(m); });
  return 1;
}

int CPageWorking::OnSetActive() {
  if (m_env.queue) m_env.queue->set_timer(m_window, TIMER_START, 1000);
  return 1;
}

int64_t CPageWorking::OnMessage(const ui::message_s& m) {
  if (m.msg == ui::WM_TIMER) {
    OnTimer(m.wparam);
  } else if (m.msg == WM_BUILD_STEP) {
    if (!m.wparam) return 0;
    const uint32_t step = *reinterpret_cast<const uint32_t*>(m.wparam);
    const int* platform = reinterpret_cast<const int*>(m.lparam);
    StatusFor(step, platform);
    if (m_env.on_step) m_env.on_step(step, platform);
  } else if (m.msg == WM_RICHTEXT_CMD) {
    return OnRichTextCmd(uint32_t(m.wparam));
  } else if (m.msg == WM_RUN_ON_WINDOW && m.wparam) {
    (*reinterpret_cast<const std::function<void()>*>(m.wparam))();
  }
  return 0;
}

void CPageWorking::OnTimer(uint64_t id) {
  if (id == TIMER_START) {
    if (m_env.queue) m_env.queue->kill_timer(m_window, TIMER_START);
    StartWorkingThread();
  } else if (id == TIMER_SPIN) {
    // The AVI clip 2009 as a terminal spinner.
    m_model.set_text(IDC_ANIMATION, spinner[m_spin++ % 4]);
  }
}

void CPageWorking::OnWindow(const std::function<void()>& fn) {
  if (!m_env.queue || m_env.queue->on_window_thread()) return fn();
  m_env.queue->send(m_window, WM_RUN_ON_WINDOW, reinterpret_cast<uint64_t>(&fn));
}

void CPageWorking::StartWorkingThread() {
  if (m_workerSet.load() || m_worker.joinable()) return;
  m_workerSet = true;
  m_worker = std::thread([this] { ThreadWorking(); });
}

void CPageWorking::StatusFor(uint32_t step, const int* platform) {
  const std::u16string name = platform ? Str(*platform == 1 ? 120 : 121) : std::u16string();
  std::u16string text;
  for (const step_text_s& t : step_texts)
    if (t.step == step) text = t.formatted ? page_format(Str(t.string), name) : Str(t.string);
  SetStatus(text);
}

void CPageWorking::SetStatus(std::u16string text) {
  m_model.set_text(IDC_STATUS, text);
  m_trail.push_back(std::move(text));
}

void CPageWorking::OnBuildStep(uint32_t step, const int* platform) {
  // Sent, as the window thread's message: the generator takes the lock only after it.
  if (!m_env.queue || m_env.queue->on_window_thread()) {
    ui::message_s m{m_window, WM_BUILD_STEP, reinterpret_cast<uint64_t>(&step), reinterpret_cast<int64_t>(platform)};
    OnMessage(m);
    return;
  }
  m_env.queue->send(m_window, WM_BUILD_STEP, reinterpret_cast<uint64_t>(&step), reinterpret_cast<int64_t>(platform));
}

void CPageWorking::ThreadWorking() {
  const char16_t* me = u"CPageWorking::ThreadWorking";
  SPLogger& log = SPLogger::Instance();
  WizardSettings& s = *m_env.settings;
  OnWindow([this] {
    m_model.enable(ID_WIZFINISH, false);
    if (m_env.queue) m_env.queue->set_timer(m_window, TIMER_SPIN, 250);
    SetStatus(Str(1420));
  });
  ImageInfo image;
  image.Platform = s.GetPlatform();
  image.Language = s.GetLanguage();
  image.strImgDstPath = s.GetImgDstPath();
  image.strImgName = s.GetImgName();
  image.strUSBDrive = s.GetUSBDrive();
  image.bUSBStick = m_env.usb_stick ? *m_env.usb_stick : 0;
  image.strCDLabel = m_env.product ? m_env.product->strCDLabel : std::u16string();
  BuildEnvInfo env;
  env.Product = m_env.product ? m_env.product->Product : PRODUCT_TDX;
  env.CfgFile = m_env.product ? m_env.product->CfgFile : std::u16string();
  if (env.Product == PRODUCT_Q5Q) env.Q5QHomePath = s.GetQ5QHomePath();
  env.UseADKAIKVersion = s.GetUseADKAIKVersion();
  env.UseLocalAIKPackagePath = s.GetUseLocalAIKPackagePath();
  env.AIKCDPath = s.GetAIKCDPath();
  CMediaBuilderGenerator generator;
  generator.SetBuildState(m_env.state);
  generator.SetResourceLibrary(m_env.library);
  generator.SetStepPauses(m_env.pause_long_ms, m_env.pause_short_ms);
  if (m_env.prepare_generator) m_env.prepare_generator(generator);
  DWORD set = 0;
  if (s.GetUseADKAIKVersion() == KIT_ADK) {
    log.LogInfo(u"%s -- WADK for Win8 has installed, should set its environment.", me);
    set = generator.SetWinADKPreENV(s.GetADKRootPath());
  } else if (s.GetUseADKAIKVersion() == KIT_AIK) {
    log.LogInfo(u"%s -- WAIK for Win7 has installed, should set its environment.", me);
    set = generator.SetWinAIKPreENV(s.GetAIKRootPath());
  }
  if (set != 0) {
    log.LogInfo(u"%s -- Set WADK environment into Current system fail, STOP working.", me);
    OnWindow([this] { ShowFinalResult(STEP_ENVIRONMENT); });
    return;  // the worker stays set, as after every kit failure
  }
  log.LogInfo(u"%s -- Set WADK environment into Current system SUCCEED!", me);
  OnWindow([this] { SetStatus(Str(1400)); });
  log.LogInfo(u"%s -- Q5Q Root Path[%s].", me, env.Q5QHomePath);
  const std::vector<std::u16string> drivers = s.GetDriverCfgFileList();
  const int rc = generator.CreateBootableISO(image, env, &drivers, this);
  log.LogInfo(u"%s -- Create customize PEDR image finish, return value[%d].", me, rc);
  if (rc != 0) {
    OnWindow([&] { SetStatus(Str(rc == BUILD_CANCELLED ? 1408 : 1411)); });
    log.LogInfo(u"%s -- begin cleaning mount resource(for cancel or errors)...", me);
    CleanMountResource(generator);
    log.LogInfo(u"%s -- Finish cleaning mount resource(for cancel or errors)...", me);
  }
  log.LogInfo(u"%s -- Show final result information...", me);
  OnWindow([&] { ShowFinalResult(rc); });
  m_workerSet = false;
}

int CPageWorking::CleanMountResource(CMediaBuilderGenerator& generator) {
  const char16_t* me = u"CPageWorking::CleanMountResource";
  SPLogger& log = SPLogger::Instance();
  log.LogInfo(u"%s -- CleanMountResource begin...", me);
  uint32_t step = 0;
  {
    std::lock_guard<std::mutex> g(m_env.state->csLock);
    step = m_env.state->nStep;
  }
  log.LogInfo(u"%s -- CleanMountResource stop at step(%d).", me, step);
  const bool clean = step >= STEP_COPYPE && step <= STEP_CLEAN_UP;
  const bool unmount = step >= STEP_MOUNT && step <= STEP_COMMIT;
  if (clean) {
    const BuildState& b = *m_env.state;
    if (b.nBuildPlatform == PLATFORM_X86 || b.nBuildPlatform == PLATFORM_AMD64) {
      generator.DiscardMountImage(unmount, true, b.strTempPath);
    } else {
      generator.DiscardMountImage(unmount, true, b.strX86Path);
      generator.DiscardMountImage(unmount, true, b.strAMD64Path);
    }
  }
  log.LogInfo(u"%s -- CleanMountResource finish...", me);
  return 0;
}

void CPageWorking::ShowFinalResult(int result) {
  if (m_env.queue) m_env.queue->kill_timer(m_window, TIMER_SPIN);
  m_model.show(IDC_ANIMATION, false);
  m_model.enable(ID_CANCEL, false);
  m_model.enable(ID_WIZFINISH, true);
  m_model.show(IDC_ICON, true);
  m_model.show(IDC_RESULT, true);
  FillResultInfo(result);
  m_result = result;
  if (m_env.queue) m_env.queue->wake();
}

void CPageWorking::FillResultInfo(int result) {
  const WizardSettings& s = *m_env.settings;
  const bool usb = m_env.usb_stick && *m_env.usb_stick;
  std::u16string headline;
  if (result == 0) {
    headline = Str(usb ? 1410 : 1402);
  } else if (result == BUILD_COMMIT_TIMEOUT) {
    headline = m_env.state->nUnmountTimeout == 101 ? Str(1462) : std::u16string();
  } else {
    int string = 1405;
    for (const headline_s& h : headlines)
      if (h.result == result) string = h.string;
    headline = Str(string);
  }
  m_icon = result == 0 ? 2003 : result == BUILD_CANCELLED ? 2004 : 2002;
  if (result != 0 && result != BUILD_COMMIT_TIMEOUT && result != BUILD_CANCELLED)
    headline += u" " + Str(m_env.product && m_env.product->Product == PRODUCT_Q5Q ? 1460 : 1461);
  const std::u16string icon = m_env.res ? m_env.res->icon(m_icon) : std::u16string();
  m_model.set_text(IDC_ICON, icon.empty() ? u"[" + plat::utf8_to_utf16(std::to_string(m_icon)) + u"]" : icon);
  SetStatus(headline);
  std::vector<TextSection> list;
  auto plain = [&](std::u16string t) {
    TextSection x;
    x.text = std::move(t);
    list.push_back(x);
  };
  const std::u16string target = s.GetUSBDrive().empty() ? s.GetImgFullPath() : s.GetUSBDrive();
  plain(Str(1403) + u" " + target), plain(u"\n"), plain(u"\n");
  const int p = s.GetPlatform();
  plain(Str(1404) + u" " + Str(p == 1 ? 120 : p == 2 ? 121 : p == 3 ? 122 : 123)), plain(u"\n"), plain(u"\n");
  if (result == 0 && !usb) {
    TextSection link;
    link.text = Str(109);
    link.link = 1;
    link.command = int(CMD_OPEN_FOLDER);
    list.push_back(link);
    plain(u" " + Str(1406)), plain(u"\n");
  }
  m_summary.SetTextSections(list);
  if (m_env.queue) m_summary.SetOwner(m_env.queue, m_window);
}

int CPageWorking::OnRichTextCmd(uint32_t command) {
  if (command != CMD_OPEN_FOLDER) return 0;
  const std::string folder = host_file(m_env.settings->GetImgDstPath());
  if (!folder.empty()) current_link_opener().open(plat::utf8_to_utf16(folder));
  return 0;
}

void CPageWorking::ThreadStoping() {
  const char16_t* me = u"CPageWorking::ThreadStoping";
  SPLogger& log = SPLogger::Instance();
  log.LogInfo(u"%s -- stop thread begin...", me);
  {
    std::lock_guard<std::mutex> g(m_env.state->csLock);
    log.LogInfo(u"%s -- Get control of the process to cancel all operation.", me);
    m_env.state->bCancel = 1;
  }
  log.LogInfo(u"%s -- finish set stop flag and thread exit...", me);
  std::lock_guard<std::mutex> g(m_stopMutex);
  m_stopFinished = true;
  m_stopDone.notify_all();
}

bool CPageWorking::OnQueryCancel() {
  ui::box_s b;
  b.caption = Str(108);
  b.text = Str(1407);
  b.style = ui::MB_OKCANCEL | ui::MB_ICONQUESTION;
  if (ui::show_box(b) != ui::IDOK) return false;
  if (m_stopStarted.load()) return false;
  SPLogger::Instance().LogInfo(u"CPageWorking -- Receive Cancel command...");
  m_model.enable(ID_CANCEL, false);
  if (!m_workerSet.load()) return true;
  m_stopStarted = true;
  m_stop = std::thread([this] { ThreadStoping(); });
  // A bounded wait: the stop thread may wait for the lock while a step gate holds it.
  std::unique_lock<std::mutex> l(m_stopMutex);
  m_stopDone.wait_for(l, std::chrono::milliseconds(500), [this] { return m_stopFinished; });
  return false;
}

void CPageWorking::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

void CPageWorking::JoinStopThread() {
  if (m_stop.joinable()) m_stop.join();
}

void CPageWorking::on_command(int id) {
  if (const ui::control_s* c = m_model.find(id); c && !c->enabled) {
    // The close box still asks when the Cancel button is disabled.
    if (id != ID_CANCEL) return;
  }
  if (id == ID_CANCEL) m_ended = OnQueryCancel() || m_ended;
  else if (id == ID_WIZFINISH) m_ended = true;
}

}  // namespace mediabuilder
