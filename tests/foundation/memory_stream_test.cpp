#include "foundation/memory_stream.h"

#include <gtest/gtest.h>

#include <ios>
#include <iterator>
#include <ostream>
#include <string>

namespace ravo {
namespace {

// Reads run from the start of the range to its end, NUL bytes included, and
// the range is never read past.
TEST(MemoryStreamTest, ReadsTheRangeFromStartToEnd) {
  const std::string bytes("ab\0cd", 5);
  MemoryIStream in(bytes.data(), 4);
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, std::string("ab\0c", 4));
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());

  MemoryIStream empty(bytes.data(), 0);
  EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
}

// Writes overwrite the range from its start and stop at its end.
TEST(MemoryStreamTest, WritesOverwriteTheRangeAndNeverGrowIt) {
  std::string bytes = "abcdef";
  MemoryStreamBuf buffer{std::span<char>(bytes.data(), bytes.size())};
  std::ostream out(&buffer);
  out << "XY";
  EXPECT_EQ(bytes, "XYcdef");
  out.write("1234567", 7);
  EXPECT_TRUE(out.bad()) << "a write past the end fails";
  EXPECT_EQ(bytes, "XY1234") << "what fits is written, nothing beyond";

  const std::string fixed = "abc";
  MemoryStreamBuf readOnly{std::span<const char>(fixed.data(), fixed.size())};
  std::ostream refused(&readOnly);
  refused << "z";
  EXPECT_TRUE(refused.bad());
  EXPECT_EQ(fixed, "abc");
}

// Putting back is allowed over the byte just read when it is the same
// character, or without a character; never before the start.
TEST(MemoryStreamTest, PuttingBackOnlyRestoresTheByteJustRead) {
  const std::string bytes = "abc";
  MemoryIStream in(bytes.data(), bytes.size());
  EXPECT_TRUE(in.unget().fail()) << "nothing read yet";
  in.clear();
  EXPECT_EQ(in.get(), 'a');
  EXPECT_TRUE(in.putback('a').good());
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(in.get(), 'b');
  EXPECT_TRUE(in.putback('x').fail()) << "another character";
  in.clear();
  EXPECT_TRUE(in.unget().good());
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(bytes, "abc");
}

// Positions from the start, the current position and the end; a target
// outside the range answers -1 and moves nothing.
TEST(MemoryStreamTest, PositionsStayInsideTheRange) {
  std::string bytes = "0123456789";
  MemoryStreamBuf buffer{std::span<char>(bytes.data(), bytes.size())};
  using std::ios_base;
  struct Case {
    std::streamoff offset;
    ios_base::seekdir direction;
    ios_base::openmode which;
    std::streamoff expected;  // -1: refused
  };
  const Case cases[] = {
      {4, ios_base::beg, ios_base::in, 4},   {2, ios_base::cur, ios_base::in, 6},
      {-6, ios_base::cur, ios_base::in, 0},  {-1, ios_base::cur, ios_base::in, -1},
      {0, ios_base::end, ios_base::in, 10},  {1, ios_base::end, ios_base::in, -1},
      {-10, ios_base::end, ios_base::in, 0}, {11, ios_base::beg, ios_base::in, -1},
      {3, ios_base::beg, ios_base::out, 3},  {7, ios_base::cur, ios_base::out, 10},
      {1, ios_base::cur, ios_base::out, -1}, {5, ios_base::beg, ios_base::in | ios_base::out, 5},
  };
  std::streamoff in = 0;
  for (const Case& c : cases) {
    const std::streamoff got = buffer.pubseekoff(c.offset, c.direction, c.which);
    EXPECT_EQ(got, c.expected) << c.offset << " from " << c.direction;
    if (got != -1 && (c.which & ios_base::in)) in = got;
    EXPECT_EQ(buffer.pubseekoff(0, ios_base::cur, ios_base::in), in) << "the read position after " << c.offset;
  }
  // Both positions now stand at 5.
  EXPECT_EQ(buffer.sgetc(), '5');
  EXPECT_EQ(buffer.sputc('x'), 'x');
  EXPECT_EQ(bytes, "01234x6789");
  EXPECT_EQ(buffer.pubseekpos(12, ios_base::in), std::streampos(std::streamoff(-1)));
  EXPECT_EQ(buffer.pubseekpos(9, ios_base::in), std::streampos(9));
  EXPECT_EQ(buffer.sgetc(), '9');

  const std::string fixed = "abc";
  MemoryStreamBuf readOnly{std::span<const char>(fixed.data(), fixed.size())};
  EXPECT_EQ(readOnly.pubseekoff(1, ios_base::beg, ios_base::out), std::streampos(std::streamoff(-1)));
}

}  // namespace
}  // namespace ravo
