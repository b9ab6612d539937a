/*
 * Builds a modeless tuning window and, while it is shown, polls the core on a timer. Create lays
 * out the controls by id, then OnInitDialog places the graphs on hidden placeholder labels, takes
 * a first CPU reading and loads the tuning values. Each poll enters through OnTimer, which turns
 * one statistics record into label texts, graph values and the meter's needle. The click handlers
 * change one field of m_tuning and send the whole record through ApplyTuning, so m_tuning has to
 * hold gathered values before the first change goes out.
 */
#include "forms/engineer_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cmath>

#include "shell/message_box.h"
#include "shell/window_place.h"
#include "skin/dialog_templates.h"

using namespace zelnor::pc;

namespace {

// Dialog units of this window's font: 1.5 pixels across, 1.625 pixels down.
QRect Dlu(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

// The integer at the start of a text, as atoi reads it ("50ms" is 50); 0 when there is none.
int LeadingInt(const QString& text) {
  // Characters outside Latin-1 cannot turn into digits here, so they simply end the number.
  const QByteArray bytes = text.trimmed().toLatin1();
  int i = 0;
  bool negative = false;
  // At most one sign is taken: "-5" is -5, while "--5" stops at the second sign and gives 0.
  if (i < bytes.size() && (bytes[i] == '-' || bytes[i] == '+')) negative = bytes[i++] == '-';
  int64_t value = 0;
  for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    value = value * 10 + (bytes[i] - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
    // "3000000000" gives INT_MAX, and "-2147483648" leaves here as INT_MIN, which is also its
    // exact value.
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  // Without digits the value is still 0, so an empty text and "abc" both give 0; callers that must
  // refuse those have to refuse 0.
  return static_cast<int>(negative ? -value : value);
}

// A rate or time as a graph value: a non-finite or negative one counts as 0.
unsigned GraphValue(double v) {
  // Both range tests come before the cast, because converting NaN, infinity or an out-of-range
  // double to unsigned is undefined. Infinity does occur: the rates in OnTimer divide by a time
  // that may be 0.
  if (!std::isfinite(v) || v <= 0) return 0;
  if (v >= static_cast<double>(UINT_MAX)) return UINT_MAX;
  // The cast cuts the fraction, so 7.9 becomes 7. Callers that want a small value to remain
  // visible round up first.
  return static_cast<unsigned>(v);
}

QString Fixed2(double v) { return QString::asprintf("%0.2f", v); }

}  // namespace

CEngineerDlg::CEngineerDlg(QWidget* parent) : QDialog(parent) {
  // The meter's range of 0 to 60 matches the full scale OnInitDialog gives the frame-rate graph;
  // change the two together.
  m_FrameRateMeter.m_dMinValue = 0;
  m_FrameRateMeter.m_dMaxValue = 60;
  m_FrameRateMeter.m_strUnits = QStringLiteral("frame rate");
  m_FrameRateMeter.m_nRangeDecimals = 1;
  m_FrameRateMeter.m_nValueDecimals = 3;
  // A repeating timer without an interval of its own: each start passes m_nPeriod.
  m_timerPoll.setSingleShot(false);
  connect(&m_timerPoll, &QTimer::timeout, this, [this] { OnTimer(TIMER_POLL); });
}

CEngineerDlg::~CEngineerDlg() = default;

// Returns FALSE before anything is built when the dialog template is missing, and HasWindow then
// stays false. On success the window exists but is hidden, and polling waits for showEvent.
BOOL CEngineerDlg::Create() {
  const DlgTemplate* t = FindDialogTemplate(IDD_ENGINEER);
  if (!t) return FALSE;
  setWindowTitle(QStringLiteral("Engineer Window"));
  setModal(false);
  resize(t->clientSize);
  m_bWindow = true;
  // The controls have to exist before OnInitDialog, which finds placeholders and combo boxes by
  // id. In the other order the graphs would get empty rectangles and the combo boxes would stay
  // unfilled.
  BuildControls();
  OnInitDialog();
  hide();
  return TRUE;
}

// The dialog resource: placeholders, status statics, tuning controls and buttons.
void CEngineerDlg::BuildControls() {
  // Gives a child its id and place and returns it, so that hide or setEnabled can be chained. Id 0
  // marks a plain caption that is not looked up later.
  auto add = [](QWidget* w, int id, const QRect& r) {
    if (id) SetDlgCtrlID(w, id);
    w->setGeometry(r);
    return w;
  };
  struct Placeholder {
    int id;
    int x, y, w, h;
  };
  // Two rows of three graphs, columns 113 units apart for a width of 112, with the meter below the
  // first column. The units are dialog units: the CPU graph's 7, 7, 112, 80 becomes 10, 11, 168,
  // 130 pixels, fractions cut.
  for (const Placeholder& p : {Placeholder{IDC_GRAPH_CPU, 7, 7, 112, 80}, {IDC_GRAPH_FRAME_RATE, 120, 7, 112, 80},
                               {IDC_GRAPH_TRANSFER, 233, 7, 112, 80}, {IDC_GRAPH_TRANSCODE, 7, 87, 112, 80},
                               {IDC_GRAPH_ENCODE, 120, 87, 112, 80}, {IDC_GRAPH_CAPTURE, 233, 87, 112, 80},
                               {IDC_METER, 7, 172, 86, 82}}) {
    // The labels stay hidden for good. They only carry an id and a rectangle for PlaceholderRect.
    add(new QLabel(this), p.id, Dlu(p.x, p.y, p.w, p.h))->hide();
  }

  add(new QGroupBox(QStringLiteral("Screen Transfer Status"), this), 0, Dlu(352, 5, 150, 104));
  struct Row {
    const char* label;
    int id;
    const char* unit;
  };
  int y = 18;
  // Six rows, 14 units apart, from y = 18 to y = 88, which stays inside the group box ending at
  // 109.
  for (const Row& r : {Row{"transfer size:", IDC_STATIC_TRANSFER_SIZE, "Bytes"}, {"elapsed time:", IDC_STATIC_ELAPSED, "ms"},
                       {"Extra Time:", IDC_STATIC_EXTRA, "ms"}, {"Extra Time2:", IDC_STATIC_EXTRA2, "ms"},
                       {"normalizeCnt:", IDC_STATIC_NORMALIZE_CNT, ""}, {"QueueCnt:", IDC_STATIC_QUEUE_CNT, ""}}) {
    add(new QLabel(QString::fromLatin1(r.label), this), 0, Dlu(360, y, 56, 10));
    auto* value = new QLabel(QStringLiteral("0"), this);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    add(value, r.id, Dlu(418, y, 50, 10));
    add(new QLabel(QString::fromLatin1(r.unit), this), 0, Dlu(472, y, 26, 10));
    y += 14;
  }
  // The graphs' numbers: written on every poll, never shown.
  for (int id : {IDC_STATIC_FRAME_RATE, IDC_STATIC_CAPTURE, IDC_STATIC_TRANSCODE, IDC_STATIC_ENCODE,
                 IDC_STATIC_TRANSFER}) {
    add(new QLabel(QStringLiteral("0"), this), id, Dlu(360, 100, 40, 10))->hide();
  }

  add(new QGroupBox(QStringLiteral("Core Settings"), this), 0, Dlu(352, 114, 150, 140));
  auto* frameLimit = new QCheckBox(QStringLiteral("Frame Limit (fps)"), this);
  add(frameLimit, IDC_CHECK_FRAME_LIMIT, Dlu(360, 126, 130, 10));
  // The edit and its Set button start disabled to match the unticked check box;
  // OnBnClickedCheckFrameLimit switches them together. The fixed delay's pair below works the same
  // way.
  add(new QLineEdit(this), IDC_EDIT_FRAME_LIMIT, Dlu(360, 139, 60, 13))->setEnabled(false);
  auto* setFrameLimit = new QPushButton(QStringLiteral("Set"), this);
  add(setFrameLimit, IDC_BUTTON_SET_FRAME_LIMIT, Dlu(426, 139, 40, 13))->setEnabled(false);
  auto* fixedDelay = new QCheckBox(QStringLiteral("Fixed Delay (0 ~ 1000 ms)"), this);
  add(fixedDelay, IDC_CHECK_FIXED_DELAY, Dlu(360, 158, 130, 10));
  add(new QLineEdit(this), IDC_EDIT_FIXED_DELAY, Dlu(360, 171, 60, 13))->setEnabled(false);
  auto* setFixedDelay = new QPushButton(QStringLiteral("Set"), this);
  add(setFixedDelay, IDC_BUTTON_SET_FIXED_DELAY, Dlu(426, 171, 40, 13))->setEnabled(false);
  auto* changeDetect = new QCheckBox(QStringLiteral("Screen Change Detect"), this);
  add(changeDetect, IDC_CHECK_CHANGE_DETECT, Dlu(360, 192, 130, 10));
  add(new QLabel(QStringLiteral("Audio Fetch"), this), 0, Dlu(360, 210, 50, 10));
  // Left empty here; OnInitDialog adds the numbers 1 to 32.
  auto* audio = new QComboBox(this);
  add(audio, IDC_COMBO_AUDIO_FETCH, Dlu(426, 208, 40, 13));
  auto* gather = new QPushButton(QStringLiteral("Gather CoreSettings"), this);
  add(gather, IDC_BUTTON_GATHER, Dlu(360, 230, 106, 15));

  add(new QGroupBox(QStringLiteral("Polling"), this), 0, Dlu(100, 172, 120, 40));
  auto* timerButton = new QPushButton(QStringLiteral("START"), this);
  add(timerButton, IDC_BUTTON_TIMER, Dlu(108, 186, 50, 15));
  auto* period = new QComboBox(this);
  // OnCbnSelchangePeriod reads the milliseconds out of these texts, so each must begin with its
  // number. OnInitDialog selects "50ms" by position, so an item inserted ahead of it would shift
  // the default.
  for (const char* item : {"1ms", "10ms", "20ms", "30ms", "50ms", "60ms", "70ms", "80ms", "90ms", "100ms", "200ms",
                           "300ms", "400ms", "500ms", "1000ms"}) {
    period->addItem(QString::fromLatin1(item));
  }
  add(period, IDC_COMBO_PERIOD, Dlu(164, 187, 48, 13));

  auto* close = new QPushButton(QStringLiteral("CLOSE"), this);
  add(close, IDOK, Dlu(442, 318, 60, 16));

  // The clicked and activated signals come from the user's actions and not from setChecked or
  // setCurrentIndex. GatherCoreSettings can therefore fill the controls without sending the values
  // straight back to the core.
  connect(frameLimit, &QCheckBox::clicked, this, [this] { OnBnClickedCheckFrameLimit(); });
  connect(setFrameLimit, &QPushButton::clicked, this, [this] { OnBnClickedButtonSetFrameLimit(); });
  connect(fixedDelay, &QCheckBox::clicked, this, [this] { OnBnClickedCheckFixedDelay(); });
  connect(setFixedDelay, &QPushButton::clicked, this, [this] { OnBnClickedButtonSetFixedDelay(); });
  connect(changeDetect, &QCheckBox::clicked, this, [this] { OnBnClickedCheckChangeDetect(); });
  connect(audio, &QComboBox::activated, this, [this] { OnCbnSelchangeAudioFetch(); });
  connect(gather, &QPushButton::clicked, this, [this] { GatherCoreSettings(); });
  connect(timerButton, &QPushButton::clicked, this, [this] { OnBnClickedButtonTimer(); });
  connect(period, &QComboBox::activated, this, [this] { OnCbnSelchangePeriod(); });
  connect(close, &QPushButton::clicked, this, [this] { accept(); });
}

BOOL CEngineerDlg::OnInitDialog() {
  PlaceBesideOwner();

  struct GraphSetup {
    CHistogramCtrl* graph;
    int placeholder;
    int max;
    int lines;
    const char* caption;
    const char* unit;
  };
  for (const GraphSetup& g : {GraphSetup{&m_FrameRateGraph, IDC_GRAPH_FRAME_RATE, 60, 12, "Frame rate", "fps"},
                              {&m_CaptureGraph, IDC_GRAPH_CAPTURE, 30, 6, "Capture", "ms"},
                              {&m_TranscodeGraph, IDC_GRAPH_TRANSCODE, 30, 6, "Transcode", "ms"},
                              {&m_EncodeGraph, IDC_GRAPH_ENCODE, 30, 6, "Encode", "ms"},
                              {&m_TransferGraph, IDC_GRAPH_TRANSFER, 200, 10, "Transfer", "ms"},
                              {&m_CpuGraph, IDC_GRAPH_CPU, 100, 10, "CPU", "%"}}) {
    // OnTimer feeds this graph two values per poll through AddValues; the other graphs keep one
    // series and use AddValue.
    if (g.graph == &m_FrameRateGraph) g.graph->m_nSeries = 2;
    g.graph->Create(PlaceholderRect(g.placeholder), this);
    g.graph->m_nMax = g.max;
    g.graph->m_nMin = 0;
    g.graph->m_nGridLines = g.lines;
    g.graph->ResetGraph();
    g.graph->SetText(QString::fromLatin1(g.caption), QString::fromLatin1(g.unit));
  }

  // sysconf returns -1 on failure. The count is a divisor in CpuUsage, so it is held at 1 or more.
  m_nProcessors = sysconf(_SC_NPROCESSORS_ONLN);
  if (m_nProcessors < 1) m_nProcessors = 1;
  // The baseline for the first CpuUsage. That first result covers the whole time since this
  // reading, including the time the window was hidden.
  m_lastCpu = ReadCpuTimes();

  // Index 4 is "50ms". Selecting it in code does not run OnCbnSelchangePeriod, so m_nPeriod is set
  // by hand to agree.
  if (QComboBox* period = Combo(IDC_COMBO_PERIOD)) period->setCurrentIndex(4);
  m_nPeriod = 50;
  // Number i sits at index i - 1, which GatherCoreSettings relies on. The list must be filled
  // before that call, or no count could be selected.
  if (QComboBox* audio = Combo(IDC_COMBO_AUDIO_FETCH)) {
    for (int i = 1; i <= 32; ++i) audio->addItem(QString::asprintf("%d", i));
  }
  GatherCoreSettings();
  return TRUE;
}

// The rectangle is in the dialog's own coordinates, which suits both the graphs created as its
// children and the meter painted on it. An unknown id gives a null rectangle.
QRect CEngineerDlg::PlaceholderRect(int id) const {
  const QWidget* w = FindDlgItem(this, id);
  return w ? w->geometry() : QRect();
}

// An id without a control is ignored, so callers need no check.
void CEngineerDlg::SetText(int id, const QString& text) {
  if (QWidget* w = FindDlgItem(this, id)) SetWindowText(w, text);
}

// Null when the id is missing or belongs to another kind of control; callers test for that.
QComboBox* CEngineerDlg::Combo(int id) const { return qobject_cast<QComboBox*>(FindDlgItem(this, id)); }

// Sends the request with bGet set to 1, then shows what m_tuning holds. The edits are filled even
// while disabled, and the Frame Limit and Fixed Delay check boxes are left as they are.
void CEngineerDlg::GatherCoreSettings() {
  m_tuning.bGet = 1;
  ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &m_tuning);
  if (auto* check = qobject_cast<QCheckBox*>(FindDlgItem(this, IDC_CHECK_CHANGE_DETECT)))
    check->setChecked(m_tuning.ScreenChangeDetect != 0);
  SetText(IDC_EDIT_FRAME_LIMIT, QString::asprintf("%d", m_tuning.FrameLimit));
  SetText(IDC_EDIT_FIXED_DELAY, QString::asprintf("%d", m_tuning.FixedDelayTime));
  if (QComboBox* audio = Combo(IDC_COMBO_AUDIO_FETCH)) {
    // A count of 1 selects index 0 and 32 selects index 31. Counts outside the list, such as 0 or
    // 33, select nothing.
    const int index = m_tuning.AudioFetchCnt - 1;
    audio->setCurrentIndex(index >= 0 && index < audio->count() ? index : -1);
  }
}

// Sends the complete record with bGet set to 0, so the fields a handler did not touch go out with
// their last gathered or set values.
void CEngineerDlg::ApplyTuning() {
  m_tuning.bGet = 0;
  ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &m_tuning);
}

