#include "ziparchive/zip_archive.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "platform/file_io.h"

namespace ziparchive {
namespace {

constexpr std::streamoff kScanBlock = 65536;
constexpr std::streamoff kMaxOffset = std::numeric_limits<std::uint32_t>::max();

std::filesystem::path ToPath(const std::u16string& path) { return std::filesystem::path(path); }

// No complete end record was found: the stream is a zip cut short when an
// end record begins too close to its end to be whole, or when it starts
// with a local record (data, but nothing that lists it).
bool IsCutOffZip(std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return false;
  const std::streamoff tail = std::min<std::streamoff>(size, 21);
  in.seekg(size - tail);
  const std::string bytes = read_fixed_string(in, static_cast<std::size_t>(tail));
  const char signature[4] = {'P', 'K', 5, 6};
  if (bytes.find(std::string(signature, 4)) != std::string::npos) return true;
  in.clear();
  in.seekg(0);
  LocalFileRecord first;
  const bool local = first.ReadFrom(in);
  in.clear();
  return local;
}

}  // namespace

ZipArchive::~ZipArchive() {
  entries_.clear();
  ReleaseInput();
}

std::shared_ptr<ZipArchive> ZipArchive::FromStream(std::istream* stream, bool owns) {
  std::shared_ptr<ZipArchive> archive(new ZipArchive());
  archive->input_ = stream;
  archive->owns_input_ = owns;
  if (stream == nullptr) return archive;
  stream->clear();
  stream->seekg(-18, std::ios::end);
  if (archive->ScanForSignature(kEocdSignature, true)) {
    // A damaged archive must not pass for an empty one.
    if (!archive->end_record_.ReadFrom(*stream)) return nullptr;
    archive->has_end_record_ = true;
  } else if (IsCutOffZip(*stream)) {
    return nullptr;
  }
  archive->LoadCentralDirectory();
  return archive;
}

// Same result as trying every position with a 4-byte read, stepping one
// byte at a time, but reads the file in blocks.
bool ZipArchive::ScanForSignature(std::uint32_t signature, bool backwards) {
  std::istream& in = *input_;
  if (in.fail()) return false;
  const std::streamoff start = in.tellg();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (start < 0 || size < 0 || in.fail()) {
    in.setstate(std::ios::failbit);
    return false;
  }
  const unsigned char pattern[4] = {static_cast<unsigned char>(signature), static_cast<unsigned char>(signature >> 8),
                                    static_cast<unsigned char>(signature >> 16),
                                    static_cast<unsigned char>(signature >> 24)};
  std::string block;
  // Callers keep candidate + 4 within the loaded block, which ends at or
  // before the end of the file.
  auto matches_at = [&](std::streamoff lo, std::streamoff candidate) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data()) + (candidate - lo);
    return std::equal(pattern, pattern + 4, p);
  };
  auto load = [&](std::streamoff lo, std::streamoff hi_exclusive) {
    in.clear();
    in.seekg(lo);
    block.assign(static_cast<std::size_t>(hi_exclusive - lo), '\0');
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    block.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  };
  if (backwards) {
    for (std::streamoff hi = start; hi >= 0;) {
      const std::streamoff lo = std::max<std::streamoff>(0, hi - kScanBlock + 1);
      load(lo, std::min(size, hi + 4));
      for (std::streamoff candidate = hi; candidate >= lo; --candidate) {
        if (candidate - lo + 4 <= static_cast<std::streamoff>(block.size()) && matches_at(lo, candidate)) {
          in.clear();
          in.seekg(candidate);
          return true;
        }
      }
      hi = lo - 1;
    }
  } else {
    for (std::streamoff lo = start; lo + 4 <= size; lo += kScanBlock) {
      load(lo, std::min(size, lo + kScanBlock + 3));
      for (std::streamoff candidate = lo; candidate < lo + kScanBlock; ++candidate) {
        if (candidate - lo + 4 > static_cast<std::streamoff>(block.size())) break;
        if (matches_at(lo, candidate)) {
          in.clear();
          in.seekg(candidate);
          return true;
        }
      }
    }
  }
  // Like the byte-wise scan, a miss leaves the stream failed.
  in.setstate(std::ios::failbit);
  return false;
}

void ZipArchive::LoadCentralDirectory() {
  if (input_ == nullptr || !has_end_record_) return;
  std::istream& in = *input_;
  in.clear();
  in.seekg(end_record_.central_directory_offset);
  if (in.fail()) {
    in.clear();
    return;
  }
  for (;;) {
    CentralDirectoryRecord record;
    if (!record.ReadFrom(in)) break;
    // Reading the record leaves the stream where the next one starts; making
    // the entry does not move it.
    if (auto entry = ZipArchiveEntry::FromCentralRecord(this, record)) entries_.push_back(std::move(entry));
  }
}

