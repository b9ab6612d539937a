// How dark a check box's or radio button's caption is drawn: the darkest grey level (0 black,
// 255 white) right of its indicator, from a grab of the control. Anti-aliased text differs
// from face to face and machine to machine, so tests compare these levels with a margin.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QStyle>

#include <algorithm>

namespace srv_test {

inline int DarkestCaptionLevel(QAbstractButton& button) {
  const QImage image = button.grab().toImage();
  const int indicator = std::max(button.style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &button),
                                 button.style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, &button));
  int darkest = 255;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = indicator + 2; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  }
  return darkest;
}

}  // namespace srv_test
