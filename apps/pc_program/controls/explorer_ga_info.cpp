#include "controls/explorer_ga_info.h"

#include "dbgout/dbgout.h"

CExplorer_ga_info::CExplorer_ga_info(QWidget* parent) : QWebEngineView(parent) {
  connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
    if (!ok) {
      DbgOut(DBG_UI, DBG_WARN, "CExplorer_ga_info::OnLoadFinished", __LINE__, 0,
             L"load of %hs failed", url().toString().toUtf8().constData());
    }
    emit DocumentComplete(url());
  });
}

CExplorer_ga_info::~CExplorer_ga_info() = default;

void CExplorer_ga_info::Navigate(const QString& url) { load(QUrl(url)); }

QString CExplorer_ga_info::GetLocationName() const { return title(); }
