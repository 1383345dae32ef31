// Keys, signature files, signing and checking through OpenSSL: the forms the build and the release folder
// hold, the texts a refused archive gets, and the private key's file that nobody else may read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "GX_Signature.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

namespace fs = std::filesystem;

TGXPublicKey TestPublicKey(const char* aName) {
  std::string text = test::ReadFile(test::TestKeyFile(aName));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return TGXPublicKey::FromText(text);
}

TEST(SignatureKeys, PublicKeyTextsRoundTripAndAnythingElseIsRefused) {
  const TGXSigningKey key = TGXSigningKey::Generate();
  const std::string text = key.PublicKey().ToText();
  EXPECT_EQ(text.size(), 72u);
  EXPECT_EQ(TGXPublicKey::FromText(text), key.PublicKey());

  const std::string hex = text.substr(8);
  for (const std::string& bad : std::vector<std::string>{
           std::string(), "ed25519:", "ed25519:" + hex.substr(2), "ed25519:" + hex + "00", "ED25519:" + hex,
           "ed448:" + hex, "ed25519:" + std::string(63, 'a') + "A", "ed25519:" + std::string(63, 'a') + "g",
           " ed25519:" + hex}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(test::ErrorOf([&] { TGXPublicKey::FromText(bad); }),
              "\"" + bad + "\" is not a release key (ed25519: and 64 lowercase hexadecimal digits)");
  }
}

TEST(SignatureKeys, AListTakesBlanksSemicolonsAndLineBreaksAndDropsRepeats) {
  const std::string a = TestPublicKey("release_a.pub").ToText();
  const std::string b = TestPublicKey("release_b.pub").ToText();
  EXPECT_TRUE(PublicKeysFromText("").empty());
  EXPECT_TRUE(PublicKeysFromText(" ;\n").empty());
  EXPECT_EQ(PublicKeysFromText(a + ";" + b + "\r\n" + a + " \t"),
            (TGXPublicKeys{TGXPublicKey::FromText(a), TGXPublicKey::FromText(b)}));
  EXPECT_NE(test::ErrorOf([&] { PublicKeysFromText(a + " ed25519:12"); }), "no error");
}

