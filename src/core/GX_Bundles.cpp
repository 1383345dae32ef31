#include "GX_Bundles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <system_error>
#include <tuple>
#include <utility>

#include "GX_Error.h"
#include "GX_Utils.h"

namespace gx {

namespace {

constexpr const char* kArgumentOutOfRange = "Argument out of range";
// A list whose every entry is broken must not flood the log, nor fill the memory with lines about it.
constexpr std::size_t kMaxSkippedLines = 20;
// Values from the list are outside input of any length; a log line shows enough of one to find it.
constexpr std::size_t kMaxShownNameBytes = 200;
constexpr std::size_t kMaxShownValueBytes = 40;

using TJson = nlohmann::json;

// A text cut to at most aMaxBytes without splitting a UTF-8 sequence, then written as a JSON string, so
// that quotes and control characters in it cannot make a log line say something else.
std::string Quoted(std::string_view aText, std::size_t aMaxBytes) {
  const bool cut = aText.size() > aMaxBytes;
  if (cut) {
    std::size_t end = aMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(aText[end]) & 0xc0) == 0x80) --end;
    aText = aText.substr(0, end);
  }
  return TJson(std::string(aText)).dump(-1, ' ', false, TJson::error_handler_t::replace) + (cut ? "..." : "");
}

std::string Shown(const TJson& aValue) {
  if (aValue.is_string()) return Quoted(aValue.get_ref<const std::string&>(), kMaxShownValueBytes);
  return aValue.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// Sizes are whole numbers of bytes. Some writers put them as 1e3 or 12.0, which still name one; a
// fraction, a sign, zero, a text or a truth value names none, and nothing is converted into a size by
// rules of the JSON reader's that would wrap or cut it.
std::optional<std::int64_t> SizeOf(const TJson& aValue) {
  if (aValue.is_number_unsigned()) {
    const std::uint64_t value = aValue.get<std::uint64_t>();
    if (value >= 1 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value);
  } else if (aValue.is_number_integer()) {
    const std::int64_t value = aValue.get<std::int64_t>();
    if (value >= 1) return value;
  } else if (aValue.is_number_float()) {
    const double value = aValue.get<double>();
    // 2^63 is the first double past the signed 64-bit range.
    if (value >= 1 && value < 9223372036854775808.0 && value == std::trunc(value))
      return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

bool IsText(const TJson* aValue) {
  return aValue == nullptr || aValue->is_null() || aValue->is_string();
}

std::string TextOf(const TJson* aValue) {
  return aValue == nullptr || aValue->is_null() ? std::string() : aValue->get<std::string>();
}

// The three values of an entry that make a bundle, as the list gives them; nullptr when one is missing.
struct TEntry {
  const TJson* fName = nullptr;
  const TJson* fSize = nullptr;
  const TJson* fUrl = nullptr;

  // Whether the entry describes a bundle the launcher could fetch. Cheap, since a list may hold millions
  // of entries that do not.
  bool IsValid() const { return IsText(fName) && IsText(fUrl) && fSize != nullptr && SizeOf(*fSize); }

  // Why the entry describes no bundle, in words that name it: by its name, else by its place in the list
  // when that is known.
  std::string Fault(std::optional<std::size_t> aIndex) const {
    const std::string name = IsText(fName) ? TextOf(fName) : std::string();
    const std::string label = !name.empty() ? Quoted(name, kMaxShownNameBytes)
                              : aIndex      ? Format("entry %zu", *aIndex)
                                            : std::string("an entry");
    auto notAText = [&](const char* aKey, const TJson& aValue) {
      return Format("The server lists %s with a \"%s\" that is not a text (%s)", label.c_str(), aKey,
                    Shown(aValue).c_str());
    };
    if (!IsText(fName)) return notAText("name", *fName);
    if (!IsText(fUrl)) return notAText("url", *fUrl);
    return Format("The server lists %s with an invalid size (%s)", label.c_str(),
                  fSize == nullptr ? "missing" : Shown(*fSize).c_str());
  }

  TGXBundle Bundle() const {
    TGXBundle bundle;
    bundle.Name = TextOf(fName);
    bundle.Size = *SizeOf(*fSize);
    bundle.Url2 = TextOf(fUrl);
    bundle.Location = TGXBundleLocation::blServer;
    bundle.Version = TGXBundle::VersionFromName(bundle.Name);
    return bundle;
  }
};

// Reads the file list as the parser goes, with no tree of the text: a list is an array of flat objects,
// so the first bracket nested deeper stops the parser there, and memory follows the bundles the list
// describes rather than the brackets it holds. Only the three values a bundle has are kept of an entry.
class TFileListReader final : public nlohmann::json_sax<TJson> {
 public:
  std::vector<std::unique_ptr<TGXBundle>> fBundles;
  std::vector<std::string> fSkipped;
  std::size_t fSkippedCount = 0;
  // Why reading stopped early, if it did.
  std::optional<std::string> fError;
  // The text itself is not JSON: nothing of it counts, not even the entries before the fault.
  bool fInvalidJson = false;

  bool null() override { return Value(nullptr); }
  bool boolean(bool aValue) override { return Value(aValue); }
  bool number_integer(number_integer_t aValue) override { return Value(aValue); }
  bool number_unsigned(number_unsigned_t aValue) override { return Value(aValue); }
  bool number_float(number_float_t aValue, const string_t&) override { return Value(aValue); }
  bool string(string_t& aValue) override {
    // Texts of keys no bundle has are not copied, however long.
    if (fDepth == 2 && fField == nullptr) return true;
    return Value(std::move(aValue));
  }
  bool binary(binary_t& aValue) override { return Value(TJson::binary(std::move(aValue))); }

  bool start_object(std::size_t) override {
    if (fDepth == 0) return Stop("The file list is not a JSON array");
    if (fDepth == 1) {
      for (std::optional<TJson>* field : {&fName, &fSize, &fUrl}) field->reset();
      fField = nullptr;
      fDepth = 2;
      return true;
    }
    return Stop(Nested("object"));
  }
  bool key(string_t& aKey) override {
    fField = aKey == "name" ? &fName : aKey == "size" ? &fSize : aKey == "url" ? &fUrl : nullptr;
    return true;
  }
  bool end_object() override {
    TakeEntry();
    fDepth = 1;
    ++fIndex;
    return true;
  }
  bool start_array(std::size_t) override {
    if (fDepth == 0) {
      fDepth = 1;
      return true;
    }
    if (fDepth == 1) return Stop(NotAnObject());
    return Stop(Nested("array"));
  }
  bool end_array() override {
    fDepth = 0;
    return true;
  }

  bool parse_error(std::size_t aPosition, const std::string&, const nlohmann::json::exception&) override {
    fInvalidJson = true;
    fError = Format("The server's list of versions is not valid JSON (at byte %zu)", aPosition);
    return false;
  }

 private:
  bool Value(TJson aValue) {
    if (fDepth == 0) return Stop("The file list is not a JSON array");
    if (fDepth == 1) return Stop(NotAnObject());
    // As in any JSON object, the last of a repeated key counts.
    if (fField != nullptr) *fField = std::move(aValue);
    return true;
  }

  void TakeEntry() {
    const TEntry entry{fName ? &*fName : nullptr, fSize ? &*fSize : nullptr, fUrl ? &*fUrl : nullptr};
    if (entry.IsValid()) {
      fBundles.push_back(std::make_unique<TGXBundle>(entry.Bundle()));
    } else if (++fSkippedCount <= kMaxSkippedLines) {
      fSkipped.push_back(entry.Fault(fIndex) + "; it is left out");
    }
  }

  std::string NotAnObject() const {
    return Format("Entry %zu of the file list is not a JSON object", fIndex);
  }
  std::string Nested(const char* aKind) const {
    return Format("Entry %zu of the file list holds a nested JSON %s; a file list is a flat array of objects",
                  fIndex, aKind);
  }

  bool Stop(std::string aError) {
    fError = std::move(aError);
    return false;
  }

  // 0 outside the list, 1 inside it, 2 inside an entry; nothing deeper is ever entered.
  int fDepth = 0;
  std::size_t fIndex = 0;
  std::optional<TJson> fName;
  std::optional<TJson> fSize;
  std::optional<TJson> fUrl;
  // Where the value of the current key goes; nullptr for keys no bundle has.
  std::optional<TJson>* fField = nullptr;
};

// What a chain costs the player, most important first: patches of another branch than the installed one
// (each would move the game onto that branch, so such a chain is taken only when the branch's own
// patches lead nowhere), the bytes to download, the patches to apply.
struct TCost {
  std::int64_t fForeign = 0;
  std::int64_t fBytes = 0;
  std::int64_t fPatches = 0;

  friend auto operator<=>(const TCost&, const TCost&) = default;
  // Sizes come from the list, up to the largest signed 64-bit value each; a sum past it is larger than any
  // real download and stays there instead of wrapping into a cheap one.
  friend TCost operator+(const TCost& aLeft, const TCost& aRight) {
    TCost sum;
    if (__builtin_add_overflow(aLeft.fBytes, aRight.fBytes, &sum.fBytes))
      sum.fBytes = std::numeric_limits<std::int64_t>::max();
    sum.fForeign = aLeft.fForeign + aRight.fForeign;
    sum.fPatches = aLeft.fPatches + aRight.fPatches;
    return sum;
  }
};

// The order of bundles that cost the same: by the build they lead to, then by name, address and location,
// none of which depends on where the list puts them.
bool BundleBefore(const TGXBundle& aLeft, const TGXBundle& aRight) {
  return std::tie(aLeft.Version.VersionTo, aLeft.Name, aLeft.Url2, aLeft.Location) <
         std::tie(aRight.Version.VersionTo, aRight.Name, aRight.Url2, aRight.Location);
}

}  // namespace

TGXGameVersion TGXBundle::VersionFromName(std::string_view aName) {
  return TGXGameVersion::NewFromFileName(aName);
}

TGXBundle TGXBundle::CreateFromJson(const nlohmann::json& aJson) {
  auto field = [&aJson](const char* aKey) -> const TJson* {
    if (!aJson.is_object()) return nullptr;
    const auto found = aJson.find(aKey);
    return found == aJson.end() ? nullptr : &*found;
  };
  const TEntry entry{field("name"), field("size"), field("url")};
  if (!entry.IsValid()) RaiseError(entry.Fault(std::nullopt));
  return entry.Bundle();
}

TGXBundle TGXBundle::CreateFromLocalFile(const std::filesystem::path& aFileName) {
  TGXBundle bundle;
  bundle.Name = platform::PathText(aFileName.filename());
  bundle.Size = GetFileSizeChecked(aFileName);
  bundle.Url2 = platform::PathText(aFileName);
  bundle.Location = TGXBundleLocation::blLocal;
  bundle.Version = VersionFromName(bundle.Name);
  return bundle;
}

std::vector<std::string> TGXBundles::LoadFromJsonString(std::string_view aJson) {
  fList.clear();
  if (aJson.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    RaiseError("The server's list of versions is empty");
  }
  TFileListReader reader;
  try {
    TJson::sax_parse(aJson.data(), aJson.data() + aJson.size(), &reader);
  } catch (const nlohmann::json::exception&) {
    // The reader reports its faults through the handler; its own texts never reach the player.
    RaiseError("The server's list of versions could not be read");
  }
  if (reader.fInvalidJson) RaiseError(*reader.fError);
  fList = std::move(reader.fBundles);
  if (reader.fError) RaiseError(*reader.fError);
  std::vector<std::string> skipped = std::move(reader.fSkipped);
  if (reader.fSkippedCount > skipped.size()) {
    skipped.push_back(
        Format("%zu more entries of the server's list are left out", reader.fSkippedCount - skipped.size()));
  }
  return skipped;
}

void TGXBundles::AppendFromLocal(const std::filesystem::path& aPath) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  auto RaiseListError = [&] {
    RaiseError(
        Format("Cannot list folder \"%s\". %s", platform::PathText(aPath).c_str(), error.message().c_str()));
  };
  std::filesystem::directory_iterator entry(aPath, error);
  if (error) RaiseListError();
  for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) RaiseListError();
    // A folder that happens to be named like an archive is no bundle.
    std::error_code typeError;
    if (!entry->is_regular_file(typeError)) continue;
    if (EndsWithIgnoringAsciiCase(platform::PathText(entry->path().filename()), ".zip"))
      files.push_back(entry->path());
  }
  if (error) RaiseListError();
  // Sorted by name so that the order, which decides between equal candidates, is the same everywhere.
  std::sort(files.begin(), files.end(), [](const auto& aLeft, const auto& aRight) {
    return platform::PathText(aLeft.filename()) < platform::PathText(aRight.filename());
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

const TGXBundle* TGXBundles::FindFullBuild(TGXGameBranch aBranch, std::int32_t aVersionTo) const {
  const TGXBundle* best = nullptr;
  for (const std::unique_ptr<TGXBundle>& bundle : fList) {
    if (bundle->Version.Branch != aBranch || bundle->Version.VersionFrom != 0 ||
        bundle->Version.VersionTo != aVersionTo) {
      continue;
    }
    if (best == nullptr || bundle->Size < best->Size ||
        (bundle->Size == best->Size && BundleBefore(*bundle, *best)))
      best = bundle.get();
  }
  return best;
}

const TGXBundle& TGXBundles::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) RaiseError(kArgumentOutOfRange);
  return *fList[static_cast<std::size_t>(aIndex)];
}

