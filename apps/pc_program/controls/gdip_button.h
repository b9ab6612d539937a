// Push button drawn from PNG images, one per state, with an optional caption and caption
// shadow; with m_bToggle it is a two-state switch (m_bChecked). It paints no background of its
// own: the images' transparent pixels show the parent. GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QFont>

#include <memory>

#include "shell/gdiplus_bitmap.h"
#include "win_ui.h"

class CGdipButton : public QAbstractButton, public ISubclassedControl {
  Q_OBJECT

 public:
  explicit CGdipButton(QWidget* parent = nullptr);
  ~CGdipButton() override;

  void PreSubclassWindow() override;

  // Loads PNG `id` as the standard image and takes its size, keeping the top-left corner.
  BOOL SetImages(UINT id);
  // Caption font: `size` pixels, weight 600, the face of the current language
  // (AppFontFace); `bShadow` draws its shadow.
  void SetButtonFont(int size, BOOL bShadow);

  // What the last paint used: the image (null when nothing was drawn) and the caption colour.
  const CGdiPlusBitmapResource* LastImage() const { return m_pLastImage; }
  COLORREF LastCaptionColor() const { return m_crLastCaption; }

  BOOL m_bChecked = FALSE;
  BOOL m_bToggle = FALSE;
  BOOL m_bHovering = FALSE;
  BOOL m_bTrackingMouse = FALSE;
  // Owners replace these images themselves (a new object, loaded, stored here).
  std::unique_ptr<CGdiPlusBitmapResource> m_pImgAlternate;
  std::unique_ptr<CGdiPlusBitmapResource> m_pImgNormal;
  std::unique_ptr<CGdiPlusBitmapResource> m_pImgDisabled;
  std::unique_ptr<CGdiPlusBitmapResource> m_pImgHover;
  std::unique_ptr<CGdiPlusBitmapResource> m_pImgPressed;
  std::unique_ptr<CGdiPlusBitmapResource> m_pImgAltDisabled;
  COLORREF m_crCaption = 0x858585;
  COLORREF m_crCaptionChecked = 0xFFFFFF;
  COLORREF m_crCaptionDisabled = 0x707070;
  COLORREF m_crShadow = 0x0A0A0A;
  COLORREF m_crShadowChecked = 0x0A0A0A;
  COLORREF m_crShadowDisabled = 0x0A0A0A;
  int m_nCaptionX = 0;
  int m_nCaptionY = 0;
  unsigned m_nCaptionFormat = 0;
  LOGFONT m_lfCaption{};
  QFont m_fontCaption;
  BOOL m_bCaptionShadow = FALSE;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void OnPressed();

  // A toggle flips once per press, before clicked(); the first paint drawn pressed after it
  // still takes its caption colours from the state before.
  bool m_bFlipPending = false;
  BOOL m_bCheckedBeforeFlip = FALSE;
  const CGdiPlusBitmapResource* m_pLastImage = nullptr;
  COLORREF m_crLastCaption = 0;
};
