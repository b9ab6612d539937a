// CZelnorPCProgramApp's update information: the newest version for this Windows version, the
// installer's address and the per-language summaries, from the update document.
#include <QString>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "installer_download.h"
#include "net/net.h"
#include "update_xml_parser.h"

// Fills the update members one after another and returns FALSE at the first thing missing, leaving
// those already set as they are. For example, a document with a version but no address leaves the
// new m_strServerVersion beside the m_strInstallerLocation from before the call.
BOOL CZelnorPCProgramApp::GatherUpdateXML() {
  // GetUpdateSummaries appends, so without this a second call would list every summary twice.
  for (auto& summaries : m_arrUpdateSummary) summaries.clear();
  m_strServerVersion = QStringLiteral("0.0.0.0");
  if (!zelnor::platform::net::InternetGetConnectedState()) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramApp::GatherUpdateXML", __LINE__, 1,
           L"[GatherUpdateXML]error: Network Disconnect.");
    return FALSE;
  }
  CUpdateXmlParser parser;
  if (!parser.m_bInit) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramApp::GatherUpdateXML", __LINE__, 1,
           L"UpdateXmlParser is not initialized properly.");
    return FALSE;
  }
  const std::string version =
      parser.ZelnorUpdateInfo().Info("OSName", "windows").SelectOsVersion(m_osMajor, m_osMinor).GetVersion();
  if (version.empty()) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramApp::GatherUpdateXML", __LINE__, 1, L"failed to get Version string.");
    return FALSE;
  }
  m_strServerVersion = QString::fromStdString(version);
  const std::string location =
      parser.ZelnorUpdateInfo().Info("OSName", "windows").SelectOsVersion(m_osMajor, m_osMinor).GetLocation();
  if (location.empty()) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramApp::GatherUpdateXML", __LINE__, 1, L"failed to get Location string.");
    return FALSE;
  }
  m_strInstallerLocation = QString::fromStdString(location);
  // The name the installer gets in the download folder (empty when the address gives none
  // that is safe: the download then fails).
  m_strDownloadText = QString::fromStdString(zelnor::pc::InstallerFileName(location));
  // All three languages must have summaries: if "japanese" has none, the result is FALSE although
  // the Korean and English ones are already stored.
  for (const char* language : {"korean", "english", "japanese"}) {
    if (!GetUpdateSummaries(parser, QString::fromLatin1(language))) {
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramApp::GatherUpdateXML", __LINE__, 1, L"failed to get %hs Update Summaries.",
             language);
      return FALSE;
    }
  }
  return TRUE;
}

// Finds the array slot through the language list: "english" is matched against each entry's eng
// text, and an entry with code 1 sends the summaries to m_arrUpdateSummary[1]. False means only
// that the document has no summaries for the language. When the list does not know the name, the
// code is -1, nothing is stored and the result is still true.
bool CZelnorPCProgramApp::GetUpdateSummaries(CUpdateXmlParser& parser, const QString& language) {
  const std::vector<std::string> summaries = parser.ZelnorUpdateInfo()
                                                 .Info("OSName", "windows")
                                                 .SelectOsVersion(m_osMajor, m_osMinor)
                                                 .UpdateSummary(language.toStdString())
                                                 .GetSummaries();
  if (summaries.empty()) return false;
  const int code = FindLanguageCodeByEnglishName(m_arrLanguageCode, language);
  // A code outside the arrays (a bad language file) indexes nothing.
  if (code >= 0 && code < static_cast<int>(m_arrUpdateSummary.size())) {
    for (const std::string& s : summaries) m_arrUpdateSummary[code].push_back(QString::fromStdString(s));
  }
  return true;
}
