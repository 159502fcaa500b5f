/*
 * Tests the store, deflate, bzip2 and lzma coders, both directly and through
 * compression_encoder_stream and compression_decoder_stream. Encode and Decode wrap a method's
 * encoder or decoder in a stream and pass one whole string through it. The other tests build on
 * these two helpers to check round trips, byte totals and data exchanged with python3's zlib, bz2
 * and lzma libraries. PushSpy sits between the encoder stream and a real deflate encoder and
 * records the chunk sizes the stream pushes. Other tests watch CoderMemoryInUse to see that
 * finished encoders give back their library state and that the lzma decoder limits the dictionary
 * a header asks for.
 */
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_machine.h"
#include "support/zip_peers.h"
#include "ziparchive/bzip2_coder.h"
#include "ziparchive/coder_memory.h"
#include "ziparchive/compression_method.h"
#include "ziparchive/deflate_coder.h"
#include "ziparchive/lzma_coder.h"
#include "ziparchive/store_coder.h"
#include "zip_fixtures.h"

namespace ziparchive {
namespace {

using ravo::test::TempDir;

using ravo::test::RandomBytes;

using test::TextBytes;

// The inner scope destroys the encoder stream before out is read, so any bytes the stream writes
// while being destroyed are part of the result.
std::string Encode(ICompressionMethod& method, const std::string& data) {
  std::ostringstream out;
  {
    compression_encoder_stream encoder(method.Encoder(), out, method.EncoderSettings());
    encoder.write(data.data(), static_cast<std::streamsize>(data.size()));
    encoder.flush();
  }
  return out.str();
}

// Reads the whole decoded stream until a read yields nothing. A stream that stops early, for
// example on truncated or damaged input, simply gives a shorter string.
std::string Decode(ICompressionMethod& method, const std::string& encoded) {
  std::istringstream in(encoded);
  compression_decoder_stream decoder(method.Decoder(), method.DecoderSettings(), in);
  std::string data;
  // At 10000 bytes the buffer is smaller than the 32 KiB chunk, so reads regularly end in the
  // middle of a chunk.
  char buffer[10000];
  // A short final read sets failbit but still has a nonzero gcount, so the second test keeps that
  // last partial piece. The loop stops only when a read brings back nothing.
  while (decoder.read(buffer, sizeof buffer) || decoder.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(decoder.gcount()));
  }
  return data;
}

// The sizes around the 32 KiB chunk the coders and streams work in.
const std::vector<std::size_t> kBoundarySizes = {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 200 * 1024};

struct MethodCase {
  const char* name;
  std::uint16_t id;
};
// Pairs each method's name with the id that MakeMethodForId takes. The name is used only in trace
// messages.
const std::vector<MethodCase> kMethods = {{"store", 0}, {"deflate", 8}, {"bzip2", 12}, {"lzma", 14}};

TEST(CodersTest, EveryMethodRoundTripsAtTheBufferBoundaries) {
  for (const auto& m : kMethods) {
    for (std::size_t size : kBoundarySizes) {
      // Each size gets two inputs: random bytes seeded with the size itself, and text bytes.
      for (const std::string& data : {RandomBytes(size, static_cast<unsigned>(size)), TextBytes(size)}) {
        SCOPED_TRACE(std::string(m.name) + " " + std::to_string(size));
        auto method = MakeMethodForId(m.id);
        const std::string encoded = Encode(*method, data);
        const std::string decoded = Decode(*method, encoded);
        ASSERT_EQ(decoded.size(), data.size());
        EXPECT_TRUE(decoded == data);
        // The totals are read after Encode's stream is gone. This relies on method->Encoder()
        // handing back the same encoder the stream used.
        EXPECT_EQ(method->Encoder()->total_in(), data.size());
        EXPECT_EQ(method->Encoder()->total_out(), encoded.size());
      }
    }
  }
}

// Writes each boundary-sized input to dir, lets python3 encode and decode
// with its own libraries, and checks both directions.
TEST(CodersTest, OurCodersAndPythonLibrariesReadEachOther) {
  TempDir dir;
  struct Lib {
    std::uint16_t id;
    const char* ext;
  };
  const std::vector<Lib> libs = {{8, "deflate"}, {12, "bz2"}, {14, "lzma"}};
  for (std::size_t size : kBoundarySizes) {
    // Odd sizes get random bytes and even sizes get text. For example, 32769 is random and 32768
    // is text.
    const std::string data = size % 2 ? RandomBytes(size, 11) : TextBytes(size);
    ravo::test::WriteFile(dir.path() / ("in_" + std::to_string(size)), data);
    for (const auto& lib : libs) {
      auto method = MakeMethodForId(lib.id);
      ravo::test::WriteFile(dir.path() / ("ours_" + std::to_string(size) + "." + lib.ext), Encode(*method, data));
    }
  }
  // The script encodes every in_ file into a py_ file with each library. It also decodes our file
  // and compares the prefix of the output, the first len(data) bytes, with the input. It exits 1
  // and prints the failing (size, ext) pairs if any comparison differs.
  const auto result = ravo::test::RunPython(dir.path(), R"PY(
import bz2, glob, os, sys, zlib, zipfile
d = sys.argv[1]
def raw_deflate(b):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()
def zip_lzma(b):
    c = zipfile.LZMACompressor()
    return c.compress(b) + c.flush()
enc = {'deflate': raw_deflate, 'bz2': bz2.compress, 'lzma': zip_lzma}
dec = {'deflate': lambda b: zlib.decompress(b, -15), 'bz2': bz2.decompress,
       'lzma': lambda b: zipfile.LZMADecompressor().decompress(b)}
bad = []
for p in glob.glob(os.path.join(d, 'in_*')):
    size = p.rsplit('_', 1)[1]
    data = open(p, 'rb').read()
    for ext in enc:
        open(os.path.join(d, 'py_%s.%s' % (size, ext)), 'wb').write(enc[ext](data))
        ours = open(os.path.join(d, 'ours_%s.%s' % (size, ext)), 'rb').read()
        if dec[ext](ours)[:len(data)] != data:
            bad.append((size, ext))
print(bad)
sys.exit(1 if bad else 0)
)PY",
                                              {dir.path().string()});
  EXPECT_EQ(result.exit_code, 0) << "python3 could not decode ours: " << result.output;
  // Our decoders must then read back every py_ file that python wrote.
  for (std::size_t size : kBoundarySizes) {
    const std::string data = ravo::test::ReadFile(dir.path() / ("in_" + std::to_string(size)));
    for (const auto& lib : libs) {
      SCOPED_TRACE(std::string(lib.ext) + " " + std::to_string(size));
      auto method = MakeMethodForId(lib.id);
      const std::string theirs =
          ravo::test::ReadFile(dir.path() / ("py_" + std::to_string(size) + "." + lib.ext));
      const std::string decoded = Decode(*method, theirs);
      EXPECT_TRUE(decoded == data) << decoded.size() << " of " << data.size();
    }
  }
}

