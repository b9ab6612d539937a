// The engineering dialog and the main window's part of it (its creation by the key sequence,
// its end with the program).
#include "srv_hidden_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cctype>
#include <climits>

#include "shell/message_box.h"
#include "shell/window_place.h"
#include "shell/window_show.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_popup_window.h"
#include "srv_ui.h"

namespace {

// Every control is placed with absolute coordinates inside this size; the lowest one, Close, ends
// at 574 + 24 = 598. A new row therefore needs a larger height here or other rows moved.
constexpr QSize kHiddenDlgSize(220, 600);
// The main window's start values of the two lists that are only preselected.
constexpr int kJpegQualityStart = 80;
// An index into kSubSamplings, not a sampling value: 2 selects "SAMP_420".
constexpr int kSubSamplingStart = 2;
constexpr const char* kSubSamplings[] = {"SAMP_444", "SAMP_422", "SAMP_420", "SAMP_GRAY", "SAMP_440"};
// The position is the value: OnLogLevelChanged passes the list index to SetLogLevel, so 0 stands
// for "LS_SENSITIVE" and 4 for "LS_ERROR". Reordering the names changes what is sent.
constexpr const char* kLogLevels[] = {"LS_SENSITIVE", "LS_VERBOSE", "LS_INFO", "LS_WARNING", "LS_ERROR"};
// The ON(IP) preset's entries of the SleepTime, qmin and gop_size lists ("38", "5", "260").
constexpr int kSleepTimeIP = 9;
constexpr int kQminIP = 4;
constexpr int kGopSizeIP = 13;
// Must stay the number that entry kGopSizeIP shows. The list runs 0, 20, 40 and so on, so entry 13
// is 13 * 20 = 260.
constexpr int kGopIP = 260;

// Includes `to` only when the steps land on it: Numbers(10, 50, 2) ends with 50, Numbers(1, 10, 4)
// would end with 9. The step has to be positive or the loop does not end; a `from` above `to`
// gives an empty list.
QStringList Numbers(int from, int to, int step) {
  QStringList list;
  for (int n = from; n <= to; n += step) list << QString::number(n);
  return list;
}

}  // namespace

