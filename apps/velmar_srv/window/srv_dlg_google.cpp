// The Google tunnel. Hooks until it comes.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::ProcessQVXmppMessage: the tunnel library's messages.
LRESULT CVelmar_SrvDlg::ProcessQVXmppMessage(UINT, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) { return 0; }
// HOOK CVelmar_SrvDlg::GoogleLoginIfWanted: the automatic Google login.
void CVelmar_SrvDlg::GoogleLoginIfWanted() {}
// HOOK CVelmar_SrvDlg::PostGoogleLoginState: the network state to the Google dialog.
void CVelmar_SrvDlg::PostGoogleLoginState(int) {}
// HOOK CVelmar_SrvDlg::CloseGoogle: logs the account out and frees the tunnel.
void CVelmar_SrvDlg::CloseGoogle() {}
// HOOK CVelmar_SrvDlg::CloseGoogleConnection: the tunnel client's disconnect.
void CVelmar_SrvDlg::CloseGoogleConnection() {}
