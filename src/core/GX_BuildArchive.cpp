#include "GX_BuildArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "GX_Error.h"
#include "GX_Stream.h"
#include "GX_Utils.h"

namespace gx {

namespace {

constexpr std::size_t kBlockSize = 128 * 1024;
// A path quoted in the message about its length keeps this much of its start.
constexpr std::size_t kQuotedPathStart = 200;

// Names and library texts go into messages that end up in the log.
std::string Quoted(std::string_view aText) {
  return "\"" + PrintableForLog(aText) + "\"";
}

// Why a path may not be installed, or nullptr. The path is already stripped of a leading "./" and, for a
// folder, of its trailing '/'.
const char* UnsafePathReason(std::string_view aPath) {
  if (aPath.front() == '/') return "which starts at the root of the file system";
  if (aPath.size() >= 2 && aPath[1] == ':' &&
      ((aPath[0] >= 'A' && aPath[0] <= 'Z') || (aPath[0] >= 'a' && aPath[0] <= 'z'))) {
    return "which starts with a drive";
  }
  for (const char c : aPath) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "which holds a control character";
    if (byte == '\\') return "which holds a backslash";
  }
  // An empty or "." part would name the same file as a path without it, which the check for paths seen
  // twice compares by their text.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = aPath.find('/', start);
    const std::string_view part =
        aPath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") return "which climbs out of its folder with \"..\"";
    if (part.empty() || part == ".") return "which holds an empty or \".\" part";
    if (slash == std::string_view::npos) return nullptr;
    start = slash + 1;
  }
}