// Builds all controls, fills them through OnInitDialog and connects the handlers last. The screen
// state is held as a shared pointer, so it outlives this object for as long as the statistics
// thread has its own copy.
HiddenDlg::HiddenDlg(CVelmar_SrvDlg* mainDlg, const HiddenDlgTimings& timings)
    : QWidget(nullptr, Qt::Tool), m_pMainDlg(mainDlg), m_timings(timings), m_pScreenState(mainDlg->ScreenState()) {
  setObjectName(QStringLiteral("275"));
  setWindowTitle(QStringLiteral("HiddenDlg"));
  setFont(SrvFont(QStringLiteral("Arial"), 12, 400));

  // Captions get no object name, so GetDlgItem cannot find them; the helpers below name their
  // controls by the decimal id.
  auto label = [this](const QString& text, const QRect& rect) {
    auto* l = new QLabel(text, this);
    l->setGeometry(rect);
    return l;
  };
  auto value = [this](int id, const QRect& rect) {
    auto* l = new QLabel(QStringLiteral("0"), this);
    l->setObjectName(QString::number(id));
    l->setGeometry(rect);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
  };
  auto list = [this](int id, const QRect& rect, const QStringList& entries) {
    auto* c = new QComboBox(this);
    c->setObjectName(QString::number(id));
    c->setGeometry(rect);
    c->addItems(entries);
    return c;
  };
  auto check = [this](int id, const QString& text, const QRect& rect) {
    auto* c = new QCheckBox(text, this);
    c->setObjectName(QString::number(id));
    c->setGeometry(rect);
    return c;
  };
  auto edit = [this](int id, const QRect& rect) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::number(id));
    e->setGeometry(rect);
    return e;
  };
  auto button = [this](int id, const QString& text, const QRect& rect) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::number(id));
    b->setGeometry(rect);
    b->setAutoDefault(false);
    return b;
  };

  // "Screen Transfer": the statistics.
  label(QStringLiteral("Screen Transfer"), QRect(6, 2, 208, 18));
  // Each row carries the address of the member that receives its value label, so adding a
  // statistic means one row here plus its text in OnStatRefresh.
  const struct {
    const char* label;
    int id;
    const char* unit;
    QLabel** member;
  } stats[] = {
      {"transfer size:", IDC_ST_TRANSFER_SIZE, "Bytes", &m_stTransferSize},
      {"frame rate:", IDC_ST_FRAME_RATE, "Fps", &m_stFrameRate},
      {"Elapsed:", IDC_ST_ELAPSED, "ms", &m_stElapsed},
      {"Extra Time:", IDC_ST_EXTRA_TIME, "ms", &m_stExtraTime},
      {"Extra Time2:", IDC_ST_EXTRA_TIME2, "ms", &m_stExtraTime2},
      {"Queue Cnt:", IDC_ST_QUEUE_COUNT, "", &m_stQueueCount},
  };
  // Six rows of 16 pixels take y from 20 to 116, which leaves a small gap before the lists start
  // at 122.
  int y = 20;
  for (const auto& s : stats) {
    label(QString::fromLatin1(s.label), QRect(10, y, 85, 16));
    *s.member = value(s.id, QRect(95, y, 75, 16));
    label(QString::fromLatin1(s.unit), QRect(174, y, 40, 16));
    y += 16;
  }

  // The encoder's lists.
  QStringList sleepTimes = {QStringLiteral("0"), QStringLiteral("10"), QStringLiteral("15"), QStringLiteral("20"),
                            QStringLiteral("25")};
  // Index arithmetic matters here, because the presets select by position: 0, 10, 15, 20, 25 are
  // entries 0 to 4, 30 is entry 5, and so entry 9 is 38. Inserting a value before that shifts
  // kSleepTimeIP.
  sleepTimes << Numbers(30, 60, 2) << Numbers(65, 100, 5);
  QStringList qmins = Numbers(1, 9, 1);
  // 51 is added by hand, as steps of 2 from 10 stop at 50. Entries 0 to 8 are the numbers 1 to 9,
  // which makes kQminIP = 4 the entry "5".
  qmins << Numbers(10, 50, 2) << QStringLiteral("51");
  QStringList subSamplings;
  for (const char* s : kSubSamplings) subSamplings << QString::fromLatin1(s);
  y = 122;
  const struct {
    const char* label;
    int id;
    QStringList entries;
    QComboBox** member;
  } lists[] = {
      {"JPEG Quality", IDC_CMB_JPEG_QUALITY, QStringList{QStringLiteral("0")} << Numbers(10, 100, 5), &m_cmbJpegQuality},
      {"SubSampling", IDC_CMB_SUBSAMPLING, subSamplings, &m_cmbSubSampling},
      {"Streaming- SleepTime", IDC_CMB_SLEEPTIME, sleepTimes, &m_cmbSleepTime},
      {"Streaming- qmin", IDC_CMB_QMIN, qmins, &m_cmbQmin},
      {"Streaming- gop_size", IDC_CMB_GOP_SIZE, Numbers(0, 400, 20), &m_cmbGopSize},
  };
  // Five rows of 23 pixels put the last list at y = 214, ending at 234, just above the streaming
  // caption at 240.
  for (const auto& l : lists) {
    label(QString::fromLatin1(l.label), QRect(6, y, 110, 20));
    *l.member = list(l.id, QRect(118, y, 96, 20), l.entries);
    y += 23;
  }

  label(QStringLiteral("Streaming-ON(IP or I) OFF"), QRect(6, 240, 208, 18));
  // The three buttons share this window as parent, so Qt keeps them mutually exclusive without a
  // button group.
  m_rdoOnI = new QRadioButton(QStringLiteral("ON(I)"), this);
  m_rdoOnIP = new QRadioButton(QStringLiteral("ON(IP)"), this);
  m_rdoOff = new QRadioButton(QStringLiteral("OFF"), this);
  m_rdoOnI->setObjectName(QString::number(IDC_RADIO_ON_I));
  m_rdoOnIP->setObjectName(QString::number(IDC_RADIO_ON_IP));
  m_rdoOff->setObjectName(QString::number(IDC_RADIO_OFF));
  m_rdoOnI->setGeometry(8, 258, 62, 20);
  m_rdoOnIP->setGeometry(72, 258, 70, 20);
  m_rdoOff->setGeometry(146, 258, 60, 20);

  label(QStringLiteral("Cursor Repeat Rate:"), QRect(6, 284, 110, 20));
  // Starts at 0 with step 1, so index and rate are the same number; OnCursorRateChanged relies on
  // it.
  m_cmbCursorRate = list(IDC_CMB_CURSOR_RATE, QRect(118, 284, 54, 20), Numbers(0, 100, 1));
  m_stCursorRate = value(IDC_ST_CURSOR_RATE, QRect(176, 284, 38, 20));
  label(QStringLiteral("Sound frame count"), QRect(6, 308, 110, 20));
  // Starts at 1, so the frame count is the index plus 1, both when it is read and when it is
  // preselected.
  m_cmbSoundFrames = list(IDC_CMB_SOUND_FRAMES, QRect(118, 308, 40, 20), Numbers(1, 10, 1));
  m_btnSetOption = button(IDC_BTN_SET_OPTION, QStringLiteral("Set Option"), QRect(160, 307, 56, 22));

  m_chkFrameLimit = check(IDC_CHK_FRAME_LIMIT, QStringLiteral("Set Frame Limit (default: 60)"), QRect(6, 336, 210, 20));
  m_editFrameLimit = edit(IDC_EDIT_FRAME_LIMIT, QRect(24, 358, 100, 20));
  m_btnSetFrameLimit = button(IDC_BTN_SET_FRAME_LIMIT, QStringLiteral("Set"), QRect(130, 357, 50, 22));
  m_chkFixedDelay = check(IDC_CHK_FIXED_DELAY, QStringLiteral("Use Fixed Delay Time (0 ~ 1000)"), QRect(6, 384, 210, 20));
  m_editFixedDelay = edit(IDC_EDIT_FIXED_DELAY, QRect(24, 406, 100, 20));
  m_btnSetFixedDelay = button(IDC_BTN_SET_FIXED_DELAY, QStringLiteral("Set"), QRect(130, 405, 50, 22));
  m_chkDwm = check(IDC_CHK_DWM, QStringLiteral("Enable DWM (Enable Aero)"), QRect(6, 432, 210, 20));
  m_btnCursorReconnect = button(IDC_BTN_CURSOR_RECONNECT, QStringLiteral("Cursor Reconnect"), QRect(6, 456, 102, 24));
  m_btnDataReconnect = button(IDC_BTN_DATA_RECONNECT, QStringLiteral("Data Reconnect"), QRect(112, 456, 102, 24));
  m_chkFetchSize = check(IDC_CHK_FETCH_SIZE, QStringLiteral("Use Custom Fetch Size"), QRect(6, 486, 210, 20));
  m_editFetchSize = edit(IDC_EDIT_FETCH_SIZE, QRect(24, 508, 70, 20));
  label(QStringLiteral("Bytes"), QRect(98, 508, 32, 20));
  m_btnSetFetchSize = button(IDC_BTN_SET_FETCH_SIZE, QStringLiteral("Set"), QRect(130, 507, 50, 22));
  label(QStringLiteral("libjingle logging level:"), QRect(6, 534, 208, 18));
  QStringList levels;
  for (const char* l : kLogLevels) levels << QString::fromLatin1(l);
  m_cmbLogLevel = list(IDC_CMB_LOG_LEVEL, QRect(24, 552, 120, 20), levels);
  m_btnOK = button(IDOK, QStringLiteral("OK"), QRect(6, 576, 36, 20));
  m_btnClose = button(IDC_BTN_CLOSE, QStringLiteral("Close"), QRect(142, 574, 72, 24));

  // Needs all controls to exist, since it fills them through the member pointers set above.
  OnInitDialog();

  // The radios and check boxes use clicked and the lists use activated, which Qt emits for user
  // actions only. Handlers can therefore set other controls from code without setting off further
  // handlers.
  for (QRadioButton* radio : {m_rdoOnI, m_rdoOnIP, m_rdoOff}) {
    connect(radio, &QAbstractButton::clicked, this, &HiddenDlg::OnStreamingRadio);
  }
  connect(m_btnSetOption, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedSetOption);
  connect(m_chkFrameLimit, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedFrameLimitCheck);
  connect(m_btnSetFrameLimit, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedSetFrameLimit);
  connect(m_chkFixedDelay, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedFixedDelayCheck);
  connect(m_btnSetFixedDelay, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedSetFixedDelay);
  connect(m_chkDwm, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedDwm);
  connect(m_cmbCursorRate, &QComboBox::activated, this, &HiddenDlg::OnCursorRateChanged);
  // The two reconnect buttons only raise a flag in the main window; nothing is reconnected in the
  // handler itself.
  connect(m_btnCursorReconnect, &QAbstractButton::clicked, this, [this] { m_pMainDlg->m_bCursorReconnect = true; });
  connect(m_btnDataReconnect, &QAbstractButton::clicked, this, [this] { m_pMainDlg->m_bDataReconnect = true; });
  connect(m_chkFetchSize, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedFetchSizeCheck);
  connect(m_btnSetFetchSize, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedSetFetchSize);
  connect(m_cmbLogLevel, &QComboBox::activated, this, &HiddenDlg::OnLogLevelChanged);
  connect(m_btnClose, &QAbstractButton::clicked, this, &HiddenDlg::OnBnClickedClose);
  connect(m_btnOK, &QAbstractButton::clicked, this, &HiddenDlg::OnOK);
}

