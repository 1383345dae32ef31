#include "GX_Manifest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "GX_BuildArchive.h"
#include "GX_Error.h"
#include "GX_Patcher.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"

namespace gx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "veldmark-manifest 1";
constexpr std::string_view kBuildPrefix = "build ";
constexpr std::string_view kDamaged = "The manifest is damaged: ";
// A block per read: large enough that the digest, not the calls, takes the time.
constexpr std::size_t kHashBlock = 1 << 20;
constexpr unsigned kMaxVerifyThreads = 4;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// The first two lines are the header and the build.
constexpr std::size_t kFirstFileLine = 3;

// A script path as a message shows it: each name made printable on its own, so that the separators stay
// backslashes rather than becoming escapes.
std::string Quoted(std::string_view aPath) {
  std::string quoted = "\"";
  for (std::size_t start = 0;;) {
    const std::size_t slash = aPath.find('\\', start);
    quoted += PrintableForLog(aPath.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    quoted += '\\';
    start = slash + 1;
  }
  return quoted + "\"";
}

bool IsFullBuildVersion(const TGXGameVersion& aVersion) {
  return aVersion.VersionFrom == 0 && aVersion.VersionTo > 0 && aVersion.Branch != TGXGameBranch::gbUnknown;
}

void RequireFullBuild(const TGXGameVersion& aBuild) {
  if (!IsFullBuildVersion(aBuild)) {
    RaiseError(Format("A manifest describes a full build, not \"%s\"", aBuild.GetVersionString().c_str()));
  }
}

char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Paths that name the same file where the game's original platform ignores letter case meet under these.
struct TFoldedHash {
  std::size_t operator()(std::string_view aText) const noexcept {
    std::size_t hash = 14695981039346656037ull;
    for (const char c : aText) hash = (hash ^ static_cast<unsigned char>(FoldAscii(c))) * 1099511628211ull;
    return hash;
  }
};
struct TFoldedEqual {
  bool operator()(std::string_view aLeft, std::string_view aRight) const noexcept {
    return EqualsIgnoringAsciiCase(aLeft, aRight);
  }
};

// Why a script path may not stand in a manifest, or nullptr. Only the text is judged here; the file system
// is looked at when files are touched.
const char* UnsafePathReason(std::string_view aPath) {
  if (aPath.empty()) return "it is empty";
  if (aPath.front() == '\\') return "it starts at the root of the file system";
  if (aPath.size() >= 2 && aPath[1] == ':' &&
      ((aPath[0] >= 'A' && aPath[0] <= 'Z') || (aPath[0] >= 'a' && aPath[0] <= 'z'))) {
    return "it starts with a drive";
  }
  for (std::size_t at = 0; at < aPath.size();) {
    const auto byte = static_cast<unsigned char>(aPath[at]);
    if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
    if (byte == '/') return "it holds \"/\" where paths separate folders with \"\\\"";
    std::uint32_t codePoint = 0;
    const std::size_t length = Utf8SequenceAt(aPath, at, codePoint);
    if (length == 0) return "it is not UTF-8";
    at += length;
  }
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t slash = aPath.find('\\', start);
    const std::string_view part =
        aPath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty()) return "it holds an empty part";
    if (part == "." || part == "..") return "it holds a \".\" or \"..\" part";
    // The launcher's own folder holds its journal, downloads and records: never a file of the game.
    if (first && EqualsIgnoringAsciiCase(part, kLauncherDataFolder))
      return "it lies in the launcher's own folder";
    if (slash == std::string_view::npos) return nullptr;
    start = slash + 1;
  }
}

// The first clash among sorted, individually safe paths that byte order alone does not show: a path that
// equals another ignoring case, a file that is also a folder, a folder spelled in two ways. The file's
// index and why, or nullopt.
struct TListFault {
  std::size_t Index = 0;
  std::string Why;
};

