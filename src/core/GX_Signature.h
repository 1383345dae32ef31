// Signed releases: the publishers' Ed25519 keys, the detached signature beside each archive, signing an
// archive with a private key and checking one against the keys a build trusts. All cryptography is
// OpenSSL's (EVP); nothing here computes a hash or a signature by itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Stream.h"

struct evp_pkey_st;

namespace gx {

// The detached signature of an archive is the archive's file name (or URL) followed by this.
inline constexpr const char* kSignatureSuffix = ".sig";
// The environment variable that names the private key file the patch maker signs with. A file name, so
// that the key itself never reaches a command line, a log or a build server's job settings.
inline constexpr const char* kSigningKeyVariable = "VELDMARK_SIGNING_KEY";
// A signature file is one short line; anything longer is not one and is not read whole.
inline constexpr std::size_t kMaxSignatureFileSize = 1024;

// A publisher's public key. Its text form, which the build setting VELDMARK_RELEASE_KEYS takes, is
// "ed25519:" followed by the 32 key bytes as 64 lowercase hexadecimal digits.
struct TGXPublicKey {
  std::array<std::uint8_t, 32> Bytes{};

  // Raises "\"<text>\" is not a release key (ed25519: and 64 lowercase hexadecimal digits)".
  static TGXPublicKey FromText(std::string_view aText);
  std::string ToText() const;
  bool operator==(const TGXPublicKey&) const = default;
};
using TGXPublicKeys = std::vector<TGXPublicKey>;

// The keys of a text that holds key texts separated by blanks, semicolons or line breaks (the build
// setting's list, a file of keys); raises for the first that is not one. An empty text gives no keys.
TGXPublicKeys PublicKeysFromText(std::string_view aText);

// The 64-byte SHA-512 digest of an archive's bytes: what a signature covers.
using TGXArchiveDigest = std::array<std::uint8_t, 64>;
TGXArchiveDigest DigestOfBytes(std::span<const std::uint8_t> aBytes);
// Read in blocks, so that a full build of any size is signed with bounded memory.
TGXArchiveDigest DigestOfFile(const std::filesystem::path& aFileName);

// The content of a signature file: one line, "veldmark-signature-1 <public key text> <128 lowercase
// hexadecimal digits>", ending in LF or CR LF or in nothing. The key names the signer, so that an archive
// signed by a key the build does not trust is told apart from one whose bytes have changed; it is never
// trusted for being named there.
struct TGXSignature {
  TGXPublicKey Key;
  std::array<std::uint8_t, 64> Bytes{};

  // Raises a short reason ("it is empty", "it is not one line of the form ...") for anything else.
  static TGXSignature Parse(std::span<const std::uint8_t> aFileContent);
  // The file's content, with a final LF.
  std::string ToText() const;
};

// Whether aSignature is a signature of aDigest made with the private key of aSignature.Key. Raises only
// when OpenSSL cannot run the check at all.
bool SignatureMatches(const TGXSignature& aSignature, const TGXArchiveDigest& aDigest);

// Checks an archive against the keys a build trusts; aName names the archive in every text. Raises
//   "The signature of \"<name>\" is malformed: <reason>",
//   "\"<name>\" is signed with a key this launcher does not trust (<key text>)",
//   "The signature of \"<name>\" does not match the archive: it was changed after signing, or the
//    signature belongs to another archive".
// Returns the key that signed it.
TGXPublicKey CheckArchiveSignature(const TGXPublicKeys& aTrusted, std::string_view aName,
                                   std::span<const std::uint8_t> aSignatureFile,
                                   std::span<const std::uint8_t> aArchive);
// The same for an archive known by its digest (an archive in a file: DigestOfFile).
TGXPublicKey CheckArchiveSignature(const TGXPublicKeys& aTrusted, std::string_view aName,
                                   std::span<const std::uint8_t> aSignatureFile,
                                   const TGXArchiveDigest& aArchiveDigest);

struct TGXKeyFree {
  void operator()(evp_pkey_st* aKey) const;
};

// A publisher's private key. Its bytes never leave OpenSSL's own memory except into the key file, and no
// text this class raises holds any part of them.
class TGXSigningKey {
 public:
  static TGXSigningKey Generate();
  // An unencrypted PEM file (PKCS #8) of an Ed25519 private key. Raises "The signing key \"<file>\" could
  // not be read: <reason>" naming the file, never its content; never asks for a pass phrase.
  static TGXSigningKey LoadFromFile(const std::filesystem::path& aFileName);

  // Writes the key as PEM to a new file that only its owner may read or write (0600 from the moment it
  // exists). Never replaces a file: raises when aFileName exists.
  void SaveToNewFile(const std::filesystem::path& aFileName) const;
  TGXPublicKey PublicKey() const;
  TGXSignature Sign(const TGXArchiveDigest& aDigest) const;

 private:
  explicit TGXSigningKey(std::unique_ptr<evp_pkey_st, TGXKeyFree> aKey) : fKey(std::move(aKey)) {}
  std::unique_ptr<evp_pkey_st, TGXKeyFree> fKey;
};

// The signature file of an archive: aArchive with kSignatureSuffix appended.
std::filesystem::path SignatureFileOf(const std::filesystem::path& aArchive);
// Signs the file aArchive and writes its signature file beside it, through a temporary file renamed over
// the old signature, so that no reader ever sees half a signature. Returns the signature file's path.
std::filesystem::path SignArchiveFile(const TGXSigningKey& aKey, const std::filesystem::path& aArchive);

// The key file named by kSigningKeyVariable, or nullopt when the variable is unset or empty.
std::optional<std::filesystem::path> SigningKeyFileFromEnvironment();

}  // namespace gx
