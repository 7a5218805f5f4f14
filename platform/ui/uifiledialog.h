// File dialogs of the windows (Qt's own widgets) that never read a listed
// file: a file's icon and type come from its name alone.
#pragma once

#include <QString>

class QFileDialog;
class QWidget;

// Gives Dialog an icon provider that takes a file's icon and type text from
// its name's extension and never opens the file. Qt's own provider reads a
// file whose name tells nothing to find its type, and a file of a special
// file system (such as /proc/kmsg) can keep such a read waiting for ever,
// and the dialog with it.
void UseNameOnlyIcons(QFileDialog& Dialog);

// Sets Dialog up as every file dialog of the program: icons by name
// (UseNameOnlyIcons), and the sizes and dates of its list in the form of
// the interface language (the default locale; Qt's own list takes the
// system's, whatever the program's language).
void SetUpFileDialog(QFileDialog& Dialog);

// The folder picker of the program: folders only, icons by name. Returns
// the chosen folder, or an empty text when the user cancels.
QString GetExistingFolder(QWidget* Parent, const QString& Caption, const QString& Start);

// The save picker of the program, icons by name. Filters are Qt's
// ";;"-separated filter list; ConfirmOverwrite asks before a chosen file
// that exists is taken. Returns the chosen name, or an empty text when the
// user cancels.
QString GetSaveFileName(QWidget* Parent, const QString& Start, const QString& Filters, bool ConfirmOverwrite);
