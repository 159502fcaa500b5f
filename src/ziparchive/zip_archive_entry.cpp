#include "ziparchive/zip_archive_entry.h"

#include <algorithm>

#include "ziparchive/stream_adapters.h"
#include "ziparchive/zip_archive.h"
#include "ziparchive/zip_crypto.h"

namespace ziparchive {
namespace {

constexpr std::uint16_t kVersionMadeBy = 63;
constexpr std::uint16_t kDirectoryVersion = 20;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;

}  // namespace

struct ZipArchiveEntry::Work {
  std::shared_ptr<std::istream> stored_bytes;
  std::shared_ptr<std::istream> raw_window;
  DecodingStreams decoding;
  std::shared_ptr<std::stringstream> encoded;
  std::istream* source = nullptr;
  std::streampos source_start = std::streampos(-1);
  std::shared_ptr<ICompressionMethod> method;
  AttachMode mode = kEncodeNow;
  bool local_prepared = false;
  bool local_readable = false;
  bool source_read = false;  // a save has read the deferred source
  bool failed = false;       // the last attach could not encode its source
  LocalFileRecord local;
  std::streamoff data_position = 0;
  std::streamoff local_position = 0;
  std::string password;
};

ZipArchiveEntry::ZipArchiveEntry(MakeSharedKey, ZipArchive* archive) : archive_(archive) {}
ZipArchiveEntry::~ZipArchiveEntry() = default;

ZipArchiveEntry::Work& ZipArchiveEntry::work() {
  if (!work_) work_ = std::make_unique<Work>();
  return *work_;
}

const std::string& ZipArchiveEntry::Password() const {
  static const std::string kNone;
  return work_ ? work_->password : kNone;
}

void ZipArchiveEntry::SetPassword(std::string password) { work().password = std::move(password); }

std::streamoff ZipArchiveEntry::LocalRecordPosition() const { return work_ ? work_->local_position : 0; }

const std::string& ZipArchiveEntry::StoredName() const {
  static const std::string kNone;
  if (!in_archive_) return kNone;
  return stored_name_differs_ ? stored_name_ : central_.name;
}

bool ZipArchiveEntry::NeedsZip64() const {
  if (central_.compressed_size != kZip64Marker && central_.uncompressed_size != kZip64Marker &&
      central_.local_offset != kZip64Marker) {
    return false;
  }
  return std::any_of(central_.extra_fields.begin(), central_.extra_fields.end(),
                     [](const ExtraFieldRecord& field) { return field.tag == kZip64ExtraTag; });
}

bool ZipArchiveEntry::DataUnreadable() const {
  if (central_.version_needed > kMaxVersionNeeded || NeedsZip64()) return true;
  // Data attached for the next save cannot be read back before it is
  // encoded; an entry created since opening has nothing in the file.
  if (pending_) return true;
  return (central_.flags & kFlagEncrypted) != 0 && Password().empty();
}

bool ZipArchiveEntry::DataIsInFile() const { return in_archive_ && !pending_ && !(work_ && work_->encoded); }

std::uint8_t CryptCheckByteOf(const CentralDirectoryRecord& central) {
  if (central.flags & kFlagDataDescriptor) return static_cast<std::uint8_t>(central.mod_time >> 8);
  return static_cast<std::uint8_t>(central.crc32 >> 24);
}

bool MakeDecodingStreams(const CentralDirectoryRecord& central, const std::string& password, std::uint8_t check_byte,
                         std::istream& raw, DecodingStreams& out, std::shared_ptr<ICompressionMethod> method) {
  out = DecodingStreams{};
  std::istream* current = &raw;
  if (central.flags & kFlagEncrypted) {
    auto crypto = std::make_shared<zip_cryptostream>(raw);
    crypto->setup(password, check_byte);
    if (!crypto->read_header()) return false;
    out.crypto = crypto;
    current = crypto.get();
  }
  if (central.method != StoreMethod::kTag.method_id) {
    if (!method) method = MakeMethodForId(central.method);
    // Undecoded bytes of an unknown method would only fail the reader's
    // checks later; giving no stream says so at once.
    if (!method) {
      out = DecodingStreams{};
      return false;
    }
    method->Decoder()->expect_output_size(central.uncompressed_size);
    out.decoder = std::make_shared<compression_decoder_stream>(method->Decoder(), method->DecoderSettings(), *current);
    current = out.decoder.get();
  }
  out.top = current;
  return true;
}

bool ZipArchiveEntry::IsUsableName(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c != '/' && c != '\\'; });
}