// What an entry is when it is neither a file nor a folder, or nullptr.
const char* ForbiddenKind(archive_entry* aEntry) {
  if (platform::ArchiveEntryIsHardLink(aEntry)) return "a hard link";
  switch (archive_entry_filetype(aEntry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "a symbolic link";
    case AE_IFCHR:
    case AE_IFBLK:
      return "a device";
    case AE_IFIFO:
      return "a named pipe";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "an entry of an unknown kind";
  }
}

// libarchive 3.6 sets aside and fills memory for every file, folder and stream that a 7z's table of contents
// declares (up to 100 million of each) before it reads them: a table of a few hundred bytes, or a packed one
// of two kilobytes, made it fill gigabytes before the first entry. So the table's counts are checked first,
// here, against the reader's own bound on entries; the table is only walked, never kept.
constexpr std::uint8_t kSevenZipSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t kSevenZipStartHeader = 32;
// A table of contents of a million entries with long names takes some 200 MiB.
constexpr std::uint64_t kMaxTableBytes = 256 * 1024 * 1024;
constexpr std::uint64_t kMaxCoderStreams = 64;

struct TTableRefusal {
  enum class TKind { Damaged, TooMany, TooLarge, Method } Kind;
};

[[noreturn]] void RefuseTable(TTableRefusal::TKind aKind) {
  throw TTableRefusal{aKind};
}

// Walks a 7z table of contents by the format's grammar, checking every count before anything is sized by it.
class TSevenZipTable {
 public:
  // What a packed table needs for unpacking: where its packed bytes lie, its one method, its size unpacked.
  struct TPacked {
    std::uint64_t Position = 0;
    std::uint64_t PackedSize = 0;
    std::uint64_t Size = 0;
    std::span<const std::uint8_t> Method;
    std::span<const std::uint8_t> Properties;
  };

  explicit TSevenZipTable(std::span<const std::uint8_t> aBytes) : fBytes(aBytes) {}

  // A table as it is stored: 0x01 and the header.
  void Header() {
    Expect(0x01);
    std::uint8_t id = Byte();
    if (id == 0x02) {  // archive properties
      while (Byte() != 0) Skip(Number());
      id = Byte();
    }
    if (id == 0x03) {  // additional streams
      StreamsInfo(nullptr);
      id = Byte();
    }
    if (id == 0x04) {  // main streams
      StreamsInfo(nullptr);
      id = Byte();
    }
    if (id == 0x05) {  // files: every property says its own size
      Count();
      while (Byte() != 0) Skip(Number());
      id = Byte();
    }
    if (id != 0x00) RefuseTable(TTableRefusal::TKind::Damaged);
  }

  // A packed table: 0x17 and the streams that hold the header. 7-Zip writes one folder of one coder.
  TPacked EncodedHeader() {
    Expect(0x17);
    TPacked packed;
    StreamsInfo(&packed);
    return packed;
  }

 private:
  std::uint8_t Byte() {
    if (fAt >= fBytes.size()) RefuseTable(TTableRefusal::TKind::Damaged);
    return fBytes[fAt++];
  }

  void Expect(std::uint8_t aId) {
    if (Byte() != aId) RefuseTable(TTableRefusal::TKind::Damaged);
  }

  std::span<const std::uint8_t> Take(std::uint64_t aCount) {
    if (aCount > fBytes.size() - fAt) RefuseTable(TTableRefusal::TKind::Damaged);
    const std::span<const std::uint8_t> taken = fBytes.subspan(fAt, static_cast<std::size_t>(aCount));
    fAt += static_cast<std::size_t>(aCount);
    return taken;
  }

  void Skip(std::uint64_t aCount) { Take(aCount); }

  // The format's numbers: the leading one bits of the first byte say how many bytes follow.
  std::uint64_t Number() {
    const std::uint8_t first = Byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
      value |= static_cast<std::uint64_t>(Byte()) << (8 * i);
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return value;
  }

  // A number of files, folders or streams, the things libarchive sets memory aside for.
  std::uint64_t Count() {
    const std::uint64_t count = Number();
    if (count > static_cast<std::uint64_t>(TGXBuildArchive::kMaxEntries)) {
      RefuseTable(TTableRefusal::TKind::TooMany);
    }
    return count;
  }

  // Checksums of aCount streams, some of them possibly missing; returns which are there.
  std::vector<bool> Digests(std::uint64_t aCount) {
    std::vector<bool> defined(static_cast<std::size_t>(aCount), true);
    if (Byte() == 0) {
      const std::span<const std::uint8_t> bits = Take((aCount + 7) / 8);
      for (std::size_t i = 0; i < defined.size(); ++i) defined[i] = (bits[i / 8] & (0x80 >> (i % 8))) != 0;
    }
    Skip(4 * static_cast<std::uint64_t>(std::count(defined.begin(), defined.end(), true)));
    return defined;
  }

  // Returns the number of streams the folder unpacks to.
  std::uint64_t Folder(TPacked* aPacked) {
    const std::uint64_t coders = Number();
    if (coders == 0 || coders > kMaxCoderStreams) RefuseTable(TTableRefusal::TKind::Damaged);
    if (aPacked != nullptr && coders != 1) RefuseTable(TTableRefusal::TKind::Method);
    std::uint64_t inStreams = 0;
    std::uint64_t outStreams = 0;
    for (std::uint64_t coder = 0; coder < coders; ++coder) {
      const std::uint8_t flags = Byte();
      if ((flags & 0xC0) != 0) RefuseTable(TTableRefusal::TKind::Damaged);
      const std::span<const std::uint8_t> method = Take(flags & 0x0Fu);
      std::uint64_t in = 1;
      std::uint64_t out = 1;
      if ((flags & 0x10) != 0) {
        in = Number();
        out = Number();
        if (in > kMaxCoderStreams || out > kMaxCoderStreams) RefuseTable(TTableRefusal::TKind::Damaged);
      }
      std::span<const std::uint8_t> properties;
      if ((flags & 0x20) != 0) properties = Take(Number());
      if (aPacked != nullptr) {
        if (in != 1 || out != 1) RefuseTable(TTableRefusal::TKind::Method);
        aPacked->Method = method;
        aPacked->Properties = properties;
      }
      inStreams += in;
      outStreams += out;
    }
    if (outStreams == 0) RefuseTable(TTableRefusal::TKind::Damaged);
    const std::uint64_t bindPairs = outStreams - 1;
    for (std::uint64_t pair = 0; pair < bindPairs; ++pair) {
      Number();
      Number();
    }
    if (inStreams < bindPairs) RefuseTable(TTableRefusal::TKind::Damaged);
    const std::uint64_t packedStreams = inStreams - bindPairs;
    if (packedStreams > 1) {
      for (std::uint64_t stream = 0; stream < packedStreams; ++stream) Number();
    }
    return outStreams;
  }

  void StreamsInfo(TPacked* aPacked) {
    std::uint8_t id = Byte();
    std::uint64_t folders = 0;
    std::vector<bool> folderDigests;
    if (id == 0x06) {  // pack info
      const std::uint64_t position = Number();
      const std::uint64_t streams = Count();
      id = Byte();
      if (id == 0x09) {
        for (std::uint64_t stream = 0; stream < streams; ++stream) {
          const std::uint64_t size = Number();
          if (aPacked != nullptr && stream == 0) aPacked->PackedSize = size;
        }
        id = Byte();
      }
      if (id == 0x0A) {
        Digests(streams);
        id = Byte();
      }
      if (id != 0x00) RefuseTable(TTableRefusal::TKind::Damaged);
      if (aPacked != nullptr) {
        if (streams != 1) RefuseTable(TTableRefusal::TKind::Method);
        aPacked->Position = position;
      }
      id = Byte();
    }
    if (id == 0x07) {  // coders
      Expect(0x0B);
      folders = Count();
      if (Byte() != 0) RefuseTable(TTableRefusal::TKind::Damaged);  // folders kept elsewhere
      if (aPacked != nullptr && folders != 1) RefuseTable(TTableRefusal::TKind::Method);
      std::uint64_t unpackSizes = 0;
      for (std::uint64_t folder = 0; folder < folders; ++folder) {
        unpackSizes = CheckedAdd(unpackSizes, Folder(aPacked));
      }
      Expect(0x0C);
      for (std::uint64_t size = 0; size < unpackSizes; ++size) {
        const std::uint64_t value = Number();
        if (aPacked != nullptr) aPacked->Size = value;
      }
      id = Byte();
      folderDigests.assign(static_cast<std::size_t>(folders), false);
      if (id == 0x0A) {
        folderDigests = Digests(folders);
        id = Byte();
      }
      if (id != 0x00) RefuseTable(TTableRefusal::TKind::Damaged);
      id = Byte();
    }
    if (id == 0x08) {  // substreams: the files' data within the folders
      std::vector<std::uint64_t> streams(static_cast<std::size_t>(folders), 1);
      id = Byte();
      if (id == 0x0D) {
        std::uint64_t total = 0;
        for (std::uint64_t& count : streams) {
          count = Count();
          total += count;
          if (total > static_cast<std::uint64_t>(TGXBuildArchive::kMaxEntries)) {
            RefuseTable(TTableRefusal::TKind::TooMany);
          }
        }
        id = Byte();
      }
      if (id == 0x09) {
        for (const std::uint64_t count : streams) {
          for (std::uint64_t stream = 1; stream < count; ++stream) Number();
        }
        id = Byte();
      }
      std::uint64_t missingDigests = 0;
      for (std::size_t folder = 0; folder < streams.size(); ++folder) {
        if (streams[folder] != 1 || !folderDigests[folder]) missingDigests += streams[folder];
      }
      if (id == 0x0A) {
        Digests(missingDigests);
        id = Byte();
      }
      if (id != 0x00) RefuseTable(TTableRefusal::TKind::Damaged);
      id = Byte();
    }
    if (id != 0x00) RefuseTable(TTableRefusal::TKind::Damaged);
  }

  std::span<const std::uint8_t> fBytes;
  std::size_t fAt = 0;
};

std::uint64_t LittleEndian64(const std::uint8_t* aBytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | aBytes[i];
  return value;
}

struct TLzmaEnd {
  void operator()(lzma_stream* aStream) const { lzma_end(aStream); }
};

// Unpacks a packed table with the one method 7-Zip packs tables with (LZMA), or LZMA2, or none.
TGXBytes UnpackTable(const TSevenZipTable::TPacked& aTable, std::span<const std::uint8_t> aPacked) {
  static constexpr std::uint8_t kCopy[] = {0x00};
  static constexpr std::uint8_t kLzma[] = {0x03, 0x01, 0x01};
  static constexpr std::uint8_t kLzma2[] = {0x21};
  const auto is = [&aTable](std::span<const std::uint8_t> aMethod) {
    return std::ranges::equal(aTable.Method, aMethod);
  };
  const auto size = static_cast<std::size_t>(aTable.Size);
  if (aTable.Method.empty() || is(kCopy)) {
    if (aPacked.size() < size) RefuseTable(TTableRefusal::TKind::Damaged);
    return TGXBytes(aPacked.begin(), aPacked.begin() + static_cast<std::ptrdiff_t>(size));
  }
  lzma_filter filters[2] = {{is(kLzma) ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  if (!is(kLzma) && !is(kLzma2)) RefuseTable(TTableRefusal::TKind::Method);
  if (lzma_properties_decode(&filters[0], nullptr, aTable.Properties.data(), aTable.Properties.size()) !=
      LZMA_OK) {
    RefuseTable(TTableRefusal::TKind::Damaged);
  }
  // The dictionary never needs to be larger than what it unpacks; the declared one could take gigabytes.
  const std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(
      static_cast<lzma_options_lzma*>(filters[0].options), &std::free);
  options->dict_size = std::max<std::uint32_t>(
      LZMA_DICT_SIZE_MIN,
      static_cast<std::uint32_t>(std::min<std::uint64_t>(options->dict_size, aTable.Size)));
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) RefuseTable(TTableRefusal::TKind::Damaged);
  const std::unique_ptr<lzma_stream, TLzmaEnd> end(&stream);
  TGXBytes table;
  stream.next_in = aPacked.data();
  stream.avail_in = aPacked.size();
  // The table grows with what really comes out, not with the size it declares.
  constexpr std::size_t kStep = 1 << 20;
  while (table.size() < size) {
    const std::size_t done = table.size();
    const std::size_t input = stream.avail_in;
    table.resize(std::min(size, done + kStep));
    stream.next_out = table.data() + done;
    stream.avail_out = table.size() - done;
    const lzma_ret result = lzma_code(&stream, LZMA_RUN);
    table.resize(table.size() - stream.avail_out);
    if (result == LZMA_STREAM_END) break;
    if (result != LZMA_OK || (table.size() == done && stream.avail_in == input)) {
      RefuseTable(TTableRefusal::TKind::Damaged);
    }
  }
  if (table.size() != size) RefuseTable(TTableRefusal::TKind::Damaged);
  return table;
}

// Checks the counts of a 7z's table of contents (stored or packed) before libarchive reads it.
void CheckSevenZipTable(const TGXRandomSource& aSource) {
  std::uint8_t start[kSevenZipStartHeader];
  if (!aSource.ReadAt(0, start, sizeof start)) RefuseTable(TTableRefusal::TKind::Damaged);
  const std::uint64_t offset = LittleEndian64(start + 12);
  const std::uint64_t length = LittleEndian64(start + 20);
  if (length == 0) return;  // an archive without entries
  if (length > kMaxTableBytes) RefuseTable(TTableRefusal::TKind::TooLarge);
  const auto read = [&aSource](std::uint64_t aOffset, std::uint64_t aLength) {
    if (aOffset > aSource.Size() - kSevenZipStartHeader ||
        aLength > aSource.Size() - kSevenZipStartHeader - aOffset) {
      RefuseTable(TTableRefusal::TKind::Damaged);
    }
    TGXBytes bytes(static_cast<std::size_t>(aLength));
    if (!aSource.ReadAt(kSevenZipStartHeader + aOffset, bytes.data(), bytes.size())) {
      RefuseTable(TTableRefusal::TKind::Damaged);
    }
    return bytes;
  };
  const TGXBytes stored = read(offset, length);
  if (stored.front() != 0x17) {
    TSevenZipTable(stored).Header();
    return;
  }
  const TSevenZipTable::TPacked packed = TSevenZipTable(stored).EncodedHeader();
  // An encrypted table: libarchive says so itself, before it reads a count.
  static constexpr std::uint8_t kAes[] = {0x06, 0xF1, 0x07, 0x01};
  if (std::ranges::equal(packed.Method, kAes)) return;
  if (packed.Size > kMaxTableBytes || packed.PackedSize > kMaxTableBytes) {
    RefuseTable(TTableRefusal::TKind::TooLarge);
  }
  const TGXBytes table = UnpackTable(packed, read(packed.Position, packed.PackedSize));
  TSevenZipTable(table).Header();
}
}  // namespace

// Every path an entry has made, its parent folders included, in a tree of names: each entry costs the
// length of its own path, however deep it lies, and the names are kept as first spelled, so that a later
// spelling in another case is seen.
class TGXBuildArchive::TSeenPaths {
 public:
  enum class TClash { None, Twice, Case, FileAndFolder };
  struct TResult {
    TClash Clash = TClash::None;
    std::string Path;     // the current entry's path, or the parent of it that clashes
    std::string Earlier;  // for TClash::Case, the earlier spelling
  };

  TResult Add(std::string_view aPath, bool aFolder) {
    std::uint32_t parent = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = aPath.find('/', start);
      const bool last = slash == std::string_view::npos;
      const std::string_view name = aPath.substr(start, last ? slash : slash - start);
      const std::string_view path = aPath.substr(0, last ? aPath.size() : slash);
      const TKind kind = !last ? TKind::ImplicitFolder : aFolder ? TKind::Folder : TKind::File;
      std::string key(sizeof parent, '\0');
      std::memcpy(key.data(), &parent, sizeof parent);
      key += ToLowerAscii(name);
      const auto [found, added] =
          fChildren.try_emplace(std::move(key), CheckedCast<std::uint32_t>(fNodes.size()));
      const std::uint32_t index = found->second;
      if (added) {
        fNodes.push_back(TNode{parent, kind, std::string(name)});
      } else {
        TNode& node = fNodes[index];
        if (node.Name != name) return {TClash::Case, std::string(path), PathOf(index)};
        if (node.Kind == TKind::File || kind == TKind::File) {
          const bool twice = node.Kind == TKind::File && kind == TKind::File;
          return {twice ? TClash::Twice : TClash::FileAndFolder, std::string(path), {}};
        }
        if (kind == TKind::Folder) {
          if (node.Kind == TKind::Folder) return {TClash::Twice, std::string(path), {}};
          node.Kind = TKind::Folder;
        }
      }
      if (last) return {};
      parent = index;
      start = slash + 1;
    }
  }

 private:
  enum class TKind : std::uint8_t { File, Folder, ImplicitFolder };
  struct TNode {
    std::uint32_t Parent;
    TKind Kind;
    std::string Name;
  };

  std::string PathOf(std::uint32_t aIndex) const {
    std::vector<const std::string*> names;
    for (std::uint32_t index = aIndex; index != 0; index = fNodes[index].Parent) {
      names.push_back(&fNodes[index].Name);
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (!path.empty()) path += '/';
      path += **name;
    }
    return path;
  }

  // Node 0 is the build's top; a child is found by its parent's index and its name folded to lower case.
  std::vector<TNode> fNodes{TNode{0, TKind::Folder, {}}};
  std::unordered_map<std::string, std::uint32_t> fChildren;
};

