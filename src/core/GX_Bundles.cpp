#include "GX_Bundles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "GX_Error.h"
#include "GX_Utils.h"

namespace gx {

namespace {

constexpr const char* kArgumentOutOfRange = "Argument out of range";

std::string TextFromJson(const nlohmann::json& aObject, const char* aKey) {
  const auto found = aObject.find(aKey);
  if (found == aObject.end() || found->is_null()) return {};
  return found->get<std::string>();
}

std::int32_t SizeFromJson(const nlohmann::json& aObject) {
  const auto found = aObject.find("size");
  if (found == aObject.end() || found->is_null()) return 0;
  // The reader's own conversion would wrap numbers outside the 32-bit range; sizes must never do that.
  if (found->is_number_unsigned()) return CheckedCast<std::int32_t>(found->get<std::uint64_t>());
  if (found->is_number_integer()) return CheckedCast<std::int32_t>(found->get<std::int64_t>());
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (!(value > static_cast<double>(std::numeric_limits<std::int32_t>::min()) - 1.0 &&
          value < static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0)) {
      RaiseError(kRangeCheckError);
    }
    return static_cast<std::int32_t>(value);
  }
  // Booleans convert by the reader's rules; texts, arrays and objects raise its type error.
  return found->get<std::int32_t>();
}

}  // namespace

TGXGameVersion TGXBundle::VersionFromName(std::string_view aName) {
  const auto dot = aName.rfind('.');
  const auto separator = aName.find_last_of("/\\");
  if (dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator)) {
    aName = aName.substr(0, dot);
  }
  return TGXGameVersion::NewFromString(aName);
}

TGXBundle TGXBundle::CreateFromJson(const nlohmann::json& aJson) {
  TGXBundle bundle;
  bundle.Name = TextFromJson(aJson, "name");
  bundle.Size = SizeFromJson(aJson);
  bundle.Url2 = TextFromJson(aJson, "url");
  bundle.Location = TGXBundleLocation::blServer;
  bundle.Version = VersionFromName(bundle.Name);
  return bundle;
}

TGXBundle TGXBundle::CreateFromLocalFile(const std::filesystem::path& aFileName) {
  TGXBundle bundle;
  bundle.Name = aFileName.filename().string();
  bundle.Size = GetFileSizeChecked(aFileName);
  bundle.Url2 = aFileName.string();
  bundle.Location = TGXBundleLocation::blLocal;
  bundle.Version = VersionFromName(bundle.Name);
  return bundle;
}

void TGXBundles::LoadFromJsonString(std::string_view aJson) {
  fList.clear();
  try {
    const nlohmann::json list = nlohmann::json::parse(aJson);
    if (!list.is_array()) RaiseError("The file list is not a JSON array");
    for (std::size_t index = 0; index < list.size(); ++index) {
      const nlohmann::json& element = list[index];
      if (!element.is_object()) RaiseError(Format("Entry %zu of the file list is not a JSON object", index));
      fList.push_back(std::make_unique<TGXBundle>(TGXBundle::CreateFromJson(element)));
    }
  } catch (const nlohmann::json::exception& error) {
    // The reader's own text, carried by the project's error type like every other failure.
    RaiseError(error.what());
  }
}

void TGXBundles::AppendFromLocal(const std::filesystem::path& aPath) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  auto RaiseListError = [&] {
    RaiseError(Format("Cannot list folder \"%s\". %s", aPath.c_str(), error.message().c_str()));
  };
  std::filesystem::directory_iterator entry(aPath, error);
  if (error) RaiseListError();
  for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) RaiseListError();
    // A folder that happens to be named like an archive is no bundle.
    std::error_code typeError;
    if (!entry->is_regular_file(typeError)) continue;
    if (EndsWithIgnoringAsciiCase(entry->path().filename().string(), ".zip")) files.push_back(entry->path());
  }
  if (error) RaiseListError();
  // Sorted by name so that the order, which decides between equal candidates, is the same everywhere.
  std::sort(files.begin(), files.end(), [](const auto& aLeft, const auto& aRight) {
    return aLeft.filename().string() < aRight.filename().string();
  });
  for (const auto& file : files) {
    fList.push_back(std::make_unique<TGXBundle>(TGXBundle::CreateFromLocalFile(file)));
  }
}

const TGXBundle* TGXBundles::FindLatestVersion(TGXGameBranch aBranch) const {
  const TGXBundle* latest = nullptr;
  for (const auto& bundle : fList) {
    if (bundle->Version.Branch != aBranch) continue;
    if (latest == nullptr || bundle->Version.VersionTo > latest->Version.VersionTo) latest = bundle.get();
  }
  return latest;
}

const TGXBundle& TGXBundles::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) RaiseError(kArgumentOutOfRange);
  return *fList[static_cast<std::size_t>(aIndex)];
}

void TGXPatchChain::TryToAssemble(TGXGameBranch aBranch, std::int32_t aVersionFrom,
                                  const TGXBundles* aFileList) {
  fItems.clear();
  fChainType = TGXPatchChainType::pcUnknown;
  fVersionFrom = aVersionFrom;
  if (aBranch == TGXGameBranch::gbUnknown) {
    fChainType = TGXPatchChainType::pcUnknownVersion;
    return;
  }
  if (aFileList == nullptr) {
    fChainType = TGXPatchChainType::pcServerError;
    return;
  }
  const TGXBundle* latest = aFileList->FindLatestVersion(aBranch);
  if (latest == nullptr) {
    fChainType = TGXPatchChainType::pcUnknownVersion;
    return;
  }
  if (latest->Version.VersionTo <= fVersionFrom) {
    fChainType = TGXPatchChainType::pcNoUpdateNeeded;
    return;
  }
  AppendPatchesFrom(*aFileList, fVersionFrom);
  if (fItems.empty() || fItems.back()->Version.VersionTo != latest->Version.VersionTo) {
    fItems.assign(1, latest);
    fChainType = TGXPatchChainType::pcNeedFullVersion;
    return;
  }
  fChainType = TGXPatchChainType::pcCanPatch;
}

void TGXPatchChain::AppendPatchesFrom(const TGXBundles& aFileList, std::int32_t aVersion) {
  // Every step takes the first bundle in list order that starts where the chain ends.
  std::unordered_map<std::int32_t, int> firstFrom;
  for (int index = 0; index < aFileList.Count(); ++index) {
    firstFrom.try_emplace(aFileList.GetItem(index).Version.VersionFrom, index);
  }
  // Links that lead back to an earlier build would make the walk endless; a bundle is followed once.
  std::vector<bool> followed(static_cast<std::size_t>(aFileList.Count()), false);
  for (;;) {
    const auto next = firstFrom.find(aVersion);
    if (next == firstFrom.end() || followed[static_cast<std::size_t>(next->second)]) return;
    followed[static_cast<std::size_t>(next->second)] = true;
    const TGXBundle& bundle = aFileList.GetItem(next->second);
    fItems.push_back(&bundle);
    aVersion = bundle.Version.VersionTo;
  }
}

std::string TGXPatchChain::GetChainAsString() const {
  std::string text;
  for (const TGXBundle* bundle : fItems) {
    if (!text.empty()) text += "\r\n";
    text += Format("%d -> %d (%s)", bundle->Version.VersionFrom, bundle->Version.VersionTo,
                   BytesToText(bundle->Size).c_str());
  }
  return text;
}

const TGXBundle& TGXPatchChain::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) RaiseError(kArgumentOutOfRange);
  return *fItems[static_cast<std::size_t>(aIndex)];
}

}  // namespace gx