void CEngineerDlg::OnBnClickedButtonSetFrameLimit() {
  const int value = LeadingInt(GetWindowText(FindDlgItem(this, IDC_EDIT_FRAME_LIMIT)));
  // Refuses 0 and so also an empty text or one without a number; m_tuning stays unchanged and
  // nothing is sent. "30fps" passes as 30.
  if (value <= 0) {
    AfxMessageBox(QStringLiteral("invalid value"));
    return;
  }
  m_tuning.FrameLimit = value;
  ApplyTuning();
}

// Only switches the edit and its button. A limit reaches the core when Set is pressed, not by
// ticking the box.
void CEngineerDlg::OnBnClickedCheckFrameLimit() {
  auto* check = qobject_cast<QCheckBox*>(FindDlgItem(this, IDC_CHECK_FRAME_LIMIT));
  const bool on = check && check->isChecked();
  for (int id : {IDC_EDIT_FRAME_LIMIT, IDC_BUTTON_SET_FRAME_LIMIT})
    if (QWidget* w = FindDlgItem(this, id)) w->setEnabled(on);
}

void CEngineerDlg::OnBnClickedButtonSetFixedDelay() {
  const int value = LeadingInt(GetWindowText(FindDlgItem(this, IDC_EDIT_FIXED_DELAY)));
  // Unlike the frame limit, 0 is valid here: OnBnClickedCheckFixedDelay uses it to turn the delay
  // off.
  if (value < 0) {
    AfxMessageBox(QStringLiteral("invalid value"));
    return;
  }
  m_tuning.FixedDelayTime = value;
  ApplyTuning();
}

