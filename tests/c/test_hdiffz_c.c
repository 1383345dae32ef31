/* The diff library from plain C: the header compiles as C99, the records have the native layout the
 * library expects, and a diff made through the entry points applies back to the new data. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "GX_HDiffPatchTypes.h"

void create_single_compressed_diff_stream(const TStreamInput*, const TStreamInput*, TStreamOutput*,
                                          const void*, int32_t, uint32_t, const TMTSets*);
int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo*, const TStreamInput*, uint64_t);
int32_t patch_single_compressed_diff(TStreamOutput*, const TStreamInput*, const TStreamInput*, uint64_t,
                                     uint64_t, uint64_t, const void*, uint64_t, uint32_t, uint8_t*, uint8_t*,
                                     void*);

/* A false condition gives an array size of -1, which does not compile, so a changed layout stops
   the build instead of letting the library read fields at wrong offsets. */
typedef char CheckInfoSize[sizeof(TSingleCompressedDiffInfo) == 320 ? 1 : -1];
typedef char CheckInfoCompressType[offsetof(TSingleCompressedDiffInfo, compressType) == 56 ? 1 : -1];
typedef char CheckMTSets[sizeof(TMTSets) == 20 && offsetof(TMTSets, newAndOldDataIsMTSameRes) == 16 ? 1 : -1];
typedef char CheckInputSize[offsetof(TStreamInput, StreamSize) == 8 ? 1 : -1];

typedef struct {
  uint8_t data[4096];
  size_t size;
} Buffer;

/* Returns the number of bytes copied, or -1 when the range leaves the data. The length is compared
   with what remains after aPos, because aPos + length could wrap around: with size 2508 and aPos
   2500, 8 bytes pass and 9 fail. */
static int32_t ReadBuffer(const TStreamInput* aStream, uint64_t aPos, uint8_t* aOut, uint8_t* aOutEnd) {
  const Buffer* buffer = (const Buffer*)aStream->ss;
  const size_t length = (size_t)(aOutEnd - aOut);
  if (aPos > buffer->size || length > buffer->size - aPos) return -1;
  memcpy(aOut, buffer->data + aPos, length);
  return (int32_t)length;
}

/* The size is the furthest end written so far, so a later write at an earlier position does not
   shorten the data: 100 bytes at 0 and then 4 at 0 leave 100. */
static int32_t WriteBuffer(TStreamOutput* aStream, uint64_t aPos, const uint8_t* aData,
                           const uint8_t* aDataEnd) {
  Buffer* buffer = (Buffer*)aStream->ms;
  const size_t length = (size_t)(aDataEnd - aData);
  if (aPos > sizeof buffer->data || length > sizeof buffer->data - aPos) return -1;
  memcpy(buffer->data + aPos, aData, length);
  if (aPos + length > buffer->size) buffer->size = (size_t)aPos + length;
  aStream->StreamSize = buffer->size;
  return (int32_t)length;
}

/* StreamSize is copied here and does not follow the buffer, so call this only once the buffer
   holds its final data. */
static TStreamInput InputOf(Buffer* aBuffer) {
  TStreamInput input;
  input.streamImport = NULL;
  input.StreamSize = aBuffer->size;
  input.R = ReadBuffer;
  input.ss = aBuffer;
  return input;
}

static TStreamOutput OutputOf(Buffer* aBuffer) {
  TStreamOutput output;
  output.streamImport = NULL;
  output.StreamSize = 0;
  output.RW = NULL;
  output.W = WriteBuffer;
  output.ms = aBuffer;
  return output;
}

static Buffer oldData, newData, diff, result;

int main(void) {
  static uint8_t cache[262144];
  const TMTSets threading = {4, 4, 1, 1, 1};
  TStreamInput oldInput, newInput, diffInput;
  TStreamOutput diffOutput, resultOutput;
  TSingleCompressedDiffInfo info;
  int32_t code;
  size_t i;

  /* i * 7 alone would repeat every 256 bytes; i / 13 shifts the pattern, so byte 256 is 19 where
     byte 0 is 0. */
  for (i = 0; i < 3000; ++i) oldData.data[i] = (uint8_t)(i * 7 + i / 13);
  oldData.size = 3000;
  /* The new data is old bytes 100 to 2099, eight inserted bytes, then old bytes 0 to 499, which
     moves a block from the front to the end: 2000 + 8 + 500 = 2508. */
  memcpy(newData.data, oldData.data + 100, 2000);
  memcpy(newData.data + 2000, "inserted", 8);
  memcpy(newData.data + 2008, oldData.data, 500);
  newData.size = 2508;

  oldInput = InputOf(&oldData);
  newInput = InputOf(&newData);
  diffOutput = OutputOf(&diff);
  create_single_compressed_diff_stream(&newInput, &oldInput, &diffOutput, NULL, 8, 262144, &threading);
  /* The creating call returns nothing, so its success is judged by the bytes that reached the
     buffer. */
  if (diff.size == 0 || diffOutput.StreamSize != diff.size) {
    fprintf(stderr, "no diff written\n");
    return 1;
  }

  diffInput = InputOf(&diff);
  code = getSingleCompressedDiffInfo(&info, &diffInput, 0);
  /* The diff was made without a compressor, so the compression name must be empty. */
  if (code != GX_HDIFF_OK || info.newDataSize != 2508 || info.oldDataSize != 3000 ||
      info.compressType[0] != 0) {
    fprintf(stderr, "info: %s\n", GX_HDiffResultName(code));
    return 1;
  }
  resultOutput = OutputOf(&result);
  code = patch_single_compressed_diff(&resultOutput, &oldInput, &diffInput, info.diffDataPos,
                                      info.uncompressedSize, info.compressedSize, NULL, info.coverCount,
                                      (uint32_t)info.stepMemSize, cache, cache + sizeof cache, NULL);
  if (code != GX_HDIFF_OK || result.size != newData.size ||
      memcmp(result.data, newData.data, newData.size) != 0) {
    fprintf(stderr, "patch: %s\n", GX_HDiffResultName(code));
    return 1;
  }
  if (strcmp(GX_HDiffResultName(GX_HDIFF_OLD_DATA_MISMATCH), "old data does not match the diff") != 0)
    return 1;
  puts("ok");
  return 0;
}
