// The display arrangement dialog: its look, the boxes, the drag and drop of the virtual
// display's box, OK and the watch thread; and the main window's part (RunDisplayDialog).
#include "srv_display_dialog.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cstdio>

#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_statics.h"
#include "srv_ui.h"

namespace {

constexpr unsigned IDB_DISPLAYSET_BACKGROUND = 222;
constexpr QSize kDialogSize(400, 290);
constexpr unsigned kButtonSkin[3] = {145, 160, 159};
constexpr COLORREF kBoxBackground = 0x550014;
constexpr COLORREF kBoxGrey = 0x848484;
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0x000000;

// SrvBoxRect holds a width and a height, not a right and a bottom edge, so its four values go
// straight into QRect's position-and-size constructor.
QRect ToQRect(const SrvBoxRect& r) { return QRect(r.left, r.top, r.width, r.height); }

}  // namespace

// Builds the controls once. The texts, the boxes' places and the resolution list are filled in by
// OnInitDialog at every DoModal, because the main window keeps the dialog and runs it again. The
// controls' object names are their numeric ids as text.
CDlgDisplaySet::CDlgDisplaySet(QWidget* parent)
    : CSrvPopupWindow(parent, {kDialogSize, IDB_DISPLAYSET_BACKGROUND, false, true}) {
  setObjectName(QStringLiteral("221"));
  setModal(true);
  setWindowTitle(QStringLiteral("DisplaySet"));
  m_stTitle = AddTitle(QRect(29, 4, 200, 20));
  m_stTitle->setObjectName(QString::number(IDC_ST_TITLE));
  m_stResolution = AddText(QRect(28, 203, 56, 19), Qt::AlignLeft | Qt::AlignVCenter, SrvFont(13, 700));
  m_stResolution->setObjectName(QString::number(IDC_ST_RESOLUTION));
  m_stResolution->SetTextColor(kBlack);
  m_cbResolution = new QComboBox(this);
  m_cbResolution->setObjectName(QString::number(IDC_CB_RESOLUTION));
  m_cbResolution->setGeometry(90, 201, 110, 19);
  m_cbResolution->setFont(SrvFont(13, 400));

  auto* frame = new QFrame(this);
  frame->setObjectName(QString::number(IDC_ST_FRAME));
  frame->setFrameShape(QFrame::Box);
  frame->setFrameShadow(QFrame::Sunken);
  // The boxes are the dialog's to drag: presses on them reach the dialog.
  frame->setAttribute(Qt::WA_TransparentForMouseEvents);
  m_stFrame = frame;
  // Made after the frame, so they are stacked above it. A box's index here is the one a display
  // record keeps in its box field.
  for (int i = 0; i < kDisplaySetBoxes; ++i) {
    auto* box = new CXColorStatic(this, CXColorStatic::kCenter | CXColorStatic::kCenterImage);
    box->setObjectName(QString::number(IDC_ST_MONITOR1 + i));
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->setFont(SrvFont(13, 700));
    box->hide();
    m_Monitors[i] = box;
  }

  // The template's image-quality list stays hidden.
  m_cbImgQuality = new QComboBox(this);
  m_cbImgQuality->setObjectName(QString::number(IDC_CB_IMGQUALITY));
  m_cbImgQuality->hide();
  m_stImgQuality = AddText(QRect(), Qt::AlignLeft, SrvFont(13, 700));
  m_stImgQuality->setObjectName(QString::number(IDC_ST_IMGQUALITY));
  m_stImgQuality->hide();

  m_btnOk = AddButton(IDC_BTN_OK, QRect(110, 250, 88, 28), kButtonSkin[0], kButtonSkin[1], kButtonSkin[2],
                      ButtonFont());
  m_btnCancel = AddButton(IDC_BTN_CANCEL, QRect(205, 250, 88, 28), kButtonSkin[0], kButtonSkin[1], kButtonSkin[2],
                          ButtonFont());
  m_btnOk->SetTextColor(kBlack);
  m_btnCancel->SetTextColor(kBlack);
  connect(m_btnOk, &QAbstractButton::clicked, this, &CDlgDisplaySet::OnBnClickedOk);
  connect(m_btnCancel, &QAbstractButton::clicked, this, &CDlgDisplaySet::OnBnClickedCancel);
}

// Stops the watch while the dialog is still whole, since the watch's callback uses this.
CDlgDisplaySet::~CDlgDisplaySet() { m_Watch.Stop(); }

