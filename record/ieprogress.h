// The progress record every reader and writer is handed: where percentages
// go, the caller's abort flag, and the first reason of a failure. A header
// that only names the record declares `struct TProgressRec;`; code that makes
// or reads one includes this header, which is small on purpose, so a change
// of the codec table (record/iecodecs.h) does not reach every codec's users.
//
// Reader and writer contract (record/iecodecs.h): a failure sets the abort
// flag (IEFail of record/ielimits.h also keeps the reason) and the routine
// returns normally, unless the routine says it raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a warning says of the data: DataEnded when they end before the
// picture does (the file or download is cut: rows, a strip, a frame or a
// value lie past its end), Other for anything else a whole file can carry
// (stray bytes, a block left out, a value out of range). A download whose
// end the server did not mark fails on a DataEnded warning only.
enum class TIEWarnKind : uint8_t { Other, DataEnded };

// Progress handler: Sender and a percentage (0..100).
using TIEProgressEvent = std::function<void(void* Sender, int per)>;

// The progress record handed to every codec call.
// OnProgress/Sender: where percentages go (empty for a silent record).
// val, tot, per1, per2: scratch of the codec.
// Aborting: the caller's abort flag; codecs set it on failure and read it to
// learn of a user abort. Never null in a record handed to a codec.
struct TProgressRec {
  TIEProgressEvent OnProgress;
  void* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0.0;
  double per2 = 0.0;
  std::atomic<bool>* Aborting = nullptr;
  // Our own fields after the specified ones: the first reason of a failure
  // and the warnings of lenient paths (record/ielimits.h: IEFail, IEWarn),
  // each with its kind at the same index of WarningKinds.
  std::string Reason;
  std::vector<std::string> Warnings;
  std::vector<TIEWarnKind> WarningKinds;

  TProgressRec() = default;
  TProgressRec(TIEProgressEvent AOnProgress, void* ASender, std::atomic<bool>* AAborting)
      : OnProgress(std::move(AOnProgress)), Sender(ASender), Aborting(AAborting) {}
  // A silent record: no event, no sender, only the abort flag.
  static TProgressRec Silent(std::atomic<bool>* AAborting) { return TProgressRec(nullptr, nullptr, AAborting); }

  // Reports a percentage: calls OnProgress when assigned (an exception it
  // raises is swallowed) and answers whether the work may go on (the abort
  // flag is still false).
  bool DoProgress(int per);
  // Whether the abort flag is set (false when there is no flag).
  bool IsAborting() const { return Aborting != nullptr && Aborting->load(); }
  // Sets the abort flag (the failure path of the reader and writer contract).
  void SetAborting() {
    if (Aborting != nullptr) Aborting->store(true);
  }
};
