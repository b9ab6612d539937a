// A scripted sign-in view for the Google form's tests: it records where it was sent, and the
// test sets the page title and fires the "page loaded" event the web view would.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "forms/google_form_dlg.h"

namespace google_test {

class ScriptedView final : public CGoogleSignInView {
 public:
  QWidget* Widget() override { return &m_widget; }
  void Navigate(const QString& url) override { Navigations().push_back(url); }
  QString GetLocationName() const override { return m_title; }
  void Fire(const QString& title) {
    m_title = title;
    if (m_onDocumentComplete) m_onDocumentComplete();
  }

  // Every address a view was sent to since the last UseScriptedViews.
  static std::vector<QString>& Navigations() {
    static std::vector<QString> urls;
    return urls;
  }

 private:
  QWidget m_widget;
  QString m_title;
};

// From now on the sign-in browser gets scripted views; the destructor puts the web view back.
struct UseScriptedViews {
  UseScriptedViews() {
    ScriptedView::Navigations().clear();
    CGoogleOAuthDlg::SetViewFactory([] { return std::make_unique<ScriptedView>(); });
  }
  ~UseScriptedViews() { CGoogleOAuthDlg::SetViewFactory(nullptr); }
};

// Runs `act` on the sign-in browser once its modal loop runs; when `act` leaves it open, it
// is closed with its close box afterwards so the test goes on.
inline void WhenBrowserShown(std::function<void(CGoogleOAuthDlg&, ScriptedView&)> act) {
  QTimer::singleShot(0, [act] {
    auto* dlg = qobject_cast<CGoogleOAuthDlg*>(QApplication::activeModalWidget());
    if (!dlg || !dlg->View()) {
      ADD_FAILURE() << "no sign-in browser open";
      return;
    }
    act(*dlg, *static_cast<ScriptedView*>(dlg->View()));
    if (QApplication::activeModalWidget() == dlg) dlg->close();
  });
}

}  // namespace google_test
