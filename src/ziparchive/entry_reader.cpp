#include "ziparchive/entry_reader.h"

#include <algorithm>
#include <cstring>
#include <streambuf>
#include <vector>

#include "platform/file_io.h"
#include "ziparchive/zip_archive.h"

namespace ziparchive {
namespace {

constexpr std::size_t kLocalFixedBytes = 30;
// The first read takes the local record's fixed part, its name (as long as
// the central record's), this much of its extra area and the data after it.
constexpr std::size_t kLocalExtraGuess = 256;
constexpr std::size_t kReadBytes = 65536;

std::uint16_t U16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

std::uint32_t U32(const char* p) { return U16(p) | (static_cast<std::uint32_t>(U16(p + 2)) << 16); }

}  // namespace

// Read-only window over the stored bytes of one entry at a time, read with
// positioned reads. No seeking, no put area.
class EntryReader::Window : public std::streambuf {
 public:
  explicit Window(const ravo::platform::InputFile& file) : file_(file), buffer_(kReadBytes) {}

  // Reads the local record at `central.local_offset` and stands at the start
  // of the entry's data. False when the record cannot be read or its
  // signature is wrong: no data position can be trusted then.
  bool Start(const CentralDirectoryRecord& central) {
    setg(nullptr, nullptr, nullptr);
    const std::uint64_t at = central.local_offset;
    const std::size_t want = std::min<std::uint64_t>(
        buffer_.size(), kLocalFixedBytes + central.name.size() + kLocalExtraGuess + central.compressed_size);
    const long long got = file_.ReadAt(at, buffer_.data(), want);
    if (got < static_cast<long long>(kLocalFixedBytes) || U32(buffer_.data()) != kLocalSignature) return false;
    const std::uint64_t header = kLocalFixedBytes + U16(buffer_.data() + 26) + U16(buffer_.data() + 28);
    // A record whose name and extra area run past the end of the file is cut short.
    if (at + header > file_.size()) return false;
    next_ = at + header;
    end_ = next_ + central.compressed_size;
    if (header < static_cast<std::uint64_t>(got)) {
      const std::uint64_t inBuffer = std::min<std::uint64_t>(static_cast<std::uint64_t>(got) - header, end_ - next_);
      char* begin = buffer_.data() + header;
      setg(begin, begin, begin + inBuffer);
      next_ += inBuffer;
    }
    return true;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (next_ >= end_) return traits_type::eof();
    const long long got = file_.ReadAt(next_, buffer_.data(), std::min<std::uint64_t>(buffer_.size(), end_ - next_));
    if (got <= 0) return traits_type::eof();
    next_ += static_cast<std::uint64_t>(got);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  // Large reads go straight from the file into the caller's memory.
  std::streamsize xsgetn(char* out, std::streamsize count) override {
    std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), count);
    if (done > 0) {
      std::memcpy(out, gptr(), static_cast<std::size_t>(done));
      gbump(static_cast<int>(done));
    }
    while (done < count) {
      const std::streamsize rest = count - done;
      if (rest < static_cast<std::streamsize>(buffer_.size())) {
        if (underflow() == traits_type::eof()) break;
        const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), rest);
        std::memcpy(out + done, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
        continue;
      }
      if (next_ >= end_) break;
      const long long got =
          file_.ReadAt(next_, out + done, static_cast<std::size_t>(std::min<std::uint64_t>(rest, end_ - next_)));
      if (got <= 0) break;
      next_ += static_cast<std::uint64_t>(got);
      done += static_cast<std::streamsize>(got);
    }
    return done;
  }

 private:
  const ravo::platform::InputFile& file_;
  std::vector<char> buffer_;
  std::uint64_t next_ = 0;  // file offset of the next read
  std::uint64_t end_ = 0;   // file offset where the entry's stored bytes end
};

EntryReader::EntryReader(const ZipArchive& archive) : archive_(archive) {}

EntryReader::~EntryReader() = default;

std::istream* EntryReader::Open(const ZipArchiveEntry& entry) {
  Close();
  const ravo::platform::InputFile* file = archive_.File();
  if (file == nullptr || !entry.DataIsInFile() || entry.DataUnreadable()) return nullptr;
  if (!window_) {
    window_ = std::make_unique<Window>(*file);
    raw_ = std::make_unique<std::istream>(window_.get());
  }
  raw_->clear();
  if (!window_->Start(entry.CentralRecord())) return nullptr;
  const auto& central = entry.CentralRecord();
  if (!MakeDecodingStreams(central, entry.Password(), entry.CryptCheckByte(), *raw_, decoding_,
                           MethodFor(central.method))) {
    return nullptr;
  }
  return decoding_.top;
}

std::shared_ptr<ICompressionMethod> EntryReader::MethodFor(std::uint16_t method_id) {
  for (const auto& [id, method] : methods_) {
    if (id == method_id) return method;
  }
  auto method = MakeMethodForId(method_id);
  if (method) methods_.emplace_back(method_id, method);
  return method;
}

void EntryReader::Close() { decoding_ = DecodingStreams{}; }

}  // namespace ziparchive