void CEngineerDlg::OnBnClickedCheckFixedDelay() {
  auto* check = qobject_cast<QCheckBox*>(FindDlgItem(this, IDC_CHECK_FIXED_DELAY));
  const bool on = check && check->isChecked();
  for (int id : {IDC_EDIT_FIXED_DELAY, IDC_BUTTON_SET_FIXED_DELAY})
    if (QWidget* w = FindDlgItem(this, id)) w->setEnabled(on);
  // Has to precede the call below, which reads the edit: unticking thus sends 0, while ticking
  // sends the value already standing there.
  if (!on) SetText(IDC_EDIT_FIXED_DELAY, QStringLiteral("0"));
  OnBnClickedButtonSetFixedDelay();
}

void CEngineerDlg::OnBnClickedCheckChangeDetect() {
  auto* check = qobject_cast<QCheckBox*>(FindDlgItem(this, IDC_CHECK_CHANGE_DETECT));
  // Sent as exactly 1 or 0; a missing check box counts as off.
  m_tuning.ScreenChangeDetect = check && check->isChecked() ? 1 : 0;
  ApplyTuning();
}

void CEngineerDlg::OnCbnSelchangeAudioFetch() {
  QComboBox* audio = Combo(IDC_COMBO_AUDIO_FETCH);
  // Index -1 is the state GatherCoreSettings leaves for a count outside the list; there is nothing
  // to send then.
  if (!audio || audio->currentIndex() < 0) return;
  m_tuning.AudioFetchCnt = LeadingInt(audio->currentText());
  ApplyTuning();
}

