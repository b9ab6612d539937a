// What the program's windows keep of the Windows UI model on Qt: control ids, the style bits
// that the controls read, window texts, COLORREF colours and the constants the code names.
// A dialog's controls are its child widgets; each carries its control id and style as
// properties, so code finds and reads them as it would a dialog item.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using COLORREF = uint32_t;  // 0x00BBGGRR: red in the low byte
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr COLORREF MakeColorRef(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
inline QColor ColorFromRef(COLORREF c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline COLORREF RefFromColor(const QColor& c) { return MakeColorRef(c.red(), c.green(), c.blue()); }

// Dialog results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Static styles.
constexpr uint32_t SS_LEFT = 0x0;
constexpr uint32_t SS_CENTER = 0x1;
constexpr uint32_t SS_RIGHT = 0x2;
constexpr uint32_t SS_OWNERDRAW = 0xD;
constexpr uint32_t SS_TYPEMASK = 0x1F;
constexpr uint32_t SS_NOPREFIX = 0x80;
constexpr uint32_t SS_CENTERIMAGE = 0x200;
constexpr uint32_t SS_ENDELLIPSIS = 0x4000;
constexpr uint32_t SS_PATHELLIPSIS = 0x8000;
constexpr uint32_t SS_WORDELLIPSIS = 0xC000;
constexpr uint32_t SS_ELLIPSISMASK = 0xC000;
// Button styles.
constexpr uint32_t BS_OWNERDRAW = 0xB;
// Window styles.
constexpr uint32_t WS_CHILD = 0x40000000;
constexpr uint32_t WS_VISIBLE = 0x10000000;
constexpr uint32_t WS_DISABLED = 0x08000000;
constexpr uint32_t WS_EX_TRANSPARENT = 0x20;

// Longest file name with its terminator.
constexpr int MAX_PATH = 260;

// Text-drawing flags.
constexpr uint32_t DT_LEFT = 0x0;
constexpr uint32_t DT_CENTER = 0x1;
constexpr uint32_t DT_RIGHT = 0x2;
constexpr uint32_t DT_VCENTER = 0x4;
constexpr uint32_t DT_SINGLELINE = 0x20;
constexpr uint32_t DT_EXPANDTABS = 0x40;
constexpr uint32_t DT_NOPREFIX = 0x800;
constexpr uint32_t DT_PATH_ELLIPSIS = 0x4000;
constexpr uint32_t DT_END_ELLIPSIS = 0x8000;
constexpr uint32_t DT_WORD_ELLIPSIS = 0x40000;

// A Win32 rectangle: right and bottom are exclusive (width = right - left).
struct RECT {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Scroll-bar codes of WM_VSCROLL.
constexpr int SB_LINEUP = 0;
constexpr int SB_LINEDOWN = 1;
constexpr int SB_PAGEUP = 2;
constexpr int SB_PAGEDOWN = 3;
constexpr int SB_THUMBPOSITION = 4;
constexpr int SB_THUMBTRACK = 5;

// A font as GDI describes it. Height = pixel size (0 = the default size); weight 0..1000 as
// CSS weights (600 = QFont::DemiBold); the face holds at most 31 characters and a terminator.
constexpr int LF_FACESIZE = 32;
constexpr int FW_NORMAL = 400;
constexpr int FW_SEMIBOLD = 600;
struct LOGFONT {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char16_t lfFaceName[LF_FACESIZE];
};

namespace zelnor::pc {
// Copies at most LF_FACESIZE - 1 characters of the face into the record.
inline void SetLogFontFace(LOGFONT& lf, const QString& face) {
  const qsizetype n = std::min<qsizetype>(face.size(), LF_FACESIZE - 1);
  for (qsizetype i = 0; i < n; ++i) lf.lfFaceName[i] = face[i].unicode();
  lf.lfFaceName[n] = 0;
}
inline QFont FontFromLogFont(const LOGFONT& lf) {
  QFont font(QString::fromUtf16(lf.lfFaceName));
  if (lf.lfHeight != 0) font.setPixelSize(lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight);
  if (lf.lfWeight > 0) font.setWeight(static_cast<QFont::Weight>(std::clamp(lf.lfWeight, 1, 1000)));
  font.setItalic(lf.lfItalic != 0);
  font.setUnderline(lf.lfUnderline != 0);
  font.setStrikeOut(lf.lfStrikeOut != 0);
  return font;
}
}  // namespace zelnor::pc

// A control whose window text is its own (owner-drawn statics and the like): the window-text
// calls below read and set it through this, so a set works as WM_SETTEXT does.
class IWindowText {
 public:
  virtual ~IWindowText() = default;
  virtual QString WindowText() const = 0;
  virtual void SetWindowTextOf(const QString& text) = 0;
};

// A control that takes over a dialog item (as MFC subclasses one): the dialog calls
// PreSubclassWindow once the widget carries the item's id, style, text and place.
class ISubclassedControl {
 public:
  virtual ~ISubclassedControl() = default;
  virtual void PreSubclassWindow() = 0;
};

namespace zelnor::pc {

// The control id of a dialog item; 0 when it has none.
int GetDlgCtrlID(const QWidget* control);
void SetDlgCtrlID(QWidget* control, int id);
// The first child (at any depth, children before grandchildren) of the dialog with that id.
QWidget* FindDlgItem(const QWidget* dialog, int id);

// The Win32 style bits of a control (SS_*, BS_*, WS_*) and its extended style.
uint32_t GetWindowStyle(const QWidget* control);
void SetWindowStyle(QWidget* control, uint32_t style);
uint32_t GetWindowExStyle(const QWidget* control);
void SetWindowExStyle(QWidget* control, uint32_t exStyle);

// The window text: a button's or label's text, an edit's contents, an IWindowText's own
// text, a top-level window's title.
QString GetWindowText(const QWidget* window);
void SetWindowText(QWidget* window, const QString& text);

}  // namespace zelnor::pc
