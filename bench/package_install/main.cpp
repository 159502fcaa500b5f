// bench_package_install tree <folder>
//   Writes the files of a synthetic launcher package: 2,000 files, about
//   190 MB, mostly small assets with a few large ones, a mix of text-like,
//   repetitive binary and incompressible bytes. Always the same bytes.
// bench_package_install many <folder>
//   Writes the files of a package of many small files: 100,000 files of at
//   most 2 KiB (about 100 MB), 100 to a folder in 1,000 folders, with the same
//   mix of kinds. Always the same bytes.
// bench_package_install install <package.zip> <folder>
//   Installs the package into the (new) folder with InstallZipPackage and
//   prints the seconds it took; exits 1 when the installation failed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "updater/package_install.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;

// splitmix64: a fixed sequence for a fixed seed.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }
};

// File sizes: most are small assets, some mid-sized, a few large.
std::size_t PickSize(Random& random, int index) {
  if (index % 250 == 0) return 4u * 1024 * 1024 + random.Below(8u * 1024 * 1024);  // 8 files: 4-12 MB
  if (index % 10 == 0) return 100u * 1024 + random.Below(700u * 1024);             // 192 files: 0.1-0.8 MB
  return random.Below(48u * 1024);                                                 // the rest: under 48 KB
}

std::string Contents(Random& random, std::size_t size, int kind) {
  std::string bytes;
  bytes.reserve(size);
  if (kind == 0) {  // text-like: words and numbers
    static const char* const kWords[] = {"launcher", "asset", "texture", "shader", "config", "value",
                                         "string",   "level", "player",  "model",  "sound",  "map"};
    while (bytes.size() < size) {
      bytes += kWords[random.Below(12)];
      bytes += random.Below(4) == 0 ? " = " + std::to_string(random.Below(100000)) + "\n" : " ";
    }
  } else if (kind == 1) {  // binary with repeats, as in program files
    std::string block(256, '\0');
    while (bytes.size() < size) {
      if (random.Below(4) == 0) {
        for (char& c : block) c = static_cast<char>(random.Next());
      }
      bytes += block.substr(0, 64 + random.Below(192));
    }
  } else {  // incompressible
    while (bytes.size() < size) {
      const std::uint64_t v = random.Next();
      bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  bytes.resize(size);
  return bytes;
}

int MakeTree(const fs::path& root) {
  Random random{20240601};
  std::uintmax_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t size = PickSize(random, i);
    const std::uint64_t draw = random.Below(10);  // 40 % text, 30 % binary, 30 % incompressible
    const int kind = draw < 4 ? 0 : draw < 7 ? 1 : 2;
    const fs::path file = root / ("folder" + std::to_string(i % 23)) / ("sub" + std::to_string(i % 7)) /
                          ("file" + std::to_string(i) + (kind == 0 ? ".json" : kind == 1 ? ".dll" : ".pak"));
    fs::create_directories(file.parent_path());
    const std::string bytes = Contents(random, size, kind);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    total += size;
  }
  std::printf("%d files, %.1f MB\n", kFiles, static_cast<double>(total) / 1e6);
  return 0;
}

int MakeManySmallFiles(const fs::path& root) {
  constexpr int kManyFiles = 100000;
  constexpr int kFilesPerFolder = 100;
  Random random{20240602};
  std::uintmax_t total = 0;
  for (int i = 0; i < kManyFiles; ++i) {
    const int folder = i / kFilesPerFolder;
    const fs::path dir = root / ("group" + std::to_string(folder / 100)) / ("set" + std::to_string(folder % 100));
    if (i % kFilesPerFolder == 0) fs::create_directories(dir);
    const std::size_t size = random.Below(2048);
    const std::uint64_t draw = random.Below(10);
    const int kind = draw < 4 ? 0 : draw < 7 ? 1 : 2;
    const std::string bytes = Contents(random, size, kind);
    std::ofstream(dir / ("item" + std::to_string(i) + (kind == 0 ? ".json" : kind == 1 ? ".dll" : ".pak")),
                  std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    total += size;
  }
  std::printf("%d files, %.1f MB\n", kManyFiles, static_cast<double>(total) / 1e6);
  return 0;
}

int Install(const fs::path& package, const fs::path& folder) {
  fs::create_directories(folder);
  // The install logs as it does in the program: to the main log, flushed per line.
  ravo::Logger::Instance().SetPath(folder.parent_path() / (folder.filename().string() + ".log"));
  ravo::Logger::Instance().Open(true);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ravo::InstallZipPackage(package, folder);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "tree") return MakeTree(args[1]);
  if (args.size() == 2 && args[0] == "many") return MakeManySmallFiles(args[1]);
  if (args.size() == 3 && args[0] == "install") return Install(args[1], args[2]);
  std::fprintf(stderr, "usage: %s tree <folder> | many <folder> | install <package.zip> <folder>\n", argv[0]);
  return 2;
}
