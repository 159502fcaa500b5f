/*
 * Reads, queries and builds version-information blocks kept in an ELF section. VersionSection
 * opens a file, checks the ELF header and section table, and returns the raw bytes of the section
 * named kVersionSectionName. The two GetFileVersionInfo functions check those bytes and copy them
 * out. VerQueryValueW then walks the copied block node by node with ParseNode, matching path keys
 * without regard to ASCII case. MakeVersionInfoBlock produces such a block through AppendNode,
 * which fills in each node's length after its value and children are written.
 */
#include "platform/version_resource.h"

#include <cstring>
#include <optional>

#include "platform/file_io.h"
#include "platform/unicode.h"

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

// ---- reading the section from an ELF file -------------------------------

template <typename T>
T Read(const std::vector<std::uint8_t>& bytes, std::size_t offset, bool& ok) {
  T value{};
  // The offset is checked first and the remaining room second, so an offset near the top of size_t
  // fails instead of wrapping. Nothing sets ok back to true, so many Reads can share a single
  // check afterwards.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    ok = false;
    return value;
  }
  std::memcpy(&value, bytes.data() + offset, sizeof(T));  // little-endian host, as the files
  return value;
}

// `size` bytes at `offset` of the file, or nullopt when they are not all there.
std::optional<std::vector<std::uint8_t>> ReadAt(const InputFile& in, std::uint64_t fileSize, std::uint64_t offset,
                                                std::uint64_t size) {
  // The subtraction comes after the offset check, so it cannot wrap. The 64 MiB cap bounds the
  // allocation a forged section size could ask for.
  if (offset > fileSize || size > fileSize - offset || size > (64u << 20)) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (in.ReadAt(offset, bytes.data(), bytes.size()) != static_cast<long long>(size)) return std::nullopt;
  return bytes;
}

// The bytes of the version section of a little-endian ELF64 or ELF32 file;
// nullopt when the file is no such ELF or has no such section (or is no
// regular file: a FIFO is never waited on). Every offset is checked against
// the file, which may be hostile.
std::optional<std::vector<std::uint8_t>> VersionSection(const fs::path& path) {
  InputFile in;
  if (in.Open(path) != ReadFileStatus::kOk) return std::nullopt;
  const std::uint64_t fileSize = in.size();
  auto header = ReadAt(in, fileSize, 0, std::min<std::uint64_t>(fileSize, 64));
  // 52 bytes is the ELF32 header size, the smaller of the two classes. An ELF64 file shorter than
  // 64 bytes then fails through Read's own bounds check on the fields at 0x3A..0x3F.
  if (!header || header->size() < 52) return std::nullopt;
  const auto& h = *header;
  // Byte 5 must mark little-endian data, and byte 4 selects ELF32 (1) or ELF64 (2).
  if (std::memcmp(h.data(), "\x7F" "ELF", 4) != 0 || h[5] != 1 || (h[4] != 1 && h[4] != 2)) return std::nullopt;
  const bool is64 = h[4] == 2;
  bool ok = true;
  const std::uint64_t shoff = is64 ? Read<std::uint64_t>(h, 0x28, ok) : Read<std::uint32_t>(h, 0x20, ok);
  const std::uint16_t shentsize = Read<std::uint16_t>(h, is64 ? 0x3A : 0x2E, ok);
  const std::uint16_t shnum = Read<std::uint16_t>(h, is64 ? 0x3C : 0x30, ok);
  const std::uint16_t shstrndx = Read<std::uint16_t>(h, is64 ? 0x3E : 0x32, ok);
  // An entry smaller than the class's fixed layout would let the name, offset and size reads run
  // into the next entry, so it is refused.
  if (!ok || shoff == 0 || shnum == 0 || shstrndx >= shnum || shentsize < (is64 ? 64 : 40)) return std::nullopt;
  // shnum * shentsize is at most 65535 * 65535, which fits easily in 64 bits.
  auto table = ReadAt(in, fileSize, shoff, std::uint64_t{shnum} * shentsize);
  if (!table) return std::nullopt;

  struct Section {
    std::uint32_t name;
    std::uint64_t offset, size;
  };
  auto section = [&](std::size_t index) {
    const std::size_t at = index * shentsize;
    Section s{};
    s.name = Read<std::uint32_t>(*table, at, ok);
    s.offset = is64 ? Read<std::uint64_t>(*table, at + 0x18, ok) : Read<std::uint32_t>(*table, at + 0x10, ok);
    s.size = is64 ? Read<std::uint64_t>(*table, at + 0x20, ok) : Read<std::uint32_t>(*table, at + 0x14, ok);
    return s;
  };
  const Section namesHeader = section(shstrndx);
  auto names = ok ? ReadAt(in, fileSize, namesHeader.offset, namesHeader.size) : std::nullopt;
  if (!names) return std::nullopt;
  const std::string_view wanted = kVersionSectionName;
  for (std::size_t i = 0; i < shnum; ++i) {
    const Section s = section(i);
    if (!ok) return std::nullopt;
    // Requires room for the wanted name plus its NUL after the name offset, so the memcmp and the
    // terminator test below stay inside the string table.
    if (s.name >= names->size() || names->size() - s.name < wanted.size() + 1) continue;
    const char* name = reinterpret_cast<const char*>(names->data() + s.name);
    if (std::memcmp(name, wanted.data(), wanted.size()) != 0 || name[wanted.size()] != '\0') continue;
    // The first section with the exact name wins, even if later sections share that name.
    return ReadAt(in, fileSize, s.offset, s.size);
  }
  return std::nullopt;
}

