// Atomic replacement of a file: the new content goes to a temporary file in the
// same folder, is flushed to the disk, takes over the original's mode and is
// renamed over the original. On any failure the original is untouched, the
// temporary file is removed and the caller is told.
#pragma once

#include <functional>
#include <string>

#include "rtlstreams.h"

// Writes FileName through Writer, which fills the stream it is given. Raises
// EFCreateError or EWriteError (the original untouched) when the temporary
// file cannot be made, Writer throws (its message is kept in the text), or
// flushing or renaming fails. A symbolic link is kept and the file it names
// is replaced; an owner other than the writer is kept where the system allows.
void AtomicWriteFile(const std::string& FileName, const std::function<void(TStream&)>& Writer);

// The same for a finished buffer.
void AtomicWriteFile(const std::string& FileName, const void* Data, int64_t Size);

// Non-throwing form: returns false on failure (with the reason in *Error when given).
bool TryAtomicWriteFile(const std::string& FileName, const std::function<void(TStream&)>& Writer,
                        std::string* Error = nullptr);

// Whether FileName is the name of a temporary file an atomic write makes
// (".NAME.tmp" and eight hex digits next to NAME): folder watchers leave it out.
bool IsAtomicTempName(const std::string& FileName);

// Fault injection for tests: when set, called before the flush and before the
// rename of every atomic write; returning true makes that step fail as if the
// system had refused it. Left empty outside tests.
enum TAtomicWriteStep { awsFlush, awsRename };
extern std::function<bool(TAtomicWriteStep)> AtomicWriteFaultHook;