// The thread uses this object's members and posts to it, so it must be joined before any of them
// is destroyed. Destroying a std::thread that is still joinable would also end the program.
HiddenDlg::~HiddenDlg() { StopStatThread(); }

void HiddenDlg::OnInitDialog() {
  setFixedSize(kHiddenDlgSize);
  PlaceBesideMain();
  CVelmar_SrvDlg& main = *m_pMainDlg;
  SrvScreenState& screen = *m_pScreenState;

  m_cmbJpegQuality->setCurrentIndex(static_cast<int>(static_cast<unsigned>(kJpegQualityStart - 10) / 5));
  m_cmbSubSampling->setCurrentIndex(kSubSamplingStart);
  m_cmbSleepTime->setCurrentIndex(kSleepTimeIP);
  m_cmbQmin->setCurrentIndex(kQminIP);
  m_cmbGopSize->setCurrentIndex(kGopSizeIP);
  m_rdoOnIP->setChecked(true);
  m_nStreamingRadio = 1;
  // The clamp keeps the index within the 101 entries, while the label beside it shows the
  // unclamped rate: a rate of 150 selects "100" and is shown as 150.
  m_cmbCursorRate->setCurrentIndex(std::clamp(main.m_nCursorRepeatRate.load(), 0, 100));
  m_stCursorRate->setText(QString::number(main.m_nCursorRepeatRate.load()));
  // A count of 3 selects index 2. Values outside 1 to 10 are pulled to the nearest end before the
  // subtraction, so the index stays within 0 to 9.
  m_cmbSoundFrames->setCurrentIndex(std::clamp(main.Sound().m_nSoundFrameCount.load(), 1, 10) - 1);

  // The check boxes show what is in force: a dialog opened again after Close finds the values
  // its predecessor set, which last until the program ends.
  const bool frameLimit = screen.m_bUseFrameLimit.load();
  m_chkFrameLimit->setChecked(frameLimit);
  if (frameLimit) m_editFrameLimit->setText(QString::number(screen.m_nFrameLimit.load()));
  // While the fixed delay is in force the frame limit's controls are locked, and the other way
  // round; the same exclusion is kept by OnBnClickedFixedDelayCheck.
  const bool fixedDelay = screen.m_bUseFixedDelay.load();
  m_chkFixedDelay->setChecked(fixedDelay);
  if (fixedDelay) m_editFixedDelay->setText(QString::number(screen.m_nFixedDelay.load()));
  m_editFixedDelay->setEnabled(fixedDelay);
  m_btnSetFixedDelay->setEnabled(fixedDelay);
  m_chkFrameLimit->setEnabled(!fixedDelay);
  m_editFrameLimit->setEnabled(!fixedDelay);
  m_btnSetFrameLimit->setEnabled(!fixedDelay);
  m_chkDwm->setChecked(main.m_bEnableDwm == 1);
  const bool fetchSize = main.m_bUseCustomFetchSize != FALSE;
  m_chkFetchSize->setChecked(fetchSize);
  // With no custom size in force, 1024 is only a suggestion in the edit; the main window's value
  // is written by OnBnClickedSetFetchSize alone.
  m_editFetchSize->setText(fetchSize ? QString::number(main.m_custom_fetch_size) : QStringLiteral("1024"));
  m_editFetchSize->setEnabled(fetchSize);
  m_btnSetFetchSize->setEnabled(true);

  OnStatRefresh();
  StartStatThread();
  // Shown, not applied.
  m_cmbLogLevel->setCurrentIndex(4);
}