void CEngineerDlg::OnBnClickedButtonTimer() {
  QWidget* button = FindDlgItem(this, IDC_BUTTON_TIMER);
  if (GetWindowText(button) == QLatin1String("TIMER START")) {
    m_timerPoll.start(m_nPeriod);
    SetWindowText(button, QStringLiteral("TIMER STOP"));
  } else {
    m_timerPoll.stop();
    SetWindowText(button, QStringLiteral("TIMER START"));
  }
}

void CEngineerDlg::OnCbnSelchangePeriod() {
  QComboBox* period = Combo(IDC_COMBO_PERIOD);
  if (!period || period->currentIndex() < 0) return;
  const int ms = LeadingInt(period->currentText());
  // A period of 0 would make the timer fire on every pass of the event loop.
  if (ms <= 0) return;
  m_nPeriod = ms;
  m_timerPoll.stop();
  m_timerPoll.start(m_nPeriod);
}

void CEngineerDlg::OnShowWindow(bool show) {
  if (show) {
    m_timerPoll.start(m_nPeriod);
    SetText(IDC_BUTTON_TIMER, QStringLiteral("STOP"));
  } else {
    m_timerPoll.stop();
    SetText(IDC_BUTTON_TIMER, QStringLiteral("START"));
  }
}

void CEngineerDlg::PlaceBesideOwner() {
  // Measured against the top-level window that contains the parent, not the parent itself. Without
  // a parent the window stays where it is.
  const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (!owner) return;
  move(BesideWindow(owner, WindowFrame(this).size(), 5).topLeft());
}