void TGXBuildArchive::TArchiveFree::operator()(archive* aArchive) const {
  archive_read_free(aArchive);
}

// A local file fed to libarchive in blocks through the platform's positional reads, which take any file
// name on every system; seeking is only a new position, as the 7z and zip readers need it.
struct TGXBuildArchive::TFileFeed {
  explicit TFileFeed(const std::filesystem::path& aFile) : Source(aFile), Block(kBlockSize) {}

  static la_ssize_t Read(archive* aArchive, void* aFeed, const void** aBlock) {
    auto& feed = *static_cast<TFileFeed*>(aFeed);
    const std::uint64_t size = feed.Source.Size();
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(feed.Block.size(), size - std::min(feed.Position, size)));
    if (count > 0 && !feed.Source.ReadAt(feed.Position, feed.Block.data(), count)) {
      archive_set_error(aArchive, EIO, "it could not be read from the disk");
      return ARCHIVE_FATAL;
    }
    feed.Position += count;
    *aBlock = feed.Block.data();
    return static_cast<la_ssize_t>(count);
  }

  static la_int64_t Seek(archive* aArchive, void* aFeed, la_int64_t aOffset, int aWhence) {
    auto& feed = *static_cast<TFileFeed*>(aFeed);
    const auto size = static_cast<la_int64_t>(feed.Source.Size());
    const la_int64_t base = aWhence == SEEK_SET   ? 0
                            : aWhence == SEEK_CUR ? static_cast<la_int64_t>(feed.Position)
                                                  : size;
    if (aOffset < -base || aOffset > size - base) {
      archive_set_error(aArchive, EINVAL, "a seek outside the file");
      return ARCHIVE_FATAL;
    }
    feed.Position = static_cast<std::uint64_t>(base + aOffset);
    return base + aOffset;
  }

  static la_int64_t Skip(archive* /*aArchive*/, void* aFeed, la_int64_t aRequest) {
    auto& feed = *static_cast<TFileFeed*>(aFeed);
    const std::uint64_t left = feed.Source.Size() - std::min(feed.Position, feed.Source.Size());
    const auto skipped = static_cast<la_int64_t>(
        std::min<std::uint64_t>(left, static_cast<std::uint64_t>(std::max<la_int64_t>(aRequest, 0))));
    feed.Position += static_cast<std::uint64_t>(skipped);
    return skipped;
  }

  TGXFileSource Source;
  std::vector<std::uint8_t> Block;
  std::uint64_t Position = 0;
};

