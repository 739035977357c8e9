/*
 * Tests the reading of text line by line, from files with ascii_reader_c and from memory with
 * stream_reader_c. Both share the stepping: going to a line, pushing one back, finding one by its
 * first word, and skipping blank and comment lines on request. The cases fix what counts as a line
 * end, how long a line may be, and which line number and file position hold after each step. File
 * tests put their content into a temporary file that is removed when its fixture object goes out
 * of scope.
 */
#include "utl/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "tlog/zktr_api.h"
#include "utl/stream.h"
#include "trace_capture_scope.h"

namespace {
class text_file_fixture_c {
 public:
  explicit text_file_fixture_c(const std::string& content) {
    // mkstemp writes the real name over the X's, so this must be a writable array, and the path is
    // copied from it only after the call.
    char pattern[] = "/tmp/line_reader_XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) {
      if (!content.empty() && write(fd, content.data(), content.size()) < 0) path.clear();
      close(fd);
    }
    path = pattern;
  }
  ~text_file_fixture_c() { unlink(path.c_str()); }
  std::string path;
};

std::vector<std::string> all_lines(multi_line_reader_c& r, bool skip) {
  std::vector<std::string> lines;
  while (r.next_line(skip)) lines.push_back(r.current_line());
  return lines;
}

std::vector<std::string> file_lines(const std::string& content, bool skip) {
  // Declared before the reader, so the reader is destroyed first and the file is removed after it.
  text_file_fixture_c file(content);
  ascii_reader_c r('#');
  EXPECT_TRUE(r.open(file.path.c_str()));
  return all_lines(r, skip);
}
}  // namespace

TEST(AsciiReader, LineEnds) {
  typedef std::vector<std::string> lines_t;
  // An empty file has no lines, whereas an empty text in memory gives one empty line when nothing
  // is skipped.
  EXPECT_EQ(file_lines("", false), lines_t{});
  EXPECT_EQ(file_lines("a\nb", false), (lines_t{"a", "b"}));
  EXPECT_EQ(file_lines("a\r\nb\r\n", false), (lines_t{"a", "b"}));
  EXPECT_EQ(file_lines("\n\n", false), (lines_t{"", ""}));
  // A lone carriage return stays in the line, and so does the byte behind it.
  {
    trace_capture_c trace;
    EXPECT_EQ(file_lines("x\na\rb\nc\n", false), (lines_t{"x", "a\rb", "c"}));
    // The trace gives the number of lines already delivered: "x" was the first, and the trouble is
    // in the second.
    EXPECT_TRUE(trace.holds(", line #1, encountered invalid end-line sequence 1398"))
        << trace.text();
  }
  // Only the carriage return directly before the line feed belongs to the line end; the one before
  // it is text.
  EXPECT_EQ(file_lines("a\r\r\nb\n", false), (lines_t{"a\r", "b"}));
}

TEST(AsciiReader, SkipsBlankAndCommentLines) {
  typedef std::vector<std::string> lines_t;
  // Skipped are comments, also behind leading blanks, and lines that are empty, blank or hold just
  // the byte 0x1A. The two characters "^M" at the end of a line are dropped like a carriage
  // return, so "last^M" gives "last" and "  ^M" is blank. A "#" inside a line is text.
  EXPECT_EQ(file_lines("  # note\n\n   \nx\n\x1a\n\r\na # b\nlast^M\n  ^M\n", true),
            (lines_t{"x", "a # b", "last"}));
}

TEST(AsciiReader, LineLengthLimit) {
  // 4041 is the longest line accepted.
  for (size_t n : {4040u, 4041u}) {
    std::string line(n, 'x');
    text_file_fixture_c file(line + "\nnext\n");
    ascii_reader_c r('#');
    ASSERT_TRUE(r.open(file.path.c_str()));
    ASSERT_TRUE(r.next_line(false)) << n;
    EXPECT_EQ(std::string(r.current_line()), line);
    ASSERT_TRUE(r.next_line(false));
    EXPECT_STREQ(r.current_line(), "next");
  }
  // One byte more ends the file there, whatever follows.
  text_file_fixture_c file("first\n" + std::string(4042, 'x') + "\nnext\n");
  ascii_reader_c r('#');
  ASSERT_TRUE(r.open(file.path.c_str()));
  ASSERT_TRUE(r.next_line(false));
  {
    trace_capture_c trace;
    EXPECT_FALSE(r.next_line(false));
    EXPECT_TRUE(trace.holds("File " + file.path + ", line #1, line_size=4044, line is too long"))
        << trace.text();
  }
  // After the overlong line the reader stays at its end, so "next" is never delivered.
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.current_line(), nullptr);
  EXPECT_FALSE(r.next_line(false));
}