// Records every push it forwards to a real deflate encoder.
class PushSpy : public compression_encoder_interface {
 public:
  bool is_ready() const override { return inner_.is_ready(); }
  std::uint32_t total_in() const override { return inner_.total_in(); }
  std::uint32_t total_out() const override { return inner_.total_out(); }
  char* chunk_begin() override { return inner_.chunk_begin(); }
  char* chunk_end() override { return inner_.chunk_end(); }
  void start(std::ostream& out, const compression_encoder_properties_interface& p) override { inner_.start(out, p); }
  void start_default(std::ostream& out) override { inner_.start_default(out); }
  void push_chunk(std::size_t n) override {
    pushes.push_back(n);
    inner_.push_chunk(n);
  }
  // Counts finish calls without passing them on, so the inner encoder sees only what push_chunk
  // delivers.
  void finish() override { ++finishes; }
  std::vector<std::size_t> pushes;
  int finishes = 0;

 private:
  deflate_encoder inner_;
};

TEST(CodersTest, EncoderStreamPushesFullChunksAndEndsWithAShortOne) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pushes_at_flush;
  };
  // Chunks are 32768 bytes. For example, 70000 bytes is pushed as two full chunks and a final 4464
  // bytes (70000 - 65536). A size that is an exact multiple of the chunk, such as 32768, needs an
  // extra empty push to end the data. The empty input of size 0 gets a single empty push.
  const std::vector<Case> cases = {
      {0, {0}}, {32767, {32767}}, {32768, {32768, 0}}, {65536, {32768, 32768, 0}}, {70000, {32768, 32768, 4464}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto spy = std::make_shared<PushSpy>();
    std::ostringstream out;
    const std::string data = TextBytes(c.size);
    {
      compression_encoder_stream stream(spy, out, deflate_encoder_properties{});
      stream.write(data.data(), static_cast<std::streamsize>(data.size()));
      stream.flush();
      EXPECT_EQ(spy->pushes, c.pushes_at_flush);
      EXPECT_EQ(spy->finishes, 1);
    }
    // Destroying the flushed stream pushes nothing more into the data.
    EXPECT_EQ(spy->pushes.size(), c.pushes_at_flush.size() + 1);
    EXPECT_EQ(spy->pushes.back(), 0u);
    // The totals come from the inner deflate encoder, so they count only the bytes that were
    // actually pushed.
    EXPECT_EQ(spy->total_in(), c.size);
    EXPECT_EQ(spy->total_out(), out.str().size());
    DeflateMethod method;
    EXPECT_TRUE(Decode(method, out.str()) == data);
  }
}

