#include "GX_PatchArchive.h"

#include <zip.h>

#include <algorithm>

#include "GX_Error.h"
#include "GX_Utils.h"

namespace gx {

namespace {

constexpr std::uint8_t kUnixHost = 3;  // "made by" host system of the ZIP format for Unix

// What a zip reader error means, in words a player can act on ("it" is the archive or the entry); each
// follows a sentence that says what failed.
const char* ZipCause(int aZipError) {
  switch (aZipError) {
    case ZIP_ER_NOZIP:
      return "it is not a zip archive";
    case ZIP_ER_INCONS:
      return "its table of contents does not match its entries";
    case ZIP_ER_EOF:
      return "it ends too early, so it was probably cut short";
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      return "it could not be read from the disk";
    case ZIP_ER_OPEN:
      return "the file cannot be opened";
    case ZIP_ER_NOENT:
      return "the file does not exist";
    case ZIP_ER_MEMORY:
      return "there is not enough memory";
    case ZIP_ER_CRC:
      return "its content does not match its checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "its compressed data cannot be unpacked";
    case ZIP_ER_COMPNOTSUPP:
      return "it is packed with a compression method this launcher cannot unpack";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "it is encrypted";
    case ZIP_ER_MULTIDISK:
      return "it is split into several parts";
    default:
      return "the zip reader failed";
  }
}

// A zip reader failure: first a sentence naming what failed and why, then the reader's own text, which may
// hold the system's reason.
[[noreturn]] void RaiseZipError(const std::string& aWhat, zip_error_t* aError) {
  const std::string text =
      aWhat + ": " + ZipCause(zip_error_code_zip(aError)) + "\r\n" + zip_error_strerror(aError);
  RaiseError(text);
}

// How the archive is named in messages.
std::string ArchiveSubject(const std::string& aName) {
  return aName.empty() ? std::string("The patch archive") : "The patch archive \"" + aName + "\"";
}

// Keeps the text the reader has always given for a missing entry, after a line that names the entry.
[[noreturn]] void RaiseMissingEntry(std::string_view aName) {
  RaiseError("The patch has no entry \"" + std::string(aName) + "\"\r\nThe specified file was not found");
}

// Delivers an entry's bytes and holds the entry to its declared size, so a forged header can neither
// make the reader run on without end nor pass off a truncated file as whole.
class TZipEntryStream final : public TGXStream {
 public:
  TZipEntryStream(zip_file_t* aFile, std::string aName, std::int64_t aSize)
      : fFile(aFile), fName(std::move(aName)), fSize(aSize) {}
  ~TZipEntryStream() override { zip_fclose(fFile); }
  TZipEntryStream(const TZipEntryStream&) = delete;
  TZipEntryStream& operator=(const TZipEntryStream&) = delete;

  std::int64_t Size() const override { return fSize; }
  std::int64_t Position() const override { return fPosition; }

  std::size_t Read(void* aBuffer, std::size_t aCount) override {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(aCount), fSize - fPosition));
    if (wanted == 0) {
      if (!fCheckedEnd) CheckNothingBeyondEnd();
      return 0;
    }
    const zip_int64_t got = zip_fread(fFile, aBuffer, wanted);
    if (got < 0) FailInReader();
    if (got == 0) Fail("it ends before its declared size");
    fPosition += got;
    return static_cast<std::size_t>(got);
  }

 private:
  void CheckNothingBeyondEnd() {
    fCheckedEnd = true;
    std::uint8_t extra = 0;
    const zip_int64_t got = zip_fread(fFile, &extra, 1);
    if (got < 0) FailInReader();
    if (got > 0) Fail("it holds more than its declared size");
  }

  [[noreturn]] void Fail(const std::string& aWhy) const {
    RaiseError("Damaged archive entry \"" + fName + "\": " + aWhy);
  }

  [[noreturn]] void FailInReader() const {
    RaiseZipError("Damaged archive entry \"" + fName + "\"", zip_file_get_error(fFile));
  }

  zip_file_t* fFile;
  std::string fName;
  std::int64_t fSize;
  std::int64_t fPosition = 0;
  bool fCheckedEnd = false;
};

}  // namespace

TGXPatchArchive::TGXPatchArchive(std::span<const std::uint8_t> aBytes, std::string aName)
    : fName(std::move(aName)) {
  // libzip reads zero bytes as an empty archive; an empty download is no archive at all.
  if (aBytes.empty()) RaiseEmpty();
  zip_error_t error;
  zip_error_init(&error);
  Open(zip_source_buffer_create(aBytes.data(), aBytes.size(), 0, &error), error);
}

TGXPatchArchive::TGXPatchArchive(const std::filesystem::path& aFile, std::string aName)
    : fName(aName.empty() ? aFile.filename().string() : std::move(aName)) {
  std::error_code sizeError;
  if (std::filesystem::file_size(aFile, sizeError) == 0 && !sizeError) RaiseEmpty();
  zip_error_t error;
  zip_error_init(&error);
  Open(zip_source_file_create(aFile.c_str(), 0, -1, &error), error);  // -1: to the end
}