TGXBuildArchive::TGXBuildArchive(const std::filesystem::path& aFile, std::string aName)
    : fSubject("The build " + Quoted(aName)), fQuotedName(Quoted(aName)) {
  try {
    fFeed = std::make_unique<TFileFeed>(aFile);
  } catch (const TGXError& error) {
    std::error_code ignored;
    Fail(fSubject + " cannot be read: " +
         (std::filesystem::exists(aFile, ignored) ? "it could not be read from the disk"
                                                  : "the file does not exist") +
         "\r\n" + error.what());
  }
  if (fFeed->Source.Size() == 0) Fail(fSubject + " cannot be read: it is empty");
  Open([this](archive* aArchive) {
    archive_read_set_callback_data(aArchive, fFeed.get());
    archive_read_set_read_callback(aArchive, &TFileFeed::Read);
    archive_read_set_seek_callback(aArchive, &TFileFeed::Seek);
    archive_read_set_skip_callback(aArchive, &TFileFeed::Skip);
    return archive_read_open1(aArchive);
  });
  CheckContent(fFeed->Source);
}

TGXBuildArchive::TGXBuildArchive(std::span<const std::uint8_t> aBytes, std::string aName)
    : fSubject("The build " + Quoted(aName)), fQuotedName(Quoted(aName)) {
  if (aBytes.empty()) Fail(fSubject + " cannot be read: it is empty");
  Open([aBytes](archive* aArchive) {
    return archive_read_open_memory(aArchive, aBytes.data(), aBytes.size());
  });
  CheckContent(TGXBytesSource(aBytes));
}

