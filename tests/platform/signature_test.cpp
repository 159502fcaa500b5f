/*
 * Tests signing and checking whole files. A signed file is its content, then a signature object,
 * then a trailer holding the signature's length in four little-endian bytes followed by
 * kSignatureMagic. LocateSignature parses that trailer and SignFileCopy writes a signed copy.
 * WinVerifyTrust and CryptQueryObject check a file and report a Windows error code for each kind
 * of failure. The fixture builds two code-signing authorities and trusts only the first, through
 * an extra CA file beside the system roots.
 */
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "platform/file_io.h"
#include "platform/signature.h"
#include "support/code_signing_ca.h"
#include "support/fifo_release.h"
#include "support/odd_entries.h"
#include "support/test_machine.h"
#include "support/test_tls.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Writes the length lowest byte first, then the magic, so 3 gives the bytes 03 00 00 00 followed
// by the magic.
std::string Trailer(std::uint32_t length) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((length >> (8 * i)) & 0xFF);
  return s + std::string(kSignatureMagic);
}

TEST(SignatureLayoutTest, FindsOnlyWellFormedTrailers) {
  // Each case gives raw bytes, whether a trailer is found and how many content bytes come before
  // the signature. For example, "abcDER" with length 3 leaves 3 content bytes, and "DER" with
  // length 3 leaves 0.
  struct Case {
    std::string bytes;
    bool found;
    std::uint64_t content;
  } cases[] = {
      {"", false, 0},
      {"content", false, 0},
      {"abcDER" + Trailer(3), true, 3},
      {"DER" + Trailer(3), true, 0},
      {"DER" + Trailer(4), false, 0},   // longer than what precedes it
      {"abc" + Trailer(0), false, 0},   // empty signature
      {"abcDER" + Trailer(3).substr(0, 11) + "X", false, 0},
  };
  // The last case keeps only the trailer's first eleven bytes and appends an X, so a trailer
  // damaged in its magic is not accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto layout = LocateSignature(c.bytes);
    ASSERT_EQ(layout.has_value(), c.found);
    if (layout) {
      EXPECT_EQ(layout->contentBytes, c.content);
    }
  }
}

class WinVerifyTrustTest : public ::testing::Test {
 protected:
  // Only ca_ is trusted, through extraCaFile next to the system roots, so other_ acts as an
  // unknown root. source_ is a small shell script that each test signs.
  WinVerifyTrustTest() : ca_(dir_.path() / "pki", "Trust"), other_(dir_.path() / "other", "Other") {
    anchors_.systemRoots = true;
    anchors_.extraCaFile = ca_.caFile();
    test::WriteFile(source_, "#!/bin/sh\nexit 0\n");
  }
  // Signs a copy of source_ under name in the temp folder. If SignFileCopy fails, the test is
  // marked failed and its error text is shown.
  fs::path Sign(const test::TestSigner& signer, const std::string& name) {
    fs::path target = dir_.path() / name;
    std::string error;
    EXPECT_TRUE(SignFileCopy(source_, target, signer.keyFile, signer.certFile, {}, &error)) << error;
    return target;
  }

  // dir_ must stay declared first because the constructor and source_'s initializer read its path,
  // and members are built in declaration order.
  test::TempDir dir_;
  test::CodeSigningCa ca_, other_;
  TrustAnchors anchors_;
  fs::path source_ = dir_.path() / "script";
};

