/*
 * Moves a list of short texts across a strip and opens the link of one that is clicked.
 * m_arrVisible holds entry indices from oldest to newest, and each entry's m_arrX the positions of
 * its copies, so the two must change together. StartNotice measures the entries and places the
 * first; frames then call AdvanceTo, which runs TakeStep (move, drop at the left, add at the
 * right) until the time is used up or a pause starts. The flags m_bScrollActive and m_bPauseActive
 * are the state; the real timers follow them only while the control is shown and not in manual
 * mode.
 */
#include "controls/notice_static.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QShowEvent>
#include <QUrl>

#include <algorithm>

#include "dbgout/dbgout.h"
#include "launcher/launcher.h"
#include "text/string_table.h"

NoticeStatic::NoticeStatic(QWidget* parent) : QWidget(parent) {
  m_crBackground = QApplication::palette().color(QPalette::Button);
  m_scrollTimer.setTimerType(Qt::PreciseTimer);
  m_scrollTimer.setInterval(kFrameInterval);
  m_scrollTimer.setObjectName(QStringLiteral("2025"));
  m_pauseTimer.setInterval(kPauseInterval);
  m_pauseTimer.setSingleShot(true);
  m_pauseTimer.setObjectName(QStringLiteral("4112"));
  // The frame passes the clock's time, not a tick count, so a late or missed timeout costs no
  // distance: the next frame takes the steps owed.
  connect(&m_scrollTimer, &QTimer::timeout, this, [this] { AdvanceTo(m_scrollClock.elapsed()); });
  connect(&m_pauseTimer, &QTimer::timeout, this, [this] { OnPauseTick(); });
  setMouseTracking(true);
  // Qt no longer clears the background first, so DrawNotices has to fill the whole control itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  m_fontNormal = font();
  m_fontNormal.setWeight(QFont::Normal);
  m_fontLink = m_fontNormal;
  m_fontLink.setUnderline(true);
  LoadNoticeIcons();
}

NoticeStatic::~NoticeStatic() { KillTimers(); }

void NoticeStatic::PreSubclassWindow() {
  LoadNoticeIcons();
  m_fontNormal = font();
  m_fontNormal.setWeight(QFont::Normal);
  m_fontLink = m_fontNormal;
  m_fontLink.setUnderline(true);
}

void NoticeStatic::LoadNoticeIcons() {
  auto load = [](UINT id) {
    auto image = std::make_unique<CGdiPlusBitmapResource>();
    if (!image->Load(id)) {
      DbgOut(DBG_UI, DBG_ERR, "NoticeStatic::LoadNoticeIcons", __LINE__, 1, L"PNG %u not loaded", id);
    }
    return image;
  };
  m_pIconNotice = load(kIconNotice);
  m_pIconOther = load(kIconOther);
  m_pIconInfo = load(kIconInfo);
}

// Widths are not measured again here, so set the font before StartNotice: retiring, feeding and
// hit tests go by the stored widths.
void NoticeStatic::SetNoticeFont() {
  QFont f(AppFontFace());
  f.setPixelSize(15);
  f.setWeight(QFont::Normal);
  m_fontNormal = f;
  f.setUnderline(true);
  m_fontLink = f;
}

// Only appends: the entry's size stays 0 and the step unchanged until StartNotice measures the
// list.
BOOL NoticeStatic::AddNotice(const QString& text, const QString& link, const QString& type) {
  m_arrNotice.push_back(std::make_unique<CTextFrame>(text, link, type));
  return TRUE;
}

QSize NoticeStatic::Measure(const QString& text) const {
  if (m_measurer) return m_measurer(text);
  const QFontMetrics metrics(m_fontNormal);
  return QSize(metrics.horizontalAdvance(text), metrics.height());
}