TGXBuildArchive::~TGXBuildArchive() = default;

void TGXBuildArchive::Open(const std::function<int(archive*)>& aOpen) {
  const platform::TGXUtf8Conversions locale;
  fSeen = std::make_unique<TSeenPaths>();
  fArchive.reset(archive_read_new());
  if (!fArchive) Fail(fSubject + " cannot be read: there is not enough memory");
  // These two formats unpack their own compression methods; no outer filter (an archive inside gzip or xz)
  // is taken. The zip reader is the one that reads the central directory, whose sizes it trusts; the
  // streaming zip reader would take sizes from local headers, which may leave them out.
  if (archive_read_support_format_7zip(fArchive.get()) < ARCHIVE_WARN ||
      archive_read_support_format_zip_seekable(fArchive.get()) < ARCHIVE_WARN) {
    FailInReader(fSubject + " cannot be read", true);
  }
  if (aOpen(fArchive.get()) < ARCHIVE_WARN) FailInReader(fSubject + " cannot be read", true);
}

void TGXBuildArchive::CheckContent(const TGXRandomSource& aSource) {
  std::uint8_t lead[sizeof kSevenZipSignature] = {};
  const std::size_t leadSize = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof lead, aSource.Size()));
  if (!aSource.ReadAt(0, lead, leadSize))
    Fail(fSubject + " cannot be read: it could not be read from the disk");
  // libarchive looks for a 7z inside a program (a self-extracting archive) anywhere in its first megabyte,
  // where the table check below would not see it; a build is never a program.
  if ((lead[0] == 'M' && lead[1] == 'Z') || std::memcmp(lead,
                                                        "\x7F"
                                                        "ELF",
                                                        4) == 0) {
    Fail(fSubject + " cannot be read: it is a program, not a 7z or zip archive");
  }
  if (std::memcmp(lead, kSevenZipSignature, sizeof lead) != 0) return;
  try {
    CheckSevenZipTable(aSource);
  } catch (const TTableRefusal& refusal) {
    switch (refusal.Kind) {
      case TTableRefusal::TKind::TooMany:
        Fail(
            Format("%s holds more than %lld entries", fSubject.c_str(), static_cast<long long>(kMaxEntries)));
      case TTableRefusal::TKind::TooLarge:
        Fail(Format("%s cannot be read: its table of contents is larger than %llu MiB", fSubject.c_str(),
                    static_cast<unsigned long long>(kMaxTableBytes >> 20)));
      case TTableRefusal::TKind::Method:
        Fail(fSubject +
             " cannot be read: its table of contents is packed in a way the launcher cannot unpack");
      case TTableRefusal::TKind::Damaged:
        break;
    }
    Fail(fSubject + " cannot be read: its table of contents is damaged");
  }
}

