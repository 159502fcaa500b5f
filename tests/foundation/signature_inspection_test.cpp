#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "foundation/signature_inspection.h"
#include "platform/signature.h"
#include "support/code_signing_ca.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// Output and exit status of a command run through the shell.
std::pair<std::string, int> RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  int status = ::pclose(pipe);
  return {out, status};
}

// A trusted CA with a listed signer, an unlisted signer of the same CA, and a
// signer of a foreign CA that the machine does not trust.
class SignatureInspectionTest : public test::MachineTest {
 protected:
  SignatureInspectionTest()
      : ca_(temp() / "pki", "Ravo Test"),
        foreignCa_(temp() / "pki-foreign", "Foreign"),
        listed_(ca_.MakeSigner("listed")),
        unlisted_(ca_.MakeSigner("unlisted")),
        foreign_(foreignCa_.MakeSigner("foreign")) {
    env_.Set("RAVO_EXTRA_CA_FILE", ca_.caFile().string());
    env_.Set("RAVO_SIGNER_THUMBPRINTS", "0123," + listed_.thumbprint + "," + foreign_.thumbprint);
    program_ = test::BinPath("sign_file");
  }

  fs::path SignedCopy(const std::string& name, const test::TestSigner& signer) {
    fs::path target = temp() / name;
    EXPECT_TRUE(test::SignWithTool(program_, target, signer));
    return target;
  }

  test::CodeSigningCa ca_;
  test::CodeSigningCa foreignCa_;
  test::TestSigner listed_, unlisted_, foreign_;
  fs::path program_;
};

TEST_F(SignatureInspectionTest, SignedProgramPassesAndStillRuns) {
  fs::path signedProgram = SignedCopy("signed_tool", listed_);
  EXPECT_TRUE(InspectSignature(signedProgram));
  EXPECT_TRUE(VerifyEmbeddedSignature(signedProgram));
  // The signed copy is a working program: it prints the signer's thumbprint.
  auto [out, status] = RunCommand("'" + signedProgram.string() + "' --thumbprint '" + listed_.certFile.string() + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, listed_.thumbprint + "\n");
}

TEST_F(SignatureInspectionTest, ChangedByteAnywhereFails) {
  fs::path signedProgram = SignedCopy("signed_tool", listed_);
  std::string bytes = test::ReadFile(signedProgram);
  auto layout = platform::LocateSignature(bytes);
  ASSERT_TRUE(layout);
  // A byte of the content, of the signature block, of the length and of the magic.
  for (std::size_t at : {std::size_t{100}, static_cast<std::size_t>(layout->contentBytes + layout->signatureBytes / 2),
                         bytes.size() - 12, bytes.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    test::WriteFile(signedProgram, changed);
    EXPECT_FALSE(InspectSignature(signedProgram));
  }
}

// The last change of `file` (modification or status change).
std::chrono::system_clock::time_point LastChange(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  const timespec last = std::max(st.st_mtim, st.st_ctim, [](const timespec& a, const timespec& b) {
    return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec);
  });
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(last.tv_sec) + std::chrono::nanoseconds(last.tv_nsec)));
}

// The start-up road checks one program several times: a file whose
// identity (device, inode, size, modification and change times) has not
// changed is read and verified once per process, whatever path names it.
// Any change is verified again, also one right after a check.
TEST_F(SignatureInspectionTest, AnUnchangedFileIsReadAndVerifiedOncePerProcess) {
  const fs::path file = SignedCopy("signed_tool", listed_);
  const std::uint64_t content = platform::LocateSignature(test::ReadFile(file))->contentBytes;
  auto digested = [last = platform::DigestedContentBytes()]() mutable {
    const std::uint64_t now = platform::DigestedContentBytes();
    return now - std::exchange(last, now);
  };
  auto flip = [&](std::size_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x20));
  };
  // A change within the file system's timestamp step could keep every field
  // of the identity, so only a file whose times are clearly past is kept.
  auto settled = [&] { return std::chrono::system_clock::now() - LastChange(file) > std::chrono::seconds(1); };

  // Just written: checked, and a change right after it is seen.
  EXPECT_TRUE(InspectSignature(file));
  EXPECT_EQ(digested(), content);
  flip(100);
  EXPECT_FALSE(InspectSignature(file));
  flip(100);

  ASSERT_TRUE(test::WaitUntil(settled));
  digested();
  EXPECT_TRUE(InspectSignature(file));
  EXPECT_EQ(digested(), content);
  EXPECT_TRUE(InspectSignature(file));
  EXPECT_TRUE(VerifyEmbeddedSignature(file));
  fs::create_symlink(file, temp() / "link");
  EXPECT_TRUE(InspectSignature(temp() / "link"));
  EXPECT_EQ(digested(), 0u) << "verified again although unchanged";

  flip(100);
  EXPECT_FALSE(InspectSignature(file));
  EXPECT_EQ(digested(), content);
  flip(100);
  EXPECT_TRUE(InspectSignature(file));
  EXPECT_EQ(digested(), content);
}

