// The one-line news ticker at the bottom of the main window (control 1070): notices scroll
// from right to left 2 pixels every 5 ms, each pauses 3 s where its text follows its type icon,
// an entry with a link is underlined while the mouse rests on it and a click opens the link
// (web addresses only). The position follows the 5 ms steps of the time gone by, but the steps
// due are taken together once a frame (16 ms, about the screen's refresh) with one repaint of
// where the notices were and now are: the picture of each frame is the one the steps give at
// that moment, without a wake-up and a repaint for every step. A lone notice stands still with
// no timer running, and the timers rest while the control is off screen, so nothing repaints
// while nothing moves.
// paintEvent draws every occurrence into one picture. GUI thread only.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "shell/gdiplus_bitmap.h"
#include "win_ui.h"

// One notice of the ticker.
class CTextFrame {
 public:
  CTextFrame(const QString& text, const QString& link, const QString& type)
      : m_strLink(link), m_strText(text), m_strType(type) {}
  virtual ~CTextFrame() = default;

  int m_nWidth = 0;   // measured text width in pixels
  int m_nHeight = 0;  // measured text height in pixels
  QString m_strLink;  // opened on click; empty for none
  QString m_strText;
  QString m_strType;  // selects the icon
  std::vector<int> m_arrX;  // x of each on-screen occurrence, oldest first
};

class NoticeStatic : public QWidget, public ISubclassedControl {
  Q_OBJECT

 public:
  static constexpr int kScrollTimerId = 2025;
  static constexpr int kPauseTimerId = 4112;
  static constexpr int kScrollInterval = 5;    // ms a step of the model
  static constexpr int kFrameInterval = 16;    // ms between frames that take the steps due
  static constexpr int kPauseInterval = 3000;  // ms
  static constexpr int kScrollStep = 2;        // pixels per tick
  static constexpr int kPauseX = 36;           // a text pauses when it reaches here
  static constexpr int kFeedGap = 600;         // pixels between consecutive entries
  static constexpr UINT kIconNotice = 229;
  static constexpr UINT kIconOther = 228;
  static constexpr UINT kIconInfo = 232;

  explicit NoticeStatic(QWidget* parent = nullptr);
  ~NoticeStatic() override;

  // Loads the icons, takes the current font at weight 400 (and underlined for links) and
  // computes the frame and text rectangles.
  void PreSubclassWindow() override;

  // The face of the current language (AppFontFace), 15 pixels, weight 400; the link font
  // underlined.
  void SetNoticeFont();
  BOOL AddNotice(const QString& text, const QString& link, const QString& type);
  // Measures the entries and starts scrolling; FALSE without entries. The flag is not used.
  BOOL StartNotice(BOOL bFlag = FALSE);
  // The entry after the leftmost one comes in from the right edge at once.
  void ShowNextNotice();
  // Back to empty: entries, visible list, hover state and both timers go.
  void RemoveAllNotices();
  void DestroyWindow();

  // One step of the scroll (with its repaint) and the end of a pause; tests call them directly.
  void OnScrollTick();
  void OnPauseTick();
  // A frame: takes the steps due `elapsedMs` after the scroll (re)started that are not taken yet,
  // up to a pause, and repaints once what they changed. A pause reached on the way is shortened
  // by the time since its step was due. The frame timer calls it with the time gone by.
  void AdvanceTo(qint64 elapsedMs);
  qint64 StepsTaken() const { return m_nStepsTaken; }
  // Model steps of a scroll tick.
  void AdvanceNotices();
  void RetireNotice();
  void FeedNotice();
  void MeasureNotices();
  // The entry whose occurrence contains `point` (control coordinates), -1 for none.
  int HitTestNotice(const QPoint& point) const;
  // Mouse handling (the events call these).
  void OnMouseMoveAt(const QPoint& point);
  void OnMouseLeave();
  void OnStnClicked();