void CEngineerDlg::setVisible(bool visible) {
  QDialog::setVisible(visible);
  // Shown, its frame is known: placed again, frame and all.
  if (visible) PlaceBesideOwner();
}

void CEngineerDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  OnShowWindow(true);
}

void CEngineerDlg::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  OnShowWindow(false);
}

void CEngineerDlg::accept() {
  // Stopped before the dialog closes, so no further poll is started by it. Closing hides the
  // window, and a later show starts polling again through showEvent.
  m_timerPoll.stop();
  QDialog::accept();
}

void CEngineerDlg::reject() {
  m_timerPoll.stop();
  QDialog::reject();
}

CEngineerDlg::CpuTimes CEngineerDlg::ReadCpuTimes() const {
  // A clock given through SetCpuClock replaces both system readings.
  if (m_cpuClock) return m_cpuClock();
  CpuTimes t;
  timespec now{};
  // The monotonic clock is unaffected by changes to the system's date and time, which would
  // otherwise distort the interval in CpuUsage.
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened to 64 bits before the multiplication, which would overflow a 32-bit number after about
  // two seconds.
  t.now = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  rusage usage{};
  // Covers all threads of the process. If the call fails, the kernel and user times stay 0.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    t.kernel = static_cast<int64_t>(usage.ru_stime.tv_sec) * 1000000000 + usage.ru_stime.tv_usec * 1000;
    t.user = static_cast<int64_t>(usage.ru_utime.tv_sec) * 1000000000 + usage.ru_utime.tv_usec * 1000;
  }
  return t;
}

