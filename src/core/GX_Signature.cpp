/*
 * Signs release archives with Ed25519 and checks their detached signatures, using OpenSSL's EVP
 * calls. Both directions start from a SHA-512 digest, made by TDigest from memory or block by
 * block from a file, and SignedMessage turns it into the bytes that are really signed, so signer
 * and checker cannot drift apart. When checking, the signature text is parsed first, then its key
 * is looked up among the accepted keys, and only then is the signature verified. When signing, a
 * generated or loaded private key signs the digest, and the text form is written beside the
 * archive. Failures are raised as errors, with OpenSSL's error queue cleared where its calls were
 * involved.
 */
#include "GX_Signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>

#include "GX_Error.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"

namespace gx {

namespace {

constexpr std::string_view kKeyPrefix = "ed25519:";
constexpr std::string_view kSignaturePrefix = "veldmark-signature-1 ";
// The 8 characters of "ed25519:" and two hexadecimal digits for each of the 32 key bytes, 72 in
// all. TGXSignature::Parse cuts the key out by this length, so it must change together with
// kKeyPrefix.
constexpr std::size_t kKeyTextSize = 8 + 64;
constexpr std::size_t kSignatureHexSize = 128;
// What a signature covers: this label and the archive's SHA-512 digest. Signing a digest instead of the
// whole archive lets a multi-gigabyte full build be signed by reading it once in blocks (Ed25519 itself
// needs its whole message at once and reads it twice); the label keeps a signature of an archive from
// ever being valid for anything else signed with the same key.
constexpr std::string_view kSignedLabel{"Veldmark archive signature 1\0", 29};

// A stateless deleter type lets unique_ptr release the context on every way out, including when a
// raise unwinds the stack.
struct TDigestContextFree {
  void operator()(EVP_MD_CTX* aContext) const { EVP_MD_CTX_free(aContext); }
};
using TDigestContext = std::unique_ptr<EVP_MD_CTX, TDigestContextFree>;

struct TKeyContextFree {
  void operator()(EVP_PKEY_CTX* aContext) const { EVP_PKEY_CTX_free(aContext); }
};

struct TBioFree {
  void operator()(BIO* aBio) const { BIO_free(aBio); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

using TKey = std::unique_ptr<EVP_PKEY, TGXKeyFree>;

// OpenSSL keeps failures in a queue per thread; a failure that was handled here must not show up in a
// later, unrelated report.
[[noreturn]] void RaiseAfterOpenSsl(const std::string& aMessage) {
  ERR_clear_error();
  RaiseError(aMessage);
}

// Gives -1 for anything but 0-9 and a-f. Capitals are refused too, so a key or signature has just
// one accepted spelling; 'b' gives 1 + 10 = 11.
int HexDigit(char aDigit) {
  if (aDigit >= '0' && aDigit <= '9') return aDigit - '0';
  if (aDigit >= 'a' && aDigit <= 'f') return aDigit - 'a' + 10;
  return -1;
}

// Strict lowercase hexadecimal of exactly aBytes.size() bytes.
bool FromHex(std::string_view aText, std::span<std::uint8_t> aBytes) {
  // The exact length keeps the indexing below within the text: 32 bytes need 64 digits. An empty
  // or odd-length text for a key ends here.
  if (aText.size() != aBytes.size() * 2) return false;
  for (std::size_t i = 0; i < aBytes.size(); ++i) {
    const int high = HexDigit(aText[2 * i]);
    const int low = HexDigit(aText[2 * i + 1]);
    // Bytes before the bad digit are already stored, so callers must discard aBytes when this
    // returns false. Otherwise "3f" becomes 3 * 16 + 15 = 63.
    if (high < 0 || low < 0) return false;
    aBytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::string ToHex(std::span<const std::uint8_t> aBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(aBytes.size() * 2);
  for (const std::uint8_t byte : aBytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

std::optional<TGXPublicKey> ParsePublicKey(std::string_view aText) {
  TGXPublicKey key;
  // The prefix test comes first because substr raises std::out_of_range when the text is shorter
  // than the prefix.
  if (!aText.starts_with(kKeyPrefix) || !FromHex(aText.substr(kKeyPrefix.size()), key.Bytes)) {
    return std::nullopt;
  }
  return key;
}

// Sign and SignatureMatches both build their message here; a change to it makes existing
// signatures fail. The result has 29 + 64 = 93 bytes: the label with its closing zero byte, then
// the digest.
std::vector<std::uint8_t> SignedMessage(const TGXArchiveDigest& aDigest) {
  std::vector<std::uint8_t> message(kSignedLabel.begin(), kSignedLabel.end());
  message.insert(message.end(), aDigest.begin(), aDigest.end());
  return message;
}

// One SHA-512 run: the constructor starts it, Update may be called any number of times, and Final
// ends it. After Final the object must not be used again, since the context is not started anew.
class TDigest {
 public:
  TDigest() : fContext(EVP_MD_CTX_new()) {
    if (!fContext || EVP_DigestInit_ex(fContext.get(), EVP_sha512(), nullptr) != 1) {
      RaiseAfterOpenSsl("SHA-512 is not available");
    }
  }
  void Update(std::span<const std::uint8_t> aBytes) {
    if (EVP_DigestUpdate(fContext.get(), aBytes.data(), aBytes.size()) != 1) {
      RaiseAfterOpenSsl("SHA-512 failed");
    }
  }
  TGXArchiveDigest Final() {
    TGXArchiveDigest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(fContext.get(), digest.data(), &length) != 1 || length != digest.size()) {
      RaiseAfterOpenSsl("SHA-512 failed");
    }
    return digest;
  }

 private:
  TDigestContext fContext;
};

// OpenSSL would otherwise ask on the terminal for the pass phrase of an encrypted key, and a build server
// would wait for good.
int RefusePassPhrase(char*, int, int, void*) {
  // A negative length reports failure to OpenSSL, so PEM_read_bio_PrivateKey returns null and
  // LoadFromFile raises its "not an unencrypted private key" reason.
  return -1;
}

}  // namespace

// Defined here so that the header needs only the forward declaration of evp_pkey_st and its users
// do not include OpenSSL.
void TGXKeyFree::operator()(evp_pkey_st* aKey) const {
  EVP_PKEY_free(aKey);
}

TGXPublicKey TGXPublicKey::FromText(std::string_view aText) {
  if (const auto key = ParsePublicKey(aText)) return *key;
  // A valid key text has 72 characters, so a near miss is still shown whole, while a wrong file
  // passed as a key list cannot flood the message.
  constexpr std::size_t kShown = 100;
  const std::string shown =
      aText.size() > kShown ? std::string(aText.substr(0, kShown)) + "..." : std::string(aText);
  RaiseError(
      Format("\"%s\" is not a release key (ed25519: and 64 lowercase hexadecimal digits)", shown.c_str()));
}

std::string TGXPublicKey::ToText() const {
  return std::string(kKeyPrefix) + ToHex(Bytes);
}

TGXPublicKeys PublicKeysFromText(std::string_view aText) {
  TGXPublicKeys keys;
  constexpr std::string_view kSeparators = " \t\r\n;";
  std::size_t at = 0;
  while ((at = aText.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
    // After the last key find_first_of returns npos, which min turns into the text's length. Two
    // 72-character keys parted by "; " are cut at 0 to 72 and at 74 to 146; the next search from
    // 146 finds nothing and ends the loop.
    const std::size_t end = std::min(aText.size(), aText.find_first_of(kSeparators, at));
    const TGXPublicKey key = TGXPublicKey::FromText(aText.substr(at, end - at));
    // A repeated key is kept once, at its first position.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    at = end;
  }
  return keys;
}

TGXArchiveDigest DigestOfBytes(std::span<const std::uint8_t> aBytes) {
  TDigest digest;
  digest.Update(aBytes);
  return digest.Final();
}

TGXArchiveDigest DigestOfFile(const std::filesystem::path& aFileName) {
  TDigest digest;
  ForEachFileBlock(aFileName, [&digest](std::span<const std::uint8_t> aBlock) { digest.Update(aBlock); });
  return digest.Final();
}

TGXSignature TGXSignature::Parse(std::span<const std::uint8_t> aFileContent) {
  if (aFileContent.empty()) RaiseError("it is empty");
  if (aFileContent.size() > kMaxSignatureFileSize) {
    RaiseError(Format("it is larger than %zu bytes", kMaxSignatureFileSize));
  }
  std::string_view text(reinterpret_cast<const char*>(aFileContent.data()), aFileContent.size());
  // CR LF is tested first because such a text also ends with LF, and removing that alone would
  // leave a CR. Only one line end is removed, so an additional blank line makes the length wrong
  // and is refused.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  TGXSignature signature;
  std::optional<TGXPublicKey> key;
  // The order of the tests matters: the length, 21 + 72 + 1 + 128 = 222 characters, is settled
  // first, which keeps the later substr calls and the index within the text. Every character is
  // thereby accounted for, and nothing may precede or follow the fields.
  const bool wellFormed =
      text.size() == kSignaturePrefix.size() + kKeyTextSize + 1 + kSignatureHexSize &&
      text.starts_with(kSignaturePrefix) &&
      (key = ParsePublicKey(text.substr(kSignaturePrefix.size(), kKeyTextSize))).has_value() &&
      text[kSignaturePrefix.size() + kKeyTextSize] == ' ' &&
      FromHex(text.substr(kSignaturePrefix.size() + kKeyTextSize + 1), signature.Bytes);
  if (!wellFormed) {
    RaiseError("it is not one line \"veldmark-signature-1 ed25519:<64 hex digits> <128 hex digits>\"");
  }
  signature.Key = *key;
  return signature;
}

std::string TGXSignature::ToText() const {
  return std::string(kSignaturePrefix) + Key.ToText() + " " + ToHex(Bytes) + "\n";
}

bool SignatureMatches(const TGXSignature& aSignature, const TGXArchiveDigest& aDigest) {
  const TKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, aSignature.Key.Bytes.data(),
                                             aSignature.Key.Bytes.size()));
  // Not every 32 bytes are a point of the curve; such a key verifies nothing.
  if (!key) {
    ERR_clear_error();
    return false;
  }
  const TDigestContext context(EVP_MD_CTX_new());
  if (!context) RaiseAfterOpenSsl("Ed25519 is not available");
  // The digest type stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate one. The SHA-512 digest is simply part of the message here.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    RaiseAfterOpenSsl("Ed25519 is not available");
  }
  const std::vector<std::uint8_t> message = SignedMessage(aDigest);
  // OpenSSL returns 1 only for a match; 0 and negative results both count as no match. A failed
  // check can leave entries in the error queue, hence the clearing afterwards.
  const int verdict = EVP_DigestVerify(context.get(), aSignature.Bytes.data(), aSignature.Bytes.size(),
                                       message.data(), message.size());
  ERR_clear_error();
  return verdict == 1;
}

TGXPublicKey CheckArchiveSignature(const TGXPublicKeys& aTrusted, std::string_view aName,
                                   std::span<const std::uint8_t> aSignatureFile,
                                   std::span<const std::uint8_t> aArchive) {
  // DigestOfBytes returns a TGXArchiveDigest, which matches the other overload exactly, so this
  // call does not come back to itself.
  return CheckArchiveSignature(aTrusted, aName, aSignatureFile, DigestOfBytes(aArchive));
}

TGXPublicKey CheckArchiveSignature(const TGXPublicKeys& aTrusted, std::string_view aName,
                                   std::span<const std::uint8_t> aSignatureFile,
                                   const TGXArchiveDigest& aArchiveDigest) {
  const std::string name(aName);
  TGXSignature signature;
  // Parse gives only a short reason without knowing the archive, so the name is added here.
  try {
    signature = TGXSignature::Parse(aSignatureFile);
  } catch (const TGXError& error) {
    RaiseError(Format("The signature of \"%s\" is malformed: %s", name.c_str(), error.what()));
  }
  // The signature file names its own key, and whoever makes a key can produce a matching signature
  // with it. The match below therefore means something only after this lookup. With an empty
  // aTrusted every well-formed signature is refused here.
  if (std::find(aTrusted.begin(), aTrusted.end(), signature.Key) == aTrusted.end()) {
    RaiseError(Format("\"%s\" is signed with a key this launcher does not trust (%s)", name.c_str(),
                      signature.Key.ToText().c_str()));
  }
  if (!SignatureMatches(signature, aArchiveDigest)) {
    RaiseError(
        Format("The signature of \"%s\" does not match the archive: it was changed after signing, or the "
               "signature belongs to another archive",
               name.c_str()));
  }
  return signature.Key;
}

TGXSigningKey TGXSigningKey::Generate() {
  const std::unique_ptr<EVP_PKEY_CTX, TKeyContextFree> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // Stays null until EVP_PKEY_keygen succeeds; from then on it is owned by the TKey handed to the
  // constructor.
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    RaiseAfterOpenSsl("An Ed25519 key could not be made");
  }
  return TGXSigningKey(TKey(key));
}

TGXSigningKey TGXSigningKey::LoadFromFile(const std::filesystem::path& aFileName) {
  // Does not return: it raises, so the code after each fail call may rely on the tested condition
  // being false.
  auto fail = [&aFileName](const char* aReason) {
    RaiseAfterOpenSsl(Format("The signing key \"%s\" could not be read: %s",
                             platform::PathText(aFileName).c_str(), aReason));
  };
  std::error_code error;
  // The error_code overload reports an unreachable path as false instead of throwing, so it gets
  // the same form of message. Folders are refused here as well.
  if (!std::filesystem::is_regular_file(aFileName, error)) fail("there is no such file");
  // Read through the platform's own calls, which take any file name; a PEM key is a few hundred bytes.
  constexpr std::int64_t kMaxKeyFile = 64 * 1024;
  std::optional<platform::TGXFile> keyFile;
  try {
    keyFile = platform::TGXFile::OpenForReading(aFileName);
  } catch (const TGXError&) {
    fail("it cannot be opened");
  }
  // Tested before the buffer is allocated; the limit also keeps the size within the int that
  // BIO_new_mem_buf takes.
  if (keyFile->Size() > kMaxKeyFile) fail("it is far larger than a key");
  TGXBytes pem(static_cast<std::size_t>(keyFile->Size()));
  std::size_t filled = 0;
  // Read may deliver less than was asked for, so it is repeated until the buffer is full. A result
  // of 0 means the file ended early, and the resize below drops the unfilled rest.
  while (filled < pem.size()) {
    const std::size_t got = keyFile->Read(pem.data() + filled, pem.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  pem.resize(filled);
  // The key's text leaves no copy behind in freed memory.
  const std::unique_ptr<TGXBytes, void (*)(TGXBytes*)> wipe(
      &pem, [](TGXBytes* aBytes) { OPENSSL_cleanse(aBytes->data(), aBytes->size()); });
  // The BIO reads straight from pem without copying it, so pem must neither change nor go away
  // before it. Destruction runs in reverse order of declaration: first the BIO, then the wipe,
  // then the buffer itself.
  const TBio file(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!file) fail("it cannot be opened");
  TKey key(PEM_read_bio_PrivateKey(file.get(), nullptr, RefusePassPhrase, nullptr));
  if (!key) fail("it is not an unencrypted private key in PEM form");
  // The PEM reader accepts other kinds of private key, such as RSA, which would otherwise fail
  // only later, when signing.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) fail("it is not an Ed25519 key");
  return TGXSigningKey(std::move(key));
}

void TGXSigningKey::SaveToNewFile(const std::filesystem::path& aFileName) const {
  // Memory of OpenSSL's secure kind is wiped whenever it is freed or grown, so no copy of the key's text
  // stays behind in freed memory.
  const TBio pem(BIO_new(BIO_s_secmem()));
  // The null cipher writes the key unencrypted, the form LoadFromFile requires.
  if (!pem || PEM_write_bio_PrivateKey(pem.get(), fKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    RaiseAfterOpenSsl("The signing key could not be written as PEM");
  }
  char* data = nullptr;
  // data points into the BIO's own memory and is not freed here; pem has to live until the file is
  // written.
  const long size = BIO_get_mem_data(pem.get(), &data);
  if (size <= 0 || data == nullptr) RaiseAfterOpenSsl("The signing key could not be written as PEM");
  platform::WriteNewPrivateFile(
      aFileName, {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
}

TGXPublicKey TGXSigningKey::PublicKey() const {
  TGXPublicKey key;
  // Passed in as the room available and returned as the bytes written; any length other than 32 is
  // refused.
  std::size_t size = key.Bytes.size();
  if (EVP_PKEY_get_raw_public_key(fKey.get(), key.Bytes.data(), &size) != 1 || size != key.Bytes.size()) {
    RaiseAfterOpenSsl("The public key could not be taken from the signing key");
  }
  return key;
}

TGXSignature TGXSigningKey::Sign(const TGXArchiveDigest& aDigest) const {
  const TDigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, fKey.get()) != 1) {
    RaiseAfterOpenSsl("Ed25519 is not available");
  }
  TGXSignature signature;
  // Derived from the private key itself, so the signer named in the file always belongs to the
  // signature beside it.
  signature.Key = PublicKey();
  std::size_t size = signature.Bytes.size();
  const std::vector<std::uint8_t> message = SignedMessage(aDigest);
  if (EVP_DigestSign(context.get(), signature.Bytes.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.Bytes.size()) {
    RaiseAfterOpenSsl("The archive could not be signed");
  }
  return signature;
}

std::filesystem::path SignatureFileOf(const std::filesystem::path& aArchive) {
  std::filesystem::path signature = aArchive;
  // Appends to the file name without a separator and keeps the extension: "full.zip" becomes
  // "full.zip.sig".
  signature += kSignatureSuffix;
  return signature;
}

std::filesystem::path SignArchiveFile(const TGXSigningKey& aKey, const std::filesystem::path& aArchive) {
  // The archive is read and signed before the writer exists, so a failure in either leaves an
  // earlier signature file as it was.
  const std::string text = aKey.Sign(DigestOfFile(aArchive)).ToText();
  const std::filesystem::path target = SignatureFileOf(aArchive);
  platform::TGXFileWriter writer(target);
  writer.Write(text.data(), text.size());
  writer.Commit(platform::TGXFilePermissions::Data());
  return target;
}

std::optional<std::filesystem::path> SigningKeyFileFromEnvironment() {
  const char* value = std::getenv(kSigningKeyVariable);
  // An empty value counts as unset; it would otherwise become an empty path that fails later as a
  // missing file.
  if (value == nullptr || value[0] == 0) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace gx
