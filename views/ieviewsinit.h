// The view layer's start-up wiring, in one call.
//
// IEInitialiseViews wires the image library below (IEInitialiseImageLibrary,
// front/ieinit.h), puts the drawing code linked into the program in place
// of the drawing module file (platform/drawmod/drawmodule.h), measures the
// texts of layers with the desktop's fonts and installs the front's loads
// and saves of vector files, which need a vector view (devoduzazevi_io.cpp).
// The first call does the work; later ones, from any thread, return at once.
//
// A program with the views calls it at the start of main; the image and
// thumbnail views call it when they are made, so a program that links the
// views links the wiring too.
#pragma once

void IEInitialiseViews();

// Texts of layers measured with the desktop's fonts (derorirview_layers.cpp),
// one of the steps above.
void IEUseDesktopTextMeasurer();