TEST(CodersTest, DeflatingNothingWritesTheEmptyFinalBlock) {
  DeflateMethod method;
  // An empty input still produces exactly two bytes, and total_out counts them.
  EXPECT_EQ(Encode(method, ""), std::string("\x03\x00", 2));
  EXPECT_EQ(method.Encoder()->total_in(), 0u);
  EXPECT_EQ(method.Encoder()->total_out(), 2u);
}

TEST(CodersTest, DestroyingAnUnflushedEncoderStreamEndsTheData) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto method = MakeMethodForId(m.id);
    const std::string data = TextBytes(50000);
    std::ostringstream out;
    {
      // The stream is destroyed without flush, so its destruction alone has to end the data so
      // that it decodes in full.
      compression_encoder_stream stream(method->Encoder(), out, method->EncoderSettings());
      stream.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    EXPECT_TRUE(Decode(*method, out.str()) == data);
  }
}

TEST(CodersTest, DecoderStreamOverEmptyInputEndsAtFirstRead) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto method = MakeMethodForId(m.id);
    std::istringstream empty;
    compression_decoder_stream stream(method->Decoder(), method->DecoderSettings(), empty);
    // For every method, including store, the first get on empty input returns eof.
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  }
}

TEST(CodersTest, DamagedOrTruncatedDataEndsEarlyWithoutError) {
  const std::string data = RandomBytes(100000, 5) + TextBytes(100000);
  for (const auto& m : kMethods) {
    // Store is skipped, since only the compressing methods are expected to stop early on broken
    // data.
    if (m.id == 0) continue;
    SCOPED_TRACE(m.name);
    auto method = MakeMethodForId(m.id);
    const std::string encoded = Encode(*method, data);
    const std::string truncated = Decode(*method, encoded.substr(0, encoded.size() / 2));
    EXPECT_LT(truncated.size(), data.size());
    // For bzip2 (id 12) the truncated output only has to be shorter than the input. It does not
    // have to match the input's prefix.
    EXPECT_TRUE(data.compare(0, truncated.size(), truncated) == 0 || m.id == 12);
    std::string damaged = encoded;
    // Inverts 64 bytes starting a third of the way into the encoded data.
    for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
    EXPECT_FALSE(Decode(*method, damaged) == data);
  }
}