void TGXBuildArchive::Fail(const std::string& aMessage) {
  fFailure = aMessage;
  RaiseError(aMessage);
}

void TGXBuildArchive::FailInReader(const std::string& aWhat, bool aOpening) {
  archive* const reader = fArchive.get();
  const char* const text = archive_error_string(reader);
  std::string reason;
  // A 7z whose list of names is encrypted fails at its first entry; the format reader knows why. Before a
  // format was chosen libarchive cannot be asked.
  if (!aOpening && archive_read_has_encrypted_entries(reader) > 0) {
    reason = "it is encrypted";
  } else {
    switch (archive_errno(reader)) {
      case ENOENT:
        reason = "the file does not exist";
        break;
      case EACCES:
      case EPERM:
        reason = "the launcher may not read the file";
        break;
      // libarchive also says so for a damaged header whose numbers ask for an impossible amount.
      case ENOMEM:
        reason = "it is damaged, or there is not enough memory to read it";
        break;
      case EIO:
      case EISDIR:
        reason = "it could not be read from the disk";
        break;
      default:
        reason = aOpening ? "it is not a 7z or zip archive, or it is damaged"
                          : "it is damaged, cut short or packed in a way the launcher cannot unpack";
        break;
    }
  }
  std::string message = aWhat + ": " + reason;
  std::string_view detail = text != nullptr ? text : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
    detail.remove_suffix(1);
  }
  if (!detail.empty()) message += "\r\n" + PrintableForLog(detail);
  Fail(message);
}