void TGXPatchArchive::RaiseEmpty() const {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_NOZIP);
  const std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  RaiseError(ArchiveSubject(fName) + " cannot be opened: it is empty\r\n" + text);
}

void TGXPatchArchive::Open(zip_source* aSource, zip_error& aError) {
  // The error's text is kept until the error is finished, on every way out.
  const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> finish(&aError, zip_error_fini);
  if (aSource == nullptr) RaiseZipError(ArchiveSubject(fName) + " cannot be opened", &aError);
  fArchive = zip_open_from_source(aSource, ZIP_RDONLY | ZIP_CHECKCONS, &aError);
  if (fArchive == nullptr) {
    zip_source_free(aSource);
    RaiseZipError(ArchiveSubject(fName) + " cannot be opened", &aError);
  }
  const zip_int64_t count = zip_get_num_entries(fArchive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(fArchive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    auto [found, added] = fFolded.try_emplace(ToLowerAscii(name), static_cast<std::uint64_t>(index), 0);
    ++found->second.second;
  }
}

TGXPatchArchive::~TGXPatchArchive() {
  if (fArchive != nullptr) zip_discard(fArchive);
}

std::int64_t TGXPatchArchive::EntryCount() const {
  return zip_get_num_entries(fArchive, 0);
}

bool TGXPatchArchive::Contains(std::string_view aName) const {
  if (zip_name_locate(fArchive, std::string(aName).c_str(), ZIP_FL_ENC_RAW) >= 0) return true;
  return fFolded.contains(ToLowerAscii(aName));
}

std::uint64_t TGXPatchArchive::Locate(std::string_view aName) const {
  // The exact name wins: a build may hold Data.bin and data.bin side by side.
  const zip_int64_t exact = zip_name_locate(fArchive, std::string(aName).c_str(), ZIP_FL_ENC_RAW);
  if (exact >= 0) return static_cast<std::uint64_t>(exact);
  const auto folded = fFolded.find(ToLowerAscii(aName));
  if (folded == fFolded.end()) RaiseMissingEntry(aName);
  if (folded->second.second > 1) RaiseError("Ambiguous archive entry \"" + std::string(aName) + "\"");
  return folded->second.first;
}

std::unique_ptr<TGXStream> TGXPatchArchive::OpenEntry(std::string_view aName) const {
  return OpenIndex(Locate(aName), aName);
}

std::int64_t TGXPatchArchive::IndexSize(std::uint64_t aIndex, std::string_view aName) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(fArchive, aIndex, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    RaiseError("Damaged archive entry \"" + std::string(aName) + "\": its size cannot be read");
  }
  return CheckedCast<std::int64_t>(stat.size);
}

std::int64_t TGXPatchArchive::EntrySize(std::string_view aName) const {
  return IndexSize(Locate(aName), aName);
}

bool TGXPatchArchive::HasRecord(std::string_view aName) const {
  return zip_name_locate(fArchive, std::string(aName).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::unique_ptr<TGXStream> TGXPatchArchive::OpenIndex(std::uint64_t aIndex, std::string_view aName) const {
  const std::uint64_t index = aIndex;
  const std::int64_t size = IndexSize(index, aName);
  zip_file_t* file = zip_fopen_index(fArchive, index, 0);
  if (file == nullptr)
    RaiseZipError("The patch entry \"" + std::string(aName) + "\" cannot be read", zip_get_error(fArchive));
  return std::make_unique<TZipEntryStream>(file, std::string(aName), size);
}

TGXBytes TGXPatchArchive::ReadEntry(std::string_view aName) const {
  const std::unique_ptr<TGXStream> entry = OpenEntry(aName);
  CheckedCast<std::int32_t>(entry->Size());
  return entry->ReadRemaining();
}

TGXBytes TGXPatchArchive::ReadRecord(std::string_view aName, std::size_t aMaxSize) const {
  const zip_int64_t index = zip_name_locate(fArchive, std::string(aName).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) RaiseMissingEntry(aName);
  const std::unique_ptr<TGXStream> entry = OpenIndex(static_cast<std::uint64_t>(index), aName);
  auto tooLarge = [&] {
    RaiseError(Format("The patch's \"%s\" is larger than %zu bytes", std::string(aName).c_str(), aMaxSize));
  };
  if (entry->Size() > static_cast<std::int64_t>(aMaxSize)) tooLarge();
  // The declared size was within bounds, and the entry stream holds the content to it.
  return entry->ReadRemaining();
}

std::optional<std::uint32_t> TGXPatchArchive::EntryUnixMode(std::string_view aName) const {
  const std::uint64_t index = Locate(aName);
  std::uint8_t system = 0;
  std::uint32_t attributes = 0;
  if (zip_file_get_external_attributes(fArchive, index, 0, &system, &attributes) != 0) return std::nullopt;
  const std::uint32_t mode = attributes >> 16;
  if (system != kUnixHost || mode == 0) return std::nullopt;
  return mode & 07777;
}

}  // namespace gx
