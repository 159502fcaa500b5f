// Runs a fuzz target once over every file of its seed folder and of its
// regression folder, so the normal and sanitizer test builds check each input
// that ever found a fault. Usage: replay_<name> <fuzz folder> <name>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <fuzz folder> <target name>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string name = argv[2];
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<fs::path> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path folder = root / kind / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) inputs.push_back(item.path());
    }
  }
  if (inputs.empty()) {
    // A target without seeds would pass while checking nothing.
    std::fprintf(stderr, "no inputs for %s under %s\n", name.c_str(), root.c_str());
    return 1;
  }
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs of %s replayed\n", inputs.size(), name.c_str());
  return 0;
}
