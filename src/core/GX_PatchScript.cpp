#include "GX_PatchScript.h"

#include <algorithm>

#include "GX_Error.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"

namespace gx {

TGXPatchAction StrToPatchAction(std::string_view aText) {
  for (std::size_t i = 0; i < PatchActionName.size(); ++i) {
    if (EqualsIgnoringAsciiCase(aText, PatchActionName[i])) return static_cast<TGXPatchAction>(i);
  }
  RaiseError("Unexpected TGXPatchAction = \"" + std::string(aText) + "\"");
}

TGXPatchOperation TGXPatchOperation::NewAdd(std::string_view aFilename) {
  return {TGXPatchAction::paAdd, {}, {}, std::string(aFilename)};
}

TGXPatchOperation TGXPatchOperation::NewDelete(std::string_view aFilename, std::string_view aFilenameHash) {
  return {TGXPatchAction::paDelete, std::string(aFilename), std::string(aFilenameHash), {}};
}

TGXPatchOperation TGXPatchOperation::NewPatch(std::string_view aFilenameFrom,
                                              std::string_view aFilenameFromHash,
                                              std::string_view aFilenameDiff) {
  return {TGXPatchAction::paPatch, std::string(aFilenameFrom), std::string(aFilenameFromHash),
          std::string(aFilenameDiff)};
}

namespace {

// The writer's layout: the action left-justified in a column this wide, and every separator two spaces, a
// colon and two spaces.
constexpr std::size_t kActionWidth = 6;
constexpr std::string_view kPadding = "  ";
constexpr std::string_view kSeparator = "  :  ";

// Whether a colon has the writer's padding on both sides.
bool IsPaddedColon(std::string_view aLine, std::size_t aColon) {
  return aColon >= kPadding.size() && aLine.substr(aColon - kPadding.size(), kPadding.size()) == kPadding &&
         aLine.substr(aColon + 1, kPadding.size()) == kPadding;
}

// Whether a line is laid out exactly as ToLine writes it. In such a line the names are what lies between
// the padding, so a name that begins or ends with a space comes back whole; trimming would lose it, and a
// file whose name ends in a space could never be found. Lines in any other layout (written by hand, or
// with other spacing) are trimmed field by field.
bool IsWrittenLayout(std::string_view aLine, std::size_t aP1, std::size_t aP2, std::size_t aP3) {
  const std::size_t padded = 2 * kPadding.size();
  if (!IsPaddedColon(aLine, aP1) || !IsPaddedColon(aLine, aP2) || !IsPaddedColon(aLine, aP3) ||
      aP2 - aP1 - 1 < padded || aP3 - aP2 - 1 < padded) {
    return false;
  }
  const std::string_view action = aLine.substr(0, aP1 - kPadding.size());
  const std::size_t nameEnd = action.find_last_not_of(' ');
  return nameEnd != std::string_view::npos && action.front() != ' ' &&
         action.size() == std::max(kActionWidth, nameEnd + 1);
}

// The text between two positions without the writer's padding on either side.
std::string_view Unpadded(std::string_view aLine, std::size_t aFrom, std::size_t aTo) {
  return aLine.substr(aFrom + kPadding.size(), aTo - aFrom - 2 * kPadding.size());
}

}  // namespace

TGXPatchOperation TGXPatchOperation::NewFromLine(std::string_view aLine) {
  const std::size_t p1 = aLine.find(':');
  if (p1 == std::string_view::npos) {
    // No colon at all: the whole line is no action name, and the error says so with an empty text.
    StrToPatchAction({});
  }
  const std::size_t p2 = aLine.find(':', p1 + 1);
  const std::size_t p3 = p2 == std::string_view::npos ? p2 : aLine.find(':', p2 + 1);
  if (p3 == std::string_view::npos) {
    RaiseError("Malformed patch script line \"" + std::string(aLine) + "\" (expected three colons)");
  }
  TGXPatchOperation operation;
  operation.Act = StrToPatchAction(TrimControl(aLine.substr(0, p1)));
  // A hash holds no spaces of its own in either layout.
  operation.FilenameFromHash = TrimControl(aLine.substr(p2 + 1, p3 - p2 - 1));
  if (IsWrittenLayout(aLine, p1, p2, p3)) {
    operation.FilenameFrom = Unpadded(aLine, p1 + 1, p2);
    operation.FilenameTo = aLine.substr(p3 + 1 + kPadding.size());
  } else {
    operation.FilenameFrom = TrimControl(aLine.substr(p1 + 1, p2 - p1 - 1));
    operation.FilenameTo = TrimControl(aLine.substr(p3 + 1));
  }
  return operation;
}

std::string TGXPatchOperation::ToLine() const {
  // "%-6s  :  %s  :  %s  :  %s", built by hand so that no byte of a name can end the text early.
  std::string line = PatchActionName[static_cast<std::size_t>(Act)];
  line.resize(std::max(line.size(), kActionWidth), ' ');
  line.append(kSeparator).append(FilenameFrom).append(kSeparator).append(FilenameFromHash).append(kSeparator);
  return line.append(FilenameTo);
}

void TGXPatchScript::LoadFromStream(TGXStream& aStream) {
  LoadFromBytes(aStream.ReadRemaining());
}

void TGXPatchScript::LoadFromBytes(std::span<const std::uint8_t> aBytes) {
  // Lines go straight into operations: a script of many short or empty lines costs no string per line,
  // and its first faulty line ends the reading.
  ForEachLine(DecodeText(aBytes),
              [this](std::string_view aLine) { fItems.push_back(TGXPatchOperation::NewFromLine(aLine)); });
}

std::vector<std::string> TGXPatchScript::ToLines() const {
  std::vector<std::string> lines;
  lines.reserve(fItems.size());
  for (const TGXPatchOperation& operation : fItems) lines.push_back(operation.ToLine());
  return lines;
}

void TGXPatchScript::SaveToFile(const std::filesystem::path& aFilename) const {
  WriteTextFile(aFilename, ToLines());
}

bool TGXPatchScript::ContainsFileDelete(std::string_view aFilename) const {
  for (const TGXPatchOperation& operation : fItems) {
    if (operation.Act == TGXPatchAction::paDelete && operation.FilenameFrom == aFilename) return true;
  }
  return false;
}

namespace {

bool IsMd5Text(std::string_view aText) {
  return aText.size() == 32 && std::all_of(aText.begin(), aText.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

void TGXPatchTargets::LoadFromBytes(std::span<const std::uint8_t> aBytes) {
  ForEachLine(DecodeText(aBytes), [this](std::string_view aLine) {
    if (TrimControl(aLine).empty()) return;
    const std::size_t first = aLine.find(':');
    const std::size_t second = first == std::string_view::npos ? first : aLine.find(':', first + 1);
    const auto malformed = [&] { RaiseError("Malformed patch targets line \"" + std::string(aLine) + "\""); };
    if (second == std::string_view::npos || aLine.find(':', second + 1) != std::string_view::npos)
      malformed();
    // As in the script: in the writer's layout the path is everything before the padding, so a name that
    // begins or ends with a space keeps it.
    const std::string path(IsPaddedColon(aLine, first) ? aLine.substr(0, first - kPadding.size())
                                                       : TrimControl(aLine.substr(0, first)));
    const std::string_view hash = TrimControl(aLine.substr(first + 1, second - first - 1));
    TGXPatchTarget target;
    if (path.empty() || !IsMd5Text(hash) || !ParseDecimal(TrimControl(aLine.substr(second + 1)), target.Size))
      malformed();
    target.Hash = std::string(hash);
    fItems.insert_or_assign(path, std::move(target));
  });
}

std::vector<std::string> TGXPatchTargets::ToLines() const {
  std::vector<std::string> lines;
  lines.reserve(fItems.size());
  for (const auto& [path, target] : fItems) {
    lines.push_back(path + "  :  " + target.Hash + "  :  " + std::to_string(target.Size));
  }
  return lines;
}

void TGXPatchTargets::SaveToFile(const std::filesystem::path& aFilename) const {
  WriteTextFile(aFilename, ToLines());
}

const TGXPatchTarget* TGXPatchTargets::Find(const std::string& aPath) const {
  const auto found = fItems.find(aPath);
  return found == fItems.end() ? nullptr : &found->second;
}

}  // namespace gx
