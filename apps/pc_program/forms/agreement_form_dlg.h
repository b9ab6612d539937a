// The agreement sub-form (dialog 151, index 5) with its licence browser.
#pragma once

#include "controls/explorer_ga_info.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr int IDC_EXPLORER_LICENSE = 1024;

// The licence page beside the program, relative to its folder.
inline constexpr char kLicensePage[] = "string/License.htm";
// The browser's place in the form: 3 pixels beyond its left and top edges.
inline constexpr QRect kLicenseViewRect{-3, -3, 547, 364};

// The browser of the agreement form: a web view with nothing of its own.
class CLicenseview : public CExplorer_ga_info {
  Q_OBJECT

 public:
  explicit CLicenseview(QWidget* parent = nullptr) : CExplorer_ga_info(parent) {}
};

class CAgreementFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CAgreementFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CAgreementFormDlg() override;

  BOOL OnInitDialog() override;
  void LayoutForm() override;
  void OnFormActivate() override;
  // Loads the licence page beside the program once; a missing page shows the web engine's
  // own error page. Language changes leave it as it is.
  void NavigateLicense();

  // The licence view (control 1024) while the form is on screen: made and loaded when the form
  // shows, deleted when it hides (the web engine then rests). It lies in a native window of its
  // own over the form (m_pLicenseWindow, which owns it), so that the main window keeps its X
  // window and draws without OpenGL. Null otherwise.
  CLicenseview* m_pLicenseview = nullptr;
  CWebViewWindow* m_pLicenseWindow = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void OpenLicenseView();
  void CloseLicenseView();
};
