/*
 * Turns the text of a date or version range into 64-bit numbers and tests a number against them. A
 * text must match one of four regular expressions as a whole; it is then cut into digit runs, and
 * each three runs fold into one number by two weights. Dates and versions share this path and
 * differ only in their patterns, separator and weights. A number tested against a range must be
 * folded with the same weights, or the comparison means nothing.
 */
#include "main_dlg/notice_rules.h"

#include <charconv>
#include <regex>

namespace zelnor::pc {
namespace {

// Far longer than any range a notice list holds. The regular expressions' matcher recurses
// once per character: a text of many thousands of digits from the network would exhaust the
// stack, so a longer text is no range.
constexpr size_t kMaxRangeText = 128;

// Computes a × highFactor + b × midFactor + c: with the date weights, "2024", "03", "15" give
// 20240000 + 300 + 15 = 20240315.
std::optional<int64_t> Combine(const std::string& a, const std::string& b, const std::string& c, int64_t highFactor,
                               int64_t midFactor) {
  int64_t parts[3];
  const std::string* texts[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    const std::string& t = *texts[i];
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parts[i]);
    // from_chars stops without an error at the first character it can't use, so the end is checked
    // too: "12a" gives nothing, as does an empty text.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  }
  int64_t high = 0, mid = 0, sum = 0;
  if (__builtin_mul_overflow(parts[0], highFactor, &high) || __builtin_mul_overflow(parts[1], midFactor, &mid) ||
      __builtin_add_overflow(high, mid, &sum) || __builtin_add_overflow(sum, parts[2], &sum)) {
    return std::nullopt;
  }
  return sum;
}

// Splits at every separator character and '~', skipping empty parts.
std::vector<std::string> SplitTokens(const std::string& text, char separator) {
  std::vector<std::string> tokens;
  std::string current;
  for (char ch : text) {
    if (ch == separator || ch == '~') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

// Compiled once, at the first call. ParseRange walks exactly four entries, so a form added here
// needs that loop's bound changed and a counterpart in VersionForms.
const std::regex* DateForms() {
  static const std::regex forms[4] = {
      std::regex(R"((\d+)(\-+)(\d+)(\-+)(\d+))"),
      std::regex(R"((\d+)(\-+)(\d+)(\-+)(\d+)(\~+))"),
      std::regex(R"((\~+)(\d+)(\-+)(\d+)(\-+)(\d+))"),
      std::regex(R"((\d+)(\-+)(\d+)(\-+)(\d+)(\~+)(\d+)(\-+)(\d+)(\-+)(\d+))"),
  };
  return forms;
}

const std::regex* VersionForms() {
  static const std::regex forms[4] = {
      std::regex(R"((\d+)(\.+)(\d+)(\.+)(\d+))"),
      std::regex(R"((\d+)(\.+)(\d+)(\.+)(\d+)(\~+))"),
      std::regex(R"((\~+)(\d+)(\.+)(\d+)(\.+)(\d+))"),
      std::regex(R"((\d+)(\.+)(\d+)(\.+)(\d+)(\~+)(\d+)(\.+)(\d+)(\.+)(\d+))"),
  };
  return forms;
}

std::optional<NoticeRange> ParseRange(const std::string& text, const std::regex* forms, char separator,
                                      int64_t highFactor, int64_t midFactor) {
  if (text.size() > kMaxRangeText) return std::nullopt;
  bool matched = false;
  for (int i = 0; i < 4 && !matched; ++i) matched = std::regex_match(text, forms[i]);
  if (!matched) return std::nullopt;
  NoticeRange range;
  const size_t tilde = text.find('~');
  range.tildeState = tilde == std::string::npos ? 0 : tilde == 0 ? 1 : 2;
  const std::vector<std::string> tokens = SplitTokens(text, separator);
  // "2024-01-01~2024-01-31" gives six tokens, so i takes 0 and 3 and two values result;
  // "~2024-01-31" gives three tokens and one value.
  for (size_t i = 0; i + 2 < tokens.size() && i < 6; i += 3) {
    const std::optional<int64_t> value = Combine(tokens[i], tokens[i + 1], tokens[i + 2], highFactor, midFactor);
    if (!value) return std::nullopt;
    range.values.push_back(*value);
  }
  if (range.values.empty()) return std::nullopt;
  return range;
}

}  // namespace

std::optional<NoticeRange> ParseNoticeDateRange(const std::string& text) {
  return ParseRange(text, DateForms(), '-', 10000, 100);
}

std::optional<NoticeRange> ParseNoticeVersionRange(const std::string& text) {
  return ParseRange(text, VersionForms(), '.', 100000000, 10000);
}

std::optional<int64_t> CombineNoticeVersion(const std::string& major, const std::string& minor,
                                            const std::string& build) {
  return Combine(major, minor, build, 100000000, 10000);
}

// Needs at least one value, as ParseRange ensures. With two, tildeState no longer matters; with
// one it picks the test: "~2024-01-31" holds for 20240131 and below, "2024-01-31~" for 20240131
// and above.
bool NoticeRangeHolds(const NoticeRange& range, int64_t now) {
  if (range.values.size() >= 2) return range.values[0] <= now && now <= range.values[1];
  if (range.tildeState == 0) return range.values[0] == now;
  if (range.tildeState == 2) return now >= range.values[0];
  return range.values[0] >= now;
}

}  // namespace zelnor::pc