std::shared_ptr<ZipArchiveEntry> ZipArchiveEntry::MakeNew(ZipArchive* archive, const std::string& name) {
  if (!IsUsableName(name)) return nullptr;
  auto entry = std::make_shared<ZipArchiveEntry>(MakeSharedKey{}, archive);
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
  auto entry = std::make_shared<ZipArchiveEntry>(MakeSharedKey{}, archive);
  entry->central_ = record;
  entry->in_archive_ = true;
  entry->AssignPath(record.name);
  const std::string& path = entry->central_.name;
  entry->ApplyAttributes(!path.empty() && path.back() == '/' ? kAttributeDirectory : kAttributeArchive);
  // Most stored names are already normal; only the others keep a copy.
  if (entry->central_.name != record.name) {
    entry->stored_name_ = record.name;
    entry->stored_name_differs_ = true;
  }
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
  Work& w = work();
  if (in_archive_ && !w.local_prepared && archive_ != nullptr && archive_->Input() != nullptr) {
    std::istream& in = *archive_->Input();
    in.clear();
    in.seekg(central_.local_offset);
    w.local_readable = !in.fail() && w.local.ReadFrom(in);
    w.data_position = in.tellg();
    in.clear();
    w.local_prepared = true;
  }
  w.local.CopyFromCentral(central_);
}

std::streamoff ZipArchiveEntry::LocateData() {
  Work& w = work();
  if (!w.local_prepared) LoadLocalRecord();
  if (archive_ != nullptr && archive_->Input() != nullptr) {
    archive_->Input()->clear();
    archive_->Input()->seekg(w.data_position);
  }
  return w.data_position;
}

std::shared_ptr<std::istream> ZipArchiveEntry::OpenStoredBytes() {
  Work& w = work();
  if (w.stored_bytes) return w.stored_bytes;
  if (w.encoded) {
    w.encoded->clear();
    w.stored_bytes = std::make_shared<isubstream>(*w.encoded, 0, kWindowToEnd);
  } else if (in_archive_ && archive_ != nullptr && archive_->Input() != nullptr) {
    LocateData();
    w.stored_bytes = std::make_shared<isubstream>(*archive_->Input(), w.data_position, central_.compressed_size);
  }
  return w.stored_bytes;
}

std::istream* ZipArchiveEntry::OpenDataStream() {
  if (DataUnreadable()) return nullptr;
  Work& w = work();
  if (w.raw_window || w.decoding.crypto) return nullptr;

  std::shared_ptr<std::istream> window;
  if (w.encoded) {
    w.encoded->clear();
    window = std::make_shared<isubstream>(*w.encoded, 0, central_.compressed_size);
  } else if (in_archive_ && archive_ != nullptr && archive_->Input() != nullptr) {
    LocateData();
    // A local record that cannot be read gives no data position to trust.
    if (!w.local_readable) return nullptr;
    window = std::make_shared<isubstream>(*archive_->Input(), w.data_position, central_.compressed_size);
  } else {
    return nullptr;
  }
  w.raw_window = window;
  if (!MakeDecodingStreams(central_, w.password, CryptCheckByte(), *w.raw_window, w.decoding)) {
    DropStreams();
    return nullptr;
  }
  return w.decoding.top;
}

void ZipArchiveEntry::DropStreams() {
  if (!work_) return;
  work_->decoding = DecodingStreams{};
  work_->raw_window.reset();
}

std::uint8_t ZipArchiveEntry::CryptCheckByte() const { return CryptCheckByteOf(central_); }

void ZipArchiveEntry::MarkEncryption() {
  if (Password().empty()) {
    central_.flags &= static_cast<std::uint16_t>(~kFlagEncrypted);
  } else {
    central_.flags |= kFlagEncrypted;
  }
}

bool ZipArchiveEntry::AttachSource(std::istream* source, std::shared_ptr<ICompressionMethod> method,
                                   AttachMode mode) {
  Work& w = work();
  if (w.source != nullptr && pending_ && w.mode != kEncodeNow) {
    central_.crc32 = 0;
    central_.compressed_size = 0;
    central_.uncompressed_size = 0;
    if (w.encoded) w.encoded->clear();
  }
  w.source = source;
  w.source_start = source != nullptr ? source->tellg() : std::streampos(-1);
  w.source_read = false;
  w.failed = false;
  // Without a method the data is stored as it is.
  w.method = method ? std::move(method) : std::make_shared<StoreMethod>();
  pending_ = true;
  w.mode = mode;
  central_.method = w.method->DescribeMethod().method_id;
  if (source != nullptr && mode == kEncodeNow) {
    auto buffer = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    const bool encoded = EncodeSource(*source, *buffer);
    w.source = nullptr;
    w.stored_bytes.reset();
    if (!encoded) {
      // Still pending, so that no save can pass the entry off as empty.
      w.failed = true;
      return false;
    }
    w.encoded = buffer;
    pending_ = false;
  }
  return true;
}

