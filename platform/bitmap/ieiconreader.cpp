/*
 * Keeps one process-wide reader pointer in an atomic, so installing and fetching take no lock.
 */
#include "ieiconreader.h"

#include <atomic>

namespace {
std::atomic<TIEIconStreamReader> gIconStreamReader{nullptr};
}  // namespace

void IESetIconStreamReader(TIEIconStreamReader Reader) { gIconStreamReader.store(Reader); }

TIEIconStreamReader IEIconStreamReader() { return gIconStreamReader.load(); }
