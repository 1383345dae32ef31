// The one place where the program touches the diff library: loads it from the program's own folder,
// proves it with a self-test, and makes, applies and tests diffs of in-memory data.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GX_Error.h"
#include "GX_HDiffPatchTypes.h"
#include "GX_MainQueue.h"
#include "GX_Stream.h"

namespace gx {

// A failure that the diff library reports by its result code; what() is "<call> error - <code>".
class TGXDiffError : public TGXError {
 public:
  TGXDiffError(const std::string& aMessage, std::int32_t aCode) : TGXError(aMessage), fCode(aCode) {}
  std::int32_t Code() const { return fCode; }

 private:
  std::int32_t fCode;
};

// Why a diff could not be applied, in words, as the end of a sentence that names the file: "was made from
// another version of that file".
std::string DiffFailureCause(std::int32_t aCode);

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
  void CreateDiffStream(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamNew,
                        TGXMemoryStream& aStreamDiff);
  // Applies aStreamDiff to aStreamOld into aStreamNew, which must be empty.
  void ApplyPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff, TGXMemoryStream& aStreamNew);
  // Applies a diff to old data, both read where they lie, and hands the new data to aWrite in order as the
  // library makes it, so memory stays bounded by the library's buffers whatever the sizes. The library
  // checks the whole result's checksum only at the end: nothing aWrite received may be trusted before
  // this returns.
  using TGXWrite = std::function<void(const std::uint8_t* aData, std::size_t aCount)>;
  void ApplyPatch(const TGXRandomSource& aOld, const TGXRandomSource& aDiff, const TGXWrite& aWrite);
  // The size of the new data that a diff declares in its header; raises TGXDiffError for no diff.
  std::uint64_t NewDataSize(const TGXRandomSource& aDiff);
  // Applies the diff and raises "Size mismatch" / "Contents mismatch" unless the result is aStreamNew.
  void TestPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff, TGXMemoryStream& aStreamNew);

 private:
  // Closes the library when the adapter goes, also when construction fails half-way.
  struct TLibraryHandle {
    void* fHandle = nullptr;
    TLibraryHandle() = default;
    ~TLibraryHandle();
    TLibraryHandle(const TLibraryHandle&) = delete;
    TLibraryHandle& operator=(const TLibraryHandle&) = delete;
  };

  void DoLog(const std::string& aText);
  // aCheckTarget runs once the start has been logged, before anything is written.
  void ApplyPatch(const TGXRandomSource& aOld, const TGXRandomSource& aDiff, const TGXWrite& aWrite,
                  const TGXProc& aCheckTarget);
  void LoadDLL(const std::filesystem::path& aLibraryFile);
  void SelfTest();

  TGXProcString fOnLog;
  TLibraryHandle fLibHandle;
  TDLLCreateDiff fDLLCreateDiff = nullptr;
  TDLLCreateDiffStream fDLLCreateDiffStream = nullptr;
  TDLLInfoDiff fDLLInfoDiff = nullptr;
  TDLLPatchDiff fDLLPatchDiff = nullptr;
  // The library's work buffer while a diff is applied; one call at a time, like the adapter itself.
  std::unique_ptr<std::uint8_t[]> fWorkBuffer;
};

// The stream functions the library calls back. They never throw (an error cannot cross the library):
// a failure is kept in the output context and raised by the adapter once the library call returns.
namespace hdiffpatch_detail {

// What an output record's ms refers to: the stream, and the first failure of a stream function.
struct TOutputContext {
  TGXMemoryStream* fStream = nullptr;
  std::optional<std::string> fFailure;
};

// Over a TGXMemoryStream (creating diffs, tests) and over a TGXRandomSource (applying them).
std::int32_t StreamInputRead(const TStreamInput* aStream, std::uint64_t aReadFromPos, std::uint8_t* aOutData,
                             std::uint8_t* aOutDataEnd);
std::int32_t SourceInputRead(const TStreamInput* aStream, std::uint64_t aReadFromPos, std::uint8_t* aOutData,
                             std::uint8_t* aOutDataEnd);

// What an output record's ms refers to while a diff is applied: where the new data goes, in order.
struct TSinkContext {
  const TGXHDiffPatch::TGXWrite* fWrite = nullptr;
  std::uint64_t fWritten = 0;
  std::optional<std::string> fFailure;
};
std::int32_t SinkOutputWrite(TStreamOutput* aStream, std::uint64_t aWriteToPos, const std::uint8_t* aData,
                             const std::uint8_t* aDataEnd);
std::int32_t StreamOutputWrite(TStreamOutput* aStream, std::uint64_t aWriteToPos, const std::uint8_t* aData,
                               const std::uint8_t* aDataEnd);
std::int32_t StreamOutputReadBack(const TStreamOutput* aStream, std::uint64_t aReadFromPos,
                                  std::uint8_t* aOutData, std::uint8_t* aOutDataEnd);

}  // namespace hdiffpatch_detail

}  // namespace gx