bool ZipArchiveEntry::EncodeSource(std::istream& source, std::ostream& output) {
  Work& w = work();
  std::unique_ptr<zip_cryptostream> crypto;
  std::ostream* target = &output;
  MarkEncryption();
  if (!w.password.empty()) {
    // The header's check byte is taken from the CRC-32 of the data, so the
    // data is read twice; a source that cannot go back gives up here.
    if (!(central_.flags & kFlagDataDescriptor) && !ComputeSourceCrc()) return false;
    const std::uint8_t check = CryptCheckByte();
    crypto = std::make_unique<zip_cryptostream>(output);
    crypto->setup(w.password, check);
    target = crypto.get();
  }
  crc32stream crc(source);
  {
    compression_encoder_stream encoder(w.method->Encoder(), *target, w.method->EncoderSettings());
    copy_stream_chunked(crc, static_cast<std::ostream&>(encoder), kCopyChunkSize);
    encoder.flush();
  }
  // The header goes out even when the data is empty.
  if (crypto) crypto->flush();
  const auto& coder = *w.method->Encoder();
  w.local.uncompressed_size = coder.total_in();
  w.local.compressed_size = coder.total_out() + (crypto ? static_cast<std::uint32_t>(kCryptHeaderSize) : 0);
  w.local.crc32 = crc.get_crc32();
  central_.CopyFromLocal(w.local);
  RaiseVersionNeeded();
  w.local.version_needed = central_.version_needed;
  w.local.flags = central_.flags;
  return true;
}

void ZipArchiveEntry::RaiseVersionNeeded() {
  const auto& method = work().method;
  const std::uint16_t wanted =
      IsDirectory() ? kDirectoryVersion : (method ? method->DescribeMethod().version_needed : std::uint16_t{10});
  central_.version_needed = std::max(central_.version_needed, wanted);
}

bool ZipArchiveEntry::ComputeSourceCrc() {
  Work& w = work();
  if (IsDirectory() || w.source == nullptr || !pending_) return true;
  const std::streampos position = w.source->tellg();
  if (position == std::streampos(-1)) return false;
  crc32stream crc(*w.source);
  nullstream sink;
  copy_stream_chunked(static_cast<std::istream&>(crc), static_cast<std::ostream&>(sink), kCopyChunkSize);
  w.source->clear();
  w.source->seekg(position);
  if (w.source->fail()) return false;
  central_.crc32 = crc.get_crc32();
  return true;
}

bool ZipArchiveEntry::WriteLocalPart(std::ostream& output) {
  Work& w = work();
  enum class Data { kNone, kDeferred, kStored } data = Data::kNone;
  if (IsDirectory()) {
    data = Data::kNone;
  } else if (w.source != nullptr && pending_) {
    data = Data::kDeferred;
  } else if (!pending_) {
    data = Data::kStored;
  }
  // An attach that could not encode leaves nothing true to write.
  if (w.failed) return false;
  // Copying the data of an entry that needs ZIP64 could only end in records
  // that do not describe it; give up before a byte of it is written.
  if (data == Data::kStored && !w.encoded && NeedsZip64()) return false;
  if (data == Data::kDeferred) {
    // With a data descriptor the local record is not rewritten after the
    // encoding, so it must carry the flag and version the encoding sets.
    MarkEncryption();
    RaiseVersionNeeded();
  }
  LoadLocalRecord();
  if (data == Data::kNone) {
    // Nothing follows the record, so it must claim nothing: no sizes, and no
    // compression method either, since even empty deflate data is two bytes
    // that readers would look for.
    central_.crc32 = central_.compressed_size = central_.uncompressed_size = 0;
    central_.method = StoreMethod::kTag.method_id;
    w.local.CopyFromCentral(central_);
  }
  w.local_position = output.tellp();
  if (w.local_position < 0) return false;
  const bool descriptor = (central_.flags & kFlagDataDescriptor) != 0;
  if (descriptor) w.local.crc32 = w.local.compressed_size = w.local.uncompressed_size = 0;
  w.local.WriteTo(output);

  if (data == Data::kDeferred) {
    // A retried save encodes the source again from where it was attached;
    // a source that cannot go back has nothing left to give.
    if (w.source_read && w.source_start == std::streampos(-1)) return false;
    w.source->clear();
    if (w.source_start != std::streampos(-1)) w.source->seekg(w.source_start);
    w.source_read = true;
    if (w.source->fail() || !EncodeSource(*w.source, output)) return false;
    if (descriptor) {
      w.local.WriteDescriptor(output);
    } else {
      const std::streampos end = output.tellp();
      output.seekp(w.local_position);
      w.local.WriteTo(output);
      output.seekp(end);
    }
  } else if (data == Data::kStored) {
    // A fresh window each time, so that a failed save can be retried.
    w.stored_bytes.reset();
    auto stored = OpenStoredBytes();
    const std::streamoff before = output.tellp();
    if (stored) copy_stream_chunked(*stored, output, kCopyChunkSize);
    w.stored_bytes.reset();
    const std::streamoff copied = static_cast<std::streamoff>(output.tellp()) - before;
    // A short copy would leave records that promise bytes the file lacks.
    if (copied != static_cast<std::streamoff>(central_.compressed_size)) return false;
    if (descriptor) {
      w.local.CopyFromCentral(central_);
      w.local.WriteDescriptor(output);
    }
  } else if (descriptor) {
    // Readers that walk the local records expect the descriptor whatever
    // the entry holds.
    w.local.WriteDescriptor(output);
  }
  return output.good();
}

void ZipArchiveEntry::WriteCentralRecord(std::ostream& output) {
  central_.local_offset = static_cast<std::uint32_t>(LocalRecordPosition());
  central_.WriteTo(output);
}

}  // namespace ziparchive
