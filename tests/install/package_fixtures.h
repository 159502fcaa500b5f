// Packages and signed programs made at test time for the installation suites:
// zip archives written by python3's zipfile from a list of entries (names
// byte for byte, methods, folder and link entries, a wrong CRC on request),
// and a per-test machine that trusts one signer and logs to its own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/signature.h"
#include "support/code_signing_ca.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/zip_peers.h"

namespace ravo::test {

struct PackageEntry {
  std::string name;  // stored as these bytes (NUL and '\' included)
  std::string data;
  int method = 8;                 // 0 stored, 8 deflate, 12 bzip2, 14 LZMA
  std::uint32_t unixMode = 0;     // e.g. 0120777 for a symbolic link; 0: none
  bool wrongCrc = false;          // the records carry a CRC-32 the data does not have
};

// Writes the entries, in order, into a new zip archive at `path`.
inline void MakePackage(const std::filesystem::path& path, const std::vector<PackageEntry>& entries) {
  nlohmann::json listing = nlohmann::json::array();
  for (const PackageEntry& e : entries) {
    listing.push_back({{"name", HexOf(e.name)}, {"data", HexOf(e.data)}, {"method", e.method},
                    {"mode", e.unixMode}, {"wrong_crc", e.wrongCrc}});
  }
  const std::filesystem::path listFile = path.parent_path() / (path.filename().string() + ".json");
  WriteFile(listFile, listing.dump());
  const auto result = RunPython(path.parent_path(), R"PY(
import json, struct, sys, zipfile
listing = json.load(open(sys.argv[1]))
out = sys.argv[2]
names = []
with zipfile.ZipFile(out, 'w') as z:
    for i, e in enumerate(listing):
        raw = bytes.fromhex(e['name'])
        # zipfile cuts names at NUL: write a stand-in of the same length, patch it below.
        stand_in = ('#%d#' % i).ljust(len(raw), '#')[:len(raw)].encode() if b'\0' in raw else raw
        names.append((stand_in, raw))
        info = zipfile.ZipInfo(stand_in.decode('latin-1'))
        info.compress_type = e['method']
        if e['mode']:
            info.create_system = 3
            info.external_attr = e['mode'] << 16
        z.writestr(info, bytes.fromhex(e['data']))
data = bytearray(open(out, 'rb').read())
for stand_in, raw in names:
    if stand_in != raw:
        data = bytearray(bytes(data).replace(stand_in, raw))
with zipfile.ZipFile(out) as z:
    infos = z.infolist()
    at = z.start_dir
for i, e in enumerate(listing):
    n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])
    if e['wrong_crc']:
        crc = (infos[i].CRC ^ 0x5A5A5A5A) & 0xFFFFFFFF
        struct.pack_into('<I', data, at + 16, crc)
        struct.pack_into('<I', data, infos[i].header_offset + 14, crc)
    at += 46 + n + m + k
open(out, 'wb').write(bytes(data))
)PY",
                                {listFile.string(), path.string()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// A machine whose signer list holds one test signer, with the main log in
// the test folder.
class InstallTest : public MachineTest {
 protected:
  InstallTest() : ca_(temp() / "pki", "Install"), signer_(ca_.MakeSigner("builds")) {
    env_.Set("RAVO_EXTRA_CA_FILE", ca_.caFile().string());
    env_.Set("RAVO_SIGNER_THUMBPRINTS", signer_.thumbprint);
  }

  // The bytes of a signed copy of `program` (a real program when `version`
  // is given, stamped with it; else a small script).
  std::string SignedProgram(const std::string& version = "") {
    const std::filesystem::path source = temp() / "program.src";
    const std::filesystem::path target = temp() / "program.signed";
    if (version.empty()) {
      WriteFile(source, "#!/bin/sh\nexit 0\n");
    } else {
      EXPECT_EQ(RunProgram(BinPath("stamp_version"), {"stamp_version", BinPath("argv_echo").string(),
                                                      source.string(), version})
                    .exitCode,
                0);
    }
    std::string error;
    EXPECT_TRUE(platform::SignFileCopy(source, target, signer_.keyFile, signer_.certFile, {}, &error)) << error;
    return ReadFile(target);
  }

  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    for (const auto& e : ReadMainLog(logPath_)) out.push_back(e.message);
    return out;
  }

  CodeSigningCa ca_;
  TestSigner signer_;
  std::filesystem::path logPath_ = temp() / "tidewell.log";
  ScopedMainLog mainLog_{logPath_};
};

}  // namespace ravo::test
