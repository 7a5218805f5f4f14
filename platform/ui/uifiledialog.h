// File dialogs of the windows (Qt's own widgets) that never read a listed
// file: a file's icon and type come from its name alone.
#pragma once

class QFileDialog;

// Gives Dialog an icon provider that takes a file's icon and type text from
// its name's extension and never opens the file. Qt's own provider reads a
// file whose name tells nothing to find its type, and a file of a special
// file system (such as /proc/kmsg) can keep such a read waiting for ever,
// and the dialog with it.
void UseNameOnlyIcons(QFileDialog& Dialog);
