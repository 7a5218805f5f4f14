// Handing a mail to the desktop's mail composer, and starting the helper
// programs of the mail hand-over without waiting for them.
#pragma once

#include <string>
#include <vector>

#include "rtlexcept.h"

RTL_DECLARE_EXCEPTION(EMailHandOver, Exception)

// How long a hand-over waits for a prompt end (1.5 s): long enough for a
// missing mail program to fail, short enough not to hold the window while a
// composer opens. Tests on a loaded machine lengthen it.
extern int gHandOverWaitMs;

// Starts Args[0] (found on PATH unless it holds a "/") with the arguments
// Args[1..], no shell. Waits up to WaitMs for a prompt end: a failed start
// or an exit with a status other than 0 within that time raises EMailHandOver
// naming the program, the status and the start of what it wrote to standard
// error. A program still running then is left to run (a composer may stay
// open for as long as the user writes); its end is collected in the
// background.
void StartHandOver(const std::vector<std::string>& Args, int WaitMs = gHandOverWaitMs);

// The xdg-email command line for a mail: --subject and --body when not
// empty, one --attach per file, the recipients last.
std::vector<std::string> MailComposerArgs(const std::string& Subject, const std::string& Body,
                                          const std::vector<std::string>* Recipients,
                                          const std::vector<std::string>* Attachments);

// Opens a new mail in the user's mail composer (xdg-email) with the subject,
// the body, the recipients and the attachments (full paths, in list order),
// for the user to complete and send. Display false (send at once without
// showing) has no counterpart on this desktop and raises EMailHandOver, as
// does a composer that cannot be started. True when the composer took the
// mail.
bool SendOutlookMail(const std::string& Subject, const std::string& Body,
                     const std::vector<std::string>* Recipients, const std::vector<std::string>* Attachments,
                     bool Display);
