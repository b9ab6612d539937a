/*
 * Signs the user in to a Google account, through a form and a modal browser dialog that the form
 * owns. The browser loads the authorization page and watches page titles; a success title yields a
 * code that is exchanged for a token, after which the form's doGoogleLogin refreshes the token,
 * obtains the e-mail address and passes both to the core. The form then waits, on a 30 second
 * timer, for GoogleLoginSuccess or GoogleLoginError. Automatic sign-in and a returning network
 * enter at doGoogleLogin without the browser. Both dialogs work on the application's one settings
 * record, which holds the token, the address and the network and login flags.
 */
#include "forms/google_form_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "shell/demo_output.h"
#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "controls/explorer_ga_info.h"
#include "forms/google_oauth.h"
#include "forms/google_token_json.h"
#include "forms/select_popup_dlg.h"
#include "http/http.h"
#include "launcher/launcher.h"
#include "main_dlg/main_dlg.h"
#include "net/net.h"
#include "shell/window_place.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"
#include "zelnorlib/zelnorlib.h"

namespace {

// Resource ids of the form's images; the buttons pair a normal image with a pressed one.
constexpr UINT kPngPanel = 223;
constexpr UINT kPngLogo = 180;
constexpr UINT kPngButton = 172;
constexpr UINT kPngButtonPressed = 171;
constexpr UINT kPngLogout = 227;
constexpr UINT kPngLogoutPressed = 226;
constexpr UINT kPngCheck = 225;
constexpr UINT kPngChecked = 224;
constexpr UINT kBmpBackground = 163;
// The sign-in browser's frame: the popups' title band, body and bottom edge, and the main
// window's close box.
constexpr UINT kPngBand = 176;
constexpr UINT kPngBody = 173;
constexpr UINT kPngBottom = 177;
constexpr UINT kPngClose = 139;
constexpr UINT kPngClosePressed = 138;
constexpr UINT kPngCloseHover = 137;
constexpr int kCloseBoxSize = 27;
// How long a result text stays before OnTimer clears it.
constexpr int kStatusMs = 5000;
// How long doGoogleLogin's request may stay unanswered before OnTimer signs out and reports an
// error.
constexpr int kLoginMs = 30000;
constexpr COLORREF kText = 0x262626;  // RGB (38, 38, 38)
constexpr int kBrowserWidth = 480;
constexpr int kBrowserHeight = 640;
constexpr size_t kEmailBuffer = 512;   // the core login's e-mail text with its zero
constexpr size_t kTokenBuffer = 1024;  // the core login's token text with its zero


// A reference to the application's own record: assigning a field changes it for every reader at
// once. The automatic login choice and the token are changed through the Update methods instead.
USER_SETTING_INFO& Setting() { return theApp.m_UserSetting.m_UserSetting; }

// Null when the resource does not load; the drawing code here accepts a null image and leaves its
// part out.
std::unique_ptr<CGdiPlusBitmapResource> Png(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  if (!image->Load(id)) return nullptr;
  return image;
}

void StyleText(CxStatic& text) {
  text.SetTextFont(AppFontFace(), 14, FW_SEMIBOLD);
  text.m_crCaption = kText;
  text.m_bSeeThrough = TRUE;
  // Adds the transparent flag to the styles the control already has instead of replacing them.
  zelnor::pc::SetWindowExStyle(&text, zelnor::pc::GetWindowExStyle(&text) | WS_EX_TRANSPARENT);
}

void StyleButton(CGdipButton& button, UINT normal, UINT pressed) {
  button.SetImages(normal);
  button.m_pImgPressed = Png(pressed);
  button.SetButtonFont(14, FALSE);
  button.m_crCaption = 0x333333;
  button.m_crCaptionChecked = 0x333333;
  button.m_crCaptionDisabled = 0x707070;
  button.m_nCaptionFormat = DT_CENTER;
}

// `image` stretched to `target` by its middle column: its left and right halves keep their
// width (the band's tile, the body's side lines), only the plain middle widens.
void DrawWidened(QPainter& p, const CGdiPlusBitmapResource* image, const QRect& target) {
  // A 101 pixel image on a 480 pixel target keeps 50 columns at the left and 51 at the right, and
  // its column 50 is stretched over the 379 between. On a 60 pixel target the left takes 50, the
  // right its last 10, and there is no middle. Heights are stretched as a whole.
  if (!image || !image->m_pBitmap || target.isEmpty()) return;
  const QImage& img = *image->m_pBitmap;
  const int iw = img.width(), ih = img.height(), tw = target.width();
  const int left = std::min(iw / 2, tw);
  const int right = std::min(iw - iw / 2, tw - left);
  p.drawImage(QRect(target.x(), target.y(), left, target.height()), img, QRect(0, 0, left, ih));
  if (right > 0) {
    // QRect::right() is the last column inside the rectangle, hence the + 1 to align the piece
    // with the edge.
    p.drawImage(QRect(target.right() + 1 - right, target.y(), right, target.height()), img,
                QRect(iw - right, 0, right, ih));
  }
  if (tw > left + right) {
    p.drawImage(QRect(target.x() + left, target.y(), tw - left - right, target.height()), img,
                QRect(left, 0, 1, ih));
  }
}

}  // namespace