TEST_F(WinVerifyTrustTest, ReportsTheWindowsErrorOfEachFailure) {
  fs::path good = Sign(ca_.MakeSigner("good"), "good");
  EXPECT_EQ(WinVerifyTrust(good, anchors_), TRUST_SUCCESS);
  // An unsigned file and a missing file both count as carrying no signature.
  EXPECT_EQ(WinVerifyTrust(source_, anchors_), TRUST_E_NOSIGNATURE);
  EXPECT_EQ(WinVerifyTrust(dir_.path() / "missing", anchors_), TRUST_E_NOSIGNATURE);
  EXPECT_EQ(WinVerifyTrust(Sign(other_.MakeSigner("stranger"), "stranger"), anchors_), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(WinVerifyTrust(Sign(ca_.MakeSigner("web", {.codeSigningUsage = false}), "web"), anchors_),
            CERT_E_WRONG_USAGE);
  EXPECT_EQ(WinVerifyTrust(Sign(ca_.MakeSigner("old", {.expired = true}), "old"), anchors_), CERT_E_EXPIRED);

  TrustAnchors systemOnly;
  // With system roots only, the same good file fails, since its root is only in the extra CA file.
  EXPECT_EQ(WinVerifyTrust(good, systemOnly), CERT_E_UNTRUSTEDROOT);

  // Changing one content byte after signing leaves the signature object intact but breaks the
  // digest.
  std::string bytes = test::ReadFile(good);
  bytes[2] = 'X';
  test::WriteFile(good, bytes);
  EXPECT_EQ(WinVerifyTrust(good, anchors_), TRUST_E_BAD_DIGEST);
}

TEST_F(WinVerifyTrustTest, NothingButTheOneSignatureObjectMayFollowTheContent) {
  fs::path good = Sign(ca_.MakeSigner("good"), "good");
  const std::string bytes = test::ReadFile(good);
  const auto layout = LocateSignature(bytes);
  ASSERT_TRUE(layout);
  const std::string content = bytes.substr(0, layout->contentBytes);
  const std::string der = bytes.substr(layout->contentBytes, layout->signatureBytes);
  // Bytes slipped in after the signature object, the trailer's length widened over them.
  for (const std::string& slack : {"\0"s, "extra bytes"s, der}) {
    SCOPED_TRACE(slack.size());
    fs::path tampered = dir_.path() / "tampered";
    // The trailer's length covers the DER plus the slack, so extra bytes follow the signature
    // object. The third slack value is a second copy of the DER itself.
    test::WriteFile(tampered, content + der + slack + Trailer(static_cast<std::uint32_t>(der.size() + slack.size())));
    EXPECT_EQ(WinVerifyTrust(tampered, anchors_), TRUST_E_NOSIGNATURE);
    EXPECT_FALSE(CryptQueryObject(tampered));
  }
  // The untouched file still verifies, which shows the rejections come from the slack alone.
  EXPECT_EQ(WinVerifyTrust(good, anchors_), TRUST_SUCCESS);
}

TEST_F(WinVerifyTrustTest, AnExtraCaFileThatChangesIsReadAgain) {
  fs::path good = Sign(ca_.MakeSigner("good"), "good");
  TrustAnchors anchors;
  anchors.extraCaFile = dir_.path() / "extra.pem";
  const std::string otherCa = test::ReadFile(other_.caFile());
  test::WriteFile(anchors.extraCaFile, otherCa);
  // At first only the other authority is in the file, so the good signer's root is unknown.
  // Appending ca_ makes it trusted, and the repeated call checks that the result holds while the
  // file stays unchanged.
  EXPECT_EQ(WinVerifyTrust(good, anchors), CERT_E_UNTRUSTEDROOT);
  test::WriteFile(anchors.extraCaFile, otherCa + test::ReadFile(ca_.caFile()));
  EXPECT_EQ(WinVerifyTrust(good, anchors), TRUST_SUCCESS);
  EXPECT_EQ(WinVerifyTrust(good, anchors), TRUST_SUCCESS);
  // Writing the old contents back must take effect again, so a result is not kept once the file
  // changes.
  test::WriteFile(anchors.extraCaFile, otherCa);
  EXPECT_EQ(WinVerifyTrust(good, anchors), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(WinVerifyTrust(good, anchors_), TRUST_SUCCESS) << "another file, other anchors";
}

// The machine's root file may mark a root as rejected for every use: a
// signer under it is not trusted, while the same root unmarked vouches for it.
TEST_F(WinVerifyTrustTest, ASignerUnderARootTheMachineRejectsIsNotTrusted) {
  const fs::path good = Sign(ca_.MakeSigner("good"), "good");
  const std::string caPem = test::ReadFile(ca_.caFile());
  test::ScopedEnv env;
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected ? "rejected root" : "plain root");
    const std::string name = rejected ? "rejected" : "plain";
    const fs::path roots = dir_.path() / (name + "-roots.pem");
    test::WriteFile(roots, test::TrustedCertificateBlock(caPem, rejected));
    env.Set(X509_get_default_cert_file_env(), roots.string());
    env.Set(X509_get_default_cert_dir_env(), (dir_.path() / "no-hashed-roots").string());
    TrustAnchors machineRoots;
    // No such file: it only gives each root file a store of its own.
    machineRoots.extraCaFile = dir_.path() / (name + "-none.pem");
    // With a plain root the chain verifies. When that root is marked rejected, the check fails
    // with CERT_E_CHAINING rather than an untrusted-root error.
    EXPECT_EQ(WinVerifyTrust(good, machineRoots), rejected ? CERT_E_CHAINING : TRUST_SUCCESS);
  }
}