// The share of all processors used since the previous call: 20 ms busy within 50 ms on 4
// processors is 20 / 50 / 4 * 100 = 10 percent. Each call moves the baseline, so a second caller
// would shorten the interval measured by the first.
double CEngineerDlg::CpuUsage() {
  const CpuTimes now = ReadCpuTimes();
  const double busy = static_cast<double>(now.user - m_lastCpu.user) + static_cast<double>(now.kernel - m_lastCpu.kernel);
  const double wall = static_cast<double>(now.now - m_lastCpu.now);
  m_lastCpu = now;
  // Two readings at the same instant divide by 0; GraphValue then turns the non-finite result into
  // 0.
  return busy / wall / static_cast<double>(m_nProcessors) * 100.0;
}

void CEngineerDlg::OnTimer(int id) {
  if (id != TIMER_POLL) return;
  ZELNOR_FRAME_STATISTICS st{};
  // A negative result leaves the numbers, the meter and the five timing graphs as they were; only
  // the CPU graph advances.
  if (ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, &st) >= 0) {
    SetText(IDC_STATIC_TRANSFER_SIZE, QString::asprintf("%d", st.TransferSize));
    // The fraction is dropped from the sum, not from each part: 3.4 + 2.5 + 6.3 + 4.1 = 16.3 gives
    // 16. The work rate is then 62.5, and with 4 ms of extra time the frame rate is 1000 / 20 =
    // 50.
    const double work = std::trunc(st.CaptureTime + st.TranscodeTime + st.EncodeTime + st.TransferTime);
    // Replaces the core's own elapsed time, so the number shown agrees with the rates computed
    // from it.
    st.ElapsedTime = work;
    const double frameRate = 1000.0 / (work + st.ExtraTime + st.ExtraTime2);
    const double workRate = 1000.0 / work;
    // Rounded up so that a rate such as 0.2 counts as 1 and not as standstill. If all times are 0
    // the rate is infinite, becomes 0 here and takes the "0.0" branch.
    const unsigned frameRateUp = GraphValue(std::ceil(frameRate));
    if (frameRateUp != 0) {
      SetText(IDC_STATIC_FRAME_RATE, QString::asprintf("%0.1f", frameRate));
      m_FrameRateMeter.UpdateNeedle(this, frameRate);
    } else {
      SetText(IDC_STATIC_FRAME_RATE, QStringLiteral("0.0"));
      // A needle already at 0 is not updated again on every idle poll.
      if (m_FrameRateMeter.m_dValue != 0) m_FrameRateMeter.UpdateNeedle(this, 0.0);
    }
    m_FrameRateGraph.AddValues(frameRateUp, GraphValue(std::ceil(workRate)));

    SetText(IDC_STATIC_CAPTURE, Fixed2(st.CaptureTime));
    // The graph gets whole milliseconds, cut, while the text keeps two decimals: 7.9 is 7 in the
    // graph and "7.90" in the label.
    m_CaptureGraph.AddValue(GraphValue(st.CaptureTime));
    SetText(IDC_STATIC_TRANSCODE, Fixed2(st.TranscodeTime));
    m_TranscodeGraph.AddValue(GraphValue(st.TranscodeTime));
    SetText(IDC_STATIC_ENCODE, Fixed2(st.EncodeTime));
    m_EncodeGraph.AddValue(GraphValue(st.EncodeTime));
    SetText(IDC_STATIC_TRANSFER, Fixed2(st.TransferTime));
    m_TransferGraph.AddValue(GraphValue(st.TransferTime));
    SetText(IDC_STATIC_ELAPSED, Fixed2(st.ElapsedTime));
    SetText(IDC_STATIC_EXTRA, Fixed2(st.ExtraTime));
    SetText(IDC_STATIC_EXTRA2, Fixed2(st.ExtraTime2));
    SetText(IDC_STATIC_NORMALIZE_CNT, QString::asprintf("%d", st.NormalizeCnt));
    SetText(IDC_STATIC_QUEUE_CNT, QString::asprintf("%d", st.QueueCnt));
  }
  // Outside the test above, so CPU use is recorded even when the core gives no statistics.
  // Rounding up shows 0.3 percent as 1.
  m_CpuGraph.AddValue(GraphValue(std::ceil(CpuUsage())));
}

void CEngineerDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter p(this);
  // The meter is drawn with the dialog's own painter, in the rectangle of a label that stays
  // hidden, so it has to be repeated on every paint.
  m_FrameRateMeter.ShowMeter(p, PlaceholderRect(IDC_METER));
}