// Drops every stored position and places entry 0 alone, so m_arrVisible must hold just that entry,
// as StartNotice arranges. A lone entry starts 20 pixels in, leaving room for its icon; among
// several it starts at the right edge.
void NoticeStatic::MeasureNotices() {
  for (auto& entry : m_arrNotice) {
    entry->m_arrX.clear();
    const QSize size = Measure(entry->m_strText);
    entry->m_nWidth = size.width();
    entry->m_nHeight = size.height();
  }
  if (m_arrNotice.empty()) return;
  const int right = TextArea().x() + TextArea().width();
  m_arrNotice[0]->m_arrX.push_back(m_arrNotice.size() == 1 ? TextArea().x() + 20 : right);
}

BOOL NoticeStatic::StartNotice(BOOL) {
  m_nStep = kScrollStep;
  if (m_arrNotice.empty()) return FALSE;
  m_arrVisible.assign(1, 0);
  MeasureNotices();
  update();
  m_nStep = m_arrNotice.size() == 1 ? 0 : kScrollStep;
  StartScrollTimer();  // a lone entry stands still: no timer then
  return TRUE;
}

int* NoticeStatic::OccurrenceX(size_t visibleIndex) {
  return const_cast<int*>(static_cast<const NoticeStatic*>(this)->OccurrenceX(visibleIndex));
}

const int* NoticeStatic::OccurrenceX(size_t visibleIndex) const {
  if (visibleIndex >= m_arrVisible.size()) return nullptr;
  const int entry = m_arrVisible[visibleIndex];
  if (!ValidIndex(entry)) return nullptr;
  // Earlier copies of the same entry give the slot: with m_arrVisible {0, 1, 0}, index 2 finds one
  // earlier 0 and so reads m_arrX[1] of entry 0.
  const auto k = static_cast<size_t>(
      std::count(m_arrVisible.begin(), m_arrVisible.begin() + static_cast<long>(visibleIndex), entry));
  const std::vector<int>& xs = m_arrNotice[static_cast<size_t>(entry)]->m_arrX;
  return k < xs.size() ? &xs[k] : nullptr;
}

void NoticeStatic::AdvanceNotices() {
  for (size_t i = 0; i < m_arrVisible.size(); ++i) {
    int* x = OccurrenceX(i);
    if (!x) continue;
    *x -= m_nStep;
    // The range is one step wide, so a copy meets it once whether its x is odd or even: 37 goes to
    // 35 and 36 to 34, and both pause. After the pause 34 goes to 32, outside the range, and
    // scrolling continues.
    if (*x >= kPauseX - m_nStep && *x < kPauseX) {
      KillScrollTimer();
      if (m_arrNotice.size() > 1) StartPauseTimer();
    }
  }
}

// The front of m_arrVisible is the oldest copy, and its x is the first in its entry's array: both
// go, or later copies would read the wrong slot.
void NoticeStatic::RemoveLeftmost() {
  if (m_arrVisible.empty()) return;
  const int entry = m_arrVisible.front();
  m_arrVisible.erase(m_arrVisible.begin());
  if (!ValidIndex(entry)) return;
  std::vector<int>& xs = m_arrNotice[static_cast<size_t>(entry)]->m_arrX;
  if (!xs.empty()) xs.erase(xs.begin());
}

void NoticeStatic::RetireNotice() {
  const int* x = OccurrenceX(0);
  if (!x) return;
  const CTextFrame& entry = *m_arrNotice[static_cast<size_t>(m_arrVisible.front())];
  // Gone once its right end reaches the text area's left edge at 2: a text 100 wide goes at x =
  // -98. At most one copy leaves per step.
  if (*x + entry.m_nWidth <= TextArea().x()) RemoveLeftmost();
}

