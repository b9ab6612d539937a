// The PC's country and today's date, as the tray program asks Windows for them
// (GetLocaleInfoW with LOCALE_SYSTEM_DEFAULT and LOCALE_SISO3166CTRYNAME; the local date).
// The backend is picked at first use by ZELNOR_LOCALE=real|sim; the sim setters switch the
// process to injected values. Safe to call from any thread.
#pragma once

#include <string>

namespace zelnor::platform::locale {

// The ISO 3166 country of the system's locale ("KR", "JP"): the territory of LC_ALL, else of
// LANG, else of LANG in /etc/default/locale. Empty for C, POSIX or a name without territory.
std::string SystemCountry();

struct Date {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
};
// Today in the local time zone.
Date Today();

// The territory of a locale name: "ko_KR.UTF-8" and "ja_JP@euro" give "KR" and "JP"; "C",
// "POSIX", "en" and "" give "".
std::string CountryFromLocaleName(const std::string& name);
// The value of LANG in the text of /etc/default/locale (quotes removed), or "".
std::string LangFromDefaultLocaleFile(const std::string& text);

// Sim backend (tests).
void SetSimCountry(const std::string& country);
void SetSimToday(const Date& today);

}  // namespace zelnor::platform::locale
