// Child window showing one PNG at its natural size with its alpha. It never takes input.
// It paints over a snapshot of its parent's background (the parent drawn without its
// children), taken at its first paint and kept until the parent calls ResetBackground, or the
// window moves or changes size. GUI thread only.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

#include <memory>

#include "shell/gdiplus_bitmap.h"
#include "win_ui.h"

class CImageWnd : public QWidget {
  Q_OBJECT

 public:
  explicit CImageWnd(QWidget* parent = nullptr);
  ~CImageWnd() override;

  // A visible, disabled child of `parent` at `rect`, control id 15.
  BOOL Create(const QRect& rect, QWidget* parent);
  // Loads PNG `id` and takes its size without moving; FALSE when it cannot be loaded.
  BOOL SetImage(UINT id);
  // Drops the background snapshot; the next paint takes it again.
  void ResetBackground();
  bool HasBackground() const { return !m_background.isNull(); }

  std::unique_ptr<CGdiPlusBitmapResource> m_pImage;
  int m_nImageWidth = 0;
  int m_nImageHeight = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void TakeBackground();

  QImage m_background;
};
