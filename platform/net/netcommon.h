// Set-up shared by the upload clients.
#pragma once

// Initialises the transfer library once per process (thread-safe).
void NetGlobalInit();
// A stall limit in whole seconds for options that take seconds (at least 1).
long NetStallSeconds(long Ms);
