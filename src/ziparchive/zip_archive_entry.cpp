#include "ziparchive/zip_archive_entry.h"

#include <algorithm>

#include "ziparchive/stream_adapters.h"
#include "ziparchive/zip_archive.h"
#include "ziparchive/zip_crypto.h"

namespace ziparchive {
namespace {

constexpr std::uint16_t kVersionMadeBy = 63;
constexpr std::uint16_t kDirectoryVersion = 20;

}  // namespace

bool ZipArchiveEntry::IsUsableName(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c != '/' && c != '\\'; });
}

std::shared_ptr<ZipArchiveEntry> ZipArchiveEntry::MakeNew(ZipArchive* archive, const std::string& name) {
  if (!IsUsableName(name)) return nullptr;
  std::shared_ptr<ZipArchiveEntry> entry(new ZipArchiveEntry(archive));
  entry->pending_ = true;
  entry->ApplyAttributes(kAttributeArchive);
  entry->central_.version_needed = 10;
  entry->central_.version_made_by = kVersionMadeBy;
  const DosDateTime now = DosDateTimeNow();
  entry->central_.mod_time = now.time;
  entry->central_.mod_date = now.date;
  entry->central_.method = 0;
  entry->AssignPath(name);
  return entry;
}

std::shared_ptr<ZipArchiveEntry> ZipArchiveEntry::FromCentralRecord(ZipArchive* archive,
                                                                     const CentralDirectoryRecord& record) {
  if (!IsUsableName(record.name)) return nullptr;
  std::shared_ptr<ZipArchiveEntry> entry(new ZipArchiveEntry(archive));
  entry->central_ = record;
  entry->stored_name_ = record.name;
  entry->in_archive_ = true;
  entry->AssignPath(record.name);
  const std::string& path = entry->central_.name;
  entry->ApplyAttributes(!path.empty() && path.back() == '/' ? kAttributeDirectory : kAttributeArchive);
  return entry;
}

