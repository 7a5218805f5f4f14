// The one road to the desktop's opener: documents, folders, web pages and
// mail addresses go to xdg-open with one argument and no shell.
#pragma once

#include <string>

// Starts xdg-open on Target and returns at once; the opener's answer is
// awaited by the event loop (a desktop without a handler may take seconds to
// say so, and a handler run in the foreground holds it until the handler
// ends). A failure that comes then is shown in an error box naming the
// target and the reason, whenever it comes. A target that is not a URL must
// exist. False at once when the target is missing or xdg-open cannot be
// started; the reason is then in DesktopOpenFailureLines. Texts in the language
// of LangFile (English when the file lacks them).
bool DesktopOpen(const std::string& Target, const std::string& LangFile);


// Target and the reason of the last failure on separate lines, for the
// error box that follows a failed open ("" for an empty target).
std::string DesktopOpenFailureLines(const std::string& Target);
