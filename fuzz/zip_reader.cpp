// The zip reader as a downloaded package meets it: open the bytes, list the
// entries, and read every entry's data to its end (encrypted ones with a
// password that is usually wrong).
#include <cstdint>
#include <sstream>
#include <string>

#include "support/fuzz_support.h"
#include "ziparchive/zip_archive.h"

namespace {

// Enough for any seed; it keeps a small input that unpacks to gigabytes
// (a legitimate archive) from stalling the run.
constexpr std::streamsize kMaxReadPerEntry = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto* stream = new std::istringstream(std::string(ravo::fuzz::AsText(data, size)));
  auto archive = ziparchive::ZipArchive::FromStream(stream, true);
  if (!archive) return 0;
  char buffer[65536];
  for (std::size_t i = 0; i < archive->CountEntries(); ++i) {
    auto entry = archive->EntryAt(i);
    if (archive->FindEntry(entry->EntryPath()) == nullptr) __builtin_trap();
    entry->SetPassword("secret");
    std::istream* in = entry->OpenDataStream();
    if (in == nullptr) continue;
    std::streamsize total = 0;
    while (total < kMaxReadPerEntry && in->read(buffer, sizeof buffer).gcount() > 0) total += in->gcount();
    entry->DropStreams();
  }
  return 0;
}
