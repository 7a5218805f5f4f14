// Parameters by name: the fixed table of names that TIOParams::GetProperty
// and SetProperty understand, and the date texts of the user's short date
// format they use.
#pragma once

#include <string>
#include <vector>

#include "record/ioparamtypes.h"

// Every name of the table in lookup order ("COLORMAPITEM" stands for the
// prefix of the colour-map entries).
const std::vector<std::string>& IEPropertyNames();
// Whether the name can be read only.
bool IEPropertyIsReadOnly(const std::string& UpperName);

// A date (time of day ignored) in the user's short date format, and back;
// false when the text is not such a date.
std::string IEDateToUserText(TDateTime Value);
bool IEUserTextToDate(const std::string& Text, TDateTime& Value);
