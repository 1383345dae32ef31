#include "GX_PatchArchive.h"

#include <zip.h>

#include <algorithm>
#include <exception>
#include <optional>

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

// What the reader behind a zip source raised. libzip passes on only an error code ("Read error"), so the
// text waits here until the failure reaches our side, which raises it instead: a lost connection must be
// told as such, never as a damaged archive.
class TReaderFailure {
 public:
  explicit TReaderFailure(std::string aSubject) : fSubject(std::move(aSubject)) {}

  void Keep(std::string aText) { fText = std::move(aText); }

  // Raises "<archive> cannot be <aDoing>: <the reader's text>" once for every failure kept.
  void RaiseIfAny(const char* aDoing) {
    if (!fText) return;
    std::string text = std::move(*fText);
    fText.reset();
    RaiseError(fSubject + " cannot be " + aDoing + ": " + text);
  }

 private:
  std::string fSubject;
  std::optional<std::string> fText;
};

// Delivers an entry's bytes and holds the entry to its declared size, so a forged header can neither
// make the reader run on without end nor pass off a truncated file as whole.
class TZipEntryStream final : public TGXStream {
 public:
  // aReaderFailure: where the archive's reader leaves its errors, when it is read through one.
  TZipEntryStream(zip_file_t* aFile, std::string aName, std::int64_t aSize, TReaderFailure* aReaderFailure)
      : fFile(aFile), fName(std::move(aName)), fSize(aSize), fReaderFailure(aReaderFailure) {}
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
    if (fReaderFailure != nullptr) fReaderFailure->RaiseIfAny("read");
    RaiseZipError("Damaged archive entry \"" + fName + "\"", zip_file_get_error(fFile));
  }

  zip_file_t* fFile;
  std::string fName;
  std::int64_t fSize;
  std::int64_t fPosition = 0;
  bool fCheckedEnd = false;
  TReaderFailure* fReaderFailure;
};

// What the archive's directory holds about an entry, with the fields aNeeded at least.
zip_stat_t StatIndex(zip_t* aArchive, std::uint64_t aIndex, std::string_view aName, zip_uint64_t aNeeded) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(aArchive, aIndex, 0, &stat) != 0 || (stat.valid & aNeeded) != aNeeded) {
    RaiseError("Damaged archive entry \"" + std::string(aName) + "\": its size cannot be read");
  }
  return stat;
}

}  // namespace

namespace {

// A local file, read where it lies with positional reads.
class TFileReader final : public TGXRandomReader {
 public:
  explicit TFileReader(const std::filesystem::path& aFile) : fSource(aFile), fFile(aFile) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(fSource.Size()); }
  void ReadAt(std::int64_t aOffset, void* aBuffer, std::size_t aLength) override {
    if (!fSource.ReadAt(static_cast<std::uint64_t>(aOffset), aBuffer, aLength))
      RaiseError(Format("Read error on \"%s\"", platform::PathText(fFile).c_str()));
  }

 private:
  TGXFileSource fSource;
  std::filesystem::path fFile;
};

}  // namespace

// A zip source over a TGXRandomReader: libzip seeks and reads, the reader fetches.
struct TGXPatchArchive::TReaderSource {
  TReaderSource(TGXRandomReader& aReader, std::string aSubject)
      : fReader(aReader), fSize(aReader.Size()), fFailure(std::move(aSubject)) {
    zip_error_init(&fError);
  }
  ~TReaderSource() { zip_error_fini(&fError); }
  TReaderSource(const TReaderSource&) = delete;
  TReaderSource& operator=(const TReaderSource&) = delete;

  static zip_int64_t Call(void* aState, void* aData, zip_uint64_t aLength, zip_source_cmd_t aCommand) {
    return static_cast<TReaderSource*>(aState)->Command(aData, aLength, aCommand);
  }

  zip_int64_t Command(void* aData, zip_uint64_t aLength, zip_source_cmd_t aCommand) {
    switch (aCommand) {
      case ZIP_SOURCE_OPEN:
        fPosition = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(aData, aLength);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:  // the archive object owns this state
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, aData, aLength, &fError);
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->size = static_cast<zip_uint64_t>(fSize);
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t position = zip_source_seek_compute_offset(
            static_cast<zip_uint64_t>(fPosition), static_cast<zip_uint64_t>(fSize), aData, aLength, &fError);
        if (position < 0) return -1;
        fPosition = position;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return fPosition;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&fError, aData, aLength);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&fError, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // No exception may cross libzip's C frames: the reader's error is kept and libzip told of a failed read.
  zip_int64_t Read(void* aData, zip_uint64_t aLength) {
    const auto count = static_cast<zip_int64_t>(std::min<zip_uint64_t>(aLength, fSize - fPosition));
    if (count == 0) return 0;
    try {
      fReader.ReadAt(fPosition, aData, static_cast<std::size_t>(count));
    } catch (const std::exception& error) {
      return Fail(error.what());
    } catch (...) {
      return Fail("Unknown error");
    }
    fPosition += count;
    return count;
  }

  zip_int64_t Fail(std::string aText) {
    fFailure.Keep(std::move(aText));
    zip_error_set(&fError, ZIP_ER_READ, 0);
    return -1;
  }

  TGXRandomReader& fReader;
  const std::int64_t fSize;
  std::int64_t fPosition = 0;
  zip_error_t fError;
  TReaderFailure fFailure;
};