// ---- walking the block ----------------------------------------------------

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct BlockNode {
  std::size_t start = 0, length = 0;  // within the block
  std::size_t valueOffset = 0, valueLength = 0;  // valueLength as stored (characters for text)
  std::size_t valueBytes = 0;
  std::size_t childrenOffset = 0;
  WString key;
};

// Parses the node at `start`, which must lie within [start, limit).
std::optional<BlockNode> ParseNode(const std::uint8_t* block, std::size_t start, std::size_t limit) {
  if (start + 6 > limit) return std::nullopt;
  BlockNode n;
  n.start = start;
  n.length = Word(block + start);
  n.valueLength = Word(block + start + 2);
  const bool text = Word(block + start + 4) == 1;
  // The declared length must cover the 6-byte header and stay within the parent's span, which
  // keeps every read below inside [start, end).
  if (n.length < 6 || n.length > limit - start) return std::nullopt;
  const std::size_t end = start + n.length;
  std::size_t p = start + 6;
  for (;; p += 2) {
    if (p + 2 > end) return std::nullopt;
    char16_t c = Word(block + p);
    if (c == 0) break;
    n.key.push_back(c);
  }
  // The value starts at the next 4-byte boundary after the key's NUL. A node at 0 with a 15-unit
  // key has its NUL at 36..37, so p + 2 is 38, aligned to 40.
  p = Align4(p + 2);
  n.valueOffset = p;
  n.valueBytes = text ? n.valueLength * 2 : n.valueLength;
  if (n.valueBytes > 0 && (p > end || n.valueBytes > end - p)) return std::nullopt;
  n.childrenOffset = Align4(p + n.valueBytes);
  return n;
}