TEST(AsciiReader, OpenRestartAndPosition) {
  ascii_reader_c r('#');
  EXPECT_FALSE(r.open("/nonexistent/dir/file.txt"));
  EXPECT_FALSE(r.next_line(false));
  EXPECT_FALSE(r.goto_line(0));
  // Without an open file the position is ABSURD, not 0, which is a valid position at the start of
  // a file.
  EXPECT_EQ(r.file_position(), mix_n::ABSURD);

  text_file_fixture_c file("l1\nl2\nl3\nl4\n");
  ASSERT_TRUE(r.open(file.path.c_str()));
  EXPECT_EQ(r.file_position(), 0);
  ASSERT_TRUE(r.skip_lines(3));
  EXPECT_STREQ(r.current_line(), "l3");
  EXPECT_EQ(r.line_number(), 3);
  // Three lines of two characters and a line feed make 9 bytes.
  EXPECT_EQ(r.file_position(), 9);
  ASSERT_TRUE(r.goto_line(2));
  EXPECT_STREQ(r.current_line(), "l2");
  EXPECT_EQ(r.line_number(), 2);
  ASSERT_TRUE(r.goto_line(4));
  EXPECT_STREQ(r.current_line(), "l4");
  ASSERT_TRUE(r.goto_line(0));
  EXPECT_EQ(r.line_number(), 0);
  ASSERT_TRUE(r.next_line(false));
  EXPECT_STREQ(r.current_line(), "l1");
  EXPECT_FALSE(r.skip_lines(-1));
  EXPECT_FALSE(r.skip_lines(10));
  EXPECT_TRUE(r.close());
  EXPECT_FALSE(r.next_line(false));
}

// The file is read a block at a time: lines and line ends that cross a block's
// end, and the position after each line, are as if it were read a byte at a time.
TEST(AsciiReader, LinesAcrossReadBlocksAndTheirPositions) {
  struct line_s {
    std::string text;
    std::string end;
  };
  // The first line takes 2001 bytes, and 2094 more make 4095, so the carriage return is byte 4096
  // and the line feed falls into the next block.
  std::vector<line_s> lines = {
      {std::string(2000, 'a'), "\n"},
      {std::string(2094, 'b'), "\r\n"},  // its CR the first block's last byte, its LF the next one's first
  };
  // Lengths vary from 0 to 300 and the two line ends are mixed, so that block ends fall at various
  // places in a line.
  for (int i = 0; lines.size() < 60; ++i) lines.push_back({std::string(size_t(i * 37 % 301), char('c' + i % 20)), i % 3 ? "\n" : "\r\n"});
  lines.push_back({std::string(4000, 'x'), "\n"});
  std::string content;
  for (const auto& l : lines) content += l.text + l.end;
  content += "last";  // no line end
  text_file_fixture_c file(content);
  ascii_reader_c r(0);
  ASSERT_TRUE(r.open(file.path.c_str()));
  int64_t at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(r.next_line(false)) << i;
    EXPECT_EQ(r.current_line(), lines[i].text) << i;
    at += int64_t(lines[i].text.size() + lines[i].end.size());
    // The position is that of the end of the delivered line, not of the block read ahead: 2001
    // after the first line and 4097 after the second.
    EXPECT_EQ(r.file_position(), at) << i;
  }
  ASSERT_TRUE(r.next_line(false));
  EXPECT_STREQ(r.current_line(), "last");
  EXPECT_EQ(r.file_position(), int64_t(content.size()));
  EXPECT_FALSE(r.next_line(false));
  ASSERT_TRUE(r.goto_line(2));
  EXPECT_EQ(r.current_line(), lines[1].text);
  EXPECT_EQ(r.file_position(), int64_t(lines[0].text.size() + 1 + lines[1].text.size() + 2));
}

