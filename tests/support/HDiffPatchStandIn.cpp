// A stand-in for the diff adapter, linked into the patch maker's tests only while the real adapter is not
// part of the tree (tests/CMakeLists.txt decides). Its "diff" is a marker followed by the whole new data:
// enough to run the patch maker and the test patch applier end to end, nothing more. It goes away with the
// real adapter.
#include <cstring>

#include "GX_Error.h"
#include "GX_HDiffPatch.h"

namespace gx {

namespace {
constexpr char kMarker[] = "VMSTANDIN";
constexpr std::size_t kMarkerSize = sizeof(kMarker) - 1;
}  // namespace

TGXHDiffPatch::TGXHDiffPatch(TGXProcString aOnLog) {
  aOnLog("Diff adapter stand-in");
}
TGXHDiffPatch::TGXHDiffPatch(TGXProcString aOnLog, const std::filesystem::path&) : TGXHDiffPatch(aOnLog) {}
TGXHDiffPatch::~TGXHDiffPatch() = default;

void TGXHDiffPatch::CreateDiffStream(TGXMemoryStream&, TGXMemoryStream& aStreamNew,
                                     TGXMemoryStream& aStreamDiff) {
  GX_ASSERT_MSG(aStreamDiff.Size() == 0, "Diff stream must be empty", "GX_HDiffPatch", 346);
  aStreamDiff.Write(kMarker, kMarkerSize);
  aStreamDiff.Write(aStreamNew.Bytes().data(), aStreamNew.Bytes().size());
}

void TGXHDiffPatch::ApplyPatch(TGXMemoryStream&, TGXMemoryStream& aStreamDiff, TGXMemoryStream& aStreamNew) {
  GX_ASSERT_MSG(aStreamNew.Size() == 0, "New stream must be empty", "GX_HDiffPatch", 411);
  const TGXBytes& diff = aStreamDiff.Bytes();
  if (diff.size() < kMarkerSize || std::memcmp(diff.data(), kMarker, kMarkerSize) != 0) {
    RaiseError("fDLLInfoDiff error - 0");
  }
  aStreamNew.Write(diff.data() + kMarkerSize, diff.size() - kMarkerSize);
}

void TGXHDiffPatch::TestPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff,
                              TGXMemoryStream& aStreamNew) {
  TGXMemoryStream scratch;
  ApplyPatch(aStreamOld, aStreamDiff, scratch);
  if (scratch.Size() != aStreamNew.Size()) RaiseError("Size mismatch");
  if (scratch.Bytes() != aStreamNew.Bytes()) RaiseError("Contents mismatch");
}

}  // namespace gx