// Works through the object names the constructor gave the controls. Looking at direct children
// only keeps the inner widgets of the combo boxes out of the search.
QWidget* HiddenDlg::GetDlgItem(int id) const {
  for (QWidget* w : findChildren<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly)) return w;
  return nullptr;
}

// Reads as far as the digits go and ignores the rest: " 12ab" gives 12, "-5" gives -5, "abc" gives
// 0. The result cannot tell a typed 0 from text without digits, so callers check for empty text
// themselves where it matters.
int HiddenDlg::DecimalOf(const QLineEdit* edit) {
  const std::string text = edit->text().toStdString();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Saturates one above INT_MAX, so that endless digits cannot overflow and the negative side
    // can still reach INT_MIN. "99999999999" stops at 2147483648 and the final clamp makes it
    // 2147483647.
    n = std::min<long long>(n * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) n = -n;
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

// ---- Streaming ----

void HiddenDlg::OnStreamingRadio() {
  // The radio's number is not the mode's: 0 (ON(I)) sets mode 1, 1 (ON(IP)) sets mode 2, and 2
  // (OFF) sets mode 0.
  m_nStreamingRadio = m_rdoOnI->isChecked() ? 0 : m_rdoOnIP->isChecked() ? 1 : 2;
  switch (m_nStreamingRadio) {
    case 0:
      m_pMainDlg->m_nStreamingMode = 1;
      // The lists only display the preset. Of the three values, gop_size alone is written to the
      // main window, by its own assignment and not through the list.
      m_cmbSleepTime->setCurrentIndex(0);
      m_cmbQmin->setCurrentIndex(0);
      m_cmbGopSize->setCurrentIndex(0);
      m_pMainDlg->m_gop_size = 0;
      break;
    case 1:
      m_pMainDlg->m_nStreamingMode = 2;
      m_cmbSleepTime->setCurrentIndex(kSleepTimeIP);
      m_cmbQmin->setCurrentIndex(kQminIP);
      m_cmbGopSize->setCurrentIndex(kGopSizeIP);
      m_pMainDlg->m_gop_size = kGopIP;
      break;
    default:
      // OFF leaves the lists and m_gop_size as the last preset set them.
      m_pMainDlg->m_nStreamingMode = 0;
      break;
  }
  // Comes last, after mode and gop_size are both set, so that the notification does not go out
  // with half a preset.
  m_pMainDlg->SendNoti_ChangeDisp();
}

// Applies the sound frame count. Running sound is stopped, given the pause, and started again
// around the change; when sound is off the count is merely stored and sound stays off.
void HiddenDlg::OnBnClickedSetOption() {
  CVelmar_SrvDlg& main = *m_pMainDlg;
  // Remembered before the stop, so that the restart below depends on the state at the click and
  // not on what StopSound leaves behind.
  const bool sound = main.m_soundOnOff == 1;
  if (sound) {
    main.StopSound();
    std::this_thread::sleep_for(m_timings.soundRestartPause);
  }
  main.Sound().m_nSoundFrameCount = m_cmbSoundFrames->currentIndex() + 1;
  if (sound) main.Start_SoundModule();
  // Requested on each click, whether or not sound was running.
  main.m_bReset_DispPosition = 1;
}

// The index is the rate itself, as the list runs from 0 in steps of 1. It takes effect on
// selection, without "Set Option".
void HiddenDlg::OnCursorRateChanged(int index) {
  m_pMainDlg->m_nCursorRepeatRate = index;
  m_stCursorRate->setText(QString::number(index));
}

// ---- Pacing ----

// The screen thread divides 1000 by the limit while the flag is set: the limit is above 0 first.
void HiddenDlg::OnBnClickedFrameLimitCheck() {
  SrvScreenState& screen = *m_pScreenState;
  const bool checked = m_chkFrameLimit->isChecked();
  // An empty edit becomes 60 whether the box was checked or unchecked. With text present,
  // unchecking leaves the stored limit alone, and checking takes it over: "24" gives 24, while "0"
  // or "abc" gives 60 in both the state and the edit.
  if (m_editFrameLimit->text().isEmpty()) {
    m_editFrameLimit->setText(QStringLiteral("60"));
    screen.m_nFrameLimit = 60;
  } else if (checked) {
    const int limit = DecimalOf(m_editFrameLimit);
    screen.m_nFrameLimit = limit > 0 ? limit : 60;
    if (limit <= 0) m_editFrameLimit->setText(QStringLiteral("60"));
  }
  // Written after the limit, so the screen thread does not see the flag with an unset limit.
  screen.m_bUseFrameLimit = checked;
  m_editFrameLimit->setEnabled(checked);
  m_btnSetFrameLimit->setEnabled(checked);
}

// Unlike the check box, which replaces a bad value by 60, this refuses it: the limit in force
// stays and the text is left for the user to correct.
void HiddenDlg::OnBnClickedSetFrameLimit() {
  const int limit = DecimalOf(m_editFrameLimit);
  if (limit <= 0) {
    AfxMessageBox(QStringLiteral("invalid value"));
    return;
  }
  m_pScreenState->m_nFrameLimit = limit;
}

// Switches between the two ways of pacing. Checking stores the delay first and raises the flag
// afterwards, then locks the frame limit's controls; m_bUseFrameLimit itself is not touched, so
// its setting is still there when the fixed delay is switched off.
void HiddenDlg::OnBnClickedFixedDelayCheck() {
  SrvScreenState& screen = *m_pScreenState;
  if (m_chkFixedDelay->isChecked()) {
    if (m_editFixedDelay->text().isEmpty()) {
      m_editFixedDelay->setText(QStringLiteral("10"));
      screen.m_nFixedDelay = 10;
    } else {
      screen.m_nFixedDelay = DecimalOf(m_editFixedDelay);
      screen.m_nPacingSleep = 0;
      screen.m_nExtraDelay = 0;
      screen.m_nExtraDelayCount = 0;
    }
    screen.m_bUseFixedDelay = true;
    m_editFixedDelay->setEnabled(true);
    m_btnSetFixedDelay->setEnabled(true);
    m_chkFrameLimit->setEnabled(false);
    m_editFrameLimit->setEnabled(false);
    m_btnSetFrameLimit->setEnabled(false);
    return;
  }
  screen.m_bUseFixedDelay = false;
  m_editFixedDelay->setEnabled(false);
  m_btnSetFixedDelay->setEnabled(false);
  m_chkFrameLimit->setEnabled(true);
  // Goes back to what the frame limit's own check box says, rather than enabling the edit and
  // button outright.
  m_editFrameLimit->setEnabled(m_chkFrameLimit->isChecked());
  m_btnSetFrameLimit->setEnabled(m_chkFrameLimit->isChecked());
}

// The delay is an atomic the screen thread reads per frame: no need to hold the thread.
void HiddenDlg::OnBnClickedSetFixedDelay() {
  // Without a data thread the click does nothing: neither the edit nor the stored delay changes.
  if (!m_pMainDlg->DataThreadExists()) return;
  // The corrected number is written back to the edit, so the user sees what applies: "1500"
  // becomes 1000, "-3" and "abc" become 0.
  const int delay = std::clamp(DecimalOf(m_editFixedDelay), 0, 1000);
  m_editFixedDelay->setText(QString::number(delay));
  m_pScreenState->m_nFixedDelay = delay;
}

// The flag is set before the call in both branches, so it already holds the new choice while
// Enable_dwm or Disable_dwm runs.
void HiddenDlg::OnBnClickedDwm() {
  if (m_chkDwm->isChecked()) {
    m_pMainDlg->m_bEnableDwm = 1;
    m_pMainDlg->Enable_dwm();
  } else {
    m_pMainDlg->m_bEnableDwm = 0;
    m_pMainDlg->Disable_dwm();
  }
}

// ---- The tunnel ----

void HiddenDlg::OnBnClickedFetchSizeCheck() {
  // Turns the use of the custom size on or off; the size itself is left as it is until "Set" is
  // clicked.
  const bool checked = m_chkFetchSize->isChecked();
  m_pMainDlg->m_bUseCustomFetchSize = checked ? TRUE : FALSE;
  m_editFetchSize->setEnabled(checked);
  m_btnSetFetchSize->setEnabled(checked);
}

void HiddenDlg::OnBnClickedSetFetchSize() {
  // Checked here because DecimalOf would turn an empty edit into 0.
  if (m_editFetchSize->text().isEmpty()) {
    AfxMessageBox(QStringLiteral("invalid size, set 0 ~ 65535 value"));
    return;
  }
  CVelmar_SrvDlg& main = *m_pMainDlg;
  main.m_custom_fetch_size = DecimalOf(m_editFetchSize);
  WriteLog(L"[HiddenDlg::OnBnClickedButton4] fetchSize: %d\n", main.m_custom_fetch_size);
  // The size is kept in the main window even without a socket; the confirmation appears only when
  // a socket was there to receive it.
  if (main.m_pQVXmppSocket) {
    main.m_pQVXmppSocket->SetFetchSize(main.m_custom_fetch_size);
    AfxMessageBox(QStringLiteral("m_custom_fetch_size changed!"));
  }
}

void HiddenDlg::OnLogLevelChanged(int index) {
  // Without a socket the choice is dropped: it is not stored anywhere for a later one.
  if (m_pMainDlg->m_pQVXmppSocket) m_pMainDlg->m_pQVXmppSocket->SetLogLevel(index);
}

// ---- Statistics ----

void HiddenDlg::StartStatThread() {
  {
    // The flag must be true before the thread starts, since its loop tests it first and would
    // otherwise end at once.
    std::lock_guard<std::mutex> lock(m_statMutex);
    m_bStatThreadRun = true;
  }
  // The thread takes its own shared pointer to the screen state, but still uses this object for
  // the mutex, the timings and the posted call, so it must not outlive the dialog.
  m_StatThread = std::thread([this, screen = m_pScreenState] {
    auto last = std::chrono::steady_clock::now();
    // Counting starts from the current total, so frames sent before the dialog opened do not
    // appear in the first rate.
    uint64_t lastCount = screen->m_nFrameCount.load();
    std::unique_lock<std::mutex> lock(m_statMutex);
    while (m_bStatThreadRun) {
      const auto now = std::chrono::steady_clock::now();
      // The rate is the plain difference of two totals, not divided by the time passed. With the
      // default periods it is renewed about every tenth round: totals of 500 and then 530 give 30.
      // Until the first window is over it stays 0.
      if (now - last >= m_timings.rateWindow) {
        const uint64_t count = screen->m_nFrameCount.load();
        m_nFrameRate = static_cast<uint32_t>(count - lastCount);
        lastCount = count;
        last = now;
      }
      // Widgets may be touched on the GUI thread only, so the refresh is queued there. Qt drops
      // calls still queued for an object when that object is destroyed.
      QMetaObject::invokeMethod(this, [this] { OnStatRefresh(); }, Qt::QueuedConnection);
      // The lock is held for the whole round and released only during this wait. The predicate
      // ends the wait early on a stop and ignores spurious wake-ups; otherwise it lasts
      // statPeriod.
      m_statWake.wait_for(lock, m_timings.statPeriod, [this] { return !m_bStatThreadRun; });
    }
  });
}

// Can be called again or without a started thread, as joinable() is checked. The flag changes
// under the mutex so that the change cannot slip between the thread's test and its sleep, which
// would delay the stop by a full period.
void HiddenDlg::StopStatThread() {
  {
    std::lock_guard<std::mutex> lock(m_statMutex);
    m_bStatThreadRun = false;
  }
  m_statWake.notify_all();
  // Joined with the mutex already released: the thread needs it to come back from its wait, and
  // holding it here would deadlock.
  if (m_StatThread.joinable()) m_StatThread.join();
}

void HiddenDlg::OnStatRefresh() {
  // The thread keeps posting while the window is hidden by OK or Close; those rounds end here.
  if (!isVisible()) return;
  const SrvScreenState& screen = *m_pScreenState;
  const bool fixed = screen.m_bUseFixedDelay.load();
  m_stTransferSize->setText(QString::number(screen.m_nLastFrameBytes.load()));
  m_stFrameRate->setText(QString::number(m_nFrameRate.load()));
  m_stElapsed->setText(QString::number(screen.m_nFrameElapsed.load()));
  // With a fixed delay in use the first line shows that delay and the second shows 0. Otherwise
  // they show the pacing sleep and the extra delay from the screen state.
  m_stExtraTime->setText(QString::number(fixed ? screen.m_nFixedDelay.load() : screen.m_nPacingSleep.load()));
  m_stExtraTime2->setText(fixed ? QStringLiteral("0") : QString::number(screen.m_nExtraDelay.load()));
  m_stQueueCount->setText(QString::number(m_pMainDlg->m_nClientQueueCount.load()));
  m_stCursorRate->setText(QString::number(m_pMainDlg->m_nCursorRepeatRate.load()));
}

// ---- Keys, mouse and the end ----

void HiddenDlg::keyPressEvent(QKeyEvent* event) {
  // Keys that IsDialogEndKey claims stop here and do not reach the base class.
  if (IsDialogEndKey(event)) return;
  QWidget::keyPressEvent(event);
}

void HiddenDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_drag.Start(event->position().toPoint());
  QWidget::mousePressEvent(event);
}