bool TGXBuildArchive::Next(TGXBuildEntry& aEntry) {
  if (fFailure) RaiseError(*fFailure);
  if (fEnded) return false;
  const platform::TGXUtf8Conversions locale;
  if (fFile && !fEndChecked && fPosition == fSize) CheckEnd();
  fFile = false;
  fPath.clear();
  for (;;) {
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(fArchive.get(), &entry);
    if (result == ARCHIVE_EOF) {
      // libarchive refuses calls after its end; the reader simply stays there, still open, so that the
      // bytes read can be asked for.
      fEnded = true;
      return false;
    }
    if (result != ARCHIVE_OK) FailInReader(fSubject + " cannot be read", false);
    if (++fEntries > kMaxEntries) {
      Fail(Format("%s holds more than %lld entries", fSubject.c_str(), static_cast<long long>(kMaxEntries)));
    }
    const std::optional<std::string> name = platform::ArchiveEntryPath(entry);
    if (!name) Fail(fSubject + " holds an entry whose name cannot be read");
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;

    std::string_view path(*name);
    while (path.starts_with("./")) path.remove_prefix(2);
    // Some tools list the archive's own top as a folder "./"; it makes nothing.
    if (folder && (path.empty() || path == ".")) continue;
    if (path.empty()) Fail(fSubject + " holds an entry without a name");
    if (folder && path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() > kMaxPathBytes) {
      Fail(Format("%s holds a path longer than %zu bytes (%s...)", fSubject.c_str(), kMaxPathBytes,
                  Quoted(path.substr(0, kQuotedPathStart)).c_str()));
    }
    if (const char* reason = UnsafePathReason(path)) {
      Fail(fSubject + " holds an unsafe path (" + Quoted(path) + "), " + reason);
    }
    if (const char* kind = ForbiddenKind(entry)) {
      Fail(fSubject + " holds " + kind + " (" + Quoted(path) + "); a build may hold only files and folders");
    }
    if (archive_entry_is_encrypted(entry)) {
      Fail(fSubject + " holds an encrypted entry (" + Quoted(path) + "), which the launcher cannot unpack");
    }
    std::int64_t size = 0;
    if (!folder) {
      if (!archive_entry_size_is_set(entry)) Fail(fSubject + " does not give the size of " + Quoted(path));
      size = archive_entry_size(entry);
      if (size < 0) Fail(fSubject + " gives a negative size for " + Quoted(path));
    }
    const TSeenPaths::TResult seen = fSeen->Add(path, folder);
    switch (seen.Clash) {
      case TSeenPaths::TClash::None:
        break;
      case TSeenPaths::TClash::Twice:
        Fail(fSubject + " holds " + Quoted(seen.Path) + " twice");
      case TSeenPaths::TClash::Case:
        Fail(fSubject + " holds both " + Quoted(seen.Earlier) + " and " + Quoted(seen.Path) +
             ", which differ only in letter case");
      case TSeenPaths::TClash::FileAndFolder:
        Fail(fSubject + " holds " + Quoted(seen.Path) + " both as a file and as a folder");
    }

    aEntry.Path = path;
    aEntry.Size = size;
    aEntry.Folder = folder;
    aEntry.Executable = !folder && (archive_entry_mode(entry) & 0111) != 0;
    fPath = path;
    fFile = !folder;
    fSize = size;
    fPosition = 0;
    fEndChecked = folder;
    return true;
  }
}

