// The image library's start-up wiring, in one call.
//
// IEInitialiseImageLibrary fills the codec table from every codec folder
// (codecs/iecodecreg.h), installs the front's own entries in it and hands
// down to the layers below what they call upward (the registry builder, the
// parameters-only reads, the whole loads and saves, the registry lookup by
// extension). The first call does the work; every later one, from any
// thread, returns at once and finds it done.
//
// A program calls it at the start of main. The front's components
// (TDerorIrIO, TDerorIrMIO) and its entries that reach the codecs without a
// component (detection and the registry, counts, the file rewrites behind
// the lossless edits and the injections) call it too, so a program that
// links the front always links the wiring, and a caller that forgets it
// still finds the codecs in place by the time it asks one. Only the layers
// below the front (a codec or the parameter record called directly) depend
// on the program's own call.
#pragma once

void IEInitialiseImageLibrary();