TEST(LineReader, PushBackDeliversTheLineAgain) {
  stream_reader_c r("1\n2\n3\n4\n");
  ASSERT_TRUE(r.skip_lines(3));
  EXPECT_TRUE(r.push_back());
  // One line can be pushed back at a time; the next one has to wait until a line was read again.
  EXPECT_FALSE(r.push_back());
  ASSERT_TRUE(r.next_line(true));
  EXPECT_STREQ(r.current_line(), "3");
  // A line delivered again keeps its number and is not counted twice.
  EXPECT_EQ(r.line_number(), 3);
  ASSERT_TRUE(r.next_line(true));
  EXPECT_STREQ(r.current_line(), "4");
  // goto_line on the current line pushes it back.
  ASSERT_TRUE(r.goto_line(4));
  ASSERT_TRUE(r.next_line(false));
  EXPECT_STREQ(r.current_line(), "4");
  EXPECT_FALSE(r.next_line(false));
  EXPECT_FALSE(r.push_back());
  EXPECT_EQ(r.rest(), nullptr);
}

TEST(LineReader, FindLineByFirstWord) {
  stream_reader_c r(nullptr, false, '#');
  r.set_text("# Port x\nhost a\n\"Port\" 25000\n");
  EXPECT_FALSE(r.find_line("", true));
  ASSERT_TRUE(r.find_line("port", false));
  EXPECT_EQ(r.line_number(), 3);
  // The rest begins right behind the closing quote, so the blank is still in it.
  EXPECT_STREQ(r.rest(), " 25000");
  r.goto_line(0);
  // With case respected nothing matches, and the search reads to the end. That is why "host" is
  // not found afterwards, although it is in the text.
  EXPECT_FALSE(r.find_line("port", true));
  EXPECT_FALSE(r.find_line("host", true));  // nothing left to read
}

TEST(StreamReader, LinesOfAText) {
  typedef std::vector<std::string> lines_t;
  struct case_s {
    const char* text;
    bool skip;
    lines_t lines;
  } cases[] = {
      {"a\r\nb", false, {"a", "b"}},
      {"", false, {""}},
      {"", true, {}},
      {"x\n\n# c\ny\n", true, {"x", "# c", "y"}},  // no comment character by default
      {"x\n\n# c\ny\n", false, {"x", "", "# c", "y"}},
  };
  for (const case_s& c : cases) {
    stream_reader_c r(c.text);
    EXPECT_EQ(all_lines(r, c.skip), c.lines) << c.text;
  }
}

TEST(StreamReader, CallersStreamAndLineEnds) {
  utl_stream_c text;
  text << "a\nb\n";
  {
    stream_reader_c r(&text, false, '#');
    EXPECT_FALSE(r.line_end_added());
    ASSERT_TRUE(r.next_line(false));
    EXPECT_EQ(r.line_end(), nullptr);
    // Until this call the line is delivered without its line feed; now the feed is part of the
    // current line again.
    r.restore_line_end();
    EXPECT_STREQ(r.current_line(), "a\n");
    EXPECT_NE(r.line_end(), nullptr);
  }
  utl_stream_c open_ended;
  open_ended << "a\nb";
  stream_reader_c r(&open_ended, false, '#');
  // The last line has no line feed, so the reader supplies one of its own and says so.
  EXPECT_TRUE(r.line_end_added());
  EXPECT_STREQ(open_ended.c_str(), "a\nb");  // the caller's text is left alone
  ASSERT_TRUE(r.skip_lines(2));
  r.restore_line_end();  // the reader's own line feed is not given back
  EXPECT_STREQ(r.current_line(), "b");
  r.set_text("z\n");
  // New text starts the count again, so one reader can serve several texts in turn.
  EXPECT_EQ(r.line_number(), 0);
  EXPECT_EQ(all_lines(r, false), std::vector<std::string>{"z"});
}