TEST(CodersTest, MethodSettingsAreNormalised) {
  Bzip2Method bzip2;
  // EncoderSettings returns the properties with out-of-range values limited: a block size of 12
  // becomes 9 and a work factor of -5 becomes 0. An in-range work factor of 30 is kept.
  bzip2.encoder_properties.block_size = 12;
  bzip2.encoder_properties.work_factor = -5;
  auto& clamped = dynamic_cast<bzip2_encoder_properties&>(bzip2.EncoderSettings());
  EXPECT_EQ(clamped.block_size, 9);
  EXPECT_EQ(clamped.work_factor, 0);
  bzip2.encoder_properties.work_factor = 30;
  EXPECT_EQ(dynamic_cast<bzip2_encoder_properties&>(bzip2.EncoderSettings()).work_factor, 30);

  DeflateMethod deflate;
  deflate.encoder_properties.compression_level = 12;
  EXPECT_EQ(dynamic_cast<deflate_encoder_properties&>(deflate.EncoderSettings()).compression_level, 9);
  LzmaMethod lzma;
  // An lzma level of -3 comes back as 5, not as the nearest bound. The multithreading flag is left
  // as it was set.
  lzma.encoder_properties.compression_level = -3;
  lzma.encoder_properties.is_multithreaded = false;
  auto& lzma_props = dynamic_cast<lzma_encoder_properties&>(lzma.EncoderSettings());
  EXPECT_EQ(lzma_props.compression_level, 5);
  EXPECT_FALSE(lzma_props.is_multithreaded);

  EXPECT_EQ(StoreMethod().DescribeMethod(), (MethodTag{0, 10}));
  EXPECT_EQ(DeflateMethod().DescribeMethod(), (MethodTag{8, 20}));
  EXPECT_EQ(Bzip2Method().DescribeMethod(), (MethodTag{12, 46}));
  EXPECT_EQ(LzmaMethod().DescribeMethod(), (MethodTag{14, 63}));
  // An unknown id yields no method.
  EXPECT_EQ(MakeMethodForId(99), nullptr);
}

TEST(CodersTest, Bzip2EncoderHandsTheWorkFactorToTheLibrary) {
  bzip2_encoder encoder;
  std::ostringstream out;
  bzip2_encoder_properties props;
  encoder.start(out, props);
  // With default bzip2 properties, the encoder reports a work factor of 30 once started.
  EXPECT_EQ(encoder.work_factor(), 30);
}

TEST(CodersTest, CodersRestartForNewData) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto method = MakeMethodForId(m.id);
    const std::string first = TextBytes(40000);
    const std::string second = RandomBytes(1000, 2);
    const std::string a = Encode(*method, first);
    const std::string b = Encode(*method, second);
    EXPECT_TRUE(Decode(*method, a) == first);
    EXPECT_TRUE(Decode(*method, b) == second);
  }
}

TEST(LzmaCoderTest, EncodedDataStartsWithTheZipLzmaHeader) {
  LzmaMethod method;
  const std::string encoded = Encode(method, TextBytes(1000));
  ASSERT_GE(encoded.size(), 9u);
  // Both a non-empty and an empty input begin with the same four header bytes.
  EXPECT_EQ(encoded.substr(0, 4), std::string("\x09\x16\x05\x00", 4));
  const std::string empty = Encode(method, "");
  EXPECT_EQ(empty.substr(0, 4), std::string("\x09\x16\x05\x00", 4));
  EXPECT_GT(empty.size(), 9u);  // the SDK's flush bytes follow the header
  EXPECT_EQ(method.Encoder()->total_out(), empty.size());
}

TEST(LzmaCoderTest, DecoderReadsFivePropertyBytesWhateverTheHeaderSays) {
  LzmaMethod method;
  const std::string data = TextBytes(70000);
  std::string encoded = Encode(method, data);
  // Overwrites the third header byte. The decoder must still take the same five property bytes and
  // decode the data.
  encoded[2] = 10;
  EXPECT_TRUE(Decode(method, encoded).substr(0, data.size()) == data);
  // A header that cannot be read in full gives no data.
  EXPECT_EQ(Decode(method, encoded.substr(0, 7)), "");
}

// The dictionary size comes from the data's header; a hostile header must
// not make the decoder reserve gigabytes.
TEST(LzmaCoderTest, DictionaryIsBoundedByTheDataSizeAndAMaximum) {
  LzmaMethod method;
  const std::string data = TextBytes(70000);
  std::string encoded = Encode(method, data);
  encoded.replace(5, 4, "\xFF\xFF\xFF\xFF");  // after lc/lp/pb: a dictionary of 4 GiB - 1
  const std::size_t before = CoderMemoryInUse();
  // Told the size of the data, the decoder reserves about that much and decodes it whole.
  method.Decoder()->expect_output_size(static_cast<std::uint32_t>(data.size()));
  {
    std::istringstream in(encoded);
    compression_decoder_stream decoder(method.Decoder(), method.DecoderSettings(), in);
    // The header asks for a dictionary of almost 4 GiB, yet less than 1 MiB of extra coder memory
    // may be in use.
    EXPECT_LT(CoderMemoryInUse() - before, 1u << 20);
    std::string decoded(data.size(), '\0');
    decoder.read(decoded.data(), static_cast<std::streamsize>(decoded.size()));
    EXPECT_TRUE(decoded == data);
  }
  // Without a size, or with one that would need more than the largest
  // dictionary of the SDK's levels, the data is refused.
  for (std::uint32_t size : {0xFFFFFFFFu, 100u << 20}) {
    method.Decoder()->expect_output_size(size);
    EXPECT_EQ(Decode(method, encoded), "");
  }
  // An ordinary header decodes without being told the size.
  LzmaMethod plain;
  EXPECT_TRUE(Decode(plain, Encode(plain, data)).substr(0, data.size()) == data);
}

