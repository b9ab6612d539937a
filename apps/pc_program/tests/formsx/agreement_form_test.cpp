// The agreement form with its licence view (the web engine runs here): the view lives only
// while the form is on screen; the licence page beside the program, loaded once per showing and
// read back; a missing page; language changes left alone.
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineHistory>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "forms/agreement_form_dlg.h"
#include "forms/sub_form_collection.h"
#include "forms_test_util.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "skin/dialog_templates.h"

namespace {

using namespace forms_test;

constexpr char kLicenceTitle[] = "Zelnor PC Program End-User Licence Agreement";

QString BinDir() {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return bin ? QString::fromLocal8Bit(bin) + "/" : QString();
}

QString Sandbox() {
  const char* dir = std::getenv("ZELNOR_TEST_SANDBOX");
  return QString::fromLocal8Bit(dir ? dir : "/tmp");
}

// The web engine's waits: its helper process starts slowly under ASan on a loaded machine.
constexpr int kLoadMs = 60000;

// The program folder is the build's bin/, where the licence page is copied beside the program.
class AgreementForm : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    saved_ = theApp.m_strModulePath;
    theApp.m_strModulePath = BinDir();
    ASSERT_FALSE(theApp.m_strModulePath.isEmpty());
    parent_.resize(742, 445);
    forms_.m_rcPlacement = {189, 37, 731, 396};
  }
  void TearDown() override {
    forms_.RemoveAll();
    theApp.m_strModulePath = saved_;
    FormsTest::TearDown();
  }
  // The form as the main window makes it, shown, and its view's first load ended.
  CAgreementFormDlg* AddAndLoad(bool* ok) {
    if (!forms_.AddForm(IDD_AGREEMENT_FORM, nullptr, &parent_)) return nullptr;
    auto* form = qobject_cast<CAgreementFormDlg*>(forms_.m_arrForms.back());
    if (!form) return nullptr;
    parent_.show();
    forms_.ShowForm(static_cast<int>(forms_.m_arrForms.size()) - 1);
    if (!form->m_pLicenseview) return nullptr;
    // The load ends on a later turn of the event loop.
    QSignalSpy finished(form->m_pLicenseview, &QWebEngineView::loadFinished);
    if (finished.isEmpty() && !finished.wait(kLoadMs)) return nullptr;
    *ok = finished.takeFirst().at(0).toBool();
    return form;
  }
  static QUrl LicenceUrl(const QString& folder) { return QUrl::fromLocalFile(folder + "string/License.htm"); }

  CDialogSK parent_{nullptr};
  CSubFormCollection forms_;
  QString saved_;
};


