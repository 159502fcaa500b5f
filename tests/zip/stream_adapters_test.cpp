/*
 * Tests the stream adapters one at a time. isubstream is a read-only window of a given start and
 * length over a base stream, and several windows may share one base. crc32stream keeps a CRC-32 of
 * exactly the bytes read through it. nullstream drops whatever is written to it.
 * copy_stream_chunked copies one stream into another in pieces, and the tests watch how large
 * those pieces are and when the copying stops.
 */
#include "ziparchive/stream_adapters.h"

#include <zlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/test_machine.h"
#include "zip_fixtures.h"

namespace ziparchive {
namespace {

using ravo::test::RandomBytes;

// Reads everything left in the stream by streaming its buffer into a string.
std::string ReadAll(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using test::Crc;

TEST(SubStreamTest, WindowOfLengthZeroEndsAtOnce) {
  std::istringstream base("abcdef");
  isubstream window(base, 2, 0);
  EXPECT_EQ(window.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(window.eof());
}

TEST(SubStreamTest, TwoWindowsOverOneBaseReadAlternatelyDeliverTheirOwnBytes) {
  const std::string bytes = RandomBytes(200000);
  std::istringstream base(bytes);
  isubstream first(base, 0, 100000);
  isubstream second(base, 100000, 100000);
  std::string a, b;
  std::string piece(kStreamBufferSize, '\0');
  // Reads from the two windows alternately in reads of kStreamBufferSize bytes. Each window keeps
  // its own position, even though both move the shared base.
  while (first || second) {
    if (first.read(piece.data(), static_cast<std::streamsize>(piece.size())) || first.gcount() > 0) {
      a.append(piece.data(), static_cast<std::size_t>(first.gcount()));
    }
    if (second.read(piece.data(), static_cast<std::streamsize>(piece.size())) || second.gcount() > 0) {
      b.append(piece.data(), static_cast<std::size_t>(second.gcount()));
    }
  }
  EXPECT_EQ(a, bytes.substr(0, 100000));
  EXPECT_EQ(b, bytes.substr(100000));
}

TEST(SubStreamTest, WindowPastTheBaseEndDeliversUpToTheEnd) {
  const std::string bytes = RandomBytes(70000);
  std::istringstream base(bytes);
  isubstream window(base, 1000, kWindowToEnd);
  EXPECT_EQ(ReadAll(window), bytes.substr(1000));
  // This window asks for 500 bytes, but only 10 remain before the base ends, so it yields those
  // 10.
  isubstream beyond(base, 69990, 500);
  EXPECT_EQ(ReadAll(beyond), bytes.substr(69990));
}

TEST(SubStreamTest, WindowCannotSeek) {
  std::istringstream base("abcdef");
  isubstream window(base, 0, 6);
  // Seeking is refused and sets failbit.
  window.seekg(3);
  EXPECT_TRUE(window.fail());
}

TEST(Crc32StreamTest, BulkAndByteReadsGiveTheSameCrc) {
  const std::string bytes = RandomBytes(100000, 3);
  std::istringstream bulk_source(bytes);
  crc32stream bulk(bulk_source);
  std::string buffer(100000, '\0');
  bulk.read(buffer.data(), 100000);
  EXPECT_EQ(bulk.gcount(), 100000);
  EXPECT_EQ(bulk.get_crc32(), Crc(bytes));

  std::istringstream byte_source(bytes);
  crc32stream single(byte_source);
  // Reading one byte at a time must give the same CRC as the bulk read.
  for (int i = 0; i < 100000; ++i) ASSERT_NE(single.get(), std::char_traits<char>::eof());
  EXPECT_EQ(single.get_crc32(), Crc(bytes));
}

TEST(Crc32StreamTest, CrcCoversExactlyTheBytesTaken) {
  const std::string bytes = RandomBytes(50000, 4);
  std::istringstream source(bytes);
  crc32stream stream(source);
  std::string buffer(12345, '\0');
  stream.read(buffer.data(), 12345);
  EXPECT_EQ(stream.get_crc32(), Crc(bytes.substr(0, 12345)));
  stream.read(buffer.data(), 1);
  EXPECT_EQ(stream.get_crc32(), Crc(bytes.substr(0, 12346)));
  EXPECT_EQ(ReadAll(stream), bytes.substr(12346));
  EXPECT_EQ(stream.get_crc32(), Crc(bytes));
}

TEST(NullStreamTest, DropsWritesAndReadsNothing) {
  nullstream sink;
  sink.write("abc", 3);
  EXPECT_TRUE(sink.good());
  char c[4];
  sink.read(c, 4);
  EXPECT_EQ(sink.gcount(), 0);
  nullstream single;
  single.put('x');
  // A single put on a fresh nullstream leaves it bad, unlike the block write above, which keeps it
  // good.
  EXPECT_TRUE(single.bad());
}

// Counts the reads it serves, to see how the copy loop stops.
class CountingBuf : public std::stringbuf {
 public:
  explicit CountingBuf(const std::string& s) : std::stringbuf(s) {}
  int reads = 0;
  std::streamsize largest = 0;

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    ++reads;
    largest = std::max(largest, n);
    return std::stringbuf::xsgetn(s, n);
  }
};

TEST(CopyStreamChunkedTest, CopiesInPiecesAndStopsAfterAShortRead) {
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{1000}, std::size_t{3000}}) {
    const std::string bytes = RandomBytes(size, 9);
    CountingBuf buf(bytes);
    std::istream in(&buf);
    std::ostringstream out;
    copy_stream_chunked(in, out, 1000);
    EXPECT_EQ(out.str(), bytes);
    // The copy stops after the first read that comes back short. For 3000 bytes that means three
    // full reads of 1000 plus one empty read, four in all. Sizes 10 and 0 each take a single read.
    EXPECT_EQ(buf.reads, static_cast<int>(size / 1000 + 1)) << size;
  }
  // With the library's 1 MiB chunk, small data is read in one small piece
  // and large data in pieces of up to the chunk.
  for (std::size_t size : {std::size_t{100}, std::size_t{3u << 20}}) {
    const std::string bytes = RandomBytes(size, 3);
    CountingBuf buf(bytes);
    std::istream in(&buf);
    std::ostringstream out;
    copy_stream_chunked(in, out, kCopyChunkSize);
    EXPECT_TRUE(out.str() == bytes) << size;
    // For 100 bytes no read asks for more than kStreamBufferSize. For 3 MiB no read asks for more
    // than kCopyChunkSize.
    EXPECT_LE(buf.largest, static_cast<std::streamsize>(size < kStreamBufferSize ? kStreamBufferSize : kCopyChunkSize));
  }
}

TEST(CopyStreamChunkedTest, FailingOutputShowsAsBadState) {
  std::istringstream in(RandomBytes(5000));
  std::ostream out(nullptr);  // no buffer: every write fails
  copy_stream_chunked(in, out, 1024);
  EXPECT_TRUE(out.bad());
}

}  // namespace
}  // namespace ziparchive
