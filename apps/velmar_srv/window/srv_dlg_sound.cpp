// Sound capture and encoding: the window's side of the sound library (velmar_srv_sound).
#include "srv_dlg.h"
#include "srv_log.h"

void CVelmar_SrvDlg::Set_RegisterMuteCHK() { m_Sound.RegisterMuteCheck(m_OS_Ver_major); }

void CVelmar_SrvDlg::Unset_RegisterMuteCHK() { m_Sound.UnregisterMuteCheck(m_OS_Ver_major); }

void CVelmar_SrvDlg::Set_StreoMix_InXP() { SrvSelectFirstRecordingSource(); }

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
  if (m_OS_Ver_major != 5 && m_OS_Ver_major != 6) {
    WriteLog(L"[CVelmar_SrvDlg::SoundTransfer] [SoundTransfer]Error : OS Ver data was wrong.\n");
    return kSrvResultSuccess;
  }
  // A switch-on while sound runs is a stop, then a start: one encoding thread on the socket.
  StopSound();
  if (onOff == 1) Start_SoundModule();
  return kSrvResultSuccess;
}

// The encoding thread takes the sound socket unless it has it already (or the tablet came
// through the tunnel).
void CVelmar_SrvDlg::Start_SoundModule() {
  WriteLog(L"[CVelmar_SrvDlg::Start_SoundModule] ==>\n");
  if (m_Sound.Running()) StopSound();
  if (!m_fGoogleConnected && !m_bSoundSocketDetached && m_Socket_Sound.IsOpen()) {
    m_SoundThread.Param()->hSocket = m_Socket_Sound.Detach();
    m_bSoundSocketDetached = 1;
  }
  // A tunnel client's sound goes to stream 0.
  const SrvSoundStreamWrite tunnel = m_fGoogleConnected ? SrvSoundStreamWrite(TunnelStreamWriter(0)) : nullptr;
  bool started = false;
  if (m_OS_Ver_major == 5) {
    started = m_Sound.StartXp(tunnel);
  } else if (m_OS_Ver_major == 6) {
    started = m_Sound.StartVista(tunnel);
  } else {
    WriteLog(L"[CVelmar_SrvDlg::Start_SoundModule] [SoundTransfer]Error : OS Ver data was wrong.\n");
  }
  // Sound stays off; the socket is the window's again.
  if (!started) StopSound();
}

// START hands the sound socket over also when sound is off: it comes back here either way.
void CVelmar_SrvDlg::StopSound() {
  if (m_OS_Ver_major == 5) {
    m_Sound.StopXp();
  } else {
    m_Sound.StopVista();
  }
  const bool held = m_bSoundSocketDetached != 0;
  TakeSocketBack(m_SoundThread, m_Socket_Sound, m_bSoundSocketDetached);
  if (held && m_bSoundSocketDetached == 0) {
    WriteLog(m_OS_Ver_major == 5 ? L"[CVelmar_SrvDlg::Stop_Sound_Encoding_XP] m_Socket_Sound is attached back\n"
                                 : L"[CVelmar_SrvDlg::Stop_Sound_Encoding_VISTA] m_Socket_Sound is attached back\n");
  }
}