void HiddenDlg::mouseMoveEvent(QMouseEvent* event) {
  // The base class gets the move only when the drag did not use it.
  if (!m_drag.Move(event)) QWidget::mouseMoveEvent(event);
}

void HiddenDlg::mouseReleaseEvent(QMouseEvent* event) {
  m_drag.Release(event);
  QWidget::mouseReleaseEvent(event);
}

// The close box: as Close.
void HiddenDlg::closeEvent(QCloseEvent* event) {
  // An accepted close would let Qt act on the window by itself. It is refused, and
  // OnBnClickedClose does the hiding and the deletion, so both ways of closing take one path.
  event->ignore();
  OnBnClickedClose();
}

void HiddenDlg::OnBnClickedClose() {
  // The object lives on until the event loop deletes it, so a second close can still arrive; it
  // must not repeat the resets below.
  if (m_bClosing) return;
  m_bClosing = true;
  m_pMainDlg->m_bHiddenDlgOpen = FALSE;
  m_pScreenState->m_nFrameCount = 0;
  m_pMainDlg->m_strKeyBuffer.clear();
  // The window goes first; the thread is joined when the object goes, outside this handler.
  hide();
  // Deleting directly would destroy the button whose clicked signal is still being delivered.
  deleteLater();
}

// The object and its statistics thread stay alive, and m_bHiddenDlgOpen is left as it is.
void HiddenDlg::OnOK() { hide(); }

