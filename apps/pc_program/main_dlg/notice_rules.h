// The conditions of a notice: its date and version ranges ("V", "V~", "~V", "V~W"), read as
// the notice board reads them. Qt-free: the XML fuzz target reads the notice list's ranges
// with them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelnor::pc {

// A range split into its values: one per three numbers read (at most two).
struct NoticeRange {
  int tildeState = 0;  // where the first '~' stands: 0 none, 1 at the start, 2 later
  std::vector<int64_t> values;
};

// A date range, each value year × 10000 + month × 100 + day; a version range, each value
// major × 100000000 + minor × 10000 + build. Nothing when the text is not one of the four
// forms, or a value does not fit 64 bits.
std::optional<NoticeRange> ParseNoticeDateRange(const std::string& text);
std::optional<NoticeRange> ParseNoticeVersionRange(const std::string& text);

// The three numbers of a version combined as a version range's are; nothing when one is not
// a number or the sum does not fit.
std::optional<int64_t> CombineNoticeVersion(const std::string& major, const std::string& minor,
                                            const std::string& build);

// Whether `now` lies in the range: exact, from, up to, or both ends included.
bool NoticeRangeHolds(const NoticeRange& range, int64_t now);

}  // namespace zelnor::pc