// ---- The web view ----

namespace {

// The real browser behind the sign-in dialog's view interface. It reports each loaded document
// through m_onDocumentComplete and decides on certificates the web engine has rejected.
class WebSignInView final : public CGoogleSignInView {
 public:
  WebSignInView() {
    QObject::connect(&m_view, &CExplorer_ga_info::DocumentComplete, &m_view, [this](const QUrl&) {
      // Tested on each call because the callback is assigned only after construction, and DoModal
      // clears it again before the view is destroyed.
      if (m_onDocumentComplete) m_onDocumentComplete();
    });
    // Without a decision the engine refuses such a page, so this connection is what gives the CA
    // file its effect.
    QObject::connect(m_view.page(), &QWebEnginePage::certificateError, &m_view,
                     [](const QWebEngineCertificateError& error) { Judge(error); });
  }
  QWidget* Widget() override { return &m_view; }
  void Navigate(const QString& url) override { m_view.Navigate(url); }
  QString GetLocationName() const override { return m_view.GetLocationName(); }

 private:
  // The system's store has refused the chain: our own CA file may vouch for it, nothing else.
  static void Judge(QWebEngineCertificateError error) {
    // The error is taken by value because accepting and rejecting change the object, while the
    // signal hands over a const reference. Each path ends in exactly one of the two.
    const std::string caFile = zelnor::platform::http::EnvCaFile();
    const QString host = error.url().host();
    if (!caFile.empty()) {
      const QList<QSslCertificate> cas = QSslCertificate::fromPath(QString::fromStdString(caFile));
      if (!cas.isEmpty()) {
        // QSslCertificate::verify takes its root certificates from the default configuration, so
        // the CA file's certificates must be installed there before the check below.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(config);
        // The result is a list of errors. An empty one means that the chain leads to a known root
        // and that the certificate fits the host name.
        if (QSslCertificate::verify(error.certificateChain(), host).isEmpty()) {
          error.acceptCertificate();
          return;
        }
      }
    }
    DbgOut(DBG_GOOGLE, DBG_ERR, "CGoogleOAuthDlg::OnCertificateError", __LINE__, 1,
           L"certificate of %s refused: %s", host.toStdWString().c_str(), error.description().toStdWString().c_str());
    error.rejectCertificate();
  }

