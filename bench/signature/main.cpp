// bench_signature <file> [checks]
//   Checks the file's signature with InspectSignature as the program checks
//   a program it starts (signer list and trust anchors from the deployment
//   settings: RAVO_SIGNER_THUMBPRINTS, RAVO_EXTRA_CA_FILE), `checks` times
//   (default 1), as the start-up road checks one copy several times. Prints
//   the seconds of each check; exits 1 when a check fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/signature_inspection.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <file> [checks]\n", argv[0]);
    return 2;
  }
  const int checks = argc == 3 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < checks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ravo::InspectSignature(argv[1]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.4f\n", elapsed.count());
    if (!ok) return 1;
  }
  return 0;
}
