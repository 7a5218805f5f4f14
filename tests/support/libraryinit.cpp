// Compiled into every test program that links the image library (and, with
// LMR_TEST_VIEWS, the views): the library wired up before the first test, as
// a program's main wires it, so a test of a codec or of the parameter record
// finds the codec table and the front's hand-downs in place as the program
// has them (tests/CMakeLists.txt).
#ifdef LMR_TEST_VIEWS
#include "views/ieviewsinit.h"
#else
#include "front/ieinit.h"
#endif

namespace {

const bool gWired = [] {
#ifdef LMR_TEST_VIEWS
  IEInitialiseViews();
#else
  IEInitialiseImageLibrary();
#endif
  return true;
}();

}  // namespace