// Only ASCII letters are folded; other characters must match exactly.
bool SameKey(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- building a block -----------------------------------------------------

void PutWord(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void Pad(std::vector<std::uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

// Appends one node; `children` writes its children after the value.
template <typename Children>
void AppendNode(std::vector<std::uint8_t>& out, const std::string& key, bool text, const std::vector<std::uint8_t>& value,
                std::size_t valueLength, Children&& children) {
  // Padding before the header keeps every node 4-byte aligned, which VerQueryValueW relies on when
  // it steps to the next child with Align4.
  Pad(out);
  const std::size_t start = out.size();
  out.resize(start + 6, 0);
  PutWord(out, start + 2, valueLength);
  PutWord(out, start + 4, text ? 1 : 0);
  for (char16_t c : ToUtf16(key)) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  Pad(out);
  out.insert(out.end(), value.begin(), value.end());
  children(out);
  // The length is written last, once the value and every child are in place. It covers this node's
  // trailing children but not padding added later by a sibling's Pad.
  PutWord(out, start, out.size() - start);
}

void NoChildren(std::vector<std::uint8_t>&) {}

// Text is written as UTF-16LE with a closing NUL that the caller counts: "1.0" gives 8 bytes and a
// stored length of 4.
std::vector<std::uint8_t> TextValue(const std::string& text) {
  std::vector<std::uint8_t> v;
  for (char16_t c : ToUtf16(text)) {
    v.push_back(static_cast<std::uint8_t>(c & 0xFF));
    v.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  v.push_back(0);
  v.push_back(0);
  return v;
}

void PutDword(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>((x >> (8 * i)) & 0xFF));
}

std::vector<std::uint8_t> FixedInfo(const std::string& version) {
  std::uint32_t parts[4] = {0, 0, 0, 0};
  // Any string that does not yield exactly four numbers leaves all four parts at zero. Each part
  // is cut to 16 bits below.
  int count = std::sscanf(version.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  if (count != 4) parts[0] = parts[1] = parts[2] = parts[3] = 0;
  const std::uint32_t ms = (parts[0] & 0xFFFF) << 16 | (parts[1] & 0xFFFF);
  const std::uint32_t ls = (parts[2] & 0xFFFF) << 16 | (parts[3] & 0xFFFF);
  std::vector<std::uint8_t> v;
  for (std::uint32_t x : {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u}) PutDword(v, x);
  return v;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(const fs::path& path) {
  auto section = VersionSection(path);
  // A section under 6 bytes cannot hold a node header. One over 0xFFFF cannot be described by the
  // 16-bit length word at the block's start.
  if (!section || section->size() < 6 || section->size() > 0xFFFF) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(section->size());
}

BOOL GetFileVersionInfoW(const fs::path& path, DWORD size, void* data) {
  auto section = VersionSection(path);
  if (!section || section->size() < 6 || !data) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The block must describe itself within what is copied, so that queries on
  // the copy never read past it.
  const std::size_t declared = Word(section->data());
  const std::size_t copied = std::min<std::size_t>(size, section->size());
  if (declared < 6 || declared > copied) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memcpy(data, section->data(), copied);
  return 1;
}

BOOL VerQueryValueW(const void* blockPtr, WStringView subBlock, const void** value, UINT* length) {
  if (!blockPtr || !value || !length) return 0;
  const auto* block = static_cast<const std::uint8_t*>(blockPtr);
  // The root's own length word bounds the whole walk, and GetFileVersionInfoW has kept that length
  // within the copied bytes.
  auto node = ParseNode(block, 0, Word(block));
  if (!node) return 0;
  std::size_t pos = 0;
  // Each backslash-separated key descends one level into the current node's children. Runs of
  // backslashes are skipped, so "\" or an empty path stays on the root.
  while (pos < subBlock.size()) {
    while (pos < subBlock.size() && subBlock[pos] == u'\\') ++pos;
    if (pos == subBlock.size()) break;
    std::size_t end = subBlock.find(u'\\', pos);
    if (end == WStringView::npos) end = subBlock.size();
    WStringView key = subBlock.substr(pos, end - pos);
    pos = end;
    std::optional<BlockNode> found;
    const std::size_t limit = node->start + node->length;
    for (std::size_t child = node->childrenOffset; child < limit;) {
      auto c = ParseNode(block, child, limit);
      if (!c) return 0;
      if (SameKey(c->key, key)) {
        found = c;
        break;
      }
      // Children are stepped by their own length rounded up to 4. A malformed child ends the whole
      // query with false.
      child = Align4(child + c->length);
    }
    if (!found) return 0;
    node = found;
  }
  // Only the root may answer with an empty value. A path that ends on a node with no value, such
  // as StringFileInfo, is reported absent.
  if (node->valueBytes == 0 && node->start != 0) return 0;
  *value = block + node->valueOffset;
  *length = static_cast<UINT>(node->valueLength);
  return 1;
}

std::vector<std::uint8_t> MakeVersionInfoBlock(const std::vector<VersionStringTable>& tables,
                                               const std::vector<std::pair<std::uint16_t, std::uint16_t>>& translations,
                                               const std::string& fileVersion) {
  std::vector<std::uint8_t> out;
  const auto fixed = FixedInfo(fileVersion);
  AppendNode(out, "VS_VERSION_INFO", false, fixed, fixed.size(), [&](std::vector<std::uint8_t>& o) {
    AppendNode(o, "StringFileInfo", true, {}, 0, [&](std::vector<std::uint8_t>& o2) {
      for (const auto& table : tables) {
        AppendNode(o2, table.key, true, {}, 0, [&](std::vector<std::uint8_t>& o3) {
          for (const auto& [name, text] : table.strings) {
            auto v = TextValue(text);
            AppendNode(o3, name, true, v, v.size() / 2, NoChildren);
          }
        });
      }
    });
    AppendNode(o, "VarFileInfo", true, {}, 0, [&](std::vector<std::uint8_t>& o2) {
      std::vector<std::uint8_t> pairs;
      // The code page goes in the high half and the language in the low half, so in the
      // little-endian bytes the language comes first: (0x0409, 1200) is 09 04 B0 04.
      for (auto [language, codePage] : translations) PutDword(pairs, static_cast<std::uint32_t>(codePage) << 16 | language);
      AppendNode(o2, "Translation", false, pairs, pairs.size(), NoChildren);
    });
  });
  return out;
}

}  // namespace ravo::platform