// The view is there only while the form is on screen, in a window of its own over the form (a
// web view among the window's widgets would have Qt make that window anew), placed and focused;
// hiding the form, or the window that holds it (the main window going to the tray), deletes it.
TEST_F(AgreementForm, TheLicenceViewLivesWhileTheFormIsOnScreen) {
  ASSERT_TRUE(forms_.AddForm(IDD_AGREEMENT_FORM, nullptr, &parent_));
  auto* form = qobject_cast<CAgreementFormDlg*>(forms_.m_arrForms.at(0));
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->m_pLicenseview, nullptr) << "made with the hidden form";
  EXPECT_TRUE(parent_.findChildren<QWebEngineView*>().isEmpty());

  parent_.show();
  ASSERT_TRUE(forms_.ShowForm(0));
  const struct {
    const char* name;
    std::function<void()> hide;
    std::function<void()> show;
  } ways[] = {
      {"the form", [form] { form->hide(); }, [form] { form->show(); }},
      {"its window", [this] { parent_.hide(); }, [this] { parent_.show(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_NE(form->m_pLicenseview, nullptr);
    ASSERT_NE(form->m_pLicenseWindow, nullptr);
    EXPECT_EQ(form->m_pLicenseview->window(), form->m_pLicenseWindow);
    EXPECT_EQ(form->m_pLicenseWindow->Area(), form);
    EXPECT_EQ(form->m_pLicenseWindow->Frame()->parent(), parent_.windowHandle());
    EXPECT_TRUE(parent_.findChildren<QWebEngineView*>().isEmpty());
    EXPECT_EQ(zelnor::pc::GetDlgCtrlID(form->m_pLicenseview), IDC_EXPLORER_LICENSE);
    EXPECT_EQ(form->m_pLicenseview->geometry(), QRect(-3, -3, 547, 364));
    // Over the form, cut to it.
    EXPECT_EQ(form->m_pLicenseWindow->Frame()->geometry(), form->geometry());
    EXPECT_EQ(form->m_pLicenseWindow->geometry(), QRect(QPoint(0, 0), form->size()));
    EXPECT_TRUE(form->m_pLicenseview->isVisible());
    ASSERT_QT_WAIT(form->m_pLicenseview->hasFocus() || form->m_pLicenseview->focusProxy() ||
                       form->m_pLicenseview->isAncestorOf(QApplication::focusWidget()),
                   5000);
    QPointer<CExplorer_ga_info> view = form->m_pLicenseview;
    QPointer<CWebViewWindow> page = form->m_pLicenseWindow;
    way.hide();
    EXPECT_TRUE(view.isNull());
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(form->m_pLicenseview, nullptr);
    EXPECT_EQ(form->m_pLicenseWindow, nullptr);
    EXPECT_TRUE(form->HasWindow());
    // Shown again, the form gets a new view.
    way.show();
  }
  QPointer<CExplorer_ga_info> view = form->m_pLicenseview;
  ASSERT_FALSE(view.isNull());
  forms_.RemoveAll();
  EXPECT_TRUE(view.isNull());
}

// The build's own copy, and a folder whose name needs encoding in a URL.
TEST_F(AgreementForm, LoadsTheLicencePageBesideTheProgramOnceAndReadsItsTitle) {
  const QString odd = Sandbox() + "/Zelnor PC #1 100%/";
  std::filesystem::create_directories((odd + "string").toStdString());
  std::filesystem::copy_file((BinDir() + "string/License.htm").toStdString(),
                             (odd + "string/License.htm").toStdString(),
                             std::filesystem::copy_options::overwrite_existing);
  for (const QString& folder : {BinDir(), odd}) {
    SCOPED_TRACE(folder.toStdString());
    theApp.m_strModulePath = folder;
    bool ok = false;
    CAgreementFormDlg* form = AddAndLoad(&ok);
    ASSERT_NE(form, nullptr);
    CLicenseview* view = form->m_pLicenseview;
    EXPECT_TRUE(ok);
    EXPECT_EQ(view->url(), LicenceUrl(folder));
    EXPECT_EQ(view->GetLocationName(), kLicenceTitle);
    EXPECT_EQ(view->history()->count(), 1) << "one navigation";
    forms_.RemoveAll();
  }
}

TEST_F(AgreementForm, IgnoresLanguageChanges) {
  bool ok = false;
  CAgreementFormDlg* form = AddAndLoad(&ok);
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(ok);
  CLicenseview* view = form->m_pLicenseview;
  QSignalSpy started(view, &QWebEngineView::loadStarted);
  ASSERT_TRUE(GetAppStringTable().SetLanguage(1));
  ASSERT_TRUE(PostUmMessage(form, UM_CHANGE_LANGUAGE, 0, 0));
  QCoreApplication::sendPostedEvents(form);
  // A navigation the message started would show within this wait.
  EXPECT_FALSE(started.wait(500));
  EXPECT_EQ(view->history()->count(), 1);
  EXPECT_EQ(view->url(), LicenceUrl(BinDir()));
  EXPECT_EQ(view->GetLocationName(), kLicenceTitle);
}

TEST_F(AgreementForm, AMissingLicencePageShowsTheEnginesErrorPage) {
  const QString empty = Sandbox() + "/no licence/";
  std::filesystem::create_directories(empty.toStdString());
  theApp.m_strModulePath = empty;
  bool ok = true;
  CAgreementFormDlg* form = AddAndLoad(&ok);
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(form->m_pLicenseview->url(), LicenceUrl(empty));
  EXPECT_NE(form->m_pLicenseview->GetLocationName(), kLicenceTitle);
  // The form lives on: it can be hidden and shown again.
  form->OnFormDeactivate();
  form->OnFormActivate();
  EXPECT_TRUE(form->HasWindow());
}

// The form with the page drawn, for a person to look at.
TEST_F(AgreementForm, Screenshot) {
  bool ok = false;
  CAgreementFormDlg* form = AddAndLoad(&ok);
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(ok);
  QImage image;
  // The engine draws the loaded page in a frame of its own, after the load has ended; the page
  // lies in its window over the form.
  ASSERT_QT_WAIT(ShowsText(image = form->m_pLicenseWindow->grab().toImage()), kLoadMs);
  ASSERT_EQ(image.size(), QSize(542, 359));
  ASSERT_TRUE(image.save(QString::fromStdString(zelnor_test::ScreenshotPath("agreement_form.png"))));
  zelnor_test::WriteChecklist(
      "agreement_form.png",
      "- The licence page fills the form, white, no frame or scroll bar at the left or top.\n"
      "- Blue heading \"Zelnor PC Program End-User Licence Agreement\", then the first "
      "paragraphs and numbered sections in dark grey, wrapped to the width.\n"
      "- A vertical scroll bar at the right (the page is longer than the form).\n");
}

TEST_F(AgreementForm, WithoutAWindowNothingHappens) {
  CAgreementFormDlg form(nullptr);
  EXPECT_EQ(form.m_pLicenseview, nullptr);
  form.OnFormActivate();
  form.LayoutForm();
  form.NavigateLicense();
  EXPECT_FALSE(form.HasWindow());
}

}  // namespace
