// Bundles (downloadable full builds and patches), the list read from the server and the game folder, and
// the patch chain that links them into an update path.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GX_GameVersion.h"

namespace gx {

enum class TGXBundleLocation : std::uint8_t { blServer = 0, blLocal = 1 };

class TGXBundle {
 public:
  TGXBundleLocation Location = TGXBundleLocation::blServer;
  // The archive's file name, without folder; its version is read from it.
  std::string Name;
  std::int64_t Size = 0;
  // The absolute URL of a server entry, the full path of a local archive.
  std::string Url2;
  TGXGameVersion Version;

  // One object of the server's file list: "name" and "url" (texts; missing or null read as empty) and
  // "size" (a whole number of bytes from 1 on, up to the largest signed 64-bit value). Raises, naming the
  // entry, when the object describes no bundle the launcher could fetch: "The server lists \"<name>\"
  // with an invalid size (<value>)", or a name or address that is not a text.
  static TGXBundle CreateFromJson(const nlohmann::json& aJson);
  static TGXBundle CreateFromLocalFile(const std::filesystem::path& aFileName);
  // The version that an archive name carries: without its last extension, and without folders should a
  // name hold any.
  static TGXGameVersion VersionFromName(std::string_view aName);
};

class TGXBundles {
 public:
  TGXBundles() = default;
  virtual ~TGXBundles() = default;
  TGXBundles(const TGXBundles&) = delete;
  TGXBundles& operator=(const TGXBundles&) = delete;

  // Replaces the whole list by the bundles of a file-list text, and returns one line for the player's log
  // for every entry that is left out since it describes no bundle ("The server lists \"<name>\" with an
  // invalid size (0); it is left out"): the rest of the list stands. Lines stop after the first 20, with
  // one more that counts the others.
  // Raises for a text that is not a JSON array of objects, or whose entries hold nested arrays or objects;
  // the list is empty after a text that is not valid JSON, and keeps the bundles before a faulty element.
  std::vector<std::string> LoadFromJsonString(std::string_view aJson);
  // Appends a bundle for every "*.zip" file (any letter case) directly in the folder, in name order.
  void AppendFromLocal(const std::filesystem::path& aPath);
  // The first bundle of the branch that leads to its highest build number, or nullptr.
  const TGXBundle* FindLatestVersion(TGXGameBranch aBranch) const;
  // The full build of build aVersionTo of the branch, or nullptr: with several, the smallest, then the first
  // by name and address, whatever the list's order.
  const TGXBundle* FindFullBuild(TGXGameBranch aBranch, std::int32_t aVersionTo) const;

  int Count() const { return static_cast<int>(fList.size()); }
  // Raises "Argument out of range" outside 0 to Count() - 1.
  const TGXBundle& GetItem(int aIndex) const;

 private:
  // Bundles are held by pointer so that references into the list (the patch chain's) survive appends.
  std::vector<std::unique_ptr<TGXBundle>> fList;
};

enum class TGXPatchChainType : std::uint8_t {
  pcNoUpdateNeeded = 0,
  pcCanPatch = 1,
  pcNeedFullVersion = 2,
  pcUnknownVersion = 3,
  pcServerError = 4,
  pcUnknown = 5,
};

// The ordered patches from the installed build towards the newest build of its branch, and what the
// installation needs. It refers to bundles of the list it was assembled from and must be reassembled
// whenever that list changes.
class TGXPatchChain {
 public:
  TGXPatchChain() = default;
  virtual ~TGXPatchChain() = default;
  TGXPatchChain(const TGXPatchChain&) = delete;
  TGXPatchChain& operator=(const TGXPatchChain&) = delete;

  // Rebuilds the chain and its class; aFileList is nullptr when no list could be fetched. Never raises.
  // Of all the chains of bundles that lead from aVersionFrom to the newest build of the branch, the chain
  // is the one with the fewest bytes to download, then the fewest patches; equal chains are told apart
  // by their bundles (build numbers, names, addresses), never by their places in the list. Bundles of
  // another branch are links too, but only when the branch's own cannot make a chain: then the chain
  // with the fewest of them. The location of a bundle does not matter. When no chain leads there, the
  // chain is the newest bundle of the branch alone (pcNeedFullVersion).
  void TryToAssemble(TGXGameBranch aBranch, std::int32_t aVersionFrom, const TGXBundles* aFileList);
  // One line "from -> to (size)" per bundle, joined by CR LF.
  std::string GetChainAsString() const;
  // The sum of the sizes of the chain's bundles. A sum past the largest signed 64-bit value, which only a
  // lying list can make, stays at that value: no download is larger.
  std::int64_t TotalSize() const;
  // The full build of the branch's newest build number when the last assembly found an update
  // (pcCanPatch, pcNeedFullVersion) and the list holds one, else nullptr: with several, the smallest,
  // then the first by name and address.
  const TGXBundle* FullBuild() const { return fFullBuild; }

  TGXPatchChainType ChainType() const { return fChainType; }
  int Count() const { return static_cast<int>(fItems.size()); }
  // Raises "Argument out of range" outside 0 to Count() - 1.
  const TGXBundle& GetItem(int aIndex) const;

 private:
  // Fills the chain with the cheapest bundles leading from aVersion to aVersionTo, for a game of aBranch;
  // false, with the chain left empty, when none do.
  bool AppendPatchesFrom(const TGXBundles& aFileList, TGXGameBranch aBranch, std::int32_t aVersion,
                         std::int32_t aVersionTo);

  std::vector<const TGXBundle*> fItems;
  const TGXBundle* fFullBuild = nullptr;
  std::int32_t fVersionFrom = 0;
  TGXPatchChainType fChainType = TGXPatchChainType::pcNoUpdateNeeded;
};

}  // namespace gx