// 220x600 does not fit below a main window in the middle of a 1280x800 screen: it moves up.
void HiddenDlg::PlaceBesideMain() {
  // Uses the size with the window frame, not the 220x600 of the contents, so that the title bar
  // and borders are counted when looking for room.
  move(BesideWindow(m_pMainDlg, WindowFrame(this).size(), 5).topLeft());
}

void HiddenDlg::setVisible(bool visible) {
  QWidget::setVisible(visible);
  if (visible) PlaceBesideMain();
}

// ---- The main window's part ----

void CVelmar_SrvDlg::OpenHiddenDlg() {
  if (m_pHiddenDlg) {
    // A dialog that is not closing is kept, so there is at most one at a time.
    if (!m_pHiddenDlg->Closing()) return;
    // Closed but not yet gone: it goes now, with its thread.
    DestroyHiddenDlg();
  }
  HiddenDlgTimings timings;
  timings.statPeriod = m_timings.hiddenDlgStatPeriod;
  timings.rateWindow = m_timings.hiddenDlgRateWindow;
  timings.soundRestartPause = m_timings.hiddenDlgSoundPause;
  m_pHiddenDlg = new HiddenDlg(this, timings);
  // The dialog has no Qt parent, so its tie to the main window is made here, before it is first
  // shown. Ownership does not follow from it: DestroyHiddenDlg or the dialog's own deleteLater
  // ends the object.
  zelnor::shell::SetOwnerWindow(m_pHiddenDlg, this);
  m_pHiddenDlg->show();
}

// Null before the first opening and again once the dialog is gone, as the guarded pointer clears
// itself on deletion.
HiddenDlg* CVelmar_SrvDlg::EngineeringDialog() const { return m_pHiddenDlg.data(); }

void CVelmar_SrvDlg::DestroyHiddenDlg() {
  HiddenDlg* dialog = m_pHiddenDlg.data();
  // Cleared before the teardown, so that anything asking for the dialog while it is being
  // destroyed finds none.
  m_pHiddenDlg.clear();
  if (!dialog) return;
  dialog->hide();
  // Immediate, unlike Close: the caller gets back only after the destructor has joined the
  // statistics thread. If Close had already scheduled a deletion, Qt discards it with the object,
  // so it is not deleted twice.
  delete dialog;
}