std::size_t TGXBuildArchive::Read(void* aBuffer, std::size_t aCount) {
  if (fFailure) RaiseError(*fFailure);
  if (!fFile || aCount == 0) return 0;
  const platform::TGXUtf8Conversions locale;
  const std::int64_t left = fSize - fPosition;
  if (left == 0) {
    if (!fEndChecked) CheckEnd();
    return 0;
  }
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(aCount, static_cast<std::uint64_t>(left)));
  const la_ssize_t got = archive_read_data(fArchive.get(), aBuffer, wanted);
  if (got < 0)
    FailInReader("The entry " + Quoted(fPath) + " of the build " + fQuotedName + " cannot be unpacked",
                 false);
  if (got == 0)
    Fail("The entry " + Quoted(fPath) + " of the build " + fQuotedName + " is smaller than its header says");
  fPosition += got;
  return static_cast<std::size_t>(got);
}

// At the declared end one byte more is asked for: a zip reader delivers whatever data there is, whatever
// the header says, and reports a wrong checksum only here.
void TGXBuildArchive::CheckEnd() {
  fEndChecked = true;
  std::uint8_t extra = 0;
  const la_ssize_t got = archive_read_data(fArchive.get(), &extra, 1);
  if (got < 0)
    FailInReader("The entry " + Quoted(fPath) + " of the build " + fQuotedName + " cannot be unpacked",
                 false);
  if (got > 0)
    Fail("The entry " + Quoted(fPath) + " of the build " + fQuotedName + " is larger than its header says");
}

std::int64_t TGXBuildArchive::ArchiveBytesRead() const {
  return fArchive ? archive_filter_bytes(fArchive.get(), -1) : 0;
}

std::string BuildContentFolder(const std::vector<std::string>& aPaths) {
  std::optional<std::string_view> top;
  bool inside = false;
  for (const std::string& path : aPaths) {
    const std::size_t slash = path.find('/');
    const std::string_view first = std::string_view(path).substr(0, slash);
    if (top && *top != first) return {};
    top = first;
    inside = inside || slash != std::string::npos;
  }
  return top && inside ? std::string(*top) + "/" : std::string();
}

}  // namespace gx