  // Held by value: the pointer from Widget() is valid only as long as this object, which DoModal
  // releases at its end.
  CExplorer_ga_info m_view;
};

// A function static, built at first use, shared by all sign-in dialogs. While it is empty DoModal
// uses the web view.
CGoogleOAuthDlg::ViewFactory& ViewFactoryRef() {
  static CGoogleOAuthDlg::ViewFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<CGoogleSignInView> MakeWebSignInView() { return std::make_unique<WebSignInView>(); }

// ---- The sign-in browser ----

CGoogleOAuthDlg::CGoogleOAuthDlg(CGoogleFormDlg* form) : CDialogSK(IDD_GOOGLE_OAUTH, nullptr), m_pGoogleForm(form) {
  // Not only for the window system: paintEvent draws this title in the band.
  setWindowTitle(QStringLiteral("Google Login"));
  // Through close() and so through closeEvent, which brings the form's buttons back up to date.
  connect(&m_btnClose, &QAbstractButton::clicked, this, [this] { close(); });
}

CGoogleOAuthDlg::~CGoogleOAuthDlg() {
  DestroyWindow();
  m_pView.reset();
}

// Takes effect at the next DoModal; a view already running is kept. An empty factory restores the
// web view.
void CGoogleOAuthDlg::SetViewFactory(ViewFactory factory) { ViewFactoryRef() = std::move(factory); }

// Runs one sign-in with a view of its own. The result is 1 after a success page, even if the login
// that followed failed, 3 when access was denied, and -1 when no view could be made. The view has
// to exist before the base call, because DoDataExchange and OnInitDialog use it.
int CGoogleOAuthDlg::DoModal() {
  const ViewFactory& factory = ViewFactoryRef();
  m_pView = factory ? factory() : MakeWebSignInView();
  if (!m_pView) return -1;
  m_pView->m_onDocumentComplete = [this] { OnDocumentComplete(); };
  // The form uses one dialog object for all its sign-ins, so the mark left by the previous run has
  // to go.
  m_bFinished = false;
  // Ahead of the skin's filter that swallows Esc (filters installed later run first).
  if (qApp) qApp->installEventFilter(this);
  const int result = CDialogSK::DoModal();
  // The filter sees the events of the whole application, so it is installed only while the dialog
  // runs.
  if (qApp) qApp->removeEventFilter(this);
  // The page and its web process go with the window.
  m_pView->m_onDocumentComplete = nullptr;
  m_pView.reset();
  return result;
}

void CGoogleOAuthDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  // The view exists only during DoModal, hence the test.
  if (m_pView) DDX_Control(IDC_EXPLORER_GOOGLE, *m_pView->Widget());
  DDX_Control(IDC_BUTTON_GOOGLE_OAUTH_CLOSE, m_btnClose);
}

BOOL CGoogleOAuthDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  m_bDragByBand = TRUE;
  m_nDragBandHeight = kTitleBandHeight;
  // The list would otherwise grow with each run of the reused dialog. The order of the ids is what
  // paintEvent relies on: 0 band, 1 body, 2 bottom.
  m_arrSkinImages.clear();
  for (UINT id : {kPngBand, kPngBody, kPngBottom}) m_arrSkinImages.push_back(Png(id));
  m_btnClose.SetImages(kPngClose);
  m_btnClose.m_pImgPressed = Png(kPngClosePressed);
  m_btnClose.m_pImgHover = Png(kPngCloseHover);
  // Centred on the main window, never off its top left nor off its screen. A screen with less
  // room than 480 x 640 (800 x 600) gets a smaller window: the page scrolls inside it.
  QWidget* wnd = theApp.GetMainWnd();
  const QRect main = wnd ? WindowFrame(wnd) : QRect();
  const QRect area = AvailableAreaOf(wnd);
  // An empty area means the screen is not known; the full size is used then.
  const QSize size = area.isEmpty() ? QSize(kBrowserWidth, kBrowserHeight)
                                    : QSize(std::min(kBrowserWidth, area.width()), std::min(kBrowserHeight, area.height()));
  // For a main window of 1000 x 700 at (100, 100) a 480 x 640 browser gets left = 100 + 260 = 360
  // and top = 100 + 30 = 130. FitInArea then has the last word on the position.
  const int left = std::max(1, main.left() + (main.width() - size.width()) / 2);
  const int top = std::max(1, main.top() + (main.height() - size.height()) / 2);
  setGeometry(FitInArea(QRect(QPoint(left, top), size), area));
  PlaceControls();
  if (m_pView) {
    const std::string url = CGoogleOAuth::buildAuthorizationUrl(CGoogleOAuth::DefaultScopes());
    const QString address = QString::fromLatin1(url.data(), static_cast<qsizetype>(url.size()));
    // Starts the sign-in: when the page has loaded, the view calls OnDocumentComplete.
    m_pView->Navigate(address);
    DemoLine(QStringLiteral("google: the sign-in browser opens ") + address);
  }
  return TRUE;
}

// Runs after each loaded page and judges it by its title alone. A title with neither marker, such
// as that of a page asking for a password, leaves the browser open for the next one.
void CGoogleOAuthDlg::OnDocumentComplete() {
  static constexpr char kFn[] = "CGoogleOAuthDlg::OnDocumentComplete";
  // Loading about:blank below completes a document as well, so m_bFinished makes sure that a
  // sign-in is concluded only once.
  if (!m_pView || m_bFinished) return;
  const QString title = m_pView->GetLocationName();
  if (DemoEnabled()) {
    DemoLine(QStringLiteral("google: the sign-in browser shows \"") + title + QStringLiteral("\""));
    // A page that stays is drawn a moment after it has loaded.
    QTimer::singleShot(500, this, [this] {
      // The dialog may have been closed during the half second.
      if (isVisible()) DemoScreenshot(this, QStringLiteral("google-browser"), true);
    });
  }
  if (title.contains(QStringLiteral("Success code"))) {
    m_bFinished = true;
    m_pView->Navigate(QStringLiteral("about:blank"));
    // The code is the piece after the first '=': "Success code=abc" splits into "Success code" and
    // "abc". Without a second piece the exchange receives an empty string, not a null pointer.
    const QStringList pieces = title.split(QLatin1Char('='), Qt::SkipEmptyParts);
    const QByteArray code = pieces.size() > 1 ? pieces[1].toUtf8() : QByteArray();
    if (!CGoogleOAuth::exchangeAuthorizationCodeForAccessToken(code.constData())) {
      DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to run exchangeAuthorizationCodeForAccessToken");
      CGoogleOAuth::logoutGoogleAccount();
    }
    // A true result means only that the core has taken the request; the form's timer and status
    // text then follow the outcome after this dialog has closed.
    if (!m_pGoogleForm || !m_pGoogleForm->doGoogleLogin()) {
      DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to run doGoogleLogin");
      CGoogleOAuth::logoutGoogleAccount();
    }
    done(1);
  } else if (title.contains(QStringLiteral("access_denied"))) {
    m_bFinished = true;
    // The form disabled Login before opening the browser; this enables it again if the network is
    // there.
    if (m_pGoogleForm) m_pGoogleForm->UpdateControlState();
    m_pView->Navigate(QStringLiteral("about:blank"));
    CGoogleOAuth::logoutGoogleAccount();
    done(3);
  }
}