int CDlgDisplaySet::DoModal() {
  OnInitDialog();
  return exec();
}

// Resets what the last use left behind. LayoutBoxes must come before RefreshFromMainDlg, which
// looks for the virtual display in the list that LayoutBoxes builds.
void CDlgDisplaySet::OnInitDialog() {
  m_pDragDisp = nullptr;
  m_btnOk->setEnabled(true);
  m_stTitle->SetWindowText(m_strTitle);
  m_stResolution->SetWindowText(m_strResolution);
  m_btnOk->setText(m_strOK);
  m_btnCancel->setText(m_strCancel);
  for (int i = 0; i < kDisplaySetBoxes; ++i) m_Monitors[i]->SetWindowText(QString::number(i + 1));
  LayoutBoxes();
  RefreshFromMainDlg();
  // The watch thread only wakes the dialog: the comparison runs here, on the GUI thread.
  m_Watch.Start(m_WatchPeriod, [this] {
    QMetaObject::invokeMethod(this, [this] { OnWatchTick(); }, Qt::QueuedConnection);
  });
  m_cbImgQuality->hide();
  m_stImgQuality->hide();
}

// At the dialog's 400 x 290 this is 361 x 154 at (20, 38), so it ends at y = 192, above the
// resolution row that starts at 201.
SrvBoxRect CDlgDisplaySet::FrameRect() const { return {20, 38, width() - 39, height() - 136}; }

// Rebuilds the records and the boxes from the current displays. The drag pointer is cleared first
// because it points into the list being replaced, and all boxes are hidden so that one without a
// record in the new list does not stay on screen.
void CDlgDisplaySet::LayoutBoxes() {
  m_pDragDisp = nullptr;
  for (CXColorStatic* box : m_Monitors) box->hide();
  m_arrDispInfo = DisplaySetBuildList(m_pMainDlg ? m_pMainDlg->Display() : nullptr);
  m_stFrame->setGeometry(ToQRect(FrameRect()));
  // This first fit gives the boxes the height from which HighlightDisplay takes its font size.
  FitBoxes();
  _DISP_INFO* first = m_arrDispInfo.empty() ? nullptr : m_arrDispInfo.front().get();
  // With a tablet connected but the extension off, the first display is lit. Without a connection
  // it is only logged, as HighlightDisplay then lights no box.
  HighlightDisplay(m_bConnected && m_Extend_OnOff ? GetOurDisp() : first);
  DisplaySetResolvePositions(m_arrDispInfo);
  FitBoxes();
}

void CDlgDisplaySet::FitBoxes() {
  DisplaySetFitBoxes(m_arrDispInfo, FrameRect());
  ShowBoxes();
}

void CDlgDisplaySet::ShowBoxes() {
  for (const auto& info : m_arrDispInfo) {
    // A negative index means the record has no box to show.
    if (info->box < 0) continue;
    m_Monitors[info->box]->setGeometry(ToQRect(info->boxRect));
    m_Monitors[info->box]->show();
  }
}

// Lights the box of the given record and greys the others, so it also undoes the earlier
// highlight. Null greys them all and logs nothing. The font follows the box: a box 60 pixels high
// gets size 30.
void CDlgDisplaySet::HighlightDisplay(const _DISP_INFO* info) {
  for (const auto& record : m_arrDispInfo) {
    if (record->box < 0) continue;
    CXColorStatic* box = m_Monitors[record->box];
    const bool lit = record.get() == info && m_bConnected;
    box->SetBold(lit);
    box->m_crTextColor = lit ? kWhite : kBoxGrey;
    box->SetBackgroundColor(kBoxBackground);
    box->SetTextFont(static_cast<int>(box->height() * 0.5));
  }
  if (!info) return;
  WriteLog(L"[CDlgDisplaySet::HighlightDisplay] %S: %dx%d at (%d, %d), %d bits%s\n", info->deviceKey.c_str(), info->aw,
           info->ah, info->ax, info->ay, info->bitsPerPixel, info->x == 0 && info->y == 0 ? L", primary" : L"");
}

