#pragma once
// Abort stops the process at once when an invariant breaks or storage fails: it writes the
// error's text and a line end to standard output in one write (log::Halt: no lock
// taken) and exits with `code`. Nothing is flushed and no other task is told; what is on
// disk is recovered at start-up.

#include <optional>
#include <string_view>

#include "bin/io/error.h"

namespace zolt {

enum AbortCode : int {
  WrongPrevPageNo = 1,
  WriteToAtreeFailed = 2,
  MaxAtreeSizeExceeded = 3,
  FailedWriteToTxLog = 4,
  ReferenceCountBug = 5,
  WrongResultCodeBug = 6,
  RemoveREDOFileFailed = 7,
  FailedAtreeRequest = 8,
  FailedGetPageNumber = 9,
  UnknownTxLogRecordTypeBug = 11,
  HasTimestampNoValueBug = 12,
  NoMetricBug = 13,
  NoLockEntryBug = 14,
  NoXLockBug = 15,
  MetricAddedBug = 16,
  NoRLockBug = 17,
  XLockBug = 18,
  FailedFreeListSerialize = 19,
  UnknownWorkerQueueItemBug = 20,
  UnknownMetricWaitQueueItemBug = 21,
  RepeatableLock = 22,
  NoSpaceOnIndexPage = 23,
  WriteSnapshotFailed = 24,
  GetRecoveryRecipeFailed = 26,
  LoadSnapshotFailed = 27,
  ReplayChangesFailed = 28,
  CreateChangesWriterFailed = 29,
  RemoveRecipeFileFailed = 30,
  DumpSnapshotFailed = 31,
  SearchREDOFilesFailed = 32,
  ReplayREDOFileFailed = 33,
  DeletePrevChangesFileFailed = 34,
  DeletePrevSnapshotFileFailed = 35,
  MetricNotFoundDuringReplay = 36,
  WALReplayFailed = 37,
};

// Prints the error's text ("<nil>" without one) and ends the process with `code`.
[[noreturn]] void Abort(AbortCode code, const std::optional<bin::Error>& err);
[[noreturn]] void Abort(AbortCode code, std::string_view text);

}  // namespace zolt
