// The main frame over the English catalogue: the page sequence behind Back
// and Next, the confirmed cancel, the launcher's finish event, the
// count-down on the test clock, the Utilities menu and the adapters' summary.
#include "recoverywizard/frame.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "named_event/named_event.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "recoverywizard/context.h"
#include "recoverywizard/page_tdx_rest.h"
#include "plain_pages_flow.h"
#include "wait_for.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/terminal.h"

namespace {

using wizard::CBDRWizard;

// Counts the calls instead of doing the page's own exit work, since the base version is not
// called. The counter belongs to the caller and must outlive the page.
struct exit_page_c : wizard::CPageTDXRest {
  int* exits;
  explicit exit_page_c(int* e) : exits(e) {}
  void OnExit() override { ++*exits; }
};
// The flow's own pages, the restore page counting its OnExit calls.
struct counting_flow_c : wizard::CWizardPageFlow {
  int* exits;
  counting_flow_c(ui::presenter_i* w, int* e) : wizard::CWizardPageFlow(w), exits(e) {}
  // Only the restore page is swapped; other ids go to the base flow, so the page sequence stays
  // the real one.
  std::unique_ptr<wizard::CWizardPage> MakePage(int id) override {
    if (id == wizard::page_restore) return std::make_unique<exit_page_c>(exits);
    return wizard::CWizardPageFlow::MakePage(id);
  }
};

// Member order matters here. The test clock, the context and the message box script are installed
// before `frame` is built, and `frame`, declared last, is destroyed first, while the counters and
// scopes it uses still exist.
struct Frame : ::testing::Test {
  wizard_test::english_s en;
  plat::test_clock_c clock;
  plat::clock_scope_c clock_scope{clock};
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c box_scope{boxes};
  int exits = 0, device = 0, network = 0, run_box = 0, adapter_reads = 0;
  std::vector<std::pair<int, std::u16string>> menu;
  // Zero stands for a menu closed without a choice.
  int menu_choice = 0;
  std::vector<wizard::adapter_line_s> machine{{u"Ethernet one", u"10.0.0.5", true}, {u"Wireless", u"", false}};
  CBDRWizard frame{q, 1024, 768};