// Does not copy m_bConnected: that comes from RunDisplayDialog and OnWatchTick, which set it
// before they get here. The resolution list is rebuilt and set back to the virtual display's own
// size, so a choice not yet confirmed with OK is lost.
void CDlgDisplaySet::RefreshFromMainDlg() {
  if (m_pMainDlg) {
    m_iDeviceType = m_pMainDlg->m_iDeviceType;
    m_DeviceWidth_Native = m_pMainDlg->m_DeviceWidth_Native;
    m_DeviceHeight_Native = m_pMainDlg->m_DeviceHeight_Native;
    m_Opt_ImgQuality = m_pMainDlg->m_Opt_ImgQuality;
    m_Extend_OnOff = m_pMainDlg->m_Extend_OnOff;
  }
  const _DISP_INFO* ours = GetOurDisp();
  // Without a virtual display the flag keeps its last value. A size of 1200 x 1920 makes it false,
  // a square one true.
  if (ours) m_bLandscape = ours->width >= ours->height;
  const bool driver = m_pMainDlg && m_pMainDlg->m_fDisplayDriverAvailable == 1;
  m_cbResolution->setEnabled(m_bConnected && driver && m_Extend_OnOff);
  std::vector<std::string> entries = DisplaySetResolutionList(
      m_iDeviceType, m_bLandscape, m_DeviceWidth_Native, m_DeviceHeight_Native, ours ? ours->width : 0,
      ours ? ours->height : 0);
  // Without the virtual display there is no own size to offer.
  if (!ours) std::erase(entries, DisplaySetResolutionText(0, 0));
  m_cbResolution->clear();
  for (const std::string& entry : entries) m_cbResolution->addItem(QString::fromStdString(entry));
  const int width = ours ? ours->width : 0, height = ours ? ours->height : 0;
  const QString own = QString::fromStdString(DisplaySetResolutionText(width, height));
  // When the size is not in the list, findText gives -1, which leaves nothing selected; OK then
  // finds an empty text.
  m_cbResolution->setCurrentIndex(m_cbResolution->findText(own));
  WriteLog(L"[CDlgDisplaySet::SetComboBoxVar_Resolution] extend width: %d, extend height: %d\n", width, height);
}

// Ticks are queued, so one can arrive before the dialog shows or after it has closed; the
// visibility check drops it. Only the connection and the image quality are compared, and the boxes
// are recoloured but not laid out again, so a drag in progress keeps its record.
void CDlgDisplaySet::OnWatchTick() {
  if (!m_pMainDlg || !isVisible()) return;
  const BOOL connected = m_pMainDlg->m_bConnected ? TRUE : FALSE;
  if (connected == m_bConnected && m_pMainDlg->m_Opt_ImgQuality == m_Opt_ImgQuality) return;
  m_bConnected = connected;
  m_Opt_ImgQuality = m_pMainDlg->m_Opt_ImgQuality;
  RefreshFromMainDlg();
  HighlightDisplay(GetOurDisp());
}

// Replaces the records, which ends a drag in progress, before the refresh reads the virtual
// display's new size from them.
void CDlgDisplaySet::OnDisplayChange() {
  LayoutBoxes();
  RefreshFromMainDlg();
}

void CDlgDisplaySet::StopThread_StopWatch() { m_Watch.Stop(); }

void CDlgDisplaySet::OnBnClickedOk() {
  WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] ==>\n");
  StopThread_StopWatch();
  // Nothing is applied in the two early ends: they end as Cancel, so the tablet is not told
  // of a change.
  if (!m_bConnected) {
    WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] <== m_bConnected: %d\n", m_bConnected);
    done(IDCANCEL);
    return;
  }
  int width = 0, height = 0;
  const QString text = m_cbResolution->currentText();
  if (!text.isEmpty()) {
    // "1920x1080" gives 1920 and 1080. If either number is missing both become 0, so a half-read
    // size is never passed on; 0 x 0 is also what an empty selection hands to DisplaySetApply.
    if (std::sscanf(text.toLatin1().constData(), "%dx%d", &width, &height) != 2) width = height = 0;
    WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] resolution selected, width: %d, height: %d\n", width, height);
  } else {
    WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] resolution not selected\n");
  }
  const _DISP_INFO* ours = GetOurDisp();
  if (!ours) {
    WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] <== pExtendDispInfo not found\n");
    done(IDCANCEL);
    return;
  }
  DisplaySetApply(m_pMainDlg ? m_pMainDlg->Display() : nullptr, m_arrDispInfo, *ours, width, height);
  WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] <==\n");
  done(IDOK);
}

void CDlgDisplaySet::OnBnClickedCancel() {
  StopThread_StopWatch();
  done(IDCANCEL);
}

