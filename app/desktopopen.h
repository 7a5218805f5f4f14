// The one road to the desktop's opener: documents, folders, web pages and
// mail addresses go to xdg-open with one argument and no shell.
#pragma once

#include <string>

// Starts xdg-open on Target and waits for its answer, which comes at once
// when the desktop hands the target to a running service. An opener that
// runs the handler itself in the foreground (a desktop without such a
// service) is still running after a short wait: the handler was found and
// runs, so that counts as success, and the process is reaped when it ends.
// A target that is not a URL must exist. False when the target is missing,
// xdg-open cannot be started or it exits with a failure; the reason is then
// in DesktopOpenFailure, in the language of LangFile (English texts when
// the file lacks them).
bool DesktopOpen(const std::string& Target, const std::string& LangFile);

// Why the last DesktopOpen of this thread failed, one line in the user's
// language; "" after a success.
std::string DesktopOpenFailure();

// Target and the reason of the last failure on separate lines, for the
// error box that follows a failed open ("" for an empty target).
std::string DesktopOpenFailureLines(const std::string& Target);
