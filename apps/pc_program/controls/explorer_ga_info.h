// A web page inside the program's windows (the sign-in browser, the usage pages): Navigate
// loads an address, GetLocationName gives the page title, DocumentComplete follows every load.
// GUI thread only. Running as root needs QTWEBENGINE_DISABLE_SANDBOX=1 before the
// QApplication is made.
#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineView>

class QWidget;

class CExplorer_ga_info : public QWebEngineView {
  Q_OBJECT

 public:
  explicit CExplorer_ga_info(QWidget* parent = nullptr);
  ~CExplorer_ga_info() override;

  // The address is used as it is given, not guessed at.
  void Navigate(const QString& url);
  QString GetLocationName() const;

 signals:
  // A load ended (successfully or not); `url` is the page's address.
  void DocumentComplete(const QUrl& url);
};

// A window that has shown a web view composes all its painting through OpenGL from then on,
// even after the view is gone: Qt picks the surface when it makes the native window. Once no
// web view is left in `window` (a top-level), this makes its native window again, a raster
// one, on the next turn of the event loop. Nothing happens while a web view is still there.
void ReleaseWebComposition(QWidget* window);