std::optional<TListFault> FindCaseFault(const std::vector<TGXManifestFile>& aFiles) {
  std::unordered_map<std::string_view, std::size_t, TFoldedHash, TFoldedEqual> files;
  std::unordered_map<std::string_view, std::string_view, TFoldedHash, TFoldedEqual> folders;
  files.reserve(aFiles.size());
  for (std::size_t index = 0; index < aFiles.size(); ++index) {
    const std::string_view path = aFiles[index].Path;
    for (std::size_t slash = path.find('\\'); slash != std::string_view::npos;
         slash = path.find('\\', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      if (files.contains(folder)) return TListFault{index, Quoted(folder) + " is both a file and a folder"};
      const auto [found, added] = folders.try_emplace(folder, folder);
      if (!added && found->second != folder) {
        return TListFault{index,
                          Quoted(found->second) + " and " + Quoted(folder) + " differ only in letter case"};
      }
    }
    if (const auto folder = folders.find(path); folder != folders.end()) {
      return TListFault{index, Quoted(folder->second) + " is both a file and a folder"};
    }
    const auto [found, added] = files.try_emplace(path, index);
    if (!added) {
      return TListFault{
          index, Quoted(aFiles[found->second].Path) + " and " + Quoted(path) + " differ only in letter case"};
    }
  }
  return std::nullopt;
}

int HexDigit(char aDigit) {
  if (aDigit >= '0' && aDigit <= '9') return aDigit - '0';
  if (aDigit >= 'a' && aDigit <= 'f') return aDigit - 'a' + 10;
  return -1;
}

bool ParseHash(std::string_view aText, TGXSha256& aHash) {
  if (aText.size() != aHash.size() * 2) return false;
  for (std::size_t i = 0; i < aHash.size(); ++i) {
    const int high = HexDigit(aText[2 * i]);
    const int low = HexDigit(aText[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    aHash[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// Plain decimal digits as this program writes them: no sign, no leading zero (but for "0"), within 2^63-1.
bool ParseSize(std::string_view aText, std::int64_t& aSize) {
  if (aText.empty() || (aText.size() > 1 && aText.front() == '0')) return false;
  if (!std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aSize);
  return error == std::errc() && end == aText.data() + aText.size();
}

std::string ToScriptPath(std::string aPath) {
  std::replace(aPath.begin(), aPath.end(), '/', '\\');
  return aPath;
}

// Hashes a whole file; aSize receives the bytes read.
TGXSha256 HashFile(const fs::path& aFile, std::uint8_t* aBuffer, std::int64_t& aSize) {
  platform::TGXFile file = platform::TGXFile::OpenForReading(aFile);
  TGXSha256Digest digest;
  aSize = 0;
  for (;;) {
    const std::size_t got = file.Read(aBuffer, kHashBlock);
    if (got == 0) break;
    digest.Update(aBuffer, got);
    aSize += static_cast<std::int64_t>(got);
  }
  return digest.Final();
}

// A manifest that ManifestOfFolder or ManifestOfBuildArchive has gathered: sorted, and every path one that
// Parse would take back. aWhere names the source in a refusal.
void SortAndCheck(std::vector<TGXManifestFile>& aFiles, const std::string& aWhere) {
  std::sort(aFiles.begin(), aFiles.end(), [](const TGXManifestFile& aLeft, const TGXManifestFile& aRight) {
    return aLeft.Path < aRight.Path;
  });
  if (aFiles.size() > kMaxManifestFiles) {
    RaiseError(Format("%s holds more than %zu files, more than a manifest lists", aWhere.c_str(),
                      kMaxManifestFiles));
  }
  for (const TGXManifestFile& file : aFiles) {
    if (const char* reason = UnsafePathReason(file.Path)) {
      RaiseError(Format("%s holds %s, which a manifest cannot list: %s", aWhere.c_str(),
                        Quoted(file.Path).c_str(), reason));
    }
  }
  if (const std::optional<TListFault> fault = FindCaseFault(aFiles)) {
    RaiseError(Format("%s cannot be described by a manifest: %s", aWhere.c_str(), fault->Why.c_str()));
  }
}

// What the workers of VerifyInstallation share with each other and with the caller's thread.
struct TVerifyShared {
  const fs::path& Root;
  const TGXManifest& Manifest;
  std::stop_token Stop;
  std::vector<std::size_t> Order;  // indices into the manifest, the largest files first
  std::atomic<std::size_t> Next{0};
  std::atomic<std::int64_t> Done{0};
  std::atomic<std::int64_t> FilesChecked{0};
  std::atomic<std::int64_t> BytesChecked{0};
  std::atomic<bool> Failed{false};
  std::vector<std::optional<TGXDamagedFile>> Results;  // by manifest index; each slot written by one worker
  std::mutex Mutex;
  std::condition_variable Wake;
  unsigned Running = 0;           // guarded by Mutex
  std::exception_ptr FirstError;  // guarded by Mutex

  bool Stopping() const { return Stop.stop_requested() || Failed.load(std::memory_order_relaxed); }
};

class TCancelled {};

// The kind of what lies at aPath, without following a link there or in a folder on the way: only real
// folders lead to a real file.
fs::file_type InstalledKind(const fs::path& aRoot, std::string_view aScriptPath, fs::path& aFile) {
  aFile = aRoot;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = aScriptPath.find('\\', start);
    const bool last = slash == std::string_view::npos;
    aFile /= aScriptPath.substr(start, last ? slash : slash - start);
    std::error_code error;
    const fs::file_type kind = fs::symlink_status(aFile, error).type();
    if (last) return kind;
    if (kind != fs::file_type::directory) return fs::file_type::not_found;
    start = slash + 1;
  }
}

// aCounted receives the bytes of the file already added to the shared progress.
std::optional<TGXDamagedFile> VerifyFile(TVerifyShared& aShared, const TGXManifestFile& aFile,
                                         std::uint8_t* aBuffer, TGXSha256Digest& aDigest,
                                         std::int64_t& aCounted) {
  const auto missing = [&aFile] { return TGXDamagedFile{aFile, TGXFileDamage::fdMissing, 0}; };
  fs::path path;
  if (InstalledKind(aShared.Root, aFile.Path, path) != fs::file_type::regular) return missing();
  std::optional<platform::TGXFile> file;
  try {
    file = platform::TGXFile::OpenForReading(path);
  } catch (const TGXError&) {
    // Gone between the look and the open: missing, like a file that was never there.
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return missing();
    throw;
  }
  if (file->Size() != aFile.Size) return TGXDamagedFile{aFile, TGXFileDamage::fdWrongSize, file->Size()};
  std::int64_t read = 0;
  for (;;) {
    if (aShared.Stopping()) throw TCancelled();
    const std::size_t got = file->Read(aBuffer, kHashBlock);
    if (got == 0) break;
    aDigest.Update(aBuffer, got);
    read += static_cast<std::int64_t>(got);
    aShared.BytesChecked.fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
    const std::int64_t count = std::min(read, aFile.Size) - aCounted;
    aShared.Done.fetch_add(count, std::memory_order_relaxed);
    aCounted += count;
    // A file that grows while it is read is not the file of the manifest; reading on would gain nothing.
    if (read > aFile.Size) break;
  }
  const TGXSha256 hash = aDigest.Final();
  if (read != aFile.Size) return TGXDamagedFile{aFile, TGXFileDamage::fdWrongSize, read};
  if (hash != aFile.Hash) return TGXDamagedFile{aFile, TGXFileDamage::fdDamaged, 0};
  return std::nullopt;
}

void VerifyWorker(TVerifyShared& aShared) {
  try {
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
    TGXSha256Digest digest;
    for (;;) {
      if (aShared.Stopping()) break;
      const std::size_t next = aShared.Next.fetch_add(1, std::memory_order_relaxed);
      if (next >= aShared.Order.size()) break;
      const std::size_t index = aShared.Order[next];
      const TGXManifestFile& file = aShared.Manifest.Files[index];
      std::int64_t counted = 0;
      aShared.Results[index] = VerifyFile(aShared, file, buffer.get(), digest, counted);
      // Whatever the file turned out to be, its whole share of the total is done once it has been looked
      // at, so the progress ends at the total.
      aShared.Done.fetch_add(file.Size - counted, std::memory_order_relaxed);
      aShared.FilesChecked.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (const TCancelled&) {
  } catch (...) {
    const std::lock_guard lock(aShared.Mutex);
    if (!aShared.FirstError) aShared.FirstError = std::current_exception();
    aShared.Failed = true;
  }
  const std::lock_guard lock(aShared.Mutex);
  --aShared.Running;
  aShared.Wake.notify_all();
}

}  // namespace

std::string Sha256ToText(const TGXSha256& aHash) {
  return HexText(aHash);
}

TGXManifest TGXManifest::Parse(std::span<const std::uint8_t> aBytes) {
  const auto damaged = [](const std::string& aWhy) { RaiseError(std::string(kDamaged) + aWhy); };
  const auto damagedAt = [&damaged](std::size_t aLine, const std::string& aWhy) {
    damaged(Format("line %zu: %s", aLine, aWhy.c_str()));
  };
  if (aBytes.empty()) damaged("it is empty");
  if (aBytes.size() > kMaxManifestFile) {
    damaged(Format("it is larger than %zu MiB", kMaxManifestFile >> 20));
  }
  const std::string text = DecodeText(aBytes);
  TGXManifest manifest;
  std::size_t line = 0;
  std::int64_t total = 0;
  ForEachLine(text, [&](std::string_view aLine) {
    ++line;
    if (line == 1) {
      if (aLine != kHeader) damaged(Format("its first line is not \"%s\"", kHeader.data()));
      return;
    }
    if (line == 2) {
      const std::string_view version =
          aLine.starts_with(kBuildPrefix) ? aLine.substr(kBuildPrefix.size()) : std::string_view();
      manifest.Version = TGXGameVersion::NewFromString(version);
      // Only the text this program writes: "r0102" or "WIP r102" read as a version too, and would not
      // come back as they were.
      if (!IsFullBuildVersion(manifest.Version) || manifest.Version.GetVersionString() != version) {
        damagedAt(line, "it does not name a full build (\"build r102\" or \"build wip r102\")");
      }
      return;
    }
    if (manifest.Files.size() == kMaxManifestFiles) {
      damaged(Format("it lists more than %zu files", kMaxManifestFiles));
    }
    const std::size_t first = aLine.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : aLine.find(' ', first + 1);
    if (second == std::string_view::npos) damagedAt(line, "it is not a hash, a size and a path");
    TGXManifestFile file;
    if (!ParseHash(aLine.substr(0, first), file.Hash)) {
      damagedAt(line, "the hash is not 64 lowercase hexadecimal digits");
    }
    if (!ParseSize(aLine.substr(first + 1, second - first - 1), file.Size)) {
      damagedAt(line, "the size is not a number of bytes (decimal digits without sign or leading zero)");
    }
    file.Path = aLine.substr(second + 1);
    if (const char* reason = UnsafePathReason(file.Path)) {
      damagedAt(line, Format("the path %s is unsafe: %s", Quoted(file.Path).c_str(), reason));
    }
    if (!manifest.Files.empty() && !(manifest.Files.back().Path < file.Path)) {
      damagedAt(line, manifest.Files.back().Path == file.Path
                          ? Format("%s is listed twice", Quoted(file.Path).c_str())
                          : Format("%s is not in order: it comes before %s", Quoted(file.Path).c_str(),
                                   Quoted(manifest.Files.back().Path).c_str()));
    }
    if (__builtin_add_overflow(total, file.Size, &total)) {
      damagedAt(line, "the sizes add up to more than 2^63-1 bytes");
    }
    manifest.Files.push_back(std::move(file));
  });
  if (line < 2) damaged("it names no build");
  if (const std::optional<TListFault> fault = FindCaseFault(manifest.Files)) {
    damagedAt(fault->Index + kFirstFileLine, fault->Why);
  }
  return manifest;
}

std::string TGXManifest::ToText() const {
  std::vector<std::string> lines;
  lines.reserve(Files.size() + 2);
  lines.emplace_back(kHeader);
  lines.push_back(std::string(kBuildPrefix) + Version.GetVersionString());
  for (const TGXManifestFile& file : Files) {
    lines.push_back(Sha256ToText(file.Hash) + " " + std::to_string(file.Size) + " " + file.Path);
  }
  return EncodeTextLines(lines);
}

const TGXManifestFile* TGXManifest::Find(std::string_view aPath) const {
  std::string path(aPath);
  std::replace(path.begin(), path.end(), '/', '\\');
  // The path as the manifest spells it is the common case and found in sorted order; another spelling of
  // its letter case can lie anywhere in byte order.
  const auto exact = std::lower_bound(
      Files.begin(), Files.end(), path,
      [](const TGXManifestFile& aFile, const std::string& aWanted) { return aFile.Path < aWanted; });
  if (exact != Files.end() && exact->Path == path) return &*exact;
  const auto folded = std::find_if(Files.begin(), Files.end(), [&path](const TGXManifestFile& aFile) {
    return EqualsIgnoringAsciiCase(aFile.Path, path);
  });
  return folded == Files.end() ? nullptr : &*folded;
}

std::int64_t TGXManifest::TotalSize() const {
  std::int64_t total = 0;
  for (const TGXManifestFile& file : Files) total = CheckedAdd(total, file.Size);
  return total;
}

std::string ManifestNameOf(const TGXGameVersion& aBuild) {
  RequireFullBuild(aBuild);
  // The patch maker names its archives the same way: "Veldmark Alpha " and the version text.
  return "Veldmark Alpha " + aBuild.GetVersionString() + kManifestSuffix;
}

TGXManifest ManifestOfFolder(const fs::path& aFolder, const TGXGameVersion& aBuild) {
  RequireFullBuild(aBuild);
  TGXManifest manifest;
  manifest.Version = aBuild;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  std::error_code error;
  fs::recursive_directory_iterator it(aFolder, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const fs::file_type kind = it->symlink_status(error).type();
    if (error) break;
    if (kind == fs::file_type::directory) {
      // An installation used as a build: the launcher's own folder belongs to no build.
      if (it.depth() == 0 &&
          EqualsIgnoringAsciiCase(platform::PathText(path.filename()), kLauncherDataFolder)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (kind == fs::file_type::symlink) {
      RaiseError(Format("\"%s\" is a symbolic link; a build may hold only files and folders",
                        platform::PathText(path).c_str()));
    }
    if (kind != fs::file_type::regular) {
      RaiseError(Format("\"%s\" is neither a file nor a folder; a build may hold only files and folders",
                        platform::PathText(path).c_str()));
    }
    TGXManifestFile file;
    file.Path = ToScriptPath(platform::GenericPathText(path.lexically_relative(aFolder)));
    // A name holding a backslash would read back as a path of two parts.
    if (platform::PathText(path.filename()).find('\\') != std::string::npos) {
      RaiseError(Format("\"%s\" holds a backslash in its name, which a manifest cannot list",
                        platform::PathText(path).c_str()));
    }
    file.Hash = HashFile(path, buffer.get(), file.Size);
    manifest.Files.push_back(std::move(file));
  }
  if (error)
    RaiseError(Format("Cannot list folder \"%s\". %s", platform::PathText(aFolder).c_str(),
                      error.message().c_str()));
  SortAndCheck(manifest.Files, Format("The folder \"%s\"", platform::PathText(aFolder).c_str()));
  return manifest;
}

TGXManifest ManifestOfBuildArchive(const fs::path& aArchive, const TGXGameVersion& aBuild) {
  RequireFullBuild(aBuild);
  const std::string name = platform::PathText(aArchive.filename());
  TGXBuildArchive archive(aArchive, name);
  TGXManifest manifest;
  manifest.Version = aBuild;
  std::vector<std::string> paths;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  TGXSha256Digest digest;
  TGXBuildEntry entry;
  while (archive.Next(entry)) {
    paths.push_back(entry.Path);
    if (entry.Folder) continue;
    TGXManifestFile file;
    file.Path = entry.Path;
    for (;;) {
      const std::size_t got = archive.Read(buffer.get(), kHashBlock);
      if (got == 0) break;
      digest.Update(buffer.get(), got);
    }
    // The reader holds every file to the size its header gave.
    file.Size = entry.Size;
    file.Hash = digest.Final();
    manifest.Files.push_back(std::move(file));
  }
  // The game's top as an install finds it: the one top folder that holds everything, if there is one.
  const std::string content = BuildContentFolder(paths);
  for (TGXManifestFile& file : manifest.Files) file.Path = ToScriptPath(file.Path.substr(content.size()));
  SortAndCheck(manifest.Files, "The build " + Quoted(name));
  return manifest;
}

TGXVerifyReport VerifyInstallation(const fs::path& aRootPath, const TGXManifest& aManifest,
                                   const TGXVerifyProgress& aProgress, std::stop_token aStop,
                                   unsigned aThreads) {
  for (const TGXManifestFile& file : aManifest.Files) {
    // A manifest made in code has not passed Parse: no path of it may lead out of the game folder.
    if (const char* reason = UnsafePathReason(file.Path)) {
      RaiseError(std::string(kDamaged) +
                 Format("the path %s is unsafe: %s", Quoted(file.Path).c_str(), reason));
    }
  }
  const std::int64_t total = aManifest.TotalSize();
  TVerifyShared shared{.Root = aRootPath, .Manifest = aManifest, .Stop = aStop};
  shared.Results.resize(aManifest.Files.size());
  shared.Order.resize(aManifest.Files.size());
  for (std::size_t i = 0; i < shared.Order.size(); ++i) shared.Order[i] = i;
  // The largest files first, so that the threads run out of work together rather than one finishing a
  // large file alone at the end.
  std::stable_sort(shared.Order.begin(), shared.Order.end(),
                   [&aManifest](std::size_t aLeft, std::size_t aRight) {
                     return aManifest.Files[aLeft].Size > aManifest.Files[aRight].Size;
                   });

  unsigned threads = aThreads != 0 ? aThreads : std::thread::hardware_concurrency();
  threads = std::clamp(threads, 1u, kMaxVerifyThreads);
  threads =
      static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, shared.Order.size())));
  std::vector<std::jthread> workers;
  shared.Running = threads;
  try {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&shared] { VerifyWorker(shared); });
  } catch (...) {
    shared.Failed = true;
    const std::lock_guard lock(shared.Mutex);
    shared.Running -= threads - static_cast<unsigned>(workers.size());
    throw;
  }

  // Progress is reported here, on the caller's thread, while the workers count what they have hashed.
  try {
    std::unique_lock lock(shared.Mutex);
    while (shared.Running > 0) {
      shared.Wake.wait_for(lock, kProgressInterval, [&shared] { return shared.Running == 0; });
      if (shared.Running == 0) break;
      lock.unlock();
      if (aProgress) aProgress(shared.Done.load(std::memory_order_relaxed), total);
      lock.lock();
    }
  } catch (...) {
    // A progress call that raises ends the check: the workers stop at their next block.
    shared.Failed = true;
    throw;
  }
  workers.clear();
  if (shared.FirstError) std::rethrow_exception(shared.FirstError);
  if (aStop.stop_requested()) RaiseError("The check was cancelled");
  if (aProgress) aProgress(total, total);

  TGXVerifyReport report;
  report.FilesChecked = shared.FilesChecked.load();
  report.BytesChecked = shared.BytesChecked.load();
  for (std::optional<TGXDamagedFile>& result : shared.Results) {
    if (result) report.Damaged.push_back(std::move(*result));
  }
  return report;
}

std::string DamageText(const TGXDamagedFile& aFile) {
  switch (aFile.Damage) {
    case TGXFileDamage::fdMissing:
      return "Missing: " + aFile.File.Path;
    case TGXFileDamage::fdDamaged:
      return "Damaged: " + aFile.File.Path;
    case TGXFileDamage::fdWrongSize:
      break;
  }
  return Format("Wrong size: %s (%lld bytes, not %lld)", aFile.File.Path.c_str(),
                static_cast<long long>(aFile.InstalledSize), static_cast<long long>(aFile.File.Size));
}

}  // namespace gx