TGXPatchArchive::TGXPatchArchive(std::span<const std::uint8_t> aBytes, std::string aName)
    : fName(std::move(aName)) {
  // libzip reads zero bytes as an empty archive; an empty download is no archive at all.
  if (aBytes.empty()) RaiseEmpty();
  zip_error_t error;
  zip_error_init(&error);
  Open(zip_source_buffer_create(aBytes.data(), aBytes.size(), 0, &error), error, ZIP_RDONLY | ZIP_CHECKCONS);
}

TGXPatchArchive::TGXPatchArchive(const std::filesystem::path& aFile, std::string aName)
    : fName(aName.empty() ? platform::PathText(aFile.filename()) : std::move(aName)) {
  try {
    fFileReader = std::make_unique<TFileReader>(aFile);
  } catch (const TGXError&) {
    // Told as the zip reader tells it of archives it opens itself.
    std::error_code ignored;
    zip_error_t error;
    zip_error_init_with_code(&error, std::filesystem::exists(aFile, ignored) ? ZIP_ER_OPEN : ZIP_ER_NOENT);
    const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> finish(&error, zip_error_fini);
    RaiseZipError(ArchiveSubject(fName) + " cannot be opened", &error);
  }
  fReaderSource = std::make_unique<TReaderSource>(*fFileReader, ArchiveSubject(fName));
  if (fReaderSource->fSize == 0) RaiseEmpty();
  zip_error_t error;
  zip_error_init(&error);
  // A local file costs nothing to read twice: every entry's local header is held against the directory.
  Open(zip_source_function_create(&TReaderSource::Call, fReaderSource.get(), &error), error,
       ZIP_RDONLY | ZIP_CHECKCONS);
}

TGXPatchArchive::TGXPatchArchive(TGXRandomReader& aReader, std::string aName)
    : fName(std::move(aName)),
      fReaderSource(std::make_unique<TReaderSource>(aReader, ArchiveSubject(fName))) {
  if (fReaderSource->fSize == 0) RaiseEmpty();
  zip_error_t error;
  zip_error_init(&error);
  // Without ZIP_CHECKCONS: that check reads every entry's local header, which over the network would cost a
  // request per entry before the first one is read.
  Open(zip_source_function_create(&TReaderSource::Call, fReaderSource.get(), &error), error, ZIP_RDONLY);
}

void TGXPatchArchive::RaiseEmpty() const {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_NOZIP);
  const std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  RaiseError(ArchiveSubject(fName) + " cannot be opened: it is empty\r\n" + text);
}

void TGXPatchArchive::Open(zip_source* aSource, zip_error& aError, int aFlags) {
  // The error's text is kept until the error is finished, on every way out.
  const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> finish(&aError, zip_error_fini);
  if (aSource == nullptr) RaiseZipError(ArchiveSubject(fName) + " cannot be opened", &aError);
  fArchive = zip_open_from_source(aSource, aFlags, &aError);
  if (fArchive == nullptr) {
    zip_source_free(aSource);
    RaiseReaderFailure("opened");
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

void TGXPatchArchive::RaiseReaderFailure(const char* aDoing) const {
  if (fReaderSource) fReaderSource->fFailure.RaiseIfAny(aDoing);
}

std::int64_t TGXPatchArchive::EntryCount() const {
  return zip_get_num_entries(fArchive, 0);
}

std::vector<std::string> TGXPatchArchive::EntryNames() const {
  const zip_int64_t count = zip_get_num_entries(fArchive, 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(fArchive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (name == nullptr) RaiseZipError(ArchiveSubject(fName) + " cannot be read", zip_get_error(fArchive));
    names.emplace_back(name);
  }
  return names;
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
  return CheckedCast<std::int64_t>(StatIndex(fArchive, aIndex, aName, ZIP_STAT_SIZE).size);
}

std::int64_t TGXPatchArchive::EntrySize(std::string_view aName) const {
  return IndexSize(Locate(aName), aName);
}

std::int64_t TGXPatchArchive::EntryCompressedSize(std::string_view aName) const {
  return CheckedCast<std::int64_t>(StatIndex(fArchive, Locate(aName), aName, ZIP_STAT_COMP_SIZE).comp_size);
}

bool TGXPatchArchive::HasRecord(std::string_view aName) const {
  return zip_name_locate(fArchive, std::string(aName).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::unique_ptr<TGXStream> TGXPatchArchive::OpenIndex(std::uint64_t aIndex, std::string_view aName) const {
  const std::uint64_t index = aIndex;
  const std::int64_t size = IndexSize(index, aName);
  zip_file_t* file = zip_fopen_index(fArchive, index, 0);
  if (file == nullptr) {
    RaiseReaderFailure("read");
    RaiseZipError("The patch entry \"" + std::string(aName) + "\" cannot be read", zip_get_error(fArchive));
  }
  return std::make_unique<TZipEntryStream>(file, std::string(aName), size,
                                           fReaderSource ? &fReaderSource->fFailure : nullptr);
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

std::optional<platform::TGXFilePermissions> TGXPatchArchive::EntryPermissions(std::string_view aName) const {
  const std::uint64_t index = Locate(aName);
  std::uint8_t system = 0;
  std::uint32_t attributes = 0;
  if (zip_file_get_external_attributes(fArchive, index, 0, &system, &attributes) != 0) return std::nullopt;
  const std::uint32_t mode = attributes >> 16;
  if (system != kUnixHost || mode == 0) return std::nullopt;
  return platform::TGXFilePermissions::FromArchive(mode);
}

}  // namespace gx