void CGoogleOAuthDlg::OnClose() {
  // Login back as the form's state has it: not while the network is gone.
  if (m_pGoogleForm) m_pGoogleForm->UpdateControlState();
}

void CGoogleOAuthDlg::closeEvent(QCloseEvent* event) {
  OnClose();
  CDialogSK::closeEvent(event);  // ends the dialog as cancelled
}

// Used by OnInitDialog and by each later resize, so the layout depends on nothing but the current
// size.
void CGoogleOAuthDlg::PlaceControls() {
  // The browser 10 pixels inside the area under the band, the close box at the band's right.
  if (m_pView) {
    // At a width of 480 the page gets 460, a margin of 10 on both sides. The lower bound of 0
    // keeps a very small window from producing negative sizes.
    m_pView->Widget()->setGeometry(10, kTitleBandHeight + 10, std::max(0, width() - 20),
                                   std::max(0, height() - kTitleBandHeight - 20));
  }
  // At a width of 480 the box starts at 480 - 10 - 27 = 443, and vertically it is centred in the
  // band.
  m_btnClose.setGeometry(width() - 10 - kCloseBoxSize, (kTitleBandHeight - kCloseBoxSize) / 2, kCloseBoxSize,
                         kCloseBoxSize);
  // Kept above the other children, so that none of them can cover it.
  m_btnClose.raise();
}

void CGoogleOAuthDlg::resizeEvent(QResizeEvent* event) {
  CDialogSK::resizeEvent(event);
  // The window's shape is a mask of fixed size, so it has to be rebuilt for each new size.
  setMask(PopupWindowRegion(width() + 1, height() + 1));
  // A resize can arrive before the window has its controls; OnInitDialog places them itself in
  // that case.
  if (HasWindow()) PlaceControls();
}

void CGoogleOAuthDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  // Band, body and bottom edge as the popups have them, widened to the window.
  const int w = width(), h = height();
  // Gives null for an index beyond the list as well as for an image that did not load. DrawWidened
  // then draws nothing and the white ground remains.
  const auto image = [this](size_t i) {
    return i < m_arrSkinImages.size() ? m_arrSkinImages[i].get() : nullptr;
  };
  const CGdiPlusBitmapResource* bottom = image(2);
  // Limited to the space below the band, so the bottom edge cannot run into the title in a very
  // low window.
  const int bottomHeight = bottom ? std::min(bottom->GetHeight(), std::max(0, h - kTitleBandHeight)) : 0;
  DrawWidened(p, image(0), QRect(0, 0, w, kTitleBandHeight));
  DrawWidened(p, image(1), QRect(0, kTitleBandHeight, w, h - kTitleBandHeight - bottomHeight));
  DrawWidened(p, bottom, QRect(0, h - bottomHeight, w, bottomHeight));
  // The title's room ends 8 pixels left of the close box, so PlaceControls must have placed the
  // box first.
  DrawPopupTitle(p, windowTitle(), m_btnClose.x() - 8);
}

// Closes the dialog on Esc wherever the focus is inside it, the page included. The filter is
// installed on the application, so events of other windows arrive too and have to be told apart by
// the ancestor test. Returning true keeps the key from the skin's filter and from the page.
bool CGoogleOAuthDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && isVisible() && (widget == this || isAncestorOf(widget))) {
      close();
      return true;
    }
  }
  return CDialogSK::eventFilter(watched, event);
}

// ---- The form ----

CGoogleFormDlg::CGoogleFormDlg(QWidget*) : CDialogSK(IDD_GOOGLE_FORM, nullptr) {
  // Null when memory runs out instead of an exception, which is why the pointer is tested before
  // use.
  m_pOAuthDlg = new (std::nothrow) CGoogleOAuthDlg(this);
  connect(&m_btnLogin, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleLogin(); });
  connect(&m_btnLogout, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleLogout(); });
  connect(&m_btnCreateAccount, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleCreateaccount(); });
  connect(&m_btnAutoCheck, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleAutocheck(); });
  // Both timers fire once per start and share OnTimer, which tells them apart by id.
  m_timerStatus.setSingleShot(true);
  m_timerStatus.setInterval(kStatusMs);
  connect(&m_timerStatus, &QTimer::timeout, this, [this] { OnTimer(kGoogleStatusTimer); });
  m_timerLogin.setSingleShot(true);
  m_timerLogin.setInterval(kLoginMs);
  connect(&m_timerLogin, &QTimer::timeout, this, [this] { OnTimer(kGoogleLoginTimer); });
}

// The timers stop first, so that no handler runs during the teardown. The browser dialog goes
// before the window because it holds a pointer back to this form.
CGoogleFormDlg::~CGoogleFormDlg() {
  m_timerStatus.stop();
  m_timerLogin.stop();
  delete m_pOAuthDlg;
  m_pOAuthDlg = nullptr;
  DestroyWindow();
}

void CGoogleFormDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDC_STATIC_GOOGLE_DESCRIPTION, m_stcDescription);
  DDX_Control(IDC_STATIC_GOOGLE_STATUS, m_stcStatus);
  DDX_Control(IDC_STATIC_GOOGLE_AUTOLOGIN, m_stcAutoLogin);
  DDX_Control(IDC_BUTTON_GOOGLE_AUTOCHECK, m_btnAutoCheck);
  DDX_Control(IDC_BUTTON_GOOGLE_CREATEACCOUNT, m_btnCreateAccount);
  DDX_Control(IDC_BUTTON_GOOGLE_LOGIN, m_btnLogin);
  DDX_Control(IDC_BUTTON_GOOGLE_LOGOUT, m_btnLogout);
}

BOOL CGoogleFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  SetBackgroundBitmap(kBmpBackground);

  m_imgPanel.Create(QRect(22, 23, 0, 0), this);
  m_imgPanel.SetImage(kPngPanel);
  // Created after the template's controls, the panel would lie on top of them if it were not
  // lowered.
  m_imgPanel.lower();
  m_imgLogo.Create(QRect(35, 40, 0, 0), this);
  m_imgLogo.SetImage(kPngLogo);

  StyleText(m_stcDescription);
  StyleText(m_stcStatus);
  StyleText(m_stcAutoLogin);
  m_stcAutoLogin.resize(150, 65);

  m_btnAutoCheck.SetImages(kPngCheck);
  m_btnAutoCheck.m_pImgAlternate = Png(kPngChecked);
  // Only a stored 1 ticks the box; any other value counts as off.
  m_btnAutoCheck.m_bChecked = Setting().GoogleAutoLogin == 1 ? TRUE : FALSE;
  StyleButton(m_btnCreateAccount, kPngButton, kPngButtonPressed);
  StyleButton(m_btnLogin, kPngButton, kPngButtonPressed);
  StyleButton(m_btnLogout, kPngLogout, kPngLogoutPressed);
  // Logout sits where login is and stays hidden until signed in.
  m_btnLogout.move(m_btnLogin.pos());
  m_btnLogout.hide();
  m_btnLogin.show();

  // Enter and Esc for the form and its controls, ahead of the skin's filter that swallows them
  // (filters installed later run first).
  if (qApp) qApp->installEventFilter(this);

  // A login does not outlast the program: whatever the settings held, the form starts signed out.
  Setting().GoogleLoggedIn = 0;
  // Nothing of the network yet: StartAutoLogin is the first to read it.
  SetTexts();
  return TRUE;
}

void CGoogleFormDlg::OnFormActivate() {
  UpdateControlState();
  if (DemoEnabled()) {
    // Once the form shows: where a user would click.
    QTimer::singleShot(300, this, [this] {
      // The user may have left the form, or signed in, within the 300 ms.
      if (!isVisible() || !m_btnLogin.isVisible()) return;
      const QPoint check = m_btnAutoCheck.mapToGlobal(m_btnAutoCheck.rect().center());
      DemoLine(QStringLiteral("google: Sign in automatically check at %1,%2").arg(check.x()).arg(check.y()));
      const QPoint at = m_btnLogin.mapToGlobal(m_btnLogin.rect().center());
      DemoLine(QStringLiteral("google: Login button at %1,%2%3")
                   .arg(at.x())
                   .arg(at.y())
                   .arg(m_btnLogin.isEnabled() ? QString() : QStringLiteral(" (disabled: no network)")));
      DemoScreenshot(window(), QStringLiteral("google-form"));
    });
  }
}

LRESULT CGoogleFormDlg::OnUserMessage(CUmEvent& message) {
  switch (message.Message()) {
    case UM_CHANGE_LANGUAGE:
      return OnUmChangeLanguage(message.WParam(), message.LParam());
    case UM_NETWORK_CHANGED:
      return OnUmNetworkChanged(message.WParam(), message.LParam());
    default:
      return CDialogSK::OnUserMessage(message);
  }
}

LRESULT CGoogleFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  UpdateTexts();
  return 0;
}

// SetTexts empties the status line, and ShowNetworkState puts the offline text back in the new
// language. The emptying matters: ShowNetworkState recognises its own text by comparing it with
// the current language's string, so one left in the old language would not be found and cleared.
void CGoogleFormDlg::UpdateTexts() {
  SetTexts();
  ShowNetworkState();
}

void CGoogleFormDlg::SetTexts() {
  m_stcDescription.SetText(AppString("T00202"));
  m_stcAutoLogin.SetText(AppString("T00190"));
  m_btnCreateAccount.setText(AppString("T00196"));
  m_btnLogin.setText(AppString("T00191"));
  m_btnLogout.setText(AppString("T00192"));
  m_stcStatus.SetText(QString());
}

