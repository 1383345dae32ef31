// The one place where the program touches the diff library: loads it from the program's own folder,
// proves it with a self-test, and makes, applies and tests diffs of in-memory data.
#pragma once

#include <filesystem>

#include "GX_MainQueue.h"
#include "GX_Stream.h"

namespace gx {

class TGXHDiffPatch {
 public:
  // Loads the diff library from the running program's folder and self-tests it; raises on failure,
  // releasing whatever it loaded. Every log line goes to aOnLog on the calling thread.
  explicit TGXHDiffPatch(TGXProcString aOnLog);
  // The same from a given folder (tests load deliberately broken libraries this way).
  TGXHDiffPatch(TGXProcString aOnLog, const std::filesystem::path& aLibraryFolder);
  virtual ~TGXHDiffPatch();
  TGXHDiffPatch(const TGXHDiffPatch&) = delete;
  TGXHDiffPatch& operator=(const TGXHDiffPatch&) = delete;

  // Writes the diff from aStreamOld to aStreamNew into aStreamDiff, which must be empty.
  void CreateDiffStream(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamNew, TGXMemoryStream& aStreamDiff);
  // Applies aStreamDiff to aStreamOld into aStreamNew, which must be empty.
  void ApplyPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff, TGXMemoryStream& aStreamNew);
  // Applies the diff and raises "Size mismatch" / "Contents mismatch" unless the result is aStreamNew.
  void TestPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff, TGXMemoryStream& aStreamNew);

 private:
  // Implementation details (library handle, entry points) are the implementer's.
};

}  // namespace gx