TEST_F(SignatureInspectionTest, UnsignedUnlistedUntrustedOrMissingFails) {
  EXPECT_FALSE(InspectSignature(program_));  // the unsigned original
  EXPECT_FALSE(InspectSignature(SignedCopy("by_unlisted", unlisted_)));
  EXPECT_FALSE(InspectSignature(SignedCopy("by_foreign", foreign_)));  // listed but not trusted
  EXPECT_FALSE(InspectSignature(temp() / "missing"));
  EXPECT_FALSE(InspectSignature(temp()));
  EXPECT_FALSE(InspectSignature(""));
}

TEST_F(SignatureInspectionTest, ResigningWithListedSignerReplacesTheSignature) {
  fs::path byUnlisted = SignedCopy("by_unlisted", unlisted_);
  ASSERT_FALSE(InspectSignature(byUnlisted));
  fs::path resigned = temp() / "resigned";
  ASSERT_TRUE(test::SignWithTool(byUnlisted, resigned, listed_));
  EXPECT_TRUE(InspectSignature(resigned));
  // The old signature was removed, not kept inside the new content.
  EXPECT_EQ(platform::LocateSignature(test::ReadFile(resigned))->contentBytes, fs::file_size(program_));
}

TEST_F(SignatureInspectionTest, SignerWithoutCodeSigningUsageOrExpiredFails) {
  test::TestSigner server = ca_.MakeSigner("server", {.codeSigningUsage = false});
  test::TestSigner expired = ca_.MakeSigner("expired", {.expired = true});
  env_.Set("RAVO_SIGNER_THUMBPRINTS", server.thumbprint + "," + expired.thumbprint);
  EXPECT_FALSE(InspectSignature(SignedCopy("by_server", server)));
  EXPECT_FALSE(InspectSignature(SignedCopy("by_expired", expired)));
}

TEST_F(SignatureInspectionTest, ThumbprintIsTheByteReversedSha256AndForwardOrderDoesNotMatch) {
  fs::path signedProgram = SignedCopy("signed_tool", listed_);
  auto message = platform::CryptQueryObject(signedProgram);
  ASSERT_TRUE(message);
  auto signer = message->SignerInfo(0);
  ASSERT_TRUE(signer);
  EXPECT_FALSE(message->SignerInfo(1));
  auto certificate = message->FindSubjectCertificate(*signer);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(CertificateThumbprint(*certificate), listed_.thumbprint);

  std::string forward;
  for (std::size_t i = listed_.thumbprint.size(); i >= 2; i -= 2) forward += listed_.thumbprint.substr(i - 2, 2);
  EXPECT_FALSE(InspectSignature(signedProgram, {forward}));
  EXPECT_TRUE(InspectSignature(signedProgram, {listed_.thumbprint}));
  // Compared whole and with case.
  std::string upper = listed_.thumbprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(InspectSignature(signedProgram, {upper}));
  EXPECT_FALSE(InspectSignature(signedProgram, {listed_.thumbprint.substr(2)}));
}

TEST_F(SignatureInspectionTest, EmptySignerListAcceptsNothing) {
  fs::path signedProgram = SignedCopy("signed_tool", listed_);
  env_.Set("RAVO_SIGNER_THUMBPRINTS", std::nullopt);
  EXPECT_FALSE(InspectSignature(signedProgram));
  EXPECT_TRUE(VerifyEmbeddedSignature(signedProgram));
}

}  // namespace
}  // namespace ravo