// Brings the buttons and the offline text in line with NetworkConnected. Callers set the flags
// first and call this last.
void CGoogleFormDlg::UpdateControlState() {
  const bool online = Setting().NetworkConnected == 1;
  m_btnLogin.setEnabled(online);
  m_btnCreateAccount.setEnabled(online);
  ShowNetworkState();
}

void CGoogleFormDlg::ShowNetworkState() {
  // The buttons' disabled look is faint: the text tells why nothing can be done. A result
  // shown for its 5 s and the waiting text keep their place.
  const QString noNetwork = AppString("T00194");
  if (Setting().NetworkConnected != 1) {
    // An active timer means that a result or the waiting text is on show, which is not
    // overwritten. The comparison keeps the same text from being set and logged again on each
    // call.
    if (!m_timerStatus.isActive() && !m_timerLogin.isActive() && m_stcStatus.WindowText() != noNetwork) {
      m_stcStatus.SetText(noNetwork);
      DemoLine(QStringLiteral("google: status \"") + noNetwork + QStringLiteral("\""));
    }
  } else if (m_stcStatus.WindowText() == noNetwork) {
    // Only the offline text is removed when the network is back; other messages stay.
    m_stcStatus.SetText(QString());
  }
}

// Shows a string table entry for 5 seconds. Starting a running timer restarts it, so a newer
// message gets its full time.
void CGoogleFormDlg::ShowStatus(const char* key) {
  m_stcStatus.SetText(AppString(key));
  DemoLine(QStringLiteral("google: status \"") + AppString(key) + QStringLiteral("\""));
  m_timerStatus.start();
}

bool CGoogleFormDlg::TimerActive(int nIDEvent) const {
  if (nIDEvent == kGoogleStatusTimer) return m_timerStatus.isActive();
  if (nIDEvent == kGoogleLoginTimer) return m_timerLogin.isActive();
  return false;
}

void CGoogleFormDlg::OnTimer(int nIDEvent) {
  if (nIDEvent == kGoogleStatusTimer) {
    // The timer must be inactive and the line empty before ShowNetworkState, which leaves the
    // status alone while a timer runs. Offline, the "no network" text returns here after a result
    // has had its time.
    m_timerStatus.stop();
    m_stcStatus.SetText(QString());
    ShowNetworkState();
  } else if (nIDEvent == kGoogleLoginTimer) {
    // No answer from the core: sign out everywhere and forget the token.
    m_timerLogin.stop();
    // Signs out of the core and clears the stored token; GoogleLoginError then puts up the failure
    // text and resets the state.
    OnBnClickedButtonGoogleLogout();
    GoogleLoginError();
  }
}

// The start of the form's network and login state: reads the connection, then signs in with the
// saved account if the user chose that. No browser is opened here; without a saved address or
// token the form simply waits for the Login button.
void CGoogleFormDlg::StartAutoLogin() {
  USER_SETTING_INFO& s = Setting();
  s.NetworkConnected = zelnor::platform::net::InternetGetConnectedState() ? 1 : 0;
  s.GoogleLoggedIn = 0;
  UpdateControlState();
  if (s.GoogleAutoLogin != 1) return;
  m_btnAutoCheck.m_bChecked = TRUE;
  theApp.m_UserSetting.UpdateGoogleAutoLogin(1);
  m_btnAutoCheck.repaint();
  // Both are zero-terminated arrays, so a first element of 0 means nothing is saved.
  if (s.GoogleEmail[0] != 0 && s.GoogleAccessTokenInfo[0] != 0) doGoogleLogin();
}

void CGoogleFormDlg::OnBnClickedButtonGoogleLogin() {
  DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleLogin", __LINE__, 1, L"Clicked Google Login Button");
  // Signed in already: the core would take no second login and the time-out would then sign
  // the account out.
  if (Setting().GoogleLoggedIn == 1) {
    DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleLogin", __LINE__, 1,
           L"Google account is logged in already. no sign-in");
    return;
  }
  // Offline Google's page cannot load: the user is told so instead of a browser that fails.
  if (Setting().NetworkConnected != 1) {
    DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleLogin", __LINE__, 1,
           L"no network, no sign-in");
    // Ends a result text still on show, since ShowNetworkState would otherwise leave it and the
    // press would seem unanswered.
    m_timerStatus.stop();
    ShowNetworkState();
    return;
  }
  // Disabled for as long as the modal browser runs, and so before the blocking call.
  m_btnLogin.setEnabled(false);
  if (m_pOAuthDlg) m_pOAuthDlg->DoModal();  // the browser re-enables login when refused or closed
}

// Asks the core to sign out and clears the token from the settings. The buttons and the login flag
// are left to GoogleLogoutSuccess or GoogleLogoutError. OnTimer uses it too, when a login gets no
// answer.
void CGoogleFormDlg::OnBnClickedButtonGoogleLogout() {
  DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleLogout", __LINE__, 1, L"Clicked Google Logout button");
  ZelnorLibGoogleLogout();
  CGoogleOAuth::logoutGoogleAccount();
  theApp.m_UserSetting.UpdateGoogleAccessToken(u"");
}

