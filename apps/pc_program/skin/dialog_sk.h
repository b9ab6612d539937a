// The skinned dialog base of every window of the program but the engineer window: a painted
// background (one bitmap in one of five styles, or a stack of PNG images), dragging by a band
// along the top, vertical scrolling of the whole content, Enter and Escape swallowed, and the
// four operations through which the sub-form collection creates, lays out, activates and
// deactivates its forms. The dialog's controls come from its template (dialog_templates.h);
// DoDataExchange binds member controls to their entries. GUI thread only.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QScrollBar>

#include <memory>
#include <vector>

#include "shell/gdiplus_bitmap.h"
#include "shell/window_drag.h"
#include "skin/wnd_shadow.h"
#include "um_messages.h"
#include "win_ui.h"

class CGdipButton;
class QPainter;

class CDialogSK : public QDialog {
  Q_OBJECT

 public:
  // A dialog of template `templateId`; its window is made by DoModal (or CreateForm).
  CDialogSK(UINT templateId, QWidget* parent);
  // Without a template: the template id is given to CreateForm.
  explicit CDialogSK(QWidget* parent = nullptr);
  ~CDialogSK() override;

  // Makes the window from the template, runs it modally and destroys the window again;
  // the dialog result, or -1 when the window could not be made.
  int DoModal();
  // How many DoModal loops run now (nested ones counted): their callers are still on the stack.
  static int RunningModalLoops();
  // Makes the window (modeless) from template `templateId`, 0 for the dialog's own; FALSE
  // when the program has no such template.
  BOOL Create(UINT templateId = 0);
  // Whether the dialog's window exists (made and not yet destroyed).
  bool HasWindow() const { return m_bWindow; }
  // Destroys the window: the template's plain controls go, the background is freed.
  void DestroyWindow();

  virtual BOOL OnInitDialog();
  // Binds member controls with DDX_Control; the default binds none.
  virtual void DoDataExchange();
  // `control` takes over the template entry `id`: its id, style, text, place and visibility;
  // it becomes the dialog's child and, when it subclasses items, is told so.
  void DDX_Control(int id, QWidget& control);
  QWidget* GetDlgItem(int id) const;

  void FreeBackground();
  BOOL AddSkinImage(UINT id);
  // Takes over `bitmap` as the whole background (null: none). FALSE, with no background at
  // all, for a bitmap that is not an image.
  BOOL SetBackgroundBitmap(std::unique_ptr<QImage> bitmap);
  // Bitmap resource `id` as the background.
  BOOL SetBackgroundBitmap(UINT id);
  // Places item `itemId` relative to `anchorId` (0 or missing: the client rectangle).
  // Modes: 0 anchor's left/top + d, 1 anchor's right/bottom - size - d, 2 right/bottom + d.
  void MoveDlgItemRelative(int itemId, int anchorId, int hMode, int vMode, int dx, int dy);

  virtual void LayoutForm();
  virtual void OnFormActivate();
  virtual void OnFormDeactivate();
  // The keyboard to the first control in tab order that takes it, else to the dialog itself:
  // whatever had it before (a navigation button) no longer gets the keys.
  void FocusFirstControl();
  // Makes the dialog a child of `parent` from template `templateId`; rc is kept in m_rcForm.
  virtual BOOL CreateForm(UINT templateId, QWidget* parent, QRect rc);

  // Message handlers, callable with the window messages' values.
  void OnLButtonDown(QPoint point);
  BOOL OnEraseBkgnd(QPainter* pDC);
  void OnSize(UINT nType, int cx, int cy);
  void OnVScroll(int nSBCode, int nPos);
  BOOL OnMouseWheel(UINT nFlags, short zDelta, QPoint pt);

  std::vector<std::unique_ptr<CGdiPlusBitmapResource>> m_arrSkinImages;
  CGdipButton* m_pNavButton = nullptr;
  QRect m_rcForm;
  RECT m_rcWindow;
  CWndShadow m_Shadow;
  BOOL m_bDragByBand = FALSE;
  std::unique_ptr<QImage> m_hBackground;
  int m_nBackgroundWidth = 0;
  int m_nBackgroundHeight = 0;
  int m_nBackgroundStyle = 0;
  int m_nScrollPos = 0;
  int m_nClientHeight = 0;
  BOOL m_bVScroll = FALSE;
  int m_nDragBandHeight = 0;

  QScrollBar* VerticalScrollBar() const { return m_pScrollBar; }

  // A posted UM_* message (um_messages.h) for this window; the result is not used.
  virtual LRESULT OnUserMessage(CUmEvent& message);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void customEvent(QEvent* event) override;

  UINT m_nTemplateId = 0;

 private:
  void ScrollBy(int d);
  void PlaceScrollBar();
  int ScrollRange() const;

  bool m_bWindow = false;
  std::vector<QWidget*> m_plainControls;  // template entries no member took over
  QScrollBar* m_pScrollBar = nullptr;
  WindowDrag m_drag{this};
};