  // Test seams: text sizes instead of the font's, and timers that only change state (ticks
  // are then called by hand).
  void SetTextMeasurer(std::function<QSize(const QString&)> measurer) { m_measurer = std::move(measurer); }
  void SetManualTimers(bool manual);
  // Whether the model's scroll or pause runs; the timers themselves rest while the control is
  // not shown.
  bool ScrollTimerActive() const { return m_bScrollActive; }
  bool PauseTimerActive() const { return m_bPauseActive; }
  int PauseTimerInterval() const { return m_pauseTimer.interval(); }
  bool TimersTicking() const { return m_scrollTimer.isActive() || m_pauseTimer.isActive(); }
  int ScrollTimerInterval() const { return m_scrollTimer.interval(); }
  bool ScrollTimerIsPrecise() const { return m_scrollTimer.timerType() == Qt::PreciseTimer; }

  // The icon resource of a notice type.
  static UINT IconIdForType(const QString& type);
  // Draws the control as it stands into `painter`'s device (control coordinates).
  void DrawNotices(QPainter& painter) const;

  const std::vector<std::unique_ptr<CTextFrame>>& Entries() const { return m_arrNotice; }
  const std::vector<int>& VisibleList() const { return m_arrVisible; }
  int Step() const { return m_nStep; }
  int HoveredIndex() const { return m_nHoverIndex; }
  bool Hovering() const { return m_bHover; }
  // The control's rectangle, and inset by 2 on every side (read from the size each time: a
  // hidden widget gets its resize event only when shown).
  QRect FrameRect() const { return QRect(0, 0, width(), height()); }
  QRect TextArea() const { return FrameRect().adjusted(2, 2, -2, -2); }
  const QFont& NormalFont() const { return m_fontNormal; }
  const QFont& LinkFont() const { return m_fontLink; }

  QColor m_crLink{2, 115, 202};
  QColor m_crBackground;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void LoadNoticeIcons();
  void StartScrollTimer();
  // The scroll's time starts over (its timer starts): no steps taken yet.
  void RestartScrollClock();
  // A step of the model: advance, retire, feed.
  void TakeStep();
  void StartPauseTimer();
  void KillTimers();
  void KillScrollTimer();
  QSize Measure(const QString& text) const;
  // Where the occurrences' icons and texts are, inside the text area.
  QRegion OccurrencesRegion() const;
  // The x of the k-th occurrence of an entry in the visible list, as `slot` into its array;
  // null when the lists disagree.
  int* OccurrenceX(size_t visibleIndex);
  const int* OccurrenceX(size_t visibleIndex) const;
  void RemoveLeftmost();
  bool ValidIndex(int index) const { return index >= 0 && static_cast<size_t>(index) < m_arrNotice.size(); }

  std::vector<std::unique_ptr<CTextFrame>> m_arrNotice;
  std::unique_ptr<CGdiPlusBitmapResource> m_pIconNotice;
  std::unique_ptr<CGdiPlusBitmapResource> m_pIconOther;
  std::unique_ptr<CGdiPlusBitmapResource> m_pIconInfo;
  QFont m_fontNormal;
  QFont m_fontLink;
  int m_nHoverIndex = -1;
  bool m_bHover = false;
  std::vector<int> m_arrVisible;
  int m_nStep = kScrollStep;

  QTimer m_scrollTimer;
  QTimer m_pauseTimer;
  bool m_bManualTimers = false;
  // Hidden (itself or its window): the timers rest; the model's flags say what runs once shown.
  bool m_bOffScreen = true;
  int m_nPauseLeft = -1;  // ms of a pause left when the control was hidden; -1 for none
  bool m_bScrollActive = false;
  QElapsedTimer m_scrollClock;  // since the scroll (re)started
  qint64 m_nStepsTaken = 0;     // steps taken since then
  int m_nPauseLateMs = 0;       // how late the step that starts a pause was taken
  bool m_bPauseActive = false;
  std::function<QSize(const QString&)> m_measurer;
};