void CGoogleFormDlg::GoogleLoginSuccess() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLoginSuccess", __LINE__, 1, L"[GoogleLoginSuccess] Google Login success\n");
  // Stopped first, or the time-out would sign the account out again 30 seconds after the request.
  m_timerLogin.stop();
  ShowStatus("T00203");
  // Login is still disabled from doGoogleLogin when it is hidden; UpdateControlState enables it
  // again at logout.
  m_btnLogin.hide();
  m_btnLogout.show();
  Setting().GoogleLoggedIn = 1;
  if (DemoEnabled()) {
    DemoLine(QStringLiteral("google: signed in as ") + QString::fromUtf16(Setting().GoogleEmail));
    QTimer::singleShot(300, this, [this] {
      if (isVisible()) DemoScreenshot(window(), QStringLiteral("google-signed-in"));
    });
  }
}

void CGoogleFormDlg::GoogleLoginError() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLoginError", __LINE__, 1, L"[GoogleLoginError] Google Login error\n");
  // Set before the logout request, so that GoogleLogoutSuccess leaves the failure text standing
  // instead of replacing it with its own message.
  m_bErrorLogout = 1;
  m_timerLogin.stop();
  ZelnorLibGoogleLogout();
  Setting().GoogleLoggedIn = 0;
  DemoLine(QStringLiteral("google: the sign-in failed"));
  ShowStatus("T00195");
  // After the flags are final: enables Login again, if online, for another try.
  UpdateControlState();
}

void CGoogleFormDlg::GoogleLogoutSuccess() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLogoutSuccess", __LINE__, 1,
         L"[GoogleLogoutSuccess] Google Logout success\n");
  m_btnLogout.hide();
  m_btnLogin.show();
  // A logout that only cleans up after a failed login shows no message of its own. The mark holds
  // for one logout and is cleared right after.
  if (m_bErrorLogout == 0) ShowStatus("T00204");
  m_bErrorLogout = 0;
  Setting().GoogleLoggedIn = 0;
  UpdateControlState();
}

void CGoogleFormDlg::GoogleLogoutError() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLogoutError", __LINE__, 1, L"[GoogleLogoutError] Google Logout Error\n");
  m_btnLogout.hide();
  m_btnLogin.show();
  Setting().GoogleLoggedIn = 0;
  // Offline the stored token is kept, so that OnUmNetworkChanged can sign in with it once the
  // network returns.
  if (Setting().NetworkConnected == 1) theApp.m_UserSetting.UpdateGoogleAccessToken(u"");
  UpdateControlState();
}

// Takes the new state from lParam, 1 being online. Coming online signs in with the saved account
// when automatic login is on, and shows the Login button when it is off; someone already signed in
// is left alone. Going offline signs out of the core but keeps the stored token for the next
// connection.
LRESULT CGoogleFormDlg::OnUmNetworkChanged(WPARAM, LPARAM lParam) {
  USER_SETTING_INFO& s = Setting();
  s.NetworkConnected = static_cast<int32_t>(lParam);
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::OnUmNetworkChanged", __LINE__, 1,
         L"google network state = %d, autologin = %d, islogin %d", s.NetworkConnected, s.GoogleAutoLogin,
         s.GoogleLoggedIn);
  if (lParam == 1) {
    if (s.GoogleLoggedIn != 1) {
      if (s.GoogleAutoLogin == 1) {
        if (s.GoogleEmail[0] != 0 && s.GoogleAccessTokenInfo[0] != 0) doGoogleLogin();
      } else if (s.GoogleAutoLogin == 0) {
        m_btnLogin.show();
        m_btnLogout.hide();
        s.GoogleLoggedIn = 0;
      }
    }
  } else {
    ZelnorLibGoogleLogout();
    DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::OnUmNetworkChanged", __LINE__, 1,
           L"NETWORK_UNAVAILABLE : disalbe all controls");
  }
  UpdateControlState();
  return 0;
}