void NoticeStatic::FeedNotice() {
  // One entry stands still: it never gets a second copy.
  if (m_arrNotice.size() < 2 || m_arrVisible.empty()) return;
  const int* x = OccurrenceX(m_arrVisible.size() - 1);
  if (!x) return;
  const int last = m_arrVisible.back();
  const int right = TextArea().x() + TextArea().width();
  // With the right edge at 1000 and a last text 150 wide, the next entry is added when x falls
  // below 250. After the last entry the list starts again at 0.
  if (*x + m_arrNotice[static_cast<size_t>(last)]->m_nWidth + kFeedGap < right) {
    const int next = (last + 1) % static_cast<int>(m_arrNotice.size());
    m_arrNotice[static_cast<size_t>(next)]->m_arrX.push_back(right);
    m_arrVisible.push_back(next);
  }
}

QRegion NoticeStatic::OccurrencesRegion() const {
  QRegion region;
  for (size_t i = 0; i < m_arrVisible.size(); ++i) {
    const int* x = OccurrenceX(i);
    if (!x) continue;
    const CTextFrame& entry = *m_arrNotice[static_cast<size_t>(m_arrVisible[i])];
    // The icon 20 pixels before the text; a few pixels after it for glyphs that overhang.
    region += QRect(*x - 20, TextArea().y(), 20 + entry.m_nWidth + 4, TextArea().height());
  }
  return region & TextArea();
}

void NoticeStatic::TakeStep() {
  AdvanceNotices();
  RetireNotice();
  FeedNotice();
}

void NoticeStatic::OnScrollTick() {
  if (m_arrVisible.empty() || m_nStep == 0) {
    TakeStep();
    return;
  }
  // Only where a notice was or now is changes: one that came in at the right edge too.
  const QRegion before = OccurrencesRegion();
  TakeStep();
  const QRegion changed = before + OccurrencesRegion();
  if (!changed.isEmpty()) update(changed);
}

void NoticeStatic::AdvanceTo(qint64 elapsedMs) {
  if (!m_bScrollActive || m_nStep == 0) return;
  // Only where a notice was or now is changes, however many steps lie between.
  const QRegion before = OccurrencesRegion();
  bool moved = false;
  // Step k is due at k * 5 ms: at 16 ms three steps are taken (5, 10, 15), at 32 ms three more. A
  // pause clears m_bScrollActive inside TakeStep, which ends the loop with later steps untaken.
  while (m_bScrollActive && (m_nStepsTaken + 1) * kScrollInterval <= elapsedMs) {
    ++m_nStepsTaken;
    // Set before TakeStep, as StartPauseTimer reads it there: a step due at 100 ms and taken at
    // 112 makes the pause 2988 ms. The cap keeps the interval from going negative.
    m_nPauseLateMs = static_cast<int>(std::min<qint64>(elapsedMs - m_nStepsTaken * kScrollInterval, kPauseInterval));
    TakeStep();
    moved = true;
  }
  // Cleared so that a pause started by OnScrollTick has its full length.
  m_nPauseLateMs = 0;
  if (!moved) return;
  const QRegion changed = before + OccurrencesRegion();
  if (!changed.isEmpty()) update(changed);
}

void NoticeStatic::OnPauseTick() {
  m_bPauseActive = false;
  StartScrollTimer();
}

UINT NoticeStatic::IconIdForType(const QString& type) {
  if (type == QLatin1String("notice")) return kIconNotice;
  if (type == QLatin1String("info")) return kIconInfo;
  return kIconOther;
}

void NoticeStatic::DrawNotices(QPainter& painter) const {
  painter.fillRect(FrameRect(), m_crBackground);
  painter.save();
  painter.setClipRect(TextArea());
  const int right = TextArea().x() + TextArea().width();
  for (size_t i = 0; i < m_arrVisible.size(); ++i) {
    const int* x = OccurrenceX(i);
    if (!x) continue;
    const int index = m_arrVisible[i];
    const CTextFrame& entry = *m_arrNotice[static_cast<size_t>(index)];
    const UINT iconId = IconIdForType(entry.m_strType);
    const CGdiPlusBitmapResource* icon = iconId == kIconNotice ? m_pIconNotice.get()
                                         : iconId == kIconInfo ? m_pIconInfo.get()
                                                               : m_pIconOther.get();
    if (icon && !icon->Empty()) painter.drawImage(QPoint(*x - 20, TextArea().y()), *icon->m_pBitmap);
    const bool hoveredLink = m_bHover && index == m_nHoverIndex && !entry.m_strLink.isEmpty();
    painter.setFont(hoveredLink ? m_fontLink : m_fontNormal);
    painter.setPen(hoveredLink                  ? m_crLink
                   : entry.m_strLink.isEmpty() ? QColor(Qt::black)
                                               : QColor(100, 100, 100));
    // The box starts at x even left of the text area; the clip hides that part, and the width is 0
    // for a text still at the right edge.
    const QRect box(*x, TextArea().y(), std::max(0, right - *x), TextArea().height());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, entry.m_strText);
  }
  painter.restore();
}

void NoticeStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  DrawNotices(painter);
}

int NoticeStatic::HitTestNotice(const QPoint& point) const {
  const int right = TextArea().x() + TextArea().width();
  for (size_t i = 0; i < m_arrVisible.size(); ++i) {
    const int* x = OccurrenceX(i);
    if (!x) continue;
    const CTextFrame& entry = *m_arrNotice[static_cast<size_t>(m_arrVisible[i])];
    // Only the visible part of the text counts, without its icon: with x = -50 and a width of 120,
    // points from 2 to 69 hit if the control is wide enough.
    const int left = std::max(*x, TextArea().x());
    const int hitRight = std::min(right, *x + entry.m_nWidth);
    const int top = (TextArea().height() - entry.m_nHeight) / 2;
    if (point.x() >= left && point.x() < hitRight && point.y() >= top && point.y() < top + entry.m_nHeight) {
      return m_arrVisible[i];
    }
  }
  return -1;
}

void NoticeStatic::OnMouseMoveAt(const QPoint& point) {
  m_nHoverIndex = HitTestNotice(point);
  if (m_bHover && m_nHoverIndex == -1) {
    m_bHover = false;
    StartScrollTimer();
    update(TextArea());
  } else if (!m_bHover && m_nHoverIndex != -1) {
    // Both timers stop while the mouse is on a text. A pause cut short this way is not resumed:
    // leaving the text starts the scroll at once.
    KillTimers();
    m_bHover = true;
    // The link underlines at once; an entry without a link looks the same.
    if (!m_arrNotice[static_cast<size_t>(m_nHoverIndex)]->m_strLink.isEmpty()) update(TextArea());
  }
}

void NoticeStatic::OnMouseLeave() {
  // Only a link drawn underlined needs drawing again.
  const bool underlined = m_bHover && ValidIndex(m_nHoverIndex) &&
                          !m_arrNotice[static_cast<size_t>(m_nHoverIndex)]->m_strLink.isEmpty();
  m_bHover = false;
  StartScrollTimer();
  if (underlined) update(TextArea());
}

void NoticeStatic::OnStnClicked() {
  if (!m_bHover || !ValidIndex(m_nHoverIndex)) return;
  const QString link = m_arrNotice[static_cast<size_t>(m_nHoverIndex)]->m_strLink;
  if (link.isEmpty()) return;
  // Links come from the network: only web pages are opened, never a program or a local file.
  const QString scheme = QUrl(link).scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    DbgOut(DBG_UI, DBG_ERR, "NoticeStatic::OnStnClicked", __LINE__, 1, L"link not opened: %s",
           link.toStdWString().c_str());
    return;
  }
  zelnor::platform::launcher::Open(link.toStdString());
}

void NoticeStatic::mouseMoveEvent(QMouseEvent* event) {
  OnMouseMoveAt(event->position().toPoint());
  QWidget::mouseMoveEvent(event);
}

void NoticeStatic::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) OnStnClicked();
  QWidget::mouseReleaseEvent(event);
}

