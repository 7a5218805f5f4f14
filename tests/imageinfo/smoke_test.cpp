/*
 * Checks that a freshly set up tree does not yet report itself built.
 */
#include <gtest/gtest.h>
#include <QTreeWidget>
#include "fImageInfo.h"
TEST(ImageInfoSmoke, Builds) { QTreeWidget T; SetupImageInfoTree(T); EXPECT_FALSE(ImageInfoTreeBuilt(T)); }
