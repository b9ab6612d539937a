// The territory of the locale variables, the local date, or injected values (sim).
#include "locale/locale.h"

#include <dbgout/dbgout.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/platform_env.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::locale {
namespace {

// Answers which country the system's locale names and what the local date is. Each answer is read
// from the system at the call or taken from injected values, which sit in one process-wide state
// behind a mutex. UseSim decides at each call; once the environment or a setter has made the sim
// active, nothing here turns it off. The country path picks one locale name by precedence and cuts
// the territory out of it with two parsers that work on plain text.
struct SimState {
  std::mutex mu;  // guards the fields below; a leaf lock
  bool active = false;
  std::string country;
  Date today{2000, 1, 1};
};

SimState& Sim() {
  static NoDestructor<SimState> state;
  return state.Get();
}

// The environment's choice is made once, but active is read at each call, so a setter can still
// switch a process that began with the real backend.
bool UseSim() {
  static const bool fromEnv = ChooseBackend("LOCALE") == Backend::Sim;
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (fromEnv) s.active = true;
  return s.active;
}

// A variable set to the empty string counts as unset, so an empty LC_ALL falls through to LANG.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::string CountryFromLocaleName(const std::string& name) {
  // language[_territory][.codeset][@modifier]
  const size_t underscore = name.find('_');
  if (underscore == std::string::npos) return {};
  const size_t end = name.find_first_of(".@", underscore + 1);
  // In "ko_KR.UTF-8" the underscore is at 2 and the dot at 5, so 5 - 2 - 1 = 2 characters from
  // position 3 give "KR".
  return name.substr(underscore + 1, end == std::string::npos ? std::string::npos : end - underscore - 1);
}

std::string LangFromDefaultLocaleFile(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string lang;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    // The "=" is part of the comparison, so LANGUAGE= does not match; neither does a commented
    // line.
    if (start == std::string::npos || line.compare(start, 5, "LANG=") != 0) continue;
    std::string value = line.substr(start + 5);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    // Quotes go only as a matching pair; the size check keeps a lone quote from being taken as
    // both ends. Blanks and a carriage return were trimmed first, as they would hide the closing
    // quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    lang = value;  // the last assignment wins, as in a shell
  }
  return lang;
}

std::string SystemCountry() {
  if (UseSim()) {
    SimState& s = Sim();
    // UseSim has released this mutex again; it is not recursive, so the two locks must not nest.
    std::lock_guard<std::mutex> lock(s.mu);
    return s.country;
  }
  // The first non-empty variable decides even without a territory: LC_ALL=C gives "" and LANG is
  // not consulted.
  if (const char* all = NonEmptyEnv("LC_ALL")) return CountryFromLocaleName(all);
  if (const char* lang = NonEmptyEnv("LANG")) return CountryFromLocaleName(lang);
  std::ifstream file("/etc/default/locale");
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  return CountryFromLocaleName(LangFromDefaultLocaleFile(text.str()));
}

Date Today() {
  if (UseSim()) {
    SimState& s = Sim();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.today;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"localtime_r failed");
    // On failure the date is all zeros, which no real date has.
    return {};
  }
  // tm_year counts from 1900 and tm_mon from 0: 124, 1, 29 becomes 2024-02-29.
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// Activates the sim for the date as well: until SetSimToday is called, Today gives 2000-01-01.
void SetSimCountry(const std::string& country) {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
  s.country = country;
}

void SetSimToday(const Date& today) {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
  s.today = today;
}

}  // namespace zelnor::platform::locale
