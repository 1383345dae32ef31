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
  operation.FilenameFrom = TrimControl(aLine.substr(p1 + 1, p2 - p1 - 1));
  operation.FilenameFromHash = TrimControl(aLine.substr(p2 + 1, p3 - p2 - 1));
  operation.FilenameTo = TrimControl(aLine.substr(p3 + 1));
  return operation;
}

std::string TGXPatchOperation::ToLine() const {
  // "%-6s  :  %s  :  %s  :  %s", built by hand so that no byte of a name can end the text early.
  std::string line = PatchActionName[static_cast<std::size_t>(Act)];
  line.resize(std::max<std::size_t>(line.size(), 6), ' ');
  line.append("  :  ").append(FilenameFrom).append("  :  ").append(FilenameFromHash).append("  :  ");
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
    const std::string path(TrimControl(aLine.substr(0, first)));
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