TEST(SignatureFiles, ParseTakesOneLineInTheWrittenFormOnly) {
  const TGXSigningKey key = TGXSigningKey::Generate();
  const TGXSignature signature = key.Sign(DigestOfBytes(test::ToBytes("archive")));
  const std::string line = signature.ToText();
  ASSERT_EQ(line.back(), '\n');
  const std::string bare = line.substr(0, line.size() - 1);
  for (const std::string& good : std::vector<std::string>{line, bare, bare + "\r\n"}) {
    const TGXSignature parsed = TGXSignature::Parse(test::ToBytes(good));
    EXPECT_EQ(parsed.Key, signature.Key);
    EXPECT_EQ(parsed.Bytes, signature.Bytes);
  }

  const std::string form =
      "it is not one line \"veldmark-signature-1 ed25519:<64 hex digits> <128 hex digits>\"";
  std::string upper = bare;
  std::transform(upper.end() - 128, upper.end(), upper.end() - 128, [](char aDigit) {
    return aDigit >= 'a' && aDigit <= 'f' ? static_cast<char>(aDigit - 32) : aDigit;
  });
  struct TCase {
    const char* Name;
    std::string Content;
    std::string Reason;
  };
  const TCase cases[] = {
      {"empty", "", "it is empty"},
      {"truncated", bare.substr(0, bare.size() - 10), form},
      {"a byte more", bare + "0", form},
      {"two lines", line + line, form},
      {"blank line after it", line + "\n", form},
      {"uppercase digits", upper, form},
      {"another format", "untrusted comment: " + bare, form},
      {"no space before the signature", bare.substr(0, 93) + "," + bare.substr(94), form},
      {"larger than a signature can be", std::string(5000, 'a'), "it is larger than 1024 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(test::ErrorOf([&] { TGXSignature::Parse(test::ToBytes(c.Content)); }), c.Reason);
  }
}

// Each way an archive and its signature can fail to belong together gets a text of its own, naming the
// archive; only the right pair passes, with either of two trusted keys.
TEST(SignatureCheck, EachFaultGetsItsTextAndTwoKeysAreBothTrusted) {
  const TGXSigningKey a = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem"));
  const TGXSigningKey b = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_b.pem"));
  const TGXSigningKey stranger = TGXSigningKey::Generate();
  ASSERT_EQ(a.PublicKey(), TestPublicKey("release_a.pub"));
  const TGXPublicKeys trusted = {a.PublicKey(), b.PublicKey()};

  const TGXBytes archive = test::ToBytes(test::Pattern(100000, 7));
  TGXBytes changed = archive;
  changed[50000] ^= 1;
  const TGXBytes other = test::ToBytes(test::Pattern(100000, 8));
  auto signatureOf = [](const TGXSigningKey& aKey, const TGXBytes& aBytes) {
    return test::ToBytes(aKey.Sign(DigestOfBytes(aBytes)).ToText());
  };
  const TGXBytes signature = signatureOf(a, archive);
  TGXBytes truncated(signature.begin(), signature.begin() + 100);
  const std::string name = "Veldmark Alpha r100-r101.zip";

  EXPECT_EQ(CheckArchiveSignature(trusted, name, signature, archive), a.PublicKey());
  EXPECT_EQ(CheckArchiveSignature(trusted, name, signatureOf(b, archive), archive), b.PublicKey());

  const std::string mismatch = "The signature of \"" + name +
                               "\" does not match the archive: it was changed after signing, or the "
                               "signature belongs to another archive";
  struct TCase {
    const char* Name;
    TGXBytes Signature;
    TGXBytes Archive;
    std::string Text;
  };
  const TCase cases[] = {
      {"archive changed after signing", signature, changed, mismatch},
      {"signature of another archive", signatureOf(a, other), archive, mismatch},
      {"signed with another key", signatureOf(stranger, archive), archive,
       "\"" + name + "\" is signed with a key this launcher does not trust (" +
           stranger.PublicKey().ToText() + ")"},
      {"truncated signature", truncated, archive,
       "The signature of \"" + name +
           "\" is malformed: it is not one line \"veldmark-signature-1 ed25519:<64 hex digits> <128 hex "
           "digits>\""},
      {"empty signature", {}, archive, "The signature of \"" + name + "\" is malformed: it is empty"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(test::ErrorOf([&] { CheckArchiveSignature(trusted, name, c.Signature, c.Archive); }), c.Text);
  }

  // A signature that names a trusted key but was made by another: the named key is never taken on trust.
  TGXSignature forged = TGXSignature::Parse(signatureOf(stranger, archive));
  forged.Key = a.PublicKey();
  EXPECT_EQ(
      test::ErrorOf([&] { CheckArchiveSignature(trusted, name, test::ToBytes(forged.ToText()), archive); }),
      mismatch);
  // No keys, no trust.
  EXPECT_NE(test::ErrorOf([&] { CheckArchiveSignature({}, name, signature, archive); }), "no error");
}

TEST(SignatureFiles, SigningAFileWritesItsSignatureBesideItAndReplacesAnOldOne) {
  const test::TScratchFolder folder;
  const fs::path archive = folder / "Veldmark Alpha r100.7z";
  test::WriteFile(archive, test::Pattern(3 << 20, 9));
  test::WriteFile(folder / "Veldmark Alpha r100.7z.sig", "an old signature");
  const TGXSigningKey key = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem"));

  EXPECT_EQ(SignArchiveFile(key, archive), folder / "Veldmark Alpha r100.7z.sig");
  const TGXBytes signature = ReadFileBytes(folder / "Veldmark Alpha r100.7z.sig");
  EXPECT_EQ(CheckArchiveSignature({key.PublicKey()}, "r100", signature, ReadFileBytes(archive)),
            key.PublicKey());
  // Nothing else is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2);
}

TEST(SigningKeys, ANewKeyFileIsTheOwnersAloneAndNeverReplacesAnother) {
  const test::TScratchFolder folder;
  const fs::path file = folder / "release.key";
  const TGXSigningKey key = TGXSigningKey::Generate();
#ifdef _WIN32
  // No mode bits here: the key file is the owner's through the access list it inherits from the folder.
  key.SaveToNewFile(file);
#else
  // Even a umask that would let everybody read new files does not widen the key file.
  const mode_t previous = ::umask(0);
  key.SaveToNewFile(file);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(TGXSigningKey::LoadFromFile(file).PublicKey(), key.PublicKey());

  const std::string before = test::ReadFile(file);
  const std::string refused = "Will not replace the existing file \"" + platform::PathText(file) + "\". ";
#ifdef _WIN32
  // The reason is the system's own text, which differs between Windows and wine.
  EXPECT_THAT(test::ErrorOf([&] { TGXSigningKey::Generate().SaveToNewFile(file); }),
              ::testing::StartsWith(refused));
#else
  EXPECT_EQ(test::ErrorOf([&] { TGXSigningKey::Generate().SaveToNewFile(file); }), refused + "File exists");
#endif
  EXPECT_EQ(test::ReadFile(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

// A key file that is not what it should be is refused by name; the texts never quote its content.
TEST(SigningKeys, AnUnusableKeyFileIsNamedButNeverQuoted) {
  const test::TScratchFolder folder;
  const std::string pem = test::ReadFile(test::TestKeyFile("release_a.pem"));
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  struct TCase {
    const char* Name;
    std::optional<std::string> Content;
    std::string Reason;
  };
  const TCase cases[] = {
      {"missing", std::nullopt, "there is no such file"},
      {"cut short", pem.substr(0, pem.size() / 2), "it is not an unencrypted private key in PEM form"},
      {"a public key",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA0/zJiTgQs7bfEPBLF4TgPIB+zXQgSEOnETLr7KSvneA=\n"
       "-----END PUBLIC KEY-----\n",
       "it is not an unencrypted private key in PEM form"},
      {"an encrypted key",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + body + "\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "it is not an unencrypted private key in PEM form"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path file = folder / c.Name;
    if (c.Content) test::WriteFile(file, *c.Content);
    const std::string error = test::ErrorOf([&] { TGXSigningKey::LoadFromFile(file); });
    EXPECT_EQ(error, "The signing key \"" + platform::PathText(file) + "\" could not be read: " + c.Reason);
    EXPECT_EQ(error.find(body.substr(0, 16)), std::string::npos);
  }
}

TEST(SigningKeys, TheEnvironmentNamesTheKeyFileOnly) {
  test::TScopedVariable variable(kSigningKeyVariable, std::nullopt);
  EXPECT_FALSE(SigningKeyFileFromEnvironment());
  variable.Set("");
  EXPECT_FALSE(SigningKeyFileFromEnvironment());
  variable.Set("/keys/release.key");
  EXPECT_EQ(SigningKeyFileFromEnvironment(), fs::path("/keys/release.key"));
}

}  // namespace
}  // namespace gx
