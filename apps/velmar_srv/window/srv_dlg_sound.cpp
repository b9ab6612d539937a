// Sound capture and encoding. Hooks until it comes.
#include "srv_dlg.h"
#include "srv_log.h"

// HOOK CVelmar_SrvDlg::Set_RegisterMuteCHK: starts the mute watch.
void CVelmar_SrvDlg::Set_RegisterMuteCHK() {}
// HOOK CVelmar_SrvDlg::Unset_RegisterMuteCHK: ends the mute watch.
void CVelmar_SrvDlg::Unset_RegisterMuteCHK() {}

// SOUND: the tablet switches sound on or off.
VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SoundTransfer(const uint8_t* payload, size_t length) {
  const uint8_t onOff = length >= 1 ? payload[0] : 0;
  m_soundOnOff = onOff;
  m_soundBitrate = length >= 2 ? payload[1] : 0;
  if (onOff > 1) {
    WriteLog(L"[CVelmar_SrvDlg::SoundTransfer] [SoundTransfer]Error : received data(packet_data->OnOff) was wrong.\n");
    m_soundOnOff = 0;
    return kSrvResultRefused;
  }
  if (onOff == 1) {
    Start_SoundModule();
  } else {
    StopSound();
  }
  return kSrvResultSuccess;
}
