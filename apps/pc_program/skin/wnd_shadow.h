// A soft drop shadow for a top-level window, drawn in a window of its own under a compositing
// manager: a frameless, input-transparent, translucent tool window owned by the shadowed
// window, which follows it through an event filter (moves, sizes, shows, hides, paints).
// GUI thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <cstdint>

#include "win_ui.h"

struct ShadowParams {
  uint8_t alpha = 150;     // opacity of the core
  uint8_t blurWidth = 20;  // width of the soft edge
  int8_t spread = 14;      // pixels beyond the window on every side
  int8_t shiftX = 0;
  int8_t shiftY = 0;
  COLORREF color = 0;  // red in the low byte
};

class CWndShadow : public QObject {
  Q_OBJECT

 public:
  CWndShadow();
  ~CWndShadow() override;
  CWndShadow(const CWndShadow&) = delete;
  CWndShadow& operator=(const CWndShadow&) = delete;

  // Once per process, before any Create: true when shadows can be shown (xcb with a
  // compositing manager, the owner of _NET_WM_CM_S<screen>). A second call returns false.
  static bool Initialize(void* hInstance = nullptr);
  static bool IsInitialized();

  // Makes the shadow window of `parent` and follows it from now on. Nothing without a
  // successful Initialize.
  void Create(QWidget* parent);

  // The shadow of a window of size `parentSize` whose shape is `shape` (parent coordinates),
  // into `image` of (w + 2s) x (h + 2s), premultiplied ARGB, cleared by the caller. Row 0 is
  // the top row.
  static void RenderShadow(QImage& image, const QRegion& shape, QSize parentSize,
                           const ShadowParams& params);

  void SyncVisibility(QWidget* parent);
  void UpdateShadow(QWidget* parent);
  // The shadow window; null until created.
  QWidget* ShadowWindow() const { return m_hShadow; }

  // State bits.
  static constexpr uint8_t kCreated = 1;
  static constexpr uint8_t kShown = 2;
  static constexpr uint8_t kParentVisible = 4;

  QPointer<QWidget> m_pOwner;  // the shadowed window (its events come through the filter)
  uint8_t m_nState = 0;
  uint8_t m_nShadowAlpha = 150;
  uint8_t m_nBlurWidth = 20;
  int8_t m_nSpread = 14;
  int8_t m_nShiftX = 0;
  int8_t m_nShiftY = 0;
  uint32_t m_lLastSize = 0;  // width in the low 16 bits, height in the high 16 bits
  bool m_bRepaintPending = false;
  COLORREF m_crShadow = 0;
  QPointer<QWidget> m_hShadow;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ShadowParams Params() const;
  void OnSize(QWidget* parent, bool minimisedOrMaximised, QSize size);
  void OnExitSizeMove();
  void Hide();

  QTimer m_exitSizeMove;  // a move or resize ends 150 ms after its last step
};