// Signs in with the token record in the settings: refresh it, read the access token, obtain the
// e-mail address, hand both to the core. True means the request is under way, not that the user is
// signed in. Failures up to the address only log and return false, leaving the reaction to the
// caller; a refusal from the size check or the core also runs GoogleLoginError.
bool CGoogleFormDlg::doGoogleLogin() {
  static constexpr char kFn[] = "CGoogleFormDlg::doGoogleLogin";
  picojson::value record;
  std::string error;
  if (!google_json::Parse(Setting().GoogleAccessTokenInfo, &record, &error)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to parse AccessTokenInfo. errmsg %hs", error.c_str());
    return false;
  }
  if (!CGoogleOAuth::tryRefreshToken(record)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to refreshToken");
    return false;
  }
  // A refresh has replaced the stored record.
  if (!google_json::Parse(Setting().GoogleAccessTokenInfo, &record, &error)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to parse AccessTokenInfo. errmsg %hs", error.c_str());
    return false;
  }
  std::string accessToken;
  if (!google_json::StringMember(record, "access_token", &accessToken)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to parse AccessTokenInfo. errmsg %hs",
           "access_token is not a string");
    return false;
  }
  // The address does not come back through the call; it is read from the settings afterwards.
  if (!CGoogleOAuth::exchangeAccessTokenForEmail(accessToken)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Failed to exchange AccessToken->Mail");
    return false;
  }
  const QByteArray email = QString::fromUtf16(Setting().GoogleEmail).toUtf8();
  // The sizes include the closing zero, so at most 511 bytes of address and 1023 of token pass.
  // The address is measured after conversion to UTF-8, where one character can take several bytes.
  if (static_cast<size_t>(email.size()) >= kEmailBuffer || accessToken.size() >= kTokenBuffer) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Email (%d bytes) or AccessToken (%d bytes) too long",
           static_cast<int>(email.size()), static_cast<int>(accessToken.size()));
    GoogleLoginError();
    return false;
  }
  const int rc = ZelnorLibGoogleOAuth2Login(email.constData(), accessToken.c_str());
  // Any value but 0 means the request was not taken; no answer would follow, so the failure is
  // reported at once.
  if (rc != 0) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"ZelnorLibGoogleOAuth2Login failed (%d)", rc);
    GoogleLoginError();
    return false;
  }
  // A status timer still running from an earlier message would clear the waiting text set below.
  m_timerStatus.stop();
  m_btnLogin.setEnabled(false);
  m_stcStatus.SetText(AppString("T00321"));
  DemoLine(QStringLiteral("google: status \"") + AppString("T00321") + QStringLiteral("\", the core signs in as ") +
           QString::fromUtf8(email));
  // Started only after the core has taken the request. GoogleLoginSuccess and GoogleLoginError
  // stop it; otherwise OnTimer treats the login as failed.
  m_timerLogin.start();
  return true;
}

void CGoogleFormDlg::OnBnClickedButtonGoogleCreateaccount() {
  DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleCreateaccount", __LINE__, 1,
         L"Clicked Create Google Account Button");
  zelnor::platform::launcher::Open(CGoogleOAuth::SignupUrl());
}

// Flips the box by hand and saves the choice at once. Ticking it does not sign in: the setting is
// read by StartAutoLogin and when the network returns.
void CGoogleFormDlg::OnBnClickedButtonGoogleAutocheck() {
  static constexpr char kFn[] = "CGoogleFormDlg::OnBnClickedButtonGoogleAutocheck";
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Clicked Google AutoLogin CheckBox");
  if (!m_btnAutoCheck.m_bChecked) {
    m_btnAutoCheck.m_bChecked = TRUE;
    theApp.m_UserSetting.UpdateGoogleAutoLogin(1);
    DbgOut(DBG_GENERAL, DBG_TRACE, kFn, __LINE__, 1, L"[OnBnClickedButtonGoogleAutocheck] OFF -> ON \n");
  } else {
    m_btnAutoCheck.m_bChecked = FALSE;
    theApp.m_UserSetting.UpdateGoogleAutoLogin(0);
    DbgOut(DBG_GENERAL, DBG_TRACE, kFn, __LINE__, 1, L"[OnBnClickedButtonGoogleAutocheck] ON -> OFF \n");
  }
  m_btnAutoCheck.update();
}

void CGoogleFormDlg::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    event->accept();
    // Calls the handler directly, so Enter works even while the button is disabled; the handler
    // itself turns away a user who is signed in or offline.
    OnBnClickedButtonGoogleLogin();
    return;
  }
  if (key == Qt::Key_Escape) {
    // Esc is taken and nothing done, so the key cannot dismiss the form.
    event->accept();
    return;
  }
  CDialogSK::keyPressEvent(event);
}

bool CGoogleFormDlg::eventFilter(QObject* watched, QEvent* event) {
  // A disabled button gets no click: offline the press on login is answered all the same.
  if (event->type() == QEvent::MouseButtonPress && watched == &m_btnLogin && !m_btnLogin.isEnabled() &&
      Setting().NetworkConnected != 1 && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // The handler finds the network missing and shows the offline text; no browser opens.
    OnBnClickedButtonGoogleLogin();
    return true;
  }
  // Enter and Esc on the form or one of its controls are the form's, whichever has the focus.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // The filter receives the keys of the whole application, so only those meant for this form or
    // its children are taken. Returning true ends their handling here, and a focused button does
    // not react to Enter a second time.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) && widget &&
        (widget == this || isAncestorOf(widget))) {
      keyPressEvent(key);
      return true;
    }
  }
  return CDialogSK::eventFilter(watched, event);
}