  // The flow and the tools are set before `OnInitDialog`, which each test calls itself. That
  // leaves a test free to swap the flow, move the clock or write the registry before the frame
  // starts.
  Frame() {
    ctx.SetRecoveryType(3);  // the initialisation has finished
    frame.SetPageFlow(std::make_unique<counting_flow_c>(&frame, &exits));
    // The tools that would open dialogs only count their calls, so a test can tell which command
    // reached which tool.
    wizard::frame_tools_s t;
    t.device_manager = [this] { ++device; };
    t.network_settings = [this] { ++network; };
    t.run_box = [this] { ++run_box; };
    // Keeps the items offered and answers at once with the prepared choice.
    t.popup_menu = [this](const std::vector<std::pair<int, std::u16string>>& items) {
      menu = items;
      return menu_choice;
    };
    // Copies `machine` at the time of the call, so a change to it shows up only once the frame
    // reads the adapters again.
    t.adapters = [this](std::vector<wizard::adapter_line_s>* out) {
      ++adapter_reads;
      *out = machine;
      return true;
    };
    frame.SetTools(std::move(t));
  }
  int page() const { return frame.page_flow()->current(); }
  bool enabled(int id) { return frame.model().find(id)->enabled; }
};

TEST_F(Frame, PagesBackAndNext) {
  // Replaces the counting flow from the constructor; it has to happen before `OnInitDialog`, which
  // makes the first page.
  frame.SetPageFlow(std::make_unique<wizard_test::plain_pages_flow_c>(&frame));
  frame.OnInitDialog();
  // The first Next of the start: page 5, the first of the sequence.
  EXPECT_EQ(page(), wizard::page_restore);
  EXPECT_FALSE(enabled(wizard::ctl_frame_back));
  EXPECT_FALSE(frame.model().find(wizard::ctl_frame_adapters)->visible);
  // The test clock starts 1000 s after the system's start.
  EXPECT_EQ(frame.model().text(wizard::ctl_frame_status), u"Windows PE restarts by itself in 71:43:20");
  frame.on_command(wizard::ctl_frame_next);
  EXPECT_EQ(page(), wizard::page_reboot);
  EXPECT_TRUE(enabled(wizard::ctl_frame_back));
  // Past the last page: nothing further.
  frame.on_command(wizard::ctl_frame_next);
  EXPECT_EQ(page(), wizard::page_reboot);
  // The press that finds no further page turns Next off, while Back stays usable. Going back turns
  // Next on again, as checked below.
  EXPECT_FALSE(enabled(wizard::ctl_frame_next));
  EXPECT_TRUE(enabled(wizard::ctl_frame_back));
  frame.on_command(wizard::ctl_frame_back);
  EXPECT_EQ(page(), wizard::page_restore);
  EXPECT_FALSE(enabled(wizard::ctl_frame_back));
  EXPECT_TRUE(enabled(wizard::ctl_frame_next));
  EXPECT_EQ(frame.button(wizard::ctl_frame_cancel).caption(), u"Cancel");
  // After the page changes the cursor must be the arrow again.
  EXPECT_EQ(q.cursor(), ui::cursor_e::arrow);
}

TEST_F(Frame, APageThatCannotBeMadeLeavesNextOff) {
  // A flow whose pages all fail to be made, which leaves the frame without a current page from the
  // start.
  struct no_pages_c : wizard::CWizardPageFlow {
    using wizard::CWizardPageFlow::CWizardPageFlow;
    std::unique_ptr<wizard::CWizardPage> MakePage(int) override { return nullptr; }
  };
  frame.SetPageFlow(std::make_unique<no_pages_c>(&frame));
  frame.OnInitDialog();
  EXPECT_EQ(frame.page_flow()->GetCurrentPage(), nullptr);
  EXPECT_FALSE(enabled(wizard::ctl_frame_next));
  // Cancel without a page does nothing.
  frame.on_command(wizard::ctl_frame_cancel);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_FALSE(frame.ended());
}

TEST_F(Frame, CancelBeforeTheLastPageEndsWithoutTheEvent) {
  plat::named_event_c launcher;
  // The test plays the launcher and creates the event by name. Without it the check at the end
  // would have no event to look at.
  ASSERT_TRUE(launcher.open(wizard::finish_event_name, plat::event_reset_e::automatic));
  frame.OnInitDialog();
  // The answer is set before the press because the scripted box replies during the command.
  boxes.answer(ui::IDNO);
  frame.on_command(wizard::ctl_frame_cancel);
  EXPECT_FALSE(frame.ended());
  EXPECT_EQ(exits, 0);
  boxes.answer(ui::IDYES);
  frame.on_command(wizard::ctl_frame_cancel);
  ASSERT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(boxes.shown()[1].text, u"Recovery wizard text 221");
  EXPECT_EQ(boxes.shown()[1].style, ui::MB_ICONWARNING | ui::MB_YESNO);
  // Two presses but one exit call: only the confirmed cancel reaches the page's `OnExit`.
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(frame.ended());
  EXPECT_EQ(frame.exit_code(), wizard::exit_cancelled);
  // Ending the frame also releases the pages.
  EXPECT_EQ(frame.page_flow()->page_count(), 0u);
  EXPECT_FALSE(launcher.is_set());
}

TEST_F(Frame, CancelOnTheLastPageExitsWithZeroAndTheEvent) {
  plat::named_event_c launcher;
  ASSERT_TRUE(launcher.open(wizard::finish_event_name, plat::event_reset_e::automatic));
  frame.OnInitDialog();
  frame.on_command(wizard::ctl_frame_next);
  boxes.answer(ui::IDYES);
  frame.on_command(wizard::ctl_frame_cancel);
  ASSERT_EQ(boxes.shown().size(), 1u);
  // On the last page the question icon takes the place of the warning shown on earlier pages.
  EXPECT_EQ(boxes.shown()[0].style, ui::MB_ICONQUESTION | ui::MB_YESNO);
  // The restore page is no longer the current one, so its `OnExit` is not called.
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(frame.exit_code(), 0);
  // A wait of zero does not block; it succeeds only if the event is already set. As the event
  // resets itself, this wait also uses the signal up.
  EXPECT_EQ(launcher.wait(0), plat::WAIT_OBJECT_0);
}

TEST(FrameExit, CodesThatSetTheFinishEvent) {
  const struct {
    int code;
    bool sets;
  } cases[] = {{0, true}, {wizard::exit_patched, true}, {wizard::exit_cancelled, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case builds its own context, event and frame, and all of them go at the end of the
    // round, so no signal carries over to the next code.
    wizard_test::english_s en;
    ui::message_queue_c q;
    wizard::CDRContextImp ctx{&q, nullptr};
    wizard::context_scope_c scope{ctx};
    plat::named_event_c launcher;
    ASSERT_TRUE(launcher.open(wizard::finish_event_name, plat::event_reset_e::automatic));
    // Another process waits on the event as the launcher does.
    pid_t waiter = -1;
    if (c.sets) {
      // The child is a real second process that finds the event by name. It leaves through
      // `_exit`, so it runs none of the test program's exit handlers. Its status is the result of
      // the wait, or 99 if the event could not be opened.
      waiter = ::fork();
      if (waiter == 0) {
        plat::named_event_c ev;
        _exit(ev.open_existing(wizard::finish_event_name) ? int(ev.wait(plat::INFINITE_WAIT)) : 99);
      }
      // Holds the frame back until the child is blocked in the kernel, so that setting the event
      // must wake a sleeper and is not merely noticed later. On x86-64 Linux system call 202 is
      // futex; for a process that is not blocked the file does not start with a number, and the
      // read fails.
      EXPECT_TRUE(ha_test::wait_for([&] {
        std::ifstream in("/proc/" + std::to_string(waiter) + "/syscall");
        long nr = -1;
        return in >> nr && nr == 202;  // asleep in futex
      }));
    }
    CBDRWizard frame{q, 800, 600};
    frame.OnInitDialog();
    frame.ExitBMR(c.code);
    EXPECT_TRUE(frame.ended());
    EXPECT_EQ(frame.exit_code(), c.code);
    if (c.sets) {
      int status = -1;
      // Polls without blocking, so a wake-up that never comes fails the test and does not hang it.
      const bool woke = ha_test::wait_for([&] { return ::waitpid(waiter, &status, WNOHANG) == waiter; });
      // A child still asleep is killed and then reaped, so it does not outlive the test.
      if (!woke) ::kill(waiter, SIGKILL), ::waitpid(waiter, &status, 0);
      EXPECT_TRUE(woke && WIFEXITED(status) && WEXITSTATUS(status) == int(plat::WAIT_OBJECT_0));
    } else {
      EXPECT_EQ(launcher.wait(0), plat::WAIT_TIMEOUT);
    }
  }
  // Without the launcher's event the wizard still ends, and makes none.
  wizard_test::english_s en;
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  CBDRWizard frame{q, 800, 600};
  frame.OnInitDialog();
  frame.ExitBMR(0);
  EXPECT_TRUE(frame.ended());
  plat::named_event_c later;
  // The launcher's event from the loop was closed with its last round, so finding one under this
  // name would mean the frame had created it.
  EXPECT_FALSE(later.open_existing(wizard::finish_event_name));
}

// Elapsed time is rounded down to whole seconds and the result stops at zero. For example 3661999
// ms count as 3661 s, and 259200 - 3661 = 255539 s is 70 h 58 min 59 s. A tick of 300000000 ms is
// past the limit and gives 0:00:00, not a wrapped value.
TEST(FrameCountdown, RemainingTime) {
  const struct {
    unsigned limit;
    uint32_t tick_ms;
    unsigned h, m, s;
  } cases[] = {
      {259200, 0, 72, 0, 0},       {259200, 3661999, 70, 58, 59}, {259200, 259199000, 0, 0, 1},
      {259200, 259200000, 0, 0, 0}, {259200, 300000000, 0, 0, 0},  {86400, 86399000, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const wizard::remaining_s r = wizard::remaining_time(c.limit, c.tick_ms);
    EXPECT_EQ(r.hours, c.h) << c.tick_ms;
    EXPECT_EQ(r.minutes, c.m) << c.tick_ms;
    EXPECT_EQ(r.seconds, c.s) << c.tick_ms;
  }
}

TEST_F(Frame, CountdownOnTheTimerAndTheStatusLine) {
  // The test clock starts 1000 s after the system's start: 5 s are left.
  clock.advance((259200LL - 1000 - 5) * 1000);
  frame.OnInitDialog();
  EXPECT_EQ(frame.time_limit(), wizard::frame_time_limit_s);
  EXPECT_EQ(frame.model().text(wizard::ctl_frame_status), u"Windows PE restarts by itself in 0:00:05");
  clock.advance(4000);
  // Four seconds deliver four messages, one timer tick for each second.
  EXPECT_EQ(q.pump(), 4u);
  EXPECT_EQ(frame.model().text(wizard::ctl_frame_status), u"Windows PE restarts by itself in 0:00:01");
  // Three more seconds with one left: the display stays at zero.
  clock.advance(3000);
  q.pump();
  EXPECT_EQ(frame.model().text(wizard::ctl_frame_status), u"Windows PE restarts by itself in 0:00:00");
  // The hidden summary rides in the front end's bottom line.
  EXPECT_EQ(frame.status_line(),
            u"Windows PE restarts by itself in 0:00:00 | 2 network adapter(s) ------------------------------------ "
            u"Ethernet one IP address: 10.0.0.5 State: Connected Wireless IP address: State: Disconnected");
  const std::string listing = ui::plain_listing(frame);
  EXPECT_NE(listing.find("\nstatus: Windows PE restarts by itself in 0:00:00 | 2 network adapter(s)"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("30045"), std::string::npos) << listing;
}

TEST_F(Frame, WindowsPE20RestartsAfterADay) {
  const char16_t* key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE";
  plat::hkey_t k = nullptr;
  bool created = false;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k, &created), 0u);
  // The size is in bytes: three characters and the terminator at two bytes each make 8.
  ASSERT_EQ(plat::reg_set_value(k, u"Version", plat::REG_SZ, u"2.0", 8), 0u);
  plat::reg_close_key(k);
  frame.OnInitDialog();
  // Removed straight after the start and before the checks, so other tests in this process do not
  // see the key. The limit must therefore have been read during `OnInitDialog`.
  plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, key, 0);
  EXPECT_EQ(frame.time_limit(), wizard::frame_time_limit_pe20_s);
  // The limit is 86400 s and the clock starts at 1000 s: 85400 s is 23 h 43 min 20 s.
  EXPECT_EQ(frame.model().text(wizard::ctl_frame_status), u"Windows PE restarts by itself in 23:43:20");
}

TEST_F(Frame, UtilitiesMenuLinksAndEvents) {
  frame.OnInitDialog();
  const std::pair<int, int> picks[] = {{wizard::cmd_device_manager_dialog, 0}, {wizard::cmd_network_dialog, 1},
                                       {wizard::cmd_run_box, 2}, {wizard::cmd_show_activity_log, 3}};
  // The prepared choice comes back from the popup at once, so each press runs one command to its
  // end.
  for (const auto& [cmd, _] : picks) {
    menu_choice = cmd;
    frame.on_command(wizard::ctl_frame_utilities);
  }
  ASSERT_EQ(menu.size(), 4u);
  // The items keep a fixed order of their own, which differs from the order in which the commands
  // were picked above.
  EXPECT_EQ(menu[0].first, wizard::cmd_run_box);
  EXPECT_EQ(menu[1].first, wizard::cmd_show_activity_log);
  EXPECT_EQ(menu[2].first, wizard::cmd_network_dialog);
  EXPECT_EQ(menu[3].first, wizard::cmd_device_manager_dialog);
  EXPECT_EQ(menu[0].second, u"Recovery wizard text 175");
  EXPECT_EQ(device, 1);
  EXPECT_EQ(network, 1);
  EXPECT_EQ(run_box, 1);
  ASSERT_NE(frame.activity_log(), nullptr);
  EXPECT_TRUE(frame.activity_log()->shown());
  // The run box and the activity log cause no new reading.
  EXPECT_EQ(adapter_reads, 3);  // the start, after each of the two dialogs

  // Windows+R and the Windows key's release.
  EXPECT_TRUE(frame.PreTranslateKey(wizard::WM_KEYDOWN, 'R', true));
  EXPECT_FALSE(frame.PreTranslateKey(wizard::WM_KEYDOWN, 'R', false));
  EXPECT_EQ(run_box, 2);
  // No choice this time: the check is only that the key opens the menu, and clearing `menu` proves
  // that it was filled again.
  menu_choice = 0;
  menu.clear();
  EXPECT_TRUE(frame.PreTranslateKey(0x0101, 0x5B, false));
  EXPECT_EQ(menu.size(), 4u);

  // Links of the rich text, then the context's events.
  q.post(frame.window(), wizard::WM_RICHTEXT_COMMAND, wizard::cmd_device_manager);
  q.post(frame.window(), wizard::WM_RICHTEXT_COMMAND, wizard::cmd_network);
  q.post(frame.window(), wizard::WM_RICHTEXT_COMMAND, 12345);
  q.pump();
  EXPECT_EQ(device, 2);
  EXPECT_EQ(network, 2);
  // The frame still shows the old adapters at this point; the events posted next must make it read
  // the emptied list.
  machine.clear();
  ctx.PostEventId(wizard::evt_ip_changed);
  ctx.PostEventId(wizard::evt_trace);
  ctx.PostEventId(wizard::evt_disk_info);
  q.pump();
  // An empty list has a text of its own in place of a count of zero.
  EXPECT_EQ(frame.model().text(wizard::ctl_frame_adapters), u"No network adapter");
}

}  // namespace
