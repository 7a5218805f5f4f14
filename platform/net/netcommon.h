// Set-up shared by the network clients.
#pragma once

// Initialises the transfer library once per process (thread-safe). The
// program calls it before it starts any thread; the clients call it again
// for callers that did not.
void NetGlobalInit();
// Releases what NetGlobalInit set up, at the end of the program, when no
// transfer runs any more.
void NetGlobalCleanup();
// A stall limit in whole seconds for options that take seconds (at least 1).
long NetStallSeconds(long Ms);
