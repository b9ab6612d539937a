#include "app/pc_program_app.h"

// STUB: filled in by the engine work.

CZelnorPCProgramApp theApp;

VersionQuad ParseVersionQuad(const QString&) { return {}; }
QString GetComputerNameShort() { return {}; }
QString ShortenComputerName(const QString& name) { return name; }

CZelnorPCProgramApp::CZelnorPCProgramApp()
    : m_ReqCommunicator(m_ConnectedDeviceInfo), m_StringTable(GetAppStringTable()) {
  m_strServerVersion = QStringLiteral("0.0.0.0");
}

CZelnorPCProgramApp::~CZelnorPCProgramApp() = default;

BOOL CZelnorPCProgramApp::InitInstance() { return FALSE; }
int CZelnorPCProgramApp::ExitInstance() { return 0; }
void CZelnorPCProgramApp::GatherBinaryVersion() {}
void CZelnorPCProgramApp::GatherLocalIPv4() {}
