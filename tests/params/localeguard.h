// Sets the user's regional settings and the message language for one test.
#pragma once

#include "record/ieuserlocale.h"

namespace paramstest {

struct LocaleGuard {
  explicit LocaleGuard(const TIEUserLocale& L, TIEMsgLanguage M = TIEMsgLanguage::FollowSystem) {
    IESetUserLocale(&L);
    IESetMsgLanguage(M);
  }
  ~LocaleGuard() {
    IESetUserLocale(nullptr);
    IESetMsgLanguage(TIEMsgLanguage::FollowSystem);
  }
};

inline TIEUserLocale EnglishLocale() { return TIEUserLocale{"en", '.', ",", "%m/%d/%y"}; }
inline TIEUserLocale GermanLocale() { return TIEUserLocale{"de", ',', ".", "%d.%m.%Y"}; }

}  // namespace paramstest
