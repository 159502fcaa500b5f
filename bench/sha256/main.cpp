// Prints the SHA-256 of the file named by its argument, as the update engine
// hashes a downloaded package.
#include <cstdio>

#include "foundation/sha256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  const std::string digest = ravo::HashFileSha256(argv[1]);
  if (digest.empty()) return 1;
  std::printf("%s\n", digest.c_str());
  return 0;
}