// Writing an archive encodes entry after entry; a finished encoder must give
// back its library state and buffers, or a large archive holds them all.
TEST(CodersTest, FinishedEncodersHoldNoMemory) {
  const std::size_t before = CoderMemoryInUse();
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    auto method = MakeMethodForId(m.id);
    // Lowers the lzma level to 1 for this test; the other methods keep their default settings.
    if (auto* lzma = dynamic_cast<LzmaMethod*>(method.get())) lzma->encoder_properties.compression_level = 1;
    std::ostringstream out;
    {
      compression_encoder_stream stream(method->Encoder(), out, method->EncoderSettings());
      if (m.id != 0) {
        // Store is skipped here because it allocates no library state.
        EXPECT_GT(CoderMemoryInUse(), before) << "the library state is counted";
      }
      const std::string data = TextBytes(100000);
      stream.write(data.data(), static_cast<std::streamsize>(data.size()));
      stream.flush();
      // These checks run after flush but before the stream is destroyed. Flushing alone must bring
      // memory back to the starting count and leave no chunk buffer.
      EXPECT_EQ(CoderMemoryInUse(), before);
      EXPECT_EQ(method->Encoder()->chunk_begin(), nullptr);
    }
    // The totals outlive the released state.
    EXPECT_EQ(method->Encoder()->total_in(), 100000u);
    EXPECT_EQ(method->Encoder()->total_out(), out.str().size());
    EXPECT_TRUE(Decode(*method, out.str()).substr(0, 100000) == TextBytes(100000));
  }
}

TEST(LzmaCoderTest, DataEndingExactlyAtABufferEndFinishesWithAnEmptyPush) {
  std::ostringstream out;
  lzma_encoder_properties small;
  small.compression_level = 1;
  lzma_encoder encoder;
  encoder.start(out, small);
  std::string data;
  // Fills each of three chunks exactly from chunk_begin to chunk_end. The data therefore ends on a
  // chunk boundary, and the explicit empty push is what ends it.
  for (int buffers = 0; buffers < 3; ++buffers) {
    char* begin = encoder.chunk_begin();
    ASSERT_NE(begin, nullptr);
    const auto size = static_cast<std::size_t>(encoder.chunk_end() - begin);
    const std::string piece = TextBytes(size);
    std::memcpy(begin, piece.data(), size);
    data += piece;
    encoder.push_chunk(size);
  }
  encoder.push_chunk(0);
  encoder.finish();
  EXPECT_EQ(encoder.total_in(), data.size());
  EXPECT_EQ(encoder.total_out(), out.str().size());
  LzmaMethod method;
  EXPECT_TRUE(Decode(method, out.str()).substr(0, data.size()) == data);
}

TEST(LzmaCoderTest, DestroyingAnEncoderWaitingForInputDoesNotHang) {
  std::ostringstream out;
  lzma_encoder_properties small;  // a small dictionary keeps the SDK's buffers small
  small.compression_level = 1;
  {
    lzma_encoder encoder;
    encoder.start(out, small);
    ASSERT_NE(encoder.chunk_begin(), nullptr);
    std::memset(encoder.chunk_begin(), 'a', static_cast<std::size_t>(encoder.chunk_end() - encoder.chunk_begin()));
    encoder.push_chunk(static_cast<std::size_t>(encoder.chunk_end() - encoder.chunk_begin()));
  }  // destroyed while its thread waits for the next buffer
  {
    // An encoder that is never started must be destroyable.
    lzma_encoder never_started;
  }
  {
    lzma_encoder encoder;
    encoder.start(out, small);
    encoder.finish();  // ends the data itself
    // A second finish on an already finished encoder must return.
    encoder.finish();
  }
  SUCCEED();
}

}  // namespace
}  // namespace ziparchive