void NoticeStatic::hideEvent(QHideEvent* event) {
  // Off screen (the window in the tray or minimised) nothing needs to move: the timers rest and
  // the notices go on from where they stood when the control shows again.
  if (!m_bOffScreen) m_nPauseLeft = m_pauseTimer.isActive() ? m_pauseTimer.remainingTime() : -1;
  // Set after the test above, so a repeated hide does not overwrite the remaining time with -1:
  // the pause timer is stopped by then.
  m_bOffScreen = true;
  m_scrollTimer.stop();
  m_pauseTimer.stop();
  QWidget::hideEvent(event);
}

void NoticeStatic::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  m_bOffScreen = false;
  if (m_bManualTimers) return;
  // The clock restarts, so the time spent hidden is not made up in steps.
  if (m_bScrollActive) RestartScrollClock();
  if (m_bPauseActive) m_pauseTimer.start(m_nPauseLeft >= 0 ? m_nPauseLeft : kPauseInterval);
}

void NoticeStatic::leaveEvent(QEvent* event) {
  OnMouseLeave();
  QWidget::leaveEvent(event);
}

void NoticeStatic::ShowNextNotice() {
  // A lone entry stands still where it is: there is no next one to bring in.
  if (m_arrNotice.size() < 2 || m_arrVisible.empty()) return;
  // StartScrollTimer leaves a running scroll alone; killing the timers first makes the clock start
  // over and ends a pause.
  KillTimers();
  StartScrollTimer();
  const int removed = m_arrVisible.front();
  RemoveLeftmost();
  const int next = ValidIndex(removed) ? (removed + 1) % static_cast<int>(m_arrNotice.size()) : 0;
  m_arrNotice[static_cast<size_t>(next)]->m_arrX.push_back(TextArea().x() + TextArea().width());
  m_arrVisible.push_back(next);
  update(TextArea());
}

void NoticeStatic::RemoveAllNotices() {
  // With nothing to move the timers would only tick.
  KillTimers();
  m_arrNotice.clear();
  m_arrVisible.clear();
  m_nHoverIndex = -1;
  m_bHover = false;
  update();
}

void NoticeStatic::DestroyWindow() { KillScrollTimer(); }

// The flags keep their values, so going back to real timers resumes whichever was running, a pause
// at its full length.
void NoticeStatic::SetManualTimers(bool manual) {
  m_bManualTimers = manual;
  if (manual || m_bOffScreen) {
    m_scrollTimer.stop();
    m_pauseTimer.stop();
  } else {
    if (m_bScrollActive) RestartScrollClock();
    if (m_bPauseActive) m_pauseTimer.start(kPauseInterval);
  }
}

void NoticeStatic::StartScrollTimer() {
  // Nothing would move: a lone entry (step 0) or none at all.
  if (m_nStep == 0 || m_arrNotice.empty()) {
    KillScrollTimer();
    return;
  }
  // Already scrolling: its time goes on.
  if (m_bScrollActive && (m_bManualTimers || m_bOffScreen || m_scrollTimer.isActive())) return;
  m_bScrollActive = true;
  RestartScrollClock();
}

// Clock and step count are reset together: a count left at 600 against a fresh clock would hold
// the text still until 3005 ms.
void NoticeStatic::RestartScrollClock() {
  m_scrollClock.start();
  m_nStepsTaken = 0;
  if (!m_bManualTimers && !m_bOffScreen) m_scrollTimer.start();
}

void NoticeStatic::StartPauseTimer() {
  m_bPauseActive = true;
  // No remaining time yet: a pause begun while hidden runs in full once shown.
  m_nPauseLeft = -1;
  m_pauseTimer.setInterval(kPauseInterval - m_nPauseLateMs);
  if (!m_bManualTimers && !m_bOffScreen) m_pauseTimer.start();
}

void NoticeStatic::KillScrollTimer() {
  m_bScrollActive = false;
  m_scrollTimer.stop();
}

void NoticeStatic::KillTimers() {
  KillScrollTimer();
  m_bPauseActive = false;
  m_pauseTimer.stop();
}
