// The user's regional settings as the parameters read them: the language of
// the image library's messages, the decimal and thousands separators and the
// short date format. They come from the user's locale (LC_MESSAGES,
// LC_NUMERIC, LC_TIME of the environment), read explicitly so the process
// locale plays no part; tests replace them through IESetUserLocale.
#pragma once

#include <string>

struct TIEUserLocale {
  std::string Language = "en";        // ISO 639 code of the system language
  char DecimalSeparator = '.';
  std::string ThousandSeparator = ",";  // may be empty or several bytes (UTF-8)
  std::string ShortDateFormat = "%m/%d/%y";  // strftime conversions %d %m %y %Y %e
};

// The override when one is set, else the environment's settings (read once).
TIEUserLocale IEUserLocale();
// Replaces the settings (a copy is kept); null returns to the environment's.
void IESetUserLocale(const TIEUserLocale* Override);
// Reads the environment's settings now (what IEUserLocale holds without an
// override is read once, at its first use).
TIEUserLocale IEReadEnvironmentLocale();

// The language of the image library's messages.
enum class TIEMsgLanguage { FollowSystem, English, German };
TIEMsgLanguage IEGetMsgLanguage();
void IESetMsgLanguage(TIEMsgLanguage Value);
// Whether messages come out in English (set so, or following an English
// system, or a system language without its own words).
bool IEMsgLanguageIsEnglish();

// Value with the user's thousands separator and no decimals.
std::string IEFormatThousands(long long Value);