void ZipArchiveEntry::AssignPath(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::uint32_t kind = !path.empty() && path.back() == '/' ? kAttributeDirectory : kAttributeArchive;
  path.erase(0, path.find_first_not_of('/'));
  std::string collapsed;
  for (char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  central_.name = collapsed;
  ApplyAttributes(kind);
}

void ZipArchiveEntry::ApplyAttributes(std::uint32_t requested) {
  const std::uint32_t old = central_.external_attributes;
  std::uint32_t next = old | requested;
  std::string& path = central_.name;
  if ((old & kAttributeDirectory) && (next & kAttributeArchive)) {
    next &= ~kAttributeDirectory;
    if (!path.empty() && path.back() == '/') path.pop_back();
  } else if ((old & kAttributeArchive) && (next & kAttributeDirectory)) {
    next &= ~kAttributeArchive;
    if (path.empty() || path.back() != '/') path += '/';
  }
  central_.external_attributes = next;
  if (next & kAttributeDirectory) {
    central_.crc32 = 0;
    central_.compressed_size = 0;
    central_.uncompressed_size = 0;
  }
}

void ZipArchiveEntry::LoadLocalRecord() {
  if (in_archive_ && !local_prepared_ && archive_ != nullptr && archive_->Input() != nullptr) {
    std::istream& in = *archive_->Input();
    in.clear();
    in.seekg(central_.local_offset);
    local_readable_ = !in.fail() && local_.ReadFrom(in);
    data_position_ = in.tellg();
    in.clear();
    local_prepared_ = true;
  }
  local_.CopyFromCentral(central_);
}

std::streamoff ZipArchiveEntry::LocateData() {
  if (!local_prepared_) LoadLocalRecord();
  if (archive_ != nullptr && archive_->Input() != nullptr) {
    archive_->Input()->clear();
    archive_->Input()->seekg(data_position_);
  }
  return data_position_;
}

std::shared_ptr<std::istream> ZipArchiveEntry::OpenStoredBytes() {
  if (stored_bytes_) return stored_bytes_;
  if (encoded_) {
    encoded_->clear();
    stored_bytes_ = std::make_shared<isubstream>(*encoded_, 0, kWindowToEnd);
  } else if (in_archive_ && archive_ != nullptr && archive_->Input() != nullptr) {
    LocateData();
    stored_bytes_ = std::make_shared<isubstream>(*archive_->Input(), data_position_, central_.compressed_size);
  }
  return stored_bytes_;
}

std::istream* ZipArchiveEntry::OpenDataStream() {
  if (central_.version_needed > kMaxVersionNeeded) return nullptr;
  if (raw_window_ || crypto_stream_) return nullptr;
  // Data attached for the next save cannot be read back before it is
  // encoded; an entry created since opening has nothing in the file.
  if (pending_) return nullptr;
  const bool encrypted = (central_.flags & kFlagEncrypted) != 0;
  if (encrypted && password_.empty()) return nullptr;

  std::shared_ptr<std::istream> window;
  if (encoded_) {
    encoded_->clear();
    window = std::make_shared<isubstream>(*encoded_, 0, central_.compressed_size);
  } else if (in_archive_ && archive_ != nullptr && archive_->Input() != nullptr) {
    LocateData();
    // A local record that cannot be read gives no data position to trust.
    if (!local_readable_) return nullptr;
    window = std::make_shared<isubstream>(*archive_->Input(), data_position_, central_.compressed_size);
  } else {
    return nullptr;
  }
  raw_window_ = window;
  std::istream* current = raw_window_.get();

  if (encrypted) {
    auto crypto = std::make_shared<zip_cryptostream>(*current);
    crypto->setup(password_, CryptCheckByte());
    if (!crypto->read_header()) {
      DropStreams();
      return nullptr;
    }
    crypto_stream_ = crypto;
    current = crypto_stream_.get();
  }

  if (central_.method == StoreMethod::kTag.method_id) return current;
  auto method = MakeMethodForId(central_.method);
  if (!method) {
    // Undecoded bytes of an unknown method would only fail the reader's
    // checks later; giving no stream says so at once.
    DropStreams();
    return nullptr;
  }
  method->Decoder()->expect_output_size(central_.uncompressed_size);
  data_stream_ = std::make_shared<compression_decoder_stream>(method->Decoder(), method->DecoderSettings(), *current);
  return data_stream_.get();
}

void ZipArchiveEntry::DropStreams() {
  data_stream_.reset();
  crypto_stream_.reset();
  raw_window_.reset();
}

std::uint8_t ZipArchiveEntry::CryptCheckByte() const {
  if (central_.flags & kFlagDataDescriptor) return static_cast<std::uint8_t>(central_.mod_time >> 8);
  return static_cast<std::uint8_t>(central_.crc32 >> 24);
}

bool ZipArchiveEntry::AttachSource(std::istream* source, std::shared_ptr<ICompressionMethod> method,
                                   AttachMode mode) {
  if (source_ != nullptr && pending_ && mode_ != kEncodeNow) {
    central_.crc32 = 0;
    central_.compressed_size = 0;
    central_.uncompressed_size = 0;
    if (encoded_) encoded_->clear();
  }
  source_ = source;
  source_start_ = source != nullptr ? source->tellg() : std::streampos(-1);
  source_read_ = false;
  failed_ = false;
  // Without a method the data is stored as it is.
  method_ = method ? std::move(method) : std::make_shared<StoreMethod>();
  pending_ = true;
  mode_ = mode;
  central_.method = method_->DescribeMethod().method_id;
  if (source != nullptr && mode == kEncodeNow) {
    auto buffer = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    const bool encoded = EncodeSource(*source, *buffer);
    source_ = nullptr;
    stored_bytes_.reset();
    if (!encoded) {
      // Still pending, so that no save can pass the entry off as empty.
      failed_ = true;
      return false;
    }
    encoded_ = buffer;
    pending_ = false;
  }
  return true;
}

bool ZipArchiveEntry::EncodeSource(std::istream& source, std::ostream& output) {
  std::unique_ptr<zip_cryptostream> crypto;
  std::ostream* target = &output;
  if (!password_.empty()) {
    central_.flags |= kFlagEncrypted;
    // The header's check byte is taken from the CRC-32 of the data, so the
    // data is read twice; a source that cannot go back gives up here.
    if (!(central_.flags & kFlagDataDescriptor) && !ComputeSourceCrc()) return false;
    const std::uint8_t check = CryptCheckByte();
    crypto = std::make_unique<zip_cryptostream>(output);
    crypto->setup(password_, check);
    target = crypto.get();
  }
  crc32stream crc(source);
  {
    compression_encoder_stream encoder(method_->Encoder(), *target, method_->EncoderSettings());
    copy_stream_chunked(crc, static_cast<std::ostream&>(encoder), kCopyChunkSize);
    encoder.flush();
  }
  // The header goes out even when the data is empty.
  if (crypto) crypto->flush();
  const auto& coder = *method_->Encoder();
  local_.uncompressed_size = coder.total_in();
  local_.compressed_size = coder.total_out() + (crypto ? static_cast<std::uint32_t>(kCryptHeaderSize) : 0);
  local_.crc32 = crc.get_crc32();
  central_.CopyFromLocal(local_);
  RaiseVersionNeeded();
  local_.version_needed = central_.version_needed;
  local_.flags = central_.flags;
  return true;
}

void ZipArchiveEntry::RaiseVersionNeeded() {
  const std::uint16_t wanted =
      IsDirectory() ? kDirectoryVersion : (method_ ? method_->DescribeMethod().version_needed : std::uint16_t{10});
  central_.version_needed = std::max(central_.version_needed, wanted);
}

bool ZipArchiveEntry::ComputeSourceCrc() {
  if (IsDirectory() || source_ == nullptr || !pending_) return true;
  const std::streampos position = source_->tellg();
  if (position == std::streampos(-1)) return false;
  crc32stream crc(*source_);
  nullstream sink;
  copy_stream_chunked(static_cast<std::istream&>(crc), static_cast<std::ostream&>(sink), kCopyChunkSize);
  source_->clear();
  source_->seekg(position);
  if (source_->fail()) return false;
  central_.crc32 = crc.get_crc32();
  return true;
}

bool ZipArchiveEntry::WriteLocalPart(std::ostream& output) {
  enum class Data { kNone, kDeferred, kStored } data = Data::kNone;
  if (IsDirectory()) {
    data = Data::kNone;
  } else if (source_ != nullptr && pending_) {
    data = Data::kDeferred;
  } else if (!pending_) {
    data = Data::kStored;
  }
  // An attach that could not encode leaves nothing true to write.
  if (failed_) return false;
  if (data == Data::kDeferred) {
    // With a data descriptor the local record is not rewritten after the
    // encoding, so it must carry the flag and version the encoding sets.
    if (!password_.empty()) central_.flags |= kFlagEncrypted;
    RaiseVersionNeeded();
  }
  LoadLocalRecord();
  if (data == Data::kNone) {
    // Nothing follows the record, so it must claim nothing: no sizes, and no
    // compression method either, since even empty deflate data is two bytes
    // that readers would look for.
    central_.crc32 = central_.compressed_size = central_.uncompressed_size = 0;
    central_.method = StoreMethod::kTag.method_id;
    local_.CopyFromCentral(central_);
  }
  local_position_ = output.tellp();
  if (local_position_ < 0) return false;
  const bool descriptor = (central_.flags & kFlagDataDescriptor) != 0;
  if (descriptor) local_.crc32 = local_.compressed_size = local_.uncompressed_size = 0;
  local_.WriteTo(output);

  if (data == Data::kDeferred) {
    // A retried save encodes the source again from where it was attached;
    // a source that cannot go back has nothing left to give.
    if (source_read_ && source_start_ == std::streampos(-1)) return false;
    source_->clear();
    if (source_start_ != std::streampos(-1)) source_->seekg(source_start_);
    source_read_ = true;
    if (source_->fail() || !EncodeSource(*source_, output)) return false;
    if (descriptor) {
      local_.WriteDescriptor(output);
    } else {
      const std::streampos end = output.tellp();
      output.seekp(local_position_);
      local_.WriteTo(output);
      output.seekp(end);
    }
  } else if (data == Data::kStored) {
    // A fresh window each time, so that a failed save can be retried.
    stored_bytes_.reset();
    auto stored = OpenStoredBytes();
    const std::streamoff before = output.tellp();
    if (stored) copy_stream_chunked(*stored, output, kCopyChunkSize);
    stored_bytes_.reset();
    const std::streamoff copied = static_cast<std::streamoff>(output.tellp()) - before;
    // A short copy would leave records that promise bytes the file lacks.
    if (copied != static_cast<std::streamoff>(central_.compressed_size)) return false;
    if (descriptor) {
      local_.CopyFromCentral(central_);
      local_.WriteDescriptor(output);
    }
  } else if (descriptor) {
    // Readers that walk the local records expect the descriptor whatever
    // the entry holds.
    local_.WriteDescriptor(output);
  }
  return output.good();
}

void ZipArchiveEntry::WriteCentralRecord(std::ostream& output) {
  central_.local_offset = static_cast<std::uint32_t>(local_position_);
  central_.WriteTo(output);
}

}  // namespace ziparchive
