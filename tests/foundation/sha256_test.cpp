/*
 * Checks the SHA-256 helpers. Text and file hashes come back as lowercase hex, and a file's hash
 * must match both the sha256sum tool's output and the text hash of the same bytes. Unreadable
 * paths give empty text. The iterator and stream forms must agree, and they fill only as much of
 * the output range as they are given.
 */
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/sha256.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The digest that coreutils' sha256sum (an implementation independent of ours) gives.
std::string Sha256Sum(const fs::path& file) {
  // The first 64 characters of sha256sum's output line are the hex digest. A failed popen gives
  // empty text, which no digest matches.
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  return out.substr(0, 64);
}

using test::RandomBytes;

TEST(Sha256Test, MatchesPublishedExamples) {
  EXPECT_EQ(HashTextSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashTextSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashTextSha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, FileHashEqualsReferenceAtPaddingBoundariesAndPastOnePiece) {
  test::TempDir dir;
  // 55 bytes still leave room for the padding byte and 8-byte length in one 64-byte block, while
  // 56 need a second block. The other sizes sit on either side of 64-byte and 1048576-byte
  // boundaries, and the last one adds 17 bytes for an uneven tail.
  for (std::size_t size : {0u, 3u, 55u, 56u, 63u, 64u, 65u, 1048576u, 1048577u, 3u * 1048576u + 17u}) {
    SCOPED_TRACE(size);
    fs::path file = dir.path() / ("f" + std::to_string(size));
    // Seeding with the size makes each file's bytes repeatable from run to run.
    std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    test::WriteFile(file, bytes);
    std::string text = HashFileSha256(file);
    EXPECT_EQ(text, Sha256Sum(file));
    EXPECT_EQ(text, HashTextSha256(bytes));
  }
}

TEST(Sha256Test, UnreadablePathsGiveEmptyText) {
  test::TempDir dir;
  EXPECT_EQ(HashFileSha256(dir.path() / "missing"), "");
  // A folder and an empty path give empty text, just as a missing file does.
  EXPECT_EQ(HashFileSha256(dir.path()), "");
  EXPECT_EQ(HashFileSha256(""), "");
}

TEST(Sha256Test, OneShotAndStreamAgreeWhateverTheIteratorsAndStreamFlags) {
  // The s suffix keeps the bytes after the embedded zero, which a plain literal would cut off.
  std::string bytes = " \t leading blanks and 0x00\0 inside"s;
  std::vector<unsigned char> fromString(32), fromVector(32), fromStream(32);
  Sha256(bytes.begin(), bytes.end(), fromString.begin(), fromString.end());
  std::vector<char> copy(bytes.begin(), bytes.end());
  Sha256(copy.data(), copy.data() + copy.size(), fromVector.begin(), fromVector.end());
  std::istringstream stream(bytes);
  stream >> std::skipws >> std::hex;  // formatting state must not matter
  HashStreamSha256(stream, fromStream.begin(), fromStream.end());
  EXPECT_EQ(fromString, fromVector);
  EXPECT_EQ(fromString, fromStream);

  // A shorter output range takes only the first bytes of the digest.
  std::vector<unsigned char> shortOut(4);
  Sha256(bytes.begin(), bytes.end(), shortOut.begin(), shortOut.end());
  EXPECT_TRUE(std::equal(shortOut.begin(), shortOut.end(), fromString.begin()));
}

}  // namespace
}  // namespace ravo
