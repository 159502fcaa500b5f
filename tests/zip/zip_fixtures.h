// Archives made at test time by the peer tools, over one set of source files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_machine.h"
#include "support/zip_peers.h"
#include "ziparchive/zip_archive.h"

namespace ziparchive::test {

struct PeerArchive {
  std::filesystem::path path;
  std::string tool;
  int method = 0;
};

// The archive at `path`, opened by this library.
inline std::shared_ptr<ZipArchive> OpenArchive(const std::filesystem::path& path) {
  return open_zip_file(path.u16string());
}

// The CRC-32 of `bytes`, by zlib: the value a zip entry must store.
inline std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// n bytes of a compressible line-numbered text.
inline std::string TextBytes(std::size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) text += "line " + std::to_string(i % 977) + " of some text\n";
  text.resize(n);
  return text;
}

// Writes the source files below dir/src: a compressible text, 200 KiB of
// random bytes, an empty file and a folder with a nested file.
inline std::filesystem::path MakeSourceFiles(const std::filesystem::path& dir) {
  const auto src = dir / "src";
  const auto result = ravo::test::RunPython(dir, R"PY(
import os, random, sys
src = sys.argv[1]
os.makedirs(os.path.join(src, 'sub'), exist_ok=True)
with open(os.path.join(src, 'alpha.txt'), 'wb') as f:
    f.write(b''.join(b'line %d of a compressible text\n' % i for i in range(3000)))
with open(os.path.join(src, 'random.bin'), 'wb') as f:
    f.write(random.Random(7).randbytes(200 * 1024))
open(os.path.join(src, 'empty.txt'), 'wb').close()
with open(os.path.join(src, 'sub', 'nested.txt'), 'wb') as f:
    f.write(b'nested file\n')
)PY",
                                            {src.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return src;
}

// The source bytes an entry of a peer archive holds ("-" is the streamed
// alpha.txt of Info-ZIP; "./" prefixes name the same files).
inline std::string ExpectedContent(const std::filesystem::path& src, std::string name) {
  if (name == "-") return ravo::test::ReadFile(src / "alpha.txt");
  if (name.rfind("./", 0) == 0) name = name.substr(2);
  if (name == "dot.txt" || name == "descriptor.txt" || name == "zip64.txt") name = "alpha.txt";
  return ravo::test::ReadFile(src / name);
}

// Makes the peer archives in dir: Info-ZIP (0, 8, 12, a streamed entry with a
// data descriptor, an archive comment), 7z (0, 8, 12, 14), python3's zipfile
// (0, 8, 12, 14 with comments, a directory, a "./" name, a data-descriptor
// archive and a ZIP64 local extra) and bsdtar (0, 8, "./" names).
inline std::vector<PeerArchive> MakePeerArchives(const std::filesystem::path& dir) {
  using ravo::test::RunCommand;
  using ravo::test::ShellQuote;
  const auto src = MakeSourceFiles(dir);
  std::vector<PeerArchive> archives;
  const std::string cd = "cd " + ShellQuote(src.string()) + " && ";
  const std::string files = " alpha.txt random.bin empty.txt sub";
  auto run = [&](const std::string& command) {
    const auto result = RunCommand(cd + command);
    EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.output;
  };
  auto add = [&](const std::string& name, const std::string& tool, int method) {
    archives.push_back({dir / name, tool, method});
    return ShellQuote((dir / name).string());
  };

  for (const auto& [method, flag] : std::vector<std::pair<int, std::string>>{{0, "store"}, {8, "deflate"}, {12, "bzip2"}}) {
    run("zip -q -r -Z " + flag + " " + add("infozip_" + std::to_string(method) + ".zip", "zip", method) + files);
  }
  const std::string streamed = add("infozip_stream.zip", "zip", 8);
  run("cat alpha.txt | zip -q " + streamed + " - && echo 'an archive comment' | zip -q -z " + streamed);

  for (const auto& [method, flag] :
       std::vector<std::pair<int, std::string>>{{0, "Copy"}, {8, "Deflate"}, {12, "BZip2"}, {14, "LZMA"}}) {
    run("7z a -bd -tzip -mm=" + flag + " " + add("7z_" + std::to_string(method) + ".zip", "7z", method) + files +
        " >/dev/null");
  }

  const auto py = ravo::test::RunPython(dir, R"PY(
import io, os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
alpha = open(os.path.join(src, 'alpha.txt'), 'rb').read()
def fill(zf, method):
    for name in ['alpha.txt', 'random.bin', 'empty.txt']:
        zf.write(os.path.join(src, name), name, compress_type=method)
    zf.write(os.path.join(src, 'sub'), 'sub/')
    info = zipfile.ZipInfo('sub/nested.txt', (2024, 2, 29, 13, 37, 42))
    info.compress_type = method
    info.comment = b'an entry comment'
    zf.writestr(info, open(os.path.join(src, 'sub', 'nested.txt'), 'rb').read())
    zf.writestr(zipfile.ZipInfo('./dot.txt', (2020, 1, 1, 0, 0, 0)), alpha, compress_type=method)
for method in (0, 8, 12, 14):
    with zipfile.ZipFile(os.path.join(out, 'python_%d.zip' % method), 'w') as zf:
        fill(zf, method)
        zf.comment = b'python archive comment'

class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def seekable(self): return False
with open(os.path.join(out, 'python_descriptor.zip'), 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr('descriptor.txt', alpha)
        zf.writestr('random.bin', open(os.path.join(src, 'random.bin'), 'rb').read())
with zipfile.ZipFile(os.path.join(out, 'python_zip64.zip'), 'w', compression=zipfile.ZIP_DEFLATED) as zf:
    zf.writestr('empty.txt', b'')
    with zf.open('zip64.txt', 'w', force_zip64=True) as f:
        f.write(alpha)
    zf.writestr('sub/nested.txt', open(os.path.join(src, 'sub', 'nested.txt'), 'rb').read())
)PY",
                                        {src.string(), dir.string()});
  EXPECT_EQ(py.exit_code, 0) << py.output;
  for (int method : {0, 8, 12, 14}) archives.push_back({dir / ("python_" + std::to_string(method) + ".zip"), "python", method});
  archives.push_back({dir / "python_descriptor.zip", "python", 8});
  archives.push_back({dir / "python_zip64.zip", "python", 8});

  run("bsdtar -a -cf " + add("bsdtar_0.zip", "bsdtar", 0) + " --options zip:compression=store" + files);
  run("bsdtar -a -cf " + add("bsdtar_8.zip", "bsdtar", 8) + " --options zip:compression=deflate" + files);
  run("bsdtar -a -cf " + add("bsdtar_dot.zip", "bsdtar", 8) + " ./alpha.txt ./sub");
  return archives;
}

}  // namespace ziparchive::test