TEST_F(WinVerifyTrustTest, SignedCopyKeepsContentAndPermissions) {
  // The source is given owner-only permissions so the copy can be seen to take the source's mode.
  fs::permissions(source_, fs::perms::owner_all, fs::perm_options::replace);
  fs::path signedCopy = Sign(ca_.MakeSigner("good"), "copy");
  std::string bytes = test::ReadFile(signedCopy);
  auto layout = LocateSignature(bytes);
  ASSERT_TRUE(layout);
  EXPECT_EQ(bytes.substr(0, layout->contentBytes), test::ReadFile(source_));
  EXPECT_EQ(fs::status(signedCopy).permissions(), fs::perms::owner_all);
  // The unsigned source has no trailer, so CryptQueryObject fails and sets the last error to
  // CRYPT_E_NO_MATCH.
  EXPECT_FALSE(CryptQueryObject(source_));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_MATCH);
}

// Only a regular file can carry a signature; a FIFO is never waited on.
TEST_F(WinVerifyTrustTest, WhatIsNoRegularFileHasNoSignature) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(Sign(ca_.MakeSigner("good"), "good"), dir_.path() / "link");
  for (const fs::path& p : {fifo, dir_.path(), fs::path("/dev/zero"), dir_.path() / "missing"}) {
    EXPECT_TRUE(test::EndsWithoutAWriter(fifo, [&] {
      EXPECT_EQ(WinVerifyTrust(p, anchors_), TRUST_E_NOSIGNATURE) << p;
      EXPECT_FALSE(CryptQueryObject(p)) << p;
    })) << p;
  }
  // The link points to a signed regular file and so verifies, while the FIFO, folder, device and
  // missing path each give TRUST_E_NOSIGNATURE.
  EXPECT_EQ(WinVerifyTrust(dir_.path() / "link", anchors_), TRUST_SUCCESS) << "links are followed";
}

// A signed copy is a whole-file save of its target: an odd entry there (a
// FIFO, a link of any kind, another user's file) is replaced, never written
// through or waited on, and nothing beside the target is written into: an odd
// entry under any other name stays as it was. A folder fails the copy.
TEST_F(WinVerifyTrustTest, ASignedCopyReplacesAnOddEntryAndWritesNothingBesideIt) {
  const test::TestSigner signer = ca_.MakeSigner("good");
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // Each kind gets its own target name, built from the enum's value, so entries from earlier
    // kinds are not in the way.
    const fs::path target = dir_.path() / ("signed-" + std::to_string(static_cast<int>(kind)));
    // The name beside the target, with ".signing" added, is made into the same odd entry and must
    // remain exactly that after signing.
    const fs::path beside = target.string() + ".signing";
    test::MakeOddEntry(target, kind, dir_.path() / "outside");
    test::MakeOddEntry(beside, kind, dir_.path() / "outside");
    std::string error;
    bool copied = false;
    EXPECT_TRUE(test::EndsWithoutAReader(beside, [&] {
      copied = SignFileCopy(source_, target, signer.keyFile, signer.certFile, {}, &error);
    }, std::chrono::seconds(10)));
    EXPECT_EQ(OddEntryAt(beside), test::OddEntryDescription(kind)) << "nothing written beside the target";
    // A folder at the target makes the copy fail, and no further checks run for that kind.
    if (kind == test::OddEntry::kFolder) {
      EXPECT_FALSE(copied);
      continue;
    }
    EXPECT_TRUE(copied) << error;
    EXPECT_EQ(WinVerifyTrust(target, anchors_), TRUST_SUCCESS);
    EXPECT_EQ(OddEntryAt(target), "");
    // For links, the files the links pointed to outside must keep their text, so the copy replaced
    // the link rather than writing through it.
    if (kind == test::OddEntry::kLink) {
      for (const fs::path& link : {target, beside}) {
        EXPECT_EQ(test::ReadFile(dir_.path() / "outside" / (link.filename().string() + ".linked")),
                  test::LinkedFileText());
      }
    }
  }
}

TEST_F(WinVerifyTrustTest, SigningFailsCleanlyWithBadInputs) {
  test::TestSigner signer = ca_.MakeSigner("good");
  std::string error;
  // A missing source fails and fills in the error text. Passing the certificate as the key also
  // fails, and no output file is left behind.
  EXPECT_FALSE(SignFileCopy(dir_.path() / "missing", dir_.path() / "out", signer.keyFile, signer.certFile, {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(SignFileCopy(source_, dir_.path() / "out", signer.certFile, signer.certFile, {}, &error));
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
}

}  // namespace
}  // namespace ravo::platform
