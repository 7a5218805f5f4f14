// Loading images from addresses: the network side of TDerorIrIO.LoadFromURL
// and of the multi-image component's download (platform/net/urldownload.h).
#pragma once

#include <string>

#include "rtlstreams.h"

struct TProgressRec;

// Starts the transfer library and installs both URL hooks of the image
// library. The program calls it first in main(), before any thread starts;
// calling it again does nothing more. StartTransfer false installs the
// hooks only: the library is then opened and started by the first transfer
// (iedump on a local file so never loads it).
void LoadWinInet(bool StartTransfer = true);
// Removes the hooks and releases the transfer library, at the end of the
// program when no load runs any more.
void UnloadWinInet();

// The download both hooks use: Address into Stream with the global proxy, the
// size cap of the limits record and Progress's abort flag; the extension the
// server or the address gives in Extension. False with the reason in
// Progress.Reason (and the abort flag set). CutReason: when the server gave
// no end of the body (no length, no last chunk), what a load says first
// when its reader finds the data short; "" for a body whose end was marked.
bool IEDownloadUrlToStream(const std::string& Address, TStream& Stream, std::string& Extension,
                           TProgressRec& Progress, std::string& CutReason);
