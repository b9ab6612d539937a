// The tray program's application object: `theApp`, built before main. Its InitInstance runs
// the program's whole life (single instance, string table, optional updater, settings pushed to
// the core, the main window until it ends); ExitInstance signs the Google account out.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "settings/connected_device_info.h"
#include "settings/req_communicator.h"
#include "settings/user_setting.h"
#include "text/language_list.h"
#include "text/string_table.h"
#include "win_ui.h"

class CZelnorPCProgramDlg;
class CUpdateXmlParser;
class QWidget;

// "%d.%d.%d.%d", missing parts 0, negative parts 0; compared major, minor, build, revision.
struct VersionQuad {
  int major = 0, minor = 0, build = 0, revision = 0;
  auto operator<=>(const VersionQuad&) const = default;
};
VersionQuad ParseVersionQuad(const QString& text);

// The update gate: the updater is offered when the program is older than the server's
// version and automatic update is 1.
bool ShouldOfferUpdate(const QString& binaryVersion, const QString& serverVersion, int autoUpdate);

// The first address of a sorted IPv4 table that is neither 127.0.0.1 nor 0.0.0.0 (network byte
// order); empty when there is none.
std::vector<uint32_t> FirstLocalIPv4(const std::vector<uint32_t>& sortedTable);

// The computer name for display: longer than 16 characters gives its first 13 and "...".
QString GetComputerNameShort();
QString ShortenComputerName(const QString& name);

class CZelnorPCProgramApp {
 public:
  CZelnorPCProgramApp();
  virtual ~CZelnorPCProgramApp();
  CZelnorPCProgramApp(const CZelnorPCProgramApp&) = delete;
  CZelnorPCProgramApp& operator=(const CZelnorPCProgramApp&) = delete;

  // The command line main() was given (argv[0] included); set before InitInstance.
  void SetCommandLine(std::vector<std::string> args) { m_args = std::move(args); }

  // Always FALSE: the program's life runs inside it.
  BOOL InitInstance();
  int ExitInstance();

  QString GetModulePath() const { return m_strModulePath; }
  // Test seam: the program folder InitInstance uses instead of the executable's (ends with "/").
  void SetModulePathOverride(const QString& path) { m_strModulePathOverride = path; }
  QString GetBinaryVersion() const { return m_strBinaryVersion; }
  QString GetServerVersion() const { return m_strServerVersion; }
  void GatherBinaryVersion();
  void GatherLocalIPv4();
  // Update and notice information (filled by their readers).
  BOOL GatherUpdateXML();
  // Appends the summaries of `language` ("korean", ...) to its code's array; false when none.
  bool GetUpdateSummaries(CUpdateXmlParser& parser, const QString& language);
  BOOL GatherNoticeXML();

  // The main window, read by the core's notification thread: set before the notification
  // handler is registered, cleared after the core has stopped.
  CZelnorPCProgramDlg* GetMainWnd() const { return m_pMainWnd.load(); }
  void SetMainWnd(CZelnorPCProgramDlg* wnd) { m_pMainWnd.store(wnd); }

  std::vector<_LANGUAGE_CODE> m_arrLanguageCode;
  uint32_t m_osMajor = 0;  // the Windows version profile's major and minor
  uint32_t m_osMinor = 0;
  std::array<std::vector<QString>, CStringTable::kLanguageMaps> m_arrUpdateSummary;
  QString m_strBinaryVersion;
  QString m_strServerVersion;
  QString m_strInstallerLocation;
  QString m_strDownloadText;
  QString m_strModulePath;  // ends with "/"
  CConnectedDeviceInfo m_ConnectedDeviceInfo;
  std::vector<uint32_t> m_arrLocalIPv4;  // network byte order; at most one address
  CUserSetting m_UserSetting;
  CReqCommunicator m_ReqCommunicator;
  CStringTable& m_StringTable;
  QString m_strNoticeText;
  // Notices (GatherNoticeXML): one list per language code, in document order, and the
  // document's country list ("KR,JP").
  struct _NOTICE_BOARD {
    QString version;  // range: "V", "V~", "~V" or "V~W"
    QString date;     // range of the same forms
    QString type;     // "notice" and "event" are shown
    QString link;
    QString content;
  };
  std::array<std::vector<_NOTICE_BOARD>, CStringTable::kLanguageMaps> m_arrNoticeBoard;
  QString m_strNoticeLocale;
  int m_bVirtualExtendUsable = 1;

 private:
  // InitInstance's work, inside the termination signals' hold.
  BOOL RunInstance();

  std::vector<std::string> m_args;
  bool m_bEndRequested = false;   // a termination signal came before the window's loop ran
  bool m_bWindowRunning = false;  // the window's loop runs: its exit ends the program
  std::atomic<CZelnorPCProgramDlg*> m_pMainWnd{nullptr};
  zelnor::shell::SingleInstance m_instance;
  QString m_strModulePathOverride;
};

extern CZelnorPCProgramApp theApp;
