// Runs a fuzz target without libFuzzer, over inputs that depend on nothing
// but the committed files and the arguments:
//   replay_<name> <fuzz folder> <name>
//     once over every file of its seed folder and of its regression folder,
//     so the normal and sanitizer test builds check each input that ever
//     found a fault;
//   fixed_<name> <fuzz folder> <name> <seed> <runs> <findings folder>
//     the same, then `runs` inputs made from those files by mutations drawn
//     from `seed` alone. Coverage does not steer them (the targets' coverage
//     varies with time, threads and addresses), so every machine runs the
//     same inputs, and the digest printed at the end tells it. An input that
//     crashes, leaks or runs past 30 s is written to the findings folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present in the sanitizer builds only.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace fs = std::filesystem;

namespace {

constexpr unsigned kInputSeconds = 30;

// The input being run and where it goes when it fails; read by the handlers,
// which can only use what was prepared before.
std::string g_current;
std::string g_crashFile;
std::string g_timeoutFile;

void WriteCurrent(const std::string& file) {
  if (file.empty()) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < g_current.size();) {
    const ssize_t n = ::write(fd, g_current.data() + done, g_current.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void OnDeath() { WriteCurrent(g_crashFile); }

void OnAlarm(int) {
  WriteCurrent(g_timeoutFile);
  static const char kText[] = "input ran past its time limit\n";
  (void)!::write(2, kText, sizeof kText - 1);
  ::_exit(1);
}

std::atomic<std::uint64_t> g_mallocs{0};
std::atomic<std::uint64_t> g_frees{0};
void CountMalloc(const volatile void*, std::size_t) { g_mallocs.fetch_add(1, std::memory_order_relaxed); }
void CountFree(const volatile void*) { g_frees.fetch_add(1, std::memory_order_relaxed); }

// A number below `bound` from the generator; the same on every machine (the
// standard fixes mt19937_64's output, not a distribution's).
std::size_t Below(std::mt19937_64& rng, std::size_t bound) { return bound == 0 ? 0 : rng() % bound; }

// Bytes that readers of text and binary formats treat specially.
constexpr unsigned char kInterestingBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '0', '9', '-', '.', '"', '\\',
                                               '{',  '}',  '[',  ']',  ',',  ':', ' ', '\n', 'e', 'u'};
constexpr std::uint64_t kInterestingNumbers[] = {0,          1,          0x7F,       0x80,       0xFF,
                                                 0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF,
                                                 0x80000000, 0xFFFFFFFF, 0x100000000, ~0ull >> 1, ~0ull};
const char* const kInterestingTexts[] = {"0", "-1", "4294967296", "18446744073709551616", "1e308", "-0.5",
                                         "null", "true", "\"\"", "[]", "{}", "\\u0000", "\\ud800"};

// One mutation of `data` (at most `maxSize` bytes), using `other` for splices.
void Mutate(std::mt19937_64& rng, std::string& data, const std::string& other, std::size_t maxSize) {
  const std::size_t at = Below(rng, data.size() + 1);
  switch (Below(rng, 9)) {
    case 0:  // flip a bit
      if (!data.empty()) data[Below(rng, data.size())] ^= static_cast<char>(1u << Below(rng, 8));
      break;
    case 1:  // a random byte
      if (!data.empty()) data[Below(rng, data.size())] = static_cast<char>(rng());
      break;
    case 2:  // a byte that formats treat specially
      if (!data.empty()) {
        data[Below(rng, data.size())] = static_cast<char>(kInterestingBytes[Below(rng, sizeof kInterestingBytes)]);
      }
      break;
    case 3: {  // insert a few random bytes
      std::string bytes(1 + Below(rng, 8), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      data.insert(at, bytes);
      break;
    }
    case 4:  // delete a range
      if (at < data.size()) data.erase(at, 1 + Below(rng, std::min<std::size_t>(16, data.size() - at)));
      break;
    case 5: {  // repeat a range
      if (at < data.size()) {
        const std::string range = data.substr(at, 1 + Below(rng, std::min<std::size_t>(32, data.size() - at)));
        data.insert(Below(rng, data.size() + 1), range);
      }
      break;
    }
    case 6: {  // a range of another input
      if (!other.empty()) {
        const std::size_t from = Below(rng, other.size());
        const std::string range = other.substr(from, 1 + Below(rng, std::min<std::size_t>(64, other.size() - from)));
        if (Below(rng, 2) == 0 && at < data.size()) {
          data.replace(at, std::min(range.size(), data.size() - at), range);
        } else {
          data.insert(at, range);
        }
      }
      break;
    }
    case 7: {  // a 1, 2, 4 or 8 byte integer at its limits, either byte order
      const std::size_t width = std::size_t{1} << Below(rng, 4);
      if (data.size() >= width) {
        std::uint64_t value = kInterestingNumbers[Below(rng, std::size(kInterestingNumbers))];
        if (Below(rng, 2) == 0) value = ~value;
        const bool bigEndian = Below(rng, 2) == 0;
        const std::size_t start = Below(rng, data.size() - width + 1);
        for (std::size_t i = 0; i < width; ++i) {
          const std::size_t shift = 8 * (bigEndian ? width - 1 - i : i);
          data[start + i] = static_cast<char>((value >> shift) & 0xFF);
        }
      }
      break;
    }
    default: {  // a number or token of a text format in place of a run of digits, or inserted
      const std::string text = kInterestingTexts[Below(rng, std::size(kInterestingTexts))];
      const std::size_t digit = data.find_first_of("0123456789", at);
      if (digit != std::string::npos) {
        const std::size_t end = data.find_first_not_of("0123456789", digit);
        data.replace(digit, (end == std::string::npos ? data.size() : end) - digit, text);
      } else {
        data.insert(at, text);
      }
      break;
    }
  }
  if (data.size() > maxSize) data.resize(maxSize);
}

// FNV-1a over every input run, each preceded by its size: equal digests mean
// the same inputs in the same order.
struct Digest {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void Add(const std::string& bytes) {
    std::uint64_t size = bytes.size();
    for (int i = 0; i < 8; ++i, size >>= 8) Byte(static_cast<unsigned char>(size & 0xFF));
    for (char c : bytes) Byte(static_cast<unsigned char>(c));
  }
  void Byte(unsigned char b) {
    value ^= b;
    value *= 0x100000001b3ull;
  }
};

// Runs one input, with its leak check where the sanitizers offer one. False
// when it leaked (the report is printed, the input kept as `leakFile`).
bool RunOne(const std::string& input, const std::string& leakFile) {
  g_current = input;
  const std::uint64_t mallocs = g_mallocs.load();
  const std::uint64_t frees = g_frees.load();
  ::alarm(kInputSeconds);
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
  ::alarm(0);
  // As libFuzzer does: only an input that left more blocks than it freed is
  // worth a whole leak check.
  if (__lsan_do_recoverable_leak_check && g_mallocs.load() - mallocs > g_frees.load() - frees &&
      __lsan_do_recoverable_leak_check() != 0) {
    WriteCurrent(leakFile);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fixed = argc == 6;
  if (argc != 3 && !fixed) {
    std::fprintf(stderr, "usage: %s <fuzz folder> <target name> [<seed> <runs> <findings folder>]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string name = argv[2];
  std::uint64_t seed = 0;
  std::uint64_t runs = 0;
  fs::path findings;
  if (fixed) {
    char* end = nullptr;
    seed = std::strtoull(argv[3], &end, 10);
    const bool seedOk = *argv[3] != '\0' && *end == '\0';
    runs = std::strtoull(argv[4], &end, 10);
    if (!seedOk || *argv[4] == '\0' || *end != '\0') {
      std::fprintf(stderr, "the seed and the number of runs are whole numbers\n");
      return 2;
    }
    findings = argv[5];
    std::error_code ec;
    fs::create_directories(findings, ec);
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  // Sorted, so the order (and every input made from them) is the same on
  // every machine.
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path folder = root / kind / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) files.push_back(item.path());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    // A target without seeds would pass while checking nothing.
    std::fprintf(stderr, "no inputs for %s under %s\n", name.c_str(), root.c_str());
    return 1;
  }
  std::vector<std::string> inputs;
  std::size_t largest = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    largest = std::max(largest, inputs.back().size());
  }

  if (fixed) {
    g_crashFile = (findings / "crash-input").string();
    g_timeoutFile = (findings / "timeout-input").string();
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
    if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);
    std::signal(SIGALRM, OnAlarm);
  }
  const std::string leakFile = fixed ? (findings / "leak-input").string() : std::string();
  Digest digest;
  for (const auto& input : inputs) {
    digest.Add(input);
    if (!RunOne(input, leakFile)) return 1;
  }
  if (!fixed) {
    std::printf("%zu inputs of %s replayed\n", inputs.size(), name.c_str());
    return 0;
  }

  std::mt19937_64 rng(seed);
  const std::size_t maxSize = std::max<std::size_t>(4096, largest);
  for (std::uint64_t run = 0; run < runs; ++run) {
    std::string input = inputs[Below(rng, inputs.size())];
    const std::string& other = inputs[Below(rng, inputs.size())];
    for (std::size_t n = 1 + Below(rng, 5); n > 0; --n) Mutate(rng, input, other, maxSize);
    digest.Add(input);
    if (!RunOne(input, leakFile)) return 1;
  }
  std::printf("%zu seeds and %llu inputs from seed %llu, digest %016llx\n", inputs.size(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(digest.value));
  return 0;
}
