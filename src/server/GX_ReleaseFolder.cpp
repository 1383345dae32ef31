#include "GX_ReleaseFolder.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "GX_Error.h"
#include "GX_HttpRequest.h"
#include "GX_Manifest.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"

namespace gx {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sizes of listed files can change without the folder's time changing (a file being written).
constexpr auto kListingMaxAge = 1s;
// Folder times come from a coarse clock: a change this soon after a listing may carry the same time.
constexpr std::int64_t kClockGrainNs = 50'000'000;

std::int64_t Nanoseconds(const timespec& aTime) {
  return static_cast<std::int64_t>(aTime.tv_sec) * 1'000'000'000 + aTime.tv_nsec;
}

std::string JsonString(const std::string& aText) {
  // Listed names are UTF-8, but the origin comes from the operator: bytes that are not are replaced.
  return nlohmann::json(aText).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Written entry by entry: a document of nlohmann objects for a folder of 20,000 archives takes many
// megabytes for a moment, on whichever thread refreshes the listing.
std::string FileListJson(const std::vector<TGXReleaseArchive>& aArchives, const std::string& aUrlPrefix) {
  std::string json = "[";
  for (const TGXReleaseArchive& archive : aArchives) {
    if (json.size() > 1) json += ',';
    json += "{\"name\":" + JsonString(archive.Name) + ",\"size\":" + std::to_string(archive.Size) +
            ",\"url\":" + JsonString(aUrlPrefix + PercentEncode(archive.Name)) + "}";
  }
  json += ']';
  return json;
}

// A plain file name of the folder, whatever its extension: no separator, "..", NUL or other control
// character, and valid UTF-8.
bool IsPlainName(std::string_view aName) {
  if (aName.empty() || aName.find("..") != std::string_view::npos) return false;
  for (const char c : aName) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  // The list is JSON, which holds text only: a name that is no UTF-8 would reach the list changed and its
  // URL unchanged, and the two would name different files.
  for (std::size_t at = 0; at < aName.size();) {
    std::uint32_t codePoint = 0;
    const std::size_t length = Utf8SequenceAt(aName, at, codePoint);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

bool IsListedName(std::string_view aName) {
  return IsPlainName(aName) &&
         (EndsWithIgnoringAsciiCase(aName, ".zip") || EndsWithIgnoringAsciiCase(aName, ".7z"));
}

bool IsServableName(std::string_view aName) {
  // An archive's signature is fetched beside it, by the archive's name and ".sig", and listed never; so is
  // a build's manifest and its signature.
  if (aName.ends_with(kSignatureSuffix)) aName.remove_suffix(std::string_view(kSignatureSuffix).size());
  const std::string_view manifest = kManifestSuffix;
  if (aName.size() > manifest.size() && aName.ends_with(manifest)) return IsPlainName(aName);
  return IsListedName(aName);
}

std::vector<TGXReleaseArchive> ListReleaseArchives(const fs::path& aRoot) {
  std::vector<TGXReleaseArchive> archives;
  for (const fs::directory_entry& entry : fs::directory_iterator(aRoot)) {
    std::error_code error;
    // symlink_status: a link is never followed, wherever it points.
    if (!fs::is_regular_file(entry.symlink_status(error)) || error) continue;
    const std::string name = entry.path().filename().string();
    if (!IsListedName(name)) continue;
    const std::uintmax_t size = entry.file_size(error);
    if (error) continue;  // gone since it was listed
    archives.push_back({name, static_cast<std::uint64_t>(size)});
  }
  std::sort(archives.begin(), archives.end(),
            [](const TGXReleaseArchive& aLeft, const TGXReleaseArchive& aRight) {
              return aLeft.Name < aRight.Name;
            });
  return archives;
}

std::string ReleaseFileTag(const struct stat& aStatus) {
  return Format("\"%llx-%llx-%llx\"", static_cast<unsigned long long>(aStatus.st_ino),
                static_cast<unsigned long long>(aStatus.st_size),
                static_cast<unsigned long long>(Nanoseconds(aStatus.st_mtim)));
}

std::string ReleaseFileListJson(const fs::path& aRoot, const std::string& aOrigin) {
  return FileListJson(ListReleaseArchives(aRoot), aOrigin + kReleaseFilesPath);
}

fs::path PublishedFileListPath(const fs::path& aRoot) {
  return aRoot / (std::string(kServerApiPath).substr(1) + "vd_files");
}

void PublishReleaseFileList(const fs::path& aRoot, const std::string& aBaseUrl) {
  std::error_code error;
  if (!fs::is_directory(aRoot, error)) {
    RaiseError(Format("The release folder \"%s\" does not exist", aRoot.string().c_str()));
  }
  std::string base = aBaseUrl;
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) RaiseError("The base URL is empty");
  const std::string json = FileListJson(ListReleaseArchives(aRoot), base + "/");
  const fs::path target = PublishedFileListPath(aRoot);
  fs::create_directories(target.parent_path());
  platform::TGXFileWriter writer(target);
  writer.Write(json.data(), json.size());
  writer.Commit(platform::TGXFilePermissions::Data());
}

namespace server {

TReleaseListing::TReleaseListing(fs::path aRoot, std::string aOrigin)
    : fRoot(std::move(aRoot)), fOrigin(std::move(aOrigin)) {}

bool TReleaseListing::IsFresh(std::int64_t aFolderTimeNs) const {
  return fListing && fListing->Trusted && fListing->FolderTimeNs == aFolderTimeNs &&
         std::chrono::steady_clock::now() - fListing->Taken < kListingMaxAge;
}

std::shared_ptr<const TListing> TReleaseListing::Current() {
  struct stat status {};
  if (::stat(fRoot.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return nullptr;
  const std::int64_t folderTime = Nanoseconds(status.st_mtim);
  {
    const std::lock_guard lock(fMutex);
    if (IsFresh(folderTime)) return fListing;
  }
  std::unique_lock refresh(fRefreshMutex, std::try_to_lock);
  if (!refresh.owns_lock()) {
    {
      const std::lock_guard lock(fMutex);
      if (fListing) return fListing;
    }
    refresh.lock();
  }
  {
    const std::lock_guard lock(fMutex);
    if (IsFresh(folderTime)) return fListing;
  }
  auto listing = std::make_shared<TListing>();
  listing->Taken = std::chrono::steady_clock::now();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  try {
    listing->Archives = ListReleaseArchives(fRoot);
  } catch (const fs::filesystem_error&) {
    return nullptr;
  }
  listing->Json = FileListJson(listing->Archives, fOrigin + kReleaseFilesPath);
  listing->FolderTimeNs = folderTime;
  listing->Trusted = Nanoseconds(now) - folderTime >= kClockGrainNs;
  const std::lock_guard lock(fMutex);
  fListing = listing;
  return listing;
}

}  // namespace server
}  // namespace gx
