/*
 * Serves the user's regional settings from an environment snapshot, which an override guarded by
 * gLock replaces as a whole. The message language is a separate atomic; while it is FollowSystem,
 * each query resolves it through the current settings, so an override's Language decides it too.
 * Number formatting takes its separator from the same lookup.
 */
#include "record/ieuserlocale.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

std::mutex gLock;
std::optional<TIEUserLocale> gOverride;
std::atomic<TIEMsgLanguage> gMsgLanguage{TIEMsgLanguage::FollowSystem};

// The language code of the message category by the POSIX precedence
// (LC_ALL, LC_MESSAGES, LANG); "C" and "POSIX" are English.
std::string EnvironmentLanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset, so the next one decides.
    if (v == nullptr || *v == 0) continue;
    std::string s(v);
    if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) return "en";
    size_t n = 0;
    while (n < s.size() && s[n] >= 'a' && s[n] <= 'z') ++n;
    // "de_DE.UTF-8" gives "de"; a value without two leading lowercase letters gives "en" without
    // trying the next variable.
    return n >= 2 ? s.substr(0, n) : std::string("en");
  }
  return "en";
}

}  // namespace

TIEUserLocale IEReadEnvironmentLocale() {
  TIEUserLocale r;
  r.Language = EnvironmentLanguage();
  // A locale the system does not have falls back to the defaults above.
  if (locale_t num = newlocale(LC_NUMERIC_MASK, "", (locale_t)0)) {
    const char* d = nl_langinfo_l(RADIXCHAR, num);
    // The field holds one char, so a multibyte radix keeps the default.
    if (d != nullptr && d[0] != 0 && d[1] == 0) r.DecimalSeparator = d[0];
    const char* t = nl_langinfo_l(THOUSEP, num);
    // Copied before freelocale, which ends the life of t; an empty separator replaces the default
    // and turns grouping off.
    if (t != nullptr) r.ThousandSeparator = t;
    freelocale(num);
  }
  if (locale_t tim = newlocale(LC_TIME_MASK, "", (locale_t)0)) {
    const char* f = nl_langinfo_l(D_FMT, tim);
    if (f != nullptr && f[0] != 0) r.ShortDateFormat = f;
    freelocale(tim);
  }
  return r;
}

TIEUserLocale IEUserLocale() {
  // Initialised once, even with concurrent first callers; later environment changes go unnoticed.
  static const TIEUserLocale environment = IEReadEnvironmentLocale();
  std::lock_guard<std::mutex> g(gLock);
  return gOverride ? *gOverride : environment;
}

void IESetUserLocale(const TIEUserLocale* Override) {
  std::lock_guard<std::mutex> g(gLock);
  if (Override != nullptr) gOverride = *Override;
  else gOverride.reset();
}

TIEMsgLanguage IEGetMsgLanguage() { return gMsgLanguage.load(); }
void IESetMsgLanguage(TIEMsgLanguage Value) { gMsgLanguage.store(Value); }

namespace {
TIEMsgLanguage EffectiveLanguage() {
  TIEMsgLanguage l = IEGetMsgLanguage();
  if (l != TIEMsgLanguage::FollowSystem) return l;
  return IEUserLocale().Language == "de" ? TIEMsgLanguage::German : TIEMsgLanguage::English;
}
}  // namespace

bool IEMsgLanguageIsEnglish() { return EffectiveLanguage() == TIEMsgLanguage::English; }

std::string IEFormatThousands(long long Value) {
  const bool neg = Value < 0;
  // Negating as unsigned also handles the smallest long long, whose magnitude long long cannot
  // hold.
  unsigned long long u = neg ? 0ull - (unsigned long long)Value : (unsigned long long)Value;
  std::string digits = std::to_string(u);
  const std::string sep = IEUserLocale().ThousandSeparator;
  std::string r;
  for (size_t i = 0; i < digits.size(); ++i) {
    // 1234567 gets separators at i = 1 and 4, with 6 and 3 digits left.
    if (i > 0 && (digits.size() - i) % 3 == 0) r += sep;
    r += digits[i];
  }
  return neg ? "-" + r : r;
}
