#include "utl/ascii_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "full_disk.h"
#include "platform/win_error.h"
#include "utl/file.h"
#include "utl/line_reader.h"
#include "utl/string_reader.h"

namespace {
class temp_file_c {
 public:
  temp_file_c() {
    char pattern[] = "/tmp/ascii_write_XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    path = pattern;
  }
  ~temp_file_c() { unlink(path.c_str()); }
  std::string content() const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string path;
};
}  // namespace

TEST(AsciiWrite, ValuesAsATextStreamFormatsThem) {
  temp_file_c file;
  {
    ascii_write_c w(file.path.c_str());
    ASSERT_TRUE(w.is_open());
    w.set_quoting(true);  // numbers are never quoted
    w << 18446744073709551615ULL << ' ' << -5LL << ' ' << true << ' ' << false << ' ' << 2.5
      << ' ' << 1e10 << ' ' << 7UL << ' ' << 8u << ' ' << static_cast<unsigned short>(9) << ' '
      << -10L << ' ' << -11 << ' ' << static_cast<short>(-12);
  }
  EXPECT_EQ(file.content(), "18446744073709551615 -5 True False 2.5 1.000000000e+010 7 8 9 -10 -11 -12");
}

TEST(AsciiWrite, QuotingWritesWhatTheWordReaderReadsBack) {
  struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"a b", "\"a b\""},
      {"ab", "ab"},
      {"   ", "   "},
      {"say \"hi\"", "\"say &quot;hi&quot;\""},
      {"\"", "\"&quot;\""},
  };
  for (const auto& c : cases) {
    temp_file_c file;
    {
      ascii_write_c w;
      ASSERT_TRUE(w.open(file.path.c_str()));
      w.set_quoting(true);
      w << c.text;
    }
    EXPECT_EQ(file.content(), c.written) << c.text;
    if (c.text[0] != ' ') {
      string_reader_c r(file.content().c_str());
      utl_stream_c word;
      ASSERT_TRUE(r.get_word(word));
      EXPECT_STREQ(word.c_str(), c.text);
    }
  }
  temp_file_c plain;
  {
    ascii_write_c w(plain.path.c_str());
    w << "a b" << "say \"hi\"";
  }
  EXPECT_EQ(plain.content(), "a bsay \"hi\"");
}

TEST(AsciiWrite, ControlCharactersStreamsAndWideText) {
  temp_file_c file;
  ascii_write_c w(file.path.c_str());
  w << "line";
  w << static_cast<char>(2);
  w << static_cast<char>(1);  // flushes
  EXPECT_EQ(file.content(), "line");
  w << "x";
  w << '\n';  // written and flushed
  EXPECT_EQ(file.content(), "linex\n");
  utl_stream_c s;
  s << "from stream";
  w.set_quoting(true);
  w << s << ' ' << u"d\u00e9j\u00e0 vu" << static_cast<const char16_t*>(nullptr) << u""
    << static_cast<const char*>(nullptr) << "" << '\n';
  EXPECT_EQ(file.content(), "linex\n\"from stream\" \"d\xc3\xa9j\xc3\xa0 vu\"\n");
  w.close();
  EXPECT_FALSE(w.is_open());
  w << "ignored" << '\n';
  EXPECT_EQ(file.content(), "linex\n\"from stream\" \"d\xc3\xa9j\xc3\xa0 vu\"\n");
}

TEST(AsciiWrite, OpeningEmptiesAndFailureLeavesNoFile) {
  temp_file_c file;
  { std::ofstream(file.path) << "old content"; }
  {
    ascii_write_c w(file.path.c_str());
    EXPECT_EQ(file.content(), "");
    w << "new";
  }
  EXPECT_EQ(file.content(), "new");

  ascii_write_c w;
  EXPECT_FALSE(w.open("/no/such/directory/file.txt"));
  EXPECT_FALSE(w.is_open());
  w << "nothing" << 5 << '\n';  // ignored without a file
  // Reopening elsewhere closes the first file.
  ASSERT_TRUE(w.open(file.path.c_str()));
  w << "again";
  w.close();
  EXPECT_EQ(file.content(), "again");
}

TEST(AsciiWrite, WriteLinesCopiesEveryLineFromTheStart) {
  stream_reader_c lines("# comment\r\n\nkey value\nlast");
  lines.next_line(true);  // the copy restarts the reader first
  temp_file_c file;
  ascii_write_c w(file.path.c_str());
  ASSERT_TRUE(w.write_lines(lines));
  EXPECT_EQ(file.content(), "# comment\n\nkey value\nlast\n");

  ascii_write_c closed;
  EXPECT_FALSE(closed.write_lines(lines));
}

TEST(AsciiWrite, AttachedFileIsWrittenAndOwned) {
  temp_file_c first, second;
  ascii_write_c w(first.path.c_str());
  w << "one";
  auto* file = new FILE_c;
  ASSERT_TRUE(file->open(second.path.c_str(), "w"));
  w.attach(file);  // the first file is closed and deleted (ASan sees a leak otherwise)
  EXPECT_EQ(first.content(), "one");
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(w.file(), file);
  w << "two" << '\n';
  EXPECT_EQ(second.content(), "two\n");

  // Handing the file over leaves the writer without one; the caller owns it.
  FILE_c* taken = w.detach();
  EXPECT_EQ(taken, file);
  EXPECT_FALSE(w.is_open());
  w << "ignored" << '\n';
  EXPECT_EQ(taken->write("x", 1), 1);
  delete taken;
  EXPECT_EQ(second.content(), "two\nx");
  EXPECT_EQ(w.detach(), nullptr);

  w.attach(nullptr);
  EXPECT_FALSE(w.is_open());
}

// On a full disk the writer keeps the first failure, whether a write, the
// flush of a line feed or the close meets it; the next file starts afresh.
TEST(AsciiWrite, FullDiskFailureIsKeptUntilTheNextFile) {
  char dir[] = "/tmp/ascii_write_full_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f.txt";
  temp_file_c good;
  {
    full_disk_c disk(dir);
    ASSERT_TRUE(disk.ready()) << disk.why();
    struct {
      std::string text;
      bool line_feed;
      bool failed_before_close;
    } cases[] = {
        {"a line", true, true},                // the line feed's flush
        {"no line end", false, false},         // only the close flushes
        {std::string(10000, 'x'), false, true},  // more than the stream buffers
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text.substr(0, 12));
      ascii_write_c w;
      ASSERT_TRUE(w.open(path.c_str()));
      w << c.text.c_str();
      if (c.line_feed) w << '\n';
      EXPECT_EQ(w.failed(), c.failed_before_close);
      w << "more";
      EXPECT_FALSE(w.close());
      EXPECT_EQ(w.error(), plat::ERROR_DISK_FULL);
      EXPECT_FALSE(w.close()) << "kept after the close";
      ASSERT_TRUE(w.open(good.path.c_str()));
      EXPECT_FALSE(w.failed());
      w << "whole";
      EXPECT_TRUE(w.close());
      EXPECT_EQ(good.content(), "whole");
    }
    ::unlink(path.c_str());
  }
  ::rmdir(dir);
}
