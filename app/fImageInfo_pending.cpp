// TEMPORARY: the information tree is built on another branch; the lead
// replaces this file by that branch's fImageInfo.cpp when merging.
#include "fImageInfo.h"

void SetupImageInfoTree(QTreeWidget&) {}
void FillImageInfo(QTreeWidget&, const TImageInfoSource&) {}