// Starts a drag. Presses outside the frame or with another button go to the base class; a left
// press inside the frame that misses the last box does nothing.
void CDlgDisplaySet::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() != Qt::LeftButton || !ToQRect(FrameRect()).contains(pos)) {
    CSrvPopupWindow::mousePressEvent(event);
    return;
  }
  // Only the last display's box, and only while the tablet extends the desktop.
  if (!m_bConnected || !m_Extend_OnOff || m_arrDispInfo.empty()) return;
  _DISP_INFO* last = m_arrDispInfo.back().get();
  if (last->box < 0 || !ToQRect(last->boxRect).contains(pos)) return;
  m_pDragDisp = last;
  m_ptLastMouse = pos;
  HighlightDisplay(last);
  m_btnOk->setEnabled(true);
}

void CDlgDisplaySet::mouseMoveEvent(QMouseEvent* event) {
  if (!m_pDragDisp) {
    CSrvPopupWindow::mouseMoveEvent(event);
    return;
  }
  const QPoint pos = event->position().toPoint();
  // The step since the last event, not since the press: from (100, 80) to (107, 78) it is (7, -2).
  // Only the box moves here; the desktop positions are worked out on release.
  const QPoint delta = pos - m_ptLastMouse;
  m_ptLastMouse = pos;
  m_pDragDisp->boxRect = DisplaySetDragBox(m_pDragDisp->boxRect, delta.x(), delta.y(), FrameRect());
  m_Monitors[m_pDragDisp->box]->setGeometry(ToQRect(m_pDragDisp->boxRect));
}

void CDlgDisplaySet::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_pDragDisp || event->button() != Qt::LeftButton) {
    CSrvPopupWindow::mouseReleaseEvent(event);
    return;
  }
  // Kept for the highlight below, as the drag ends before the boxes are rearranged. The highlight
  // comes last because its font size depends on the fitted height. The desktop itself changes only
  // with OK.
  const _DISP_INFO* dropped = m_pDragDisp;
  m_pDragDisp = nullptr;
  DisplaySetAlignAfterVirtualDisplay(m_arrDispInfo, GetOurDisp());
  DisplaySetPackBoxes(m_arrDispInfo);
  DisplaySetResolvePositions(m_arrDispInfo);
  FitBoxes();
  HighlightDisplay(dropped);
}

void CDlgDisplaySet::keyPressEvent(QKeyEvent* event) {
  // Swallowed, since QDialog would take Escape as a reject and close without passing through
  // OnBnClickedCancel, leaving the watch running.
  if (event->key() == Qt::Key_Escape) return;
  CSrvPopupWindow::keyPressEvent(event);
}

// The window manager's close is Cancel: the watch thread stops first.
void CDlgDisplaySet::closeEvent(QCloseEvent* event) {
  // Ignored so that Qt does not close the window itself; done() in OnBnClickedCancel hides it and
  // ends the modal loop.
  event->ignore();
  OnBnClickedCancel();
}

// ---- The main window's part ----

int CVelmar_SrvDlg::RunDisplayDialog() {
  // Made at the first use and kept, so everything below is set again each time.
  if (!m_pDlgDisplaySet) m_pDlgDisplaySet = std::make_unique<CDlgDisplaySet>();
  CDlgDisplaySet& dlg = *m_pDlgDisplaySet;
  dlg.m_pMainDlg = this;
  dlg.m_strTitle = Text(SrvText::T00043);
  dlg.m_strResolution = Text(SrvText::T00041);
  dlg.m_strOK = Text(SrvText::T00001);
  dlg.m_strCancel = Text(SrvText::T00002);
  // The connection and the extension flag must be set before DoModal, because LayoutBoxes picks
  // the box to light from them before RefreshFromMainDlg runs.
  dlg.m_bConnected = m_bConnected ? TRUE : FALSE;
  dlg.m_Extend_OnOff = m_Extend_OnOff;
  dlg.m_iDeviceType = m_iDeviceType;
  dlg.m_DeviceWidth_Native = m_DeviceWidth_Native;
  dlg.m_DeviceHeight_Native = m_DeviceHeight_Native;
  dlg.m_Opt_ImgQuality = m_Opt_ImgQuality;
  dlg.m_WatchPeriod = m_timings.displaySetWatchPeriod;
  dlg.move(PopupOrigin(dlg.size()));
  return dlg.DoModal() == IDOK ? kPopupOk : kPopupCancel;
}
