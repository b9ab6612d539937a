// Sound capture and encoding. Hooks until it comes.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::Set_RegisterMuteCHK: starts the mute watch.
void CVelmar_SrvDlg::Set_RegisterMuteCHK() {}
// HOOK CVelmar_SrvDlg::Unset_RegisterMuteCHK: ends the mute watch.
void CVelmar_SrvDlg::Unset_RegisterMuteCHK() {}
// HOOK CVelmar_SrvDlg::StopSound: stops capture and encoding and frees the encoder.
void CVelmar_SrvDlg::StopSound() {}
