// The shell's output collection: names, suspended sinks, the capture with
// quoting, the time limit on the test clock and the status line's cover.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "platform/clock.h"
#include "relayconf/ascii_sinks.h"
#include "text_files.h"

// Fixture whose path() joins a name onto _root, so the files a test names lie below that root.
// Tests that check written text first destroy the writer and only then read the file back, so
// their expectations don't depend on when a sink puts its text on disk.
class sinks : public host_root_fixture {
 protected:
  std::string path(const char* name) const { return _root + "/" + name; }
};

TEST_F(sinks, NamesAreUniqueAndTheConsoleNameIsNoFile) {
  multi_ascii_write_c out;
  EXPECT_FALSE(out.add_file_sink(multi_ascii_write_c::console_name));
  EXPECT_FALSE(out.add_file_sink(""));
  ASSERT_TRUE(out.add_file_sink(path("a.txt").c_str()));
  EXPECT_FALSE(out.add_file_sink(path("a.txt").c_str()));
  auto* again = new sr_ascii_write_c(path("b.txt").c_str(), false);
  EXPECT_FALSE(out.add_sink(path("a.txt").c_str(), again));  // the name is taken: the caller keeps it
  delete again;
  EXPECT_FALSE(out.add_file_sink(path("missing/dir.txt").c_str()));
  // Of the six attempts above only the first a.txt went in; a refused name or a file that can't be
  // opened leaves no entry behind.
  EXPECT_EQ(out.sink_count(), 1u);
  EXPECT_STREQ(out.sink_file_name(path("a.txt").c_str()), path("a.txt").c_str());
}

TEST_F(sinks, AFileSinkIsMadePrivateAndNeverThroughALink) {
  const std::string target = path("elsewhere.txt");
  ha_test::write_text(target, "kept\n");
  // The link points at a file that exists, so an open that followed it would succeed and could
  // alter "kept\n"; the refusal and the unchanged text are checked separately.
  ASSERT_EQ(::symlink(target.c_str(), path("planted.txt").c_str()), 0);
  multi_ascii_write_c out;
  EXPECT_FALSE(out.add_file_sink(path("planted.txt").c_str()));
  EXPECT_EQ(ha_test::read_text(target), "kept\n");
  ASSERT_TRUE(out.add_file_sink(path("own.txt").c_str()));
  struct stat st{};
  ASSERT_EQ(::stat(path("own.txt").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(sinks, ASuspendedSinkGetsNothingUntilResumed) {
  {
    multi_ascii_write_c out;
    ASSERT_TRUE(out.add_file_sink(path("a.txt").c_str()));
    ASSERT_TRUE(out.add_file_sink(path("b.txt").c_str()));
    out << "one\n";
    out.set_active(path("b.txt").c_str(), false);
    EXPECT_FALSE(out.is_active(path("b.txt").c_str()));
    // Text, number and character each pass b.txt by while it is suspended. Nothing is held back
    // for it either: after the resume it goes on with "three", without "two 2".
    out << "two " << 2u << '\n';
    out.set_active(path("b.txt").c_str(), true);
    out << "three\n";
  }
  EXPECT_EQ(ha_test::read_text(path("a.txt")), "one\ntwo 2\nthree\n");
  EXPECT_EQ(ha_test::read_text(path("b.txt")), "one\nthree\n");
}

TEST_F(sinks, CaptureQuotesOnlyTextsOfBlanksAndOthers) {
  multi_ascii_write_c out;
  // The null name switches on the capture, which capture_text() reads; no file sink is needed for
  // it.
  out.set_active(nullptr, true);
  out.set_quote_texts(true);
  // Quoting is decided for each write by itself: "a b" mixes a blank with other characters and
  // gets quotes, "ab" has no blank, " " is nothing but a blank, and 12 is a number.
  out << "a b" << "ab" << " " << 12;
  EXPECT_STREQ(out.capture_text().c_str(), "\"a b\"ab 12");
  out.set_quote_texts(false);
  // Switching quoting off touches later writes only; the quotes already captured stay and the new
  // text is appended bare.
  out << "c d";
  EXPECT_STREQ(out.capture_text().c_str(), "\"a b\"ab 12c d");
  out << '\x01';  // clears
  EXPECT_STREQ(out.capture_text().c_str(), "");
}

TEST_F(sinks, ArmedLimitsEndAWriteAfterTenSeconds) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  // Held by pointer so that reset() can end the writer before the file is read, while the test
  // clock is still installed. Declared after the clock scope, it also goes first when an assertion
  // leaves the test early.
  auto out_owned = std::make_unique<multi_ascii_write_c>();
  multi_ascii_write_c& out = *out_owned;
  ASSERT_TRUE(out.add_file_sink(path("a.txt").c_str()));
  out.arm_limits(true);
  // Exactly 10,000 after arming is still in time; 11,000 is not. The count runs from
  // arm_limits(true): had the write at 10,000 restarted it, the next one would come only 1,000
  // later and pass.
  clock.advance(10'000);
  EXPECT_NO_THROW(out << "in time\n");
  clock.advance(1'000);
  try {
    out << "late\n";
    ADD_FAILURE() << "no limit";
  } catch (const sink_limit_error& e) {
    EXPECT_STREQ(e.what(), "Time limit is over!");
  }
  out.arm_limits(false);
  out << "unarmed\n";
  out_owned.reset();
  EXPECT_EQ(ha_test::read_text(path("a.txt")), "in time\nunarmed\n");
}

TEST_F(sinks, ALongerStatusLineIsCoveredByTheNextLine) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  {
    multi_ascii_write_c out;
    // A console sink on a file shows what the terminal gets.
    ASSERT_TRUE(out.add_sink("console", new sr_ascii_write_c(path("console.txt").c_str(), true)));
    out.write_status("ignored while the status line is off");
    out.enable_status(false);
    out.write_status(std::string(30, 's').c_str());
    out << "twelve chars" << "\n";
    out << "short\n";
  }
  // The status text ends in "\r", so the next line starts over it. Its 12 characters plus 20
  // blanks make 32, enough for the 30 of the status. The blanks come just before the newline, and
  // "short" gets none because the status is already covered.
  EXPECT_EQ(ha_test::read_text(path("console.txt")),
            std::string(30, 's') + "\r" + "twelve chars" + std::string(20, ' ') + "\n" + "short\n");
}
