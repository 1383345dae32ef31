// The release folder: which of its files are served and listed, the file list as JSON, and the list
// published as a static file for other web servers.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gx {

// Where archives are downloaded from, below the server's origin.
inline constexpr const char* kReleaseFilesPath = "/files/";

struct TGXReleaseArchive {
  std::string Name;
  std::uint64_t Size = 0;
};

// True for a name that may be listed and served: a plain file name without a separator, "..", a NUL or
// another control character, valid UTF-8, ending in ".zip" or ".7z" (any letter case).
bool IsListedName(std::string_view aName);
// True for a name that may be served: a listed name, or a listed name followed by ".sig" (the archive's
// signature, served beside it and never listed); or a build's manifest, "<name>.manifest", and its
// signature, "<name>.manifest.sig", where <name> follows the rules of a listed name but for the extension
// (served, never listed).
bool IsServableName(std::string_view aName);

// Every servable archive directly in aRoot, sorted by name (byte order). Symbolic links and folders are
// left out, so nothing outside the folder is ever served.
std::vector<TGXReleaseArchive> ListReleaseArchives(const std::filesystem::path& aRoot);

// The ETag of a served file: its inode, size and modification time, so that a replaced archive of the same
// name and size gets another one and a download of the old one is never continued with the new one.
std::string ReleaseFileTag(const struct stat& aStatus);

// The file list of aRoot: a JSON array of {"name", "size", "url"}, each url aOrigin + "/files/" + the
// percent-encoded name.
std::string ReleaseFileListJson(const std::filesystem::path& aRoot, const std::string& aOrigin);

// Where PublishReleaseFileList writes the list below the folder: the path the launcher asks for.
std::filesystem::path PublishedFileListPath(const std::filesystem::path& aRoot);

// Writes the file list of aRoot as a static file (PublishedFileListPath), each url aBaseUrl + "/" + the
// percent-encoded name, so that any static web server rooted at aRoot serves the list and the archives.
// The file is replaced atomically: a reader sees the old list or the new one, never half of one.
void PublishReleaseFileList(const std::filesystem::path& aRoot, const std::string& aBaseUrl);

namespace server {

// One listing of the folder and its list's JSON, shared by every request that answers from it.
struct TListing {
  std::vector<TGXReleaseArchive> Archives;
  std::string Json;
  std::int64_t FolderTimeNs = 0;
  std::chrono::steady_clock::time_point Taken;
  bool Trusted = false;  // the folder's time could not have hidden a change made right after the listing
};

// The folder's current listing, kept between requests.
class TReleaseListing {
 public:
  TReleaseListing(std::filesystem::path aRoot, std::string aOrigin);

  // The folder is listed again only when its time changed or the listing is a second old, so a folder of
  // many archives costs one stat per request instead of a full listing. One caller at a time lists it;
  // meanwhile every other one gets the listing before, so a large folder never stalls them all. Null while
  // the folder is missing.
  std::shared_ptr<const TListing> Current();

 private:
  bool IsFresh(std::int64_t aFolderTimeNs) const;

  std::filesystem::path fRoot;
  std::string fOrigin;
  std::mutex fMutex;         // guards fListing
  std::mutex fRefreshMutex;  // held by the one caller that lists the folder
  std::shared_ptr<const TListing> fListing;
};

}  // namespace server
}  // namespace gx