std::shared_ptr<ZipArchiveEntry> ZipArchive::FindEntry(const std::string& name) const {
  for (const auto& entry : entries_) {
    if (entry->EntryPath() == name) return entry;
  }
  return nullptr;
}

std::shared_ptr<ZipArchiveEntry> ZipArchive::AddNewEntry(const std::string& name) {
  if (FindEntry(name)) return nullptr;
  auto entry = ZipArchiveEntry::MakeNew(this, name);
  if (entry) entries_.push_back(entry);
  return entry;
}

void ZipArchive::DeleteEntry(const std::string& name) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& entry) { return entry->EntryPath() == name; });
  if (it != entries_.end()) entries_.erase(it);
}

bool ZipArchive::WriteArchive(std::ostream& output) {
  const std::streamoff start = output.tellp();
  if (start < 0) return false;
  for (const auto& entry : entries_) {
    if (!entry->WriteLocalPart(output)) return false;
    if (entry->LocalRecordPosition() - start > kMaxOffset) return false;
  }
  const std::streamoff central_start = static_cast<std::streamoff>(output.tellp()) - start;
  for (const auto& entry : entries_) entry->WriteCentralRecord(output);
  const std::streamoff central_end = static_cast<std::streamoff>(output.tellp()) - start;
  if (central_start < 0 || central_end > kMaxOffset) return false;

  end_record_.signature = kEocdSignature;
  end_record_.disk_number = 0;
  end_record_.central_directory_disk = 0;
  // The format counts entries in 16 bits; readers go by the records.
  end_record_.entries_on_disk = static_cast<std::uint16_t>(entries_.size());
  end_record_.entries_total = static_cast<std::uint16_t>(entries_.size());
  end_record_.central_directory_offset = static_cast<std::uint32_t>(central_start);
  end_record_.central_directory_size = static_cast<std::uint32_t>(central_end - central_start);
  end_record_.WriteTo(output);
  return output.good();
}

void ZipArchive::ReleaseInput() {
  if (owns_input_) delete input_;
  input_ = nullptr;
  file_ = nullptr;
  owns_input_ = false;
}

std::shared_ptr<ZipArchive> open_zip_file(const std::u16string& path) {
  std::filesystem::path file;
  try {
    file = ToPath(path);
  } catch (const std::exception&) {
    throw std::runtime_error("cannot open zip file");
  }
  using ravo::platform::InputFileStream;
  using ravo::platform::ReadFileStatus;
  auto stream = std::make_unique<InputFileStream>(file);
  // A missing file is created empty, once; a link to nothing is left alone,
  // since creating its target would write wherever it points.
  if (stream->status() == ReadFileStatus::kMissing && !stream->file().dangling_link() &&
      ravo::platform::MakePrivateFile(file)) {
    stream = std::make_unique<InputFileStream>(file);
  }
  if (stream->status() != ReadFileStatus::kOk) throw std::runtime_error("cannot open zip file");
  const ravo::platform::InputFile* opened = &stream->file();
  auto archive = ZipArchive::FromStream(stream.release(), true);
  if (!archive) throw std::runtime_error("cannot open zip file: its end record is cut off");
  archive->file_ = opened;
  return archive;
}

void save_zip_file(std::shared_ptr<ZipArchive>& archive, const std::u16string& path) {
  std::filesystem::path target;
  try {
    target = ToPath(path);
  } catch (const std::exception&) {
    throw std::runtime_error("cannot save zip file");
  }
  // A replaced archive keeps who may read it; a new one is its owner's alone,
  // since it may hold the program's private store.
  // Only the archive's own file counts: a link's target or another user's
  // file at the path is not looked at, and the new file is private.
  mode_t mode = 0600;
  std::error_code ec;
  const auto existing = std::filesystem::symlink_status(target, ec);
  if (!ec && std::filesystem::is_regular_file(existing) && ravo::platform::OddEntryAt(target).empty()) {
    mode = static_cast<mode_t>(existing.permissions() & std::filesystem::perms::all);
  }
  // The old file is replaced only by a complete, flushed archive, in one
  // rename. It happens while the archive's input is still open, which POSIX
  // allows, so a failed save leaves the archive object usable as well.
  ravo::platform::AtomicFileWriter writer(target, mode);
  if (!writer.ok() || !archive->WriteArchive(writer.stream()) || !writer.Commit()) {
    throw std::runtime_error("cannot save zip file");
  }
  archive->ReleaseInput();
  archive.reset();
}

}  // namespace ziparchive