void TGXPatchChain::TryToAssemble(TGXGameBranch aBranch, std::int32_t aVersionFrom,
                                  const TGXBundles* aFileList) {
  fItems.clear();
  fFullBuild = nullptr;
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
  fFullBuild = aFileList->FindFullBuild(aBranch, latest->Version.VersionTo);
  if (!AppendPatchesFrom(*aFileList, aBranch, fVersionFrom, latest->Version.VersionTo)) {
    fItems.assign(1, latest);
    fChainType = TGXPatchChainType::pcNeedFullVersion;
    return;
  }
  fChainType = TGXPatchChainType::pcCanPatch;
}

bool TGXPatchChain::AppendPatchesFrom(const TGXBundles& aFileList, TGXGameBranch aBranch,
                                      std::int32_t aVersion, std::int32_t aVersionTo) {
  // A search over build numbers (Dijkstra's), each bundle a link from its first number to its second:
  // every number is settled once, so neither loops nor links that go back nor lists of millions of
  // bundles make it take more than n log n steps.
  struct TLink {
    std::size_t fFrom;
    std::size_t fTo;
    const TGXBundle* fBundle;
    TCost fCost;
  };
  std::vector<std::int32_t> numbers{aVersion, aVersionTo};
  for (int index = 0; index < aFileList.Count(); ++index) {
    const TGXGameVersion& version = aFileList.GetItem(index).Version;
    numbers.push_back(version.VersionFrom);
    numbers.push_back(version.VersionTo);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  auto node = [&numbers](std::int32_t aNumber) {
    return static_cast<std::size_t>(std::lower_bound(numbers.begin(), numbers.end(), aNumber) -
                                    numbers.begin());
  };

  std::vector<TLink> links;
  for (int index = 0; index < aFileList.Count(); ++index) {
    const TGXBundle& bundle = aFileList.GetItem(index);
    // A bundle that leads to where it starts never brings the chain closer.
    if (bundle.Version.VersionFrom == bundle.Version.VersionTo) continue;
    // No reader makes a negative size; one would break the search's ground, that a chain never gets
    // cheaper as it grows.
    links.push_back(
        {node(bundle.Version.VersionFrom), node(bundle.Version.VersionTo), &bundle,
         TCost{bundle.Version.Branch == aBranch ? 0 : 1, std::max<std::int64_t>(bundle.Size, 0), 1}});
  }
  // The links of every number side by side, so that each number finds its own in one step.
  std::sort(links.begin(), links.end(),
            [](const TLink& aLeft, const TLink& aRight) { return aLeft.fFrom < aRight.fFrom; });
  std::vector<std::size_t> firstLink(numbers.size() + 1, 0);
  for (const TLink& link : links) ++firstLink[link.fFrom + 1];
  for (std::size_t index = 1; index < firstLink.size(); ++index) firstLink[index] += firstLink[index - 1];

  const std::size_t start = node(aVersion);
  const std::size_t goal = node(aVersionTo);
  std::vector<std::optional<TCost>> best(numbers.size());
  std::vector<bool> settled(numbers.size(), false);
  using TQueued = std::pair<TCost, std::size_t>;
  std::priority_queue<TQueued, std::vector<TQueued>, std::greater<>> queue;
  best[start] = TCost{};
  queue.push({TCost{}, start});
  while (!queue.empty()) {
    const std::size_t from = queue.top().second;
    queue.pop();
    if (settled[from]) continue;
    settled[from] = true;
    for (std::size_t index = firstLink[from]; index < firstLink[from + 1]; ++index) {
      const TLink& link = links[index];
      const TCost cost = *best[from] + link.fCost;
      if (!best[link.fTo] || cost < *best[link.fTo]) {
        best[link.fTo] = cost;
        queue.push({cost, link.fTo});
      }
    }
  }
  if (!best[goal]) return false;

  // A link lies on a cheapest way when its end costs what its start costs plus the link; those of them
  // that go on to the goal are the chain's choices. Each link adds a patch, so these links only ever lead
  // to dearer numbers, and numbers taken from the dearest down find their successors already decided.
  auto isCheapest = [&best](const TLink& aLink) {
    return best[aLink.fFrom] && best[aLink.fTo] && *best[aLink.fFrom] + aLink.fCost == *best[aLink.fTo];
  };
  std::vector<std::size_t> reached;
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    if (best[index]) reached.push_back(index);
  }
  std::sort(reached.begin(), reached.end(),
            [&best](std::size_t aLeft, std::size_t aRight) { return *best[aRight] < *best[aLeft]; });
  std::vector<bool> leadsToGoal(numbers.size(), false);
  leadsToGoal[goal] = true;
  for (const std::size_t from : reached) {
    for (std::size_t index = firstLink[from]; index < firstLink[from + 1] && !leadsToGoal[from]; ++index) {
      leadsToGoal[from] = isCheapest(links[index]) && leadsToGoal[links[index].fTo];
    }
  }

  // Among equally cheap chains, the first bundle in which they differ decides, so the result is the same
  // in whatever order the list names them.
  for (std::size_t at = start; at != goal;) {
    const TLink* chosen = nullptr;
    for (std::size_t index = firstLink[at]; index < firstLink[at + 1]; ++index) {
      const TLink& link = links[index];
      if (!isCheapest(link) || !leadsToGoal[link.fTo]) continue;
      if (chosen == nullptr || BundleBefore(*link.fBundle, *chosen->fBundle)) chosen = &link;
    }
    if (chosen == nullptr) {
      fItems.clear();
      return false;
    }
    fItems.push_back(chosen->fBundle);
    at = chosen->fTo;
  }
  return true;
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

std::int64_t TGXPatchChain::TotalSize() const {
  TCost total;
  for (const TGXBundle* bundle : fItems) total = total + TCost{0, bundle->Size, 0};
  return total.fBytes;
}

const TGXBundle& TGXPatchChain::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) RaiseError(kArgumentOutOfRange);
  return *fItems[static_cast<std::size_t>(aIndex)];
}

}  // namespace gx
