// The tablet's requests on the control connection, on the window thread: receiving, the
// response to each request, the admission question, the streaming start and STOP.
#include <cerrno>

#include "net/net.h"
#include "srv_dlg.h"
#include "srv_dump.h"
#include "srv_log.h"
#include "srv_packets.h"
#include "srv_streaming.h"
#include "srv_text_util.h"

namespace {

const uint8_t* PayloadOf(const SrvPacket& packet) { return packet.payload.empty() ? nullptr : packet.payload.data(); }

}  // namespace

void CVelmar_SrvDlg::OnReceive(TilvoSocket* socket) {
  SrvReceiveState* state = nullptr;
  if (socket == &m_Socket_Control) {
    state = &m_RecvControl;
  } else if (socket == &m_Socket_HID) {
    state = &m_RecvHID;
  } else {
    WriteLog(L"[CVelmar_SrvDlg::OnReceive] ERROR : Wrong Port.\n");
    return;
  }
  // The read re-enables the socket's read notification; the messages are posted to this window.
  // The receive state logs a failed read.
  socket->ReceiveInto(*state, *m_pPoster);
}

int CVelmar_SrvDlg::SendResponse(std::span<const uint8_t> packet) {
  int error = 0;
  const SrvConnectionWriter::Result sent = m_pControlWriter->Send(packet, &error);
  if (sent == SrvConnectionWriter::Result::kSent) {
    WriteLog(L"[CVelmar_SrvDlg::SendResponse] Success Send Response Packet\n");
    return 0;
  }
  if (m_pControlWriter->Streaming()) WriteLog(L"[CVelmar_SrvDlg::SendResponse] error in StreamWrite, result: %d\n", error);
  WriteLog(L"[CVelmar_SrvDlg::SendResponse] ERROR : Fail Send Response Packet\n");
  // A packet cut part way leaves the stream unreadable: the connection ends.
  if (sent == SrvConnectionWriter::Result::kBroken) {
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  } else if (!m_fUSBDeviceConnected && !zelnor::platform::net::InternetGetConnectedState()) {
    WriteLog(L"[CVelmar_SrvDlg::SendResponse] ERROR : Network Disconnect.\n\n");
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  }
  return 3;
}

int CVelmar_SrvDlg::PacketParser_Req(std::unique_ptr<SrvPacket> packet) {
  const VELMAR_HEADER* header = packet ? &packet->header : nullptr;
  const SrvRequestVerdict verdict = CheckRequest(header);
  if (verdict == SrvRequestVerdict::Ignore) return 3;
  const uint8_t* payload = PayloadOf(*packet);
  const size_t length = packet->payload.size();
  const uint16_t minor = header->minor_type;

  if (verdict == SrvRequestVerdict::Refuse) {
    DumpPacketBytes(static_cast<int>(m_nVerboseLog), header, payload, length);
    return SendResponse(SrvResponsePacket(*header, kSrvResultRefused)) == 0 ? 0 : 3;
  }

  std::vector<uint8_t> response;
  VELMAR_RESPONSE_RESULT result = kSrvResultSuccess;
  // CONFIRMATIONs that came while this one's question was open: they share its answer.
  std::vector<SrvWaitingConfirmation> waiting;
  switch (minor) {
    case VELMAR_MINOR_CERTIFICATION:
      response = SrvCertificationResponse(*header, static_cast<int32_t>(m_Opt_CertType));
      break;
    case VELMAR_MINOR_CONFIRMATION: {
      // This runs in the open question's loop: a second question would hide the first.
      if (m_pQuestion) {
        WaitForOpenQuestion(*header, payload, length);
        return 0;
      }
      const uint64_t stamp = StampConnection();
      result = GetResultConfirmation(payload, length);
      waiting = TakeWaitingConfirmations();
      // The tablet that was asked went while the question was open: its answer is nobody's.
      if (IsStaleAnswer(stamp)) {
        AskAgain(std::move(waiting));
        return 3;
      }
      break;
    }
    case VELMAR_MINOR_SET_DEVICE:
      if (!m_pCheckConnection->Running()) StartThread_CheckConnection();
      result = SetDeviceInfo(payload, length);
      break;
    case VELMAR_MINOR_SET_RESOLUTION:
      m_bIsSendResp_SetResol = TRUE;
      result = SetResolution(payload, length);
      break;
    case VELMAR_MINOR_GET_SRV_INFO:
      response = ServerInfoResponse(*header);
      break;
    case VELMAR_MINOR_START:
      m_bBlock_WM_ChangeDisp = FALSE;
      m_pStopWatch->SetConnectStartTick(SrvTickCount());
      m_bKeyLockSent = FALSE;
      SendNotification_HID();
      Register_InputDevice();
      break;
    case VELMAR_MINOR_STOP:
      result = StopRequest();
      break;
    case VELMAR_MINOR_CANCEL:
      break;
    case VELMAR_MINOR_SOUND:
      result = SoundTransfer(payload, length);
      break;
    case VELMAR_MINOR_DISP_EXTEND:
      m_bIsSendResp_SetResol = TRUE;
      result = SetExtendScreen(payload, length);
      break;
    default:
      return 3;
  }
  if (response.empty()) response = SrvResponsePacket(*header, result);
  if (minor == VELMAR_MINOR_GET_SRV_INFO) {
    // The server information's dump shows the body that goes out.
    DumpPacketBytes(static_cast<int>(m_nVerboseLog), header, response.data() + VELMAR_HEADER_SIZE,
                    response.size() - VELMAR_HEADER_SIZE);
  } else {
    DumpPacketBytes(static_cast<int>(m_nVerboseLog), header, payload, length);
  }

  if (SendResponse(response) != 0) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] Error : Fail to Sended Response, lastError: %d\n", errno);
    return 3;
  }
  m_bIsSendResp_SetResol = FALSE;
  for (const SrvWaitingConfirmation& w : waiting) {
    DumpPacketBytes(static_cast<int>(m_nVerboseLog), &w.header, w.payload.empty() ? nullptr : w.payload.data(),
                    w.payload.size());
    if (SendResponse(SrvResponsePacket(w.header, result)) != 0) {
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] Error : Fail to Sended Response, lastError: %d\n", errno);
      break;
    }
  }

  SrvLogRequestMinor(minor);
  switch (minor) {
    case VELMAR_MINOR_CONFIRMATION:
      if (result.result == RESULT_SUCCESS) AdmissionDisplaySteps();
      ConfirmationAnswered(result);
      if (result.result == RESULT_SUCCESS) {
        ReloadOptionWindow();
        UpdateLanguageTexts();
      }
      break;
    case VELMAR_MINOR_SET_RESOLUTION:
      if (result.result != RESULT_SUCCESS) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] retData_Result.result != RESULT_SUCCESS.\n");
      }
      OpenScreenGate();
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] g_Screen_Encode_Event.SetEvent()\n");
      break;
    case VELMAR_MINOR_GET_SRV_INFO:
      m_bReset_DispPosition = TRUE;
      break;
    case VELMAR_MINOR_START:
      StartStreaming();
      break;
    case VELMAR_MINOR_CANCEL:
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] retData_Result.result == RESULT_SUCCESS.\n");
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] Call OnClose().\n");
      OnClose();
      break;
    case VELMAR_MINOR_DISP_EXTEND:
      if (result.result == RESULT_SUCCESS && SendNoti_ChangeDisp() != 0) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] Error : Failed Send Notification.\n");
      }
      break;
    default:
      break;
  }
  return 0;
}

// The question was for a tablet that is gone. What its CONFIRMATIONs sent meanwhile goes with
// it; a newer tablet's is handled as if it came now, with a question of its own.
void CVelmar_SrvDlg::AskAgain(std::vector<SrvWaitingConfirmation> waiting) {
  for (SrvWaitingConfirmation& w : waiting) {
    if (w.stamp != StampConnection()) continue;
    auto packet = std::make_unique<SrvPacket>();
    packet->header = w.header;
    packet->payload = std::move(w.payload);
    PostMessage(UM_SRV_PACKET_REQUEST, 0, 0, std::move(packet));
  }
}

// A usbmuxd tunnel over a Unix socket, or a TCP one whose local port was kept (a Wi-Fi
// connection's local port is the listening port's).
bool CVelmar_SrvDlg::ControlOverUsb() const {
  return m_Socket_Control.IsUnixDomain() ||
         (m_nUSBLocalPort[0] != 0 && m_Socket_Control.LocalPort() == m_nUSBLocalPort[0]);
}

VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::GetResultConfirmation(const uint8_t* payload, size_t length) {
  SrvAdmissionOptions options;
  options.certType = static_cast<int>(m_Opt_CertType);
  options.code = std::u16string_view(m_szAutoCode);
  // Under the claim, and on the control connection a USB transport handed over.
  options.usbClaim = m_fUSBDeviceConnected && ControlOverUsb();
  const SrvConfirmDecision decision = ReadConfirmation(payload, length, options);
  if (!decision.askUser) return decision.result;
  CloseOkPopup();
  m_strDeviceName = QString::fromStdU16String(m_szDeviceName);
  Set_MainDlgShow();
  const int answer = RunAdmissionQuestion(QString::fromStdU16String(decision.question));
  const VELMAR_RESPONSE_RESULT result = PassiveAnswer(answer);
  if (result.result == RESULT_SUCCESS) {
    WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]RESULT_SUCCESS.\n");
  } else {
    WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]RESULT_FAILURE.\n");
  }
  return result;
}

VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetDeviceInfo(const uint8_t* payload, size_t length) {
  SrvDeviceInfoOptions options;
  options.dispMode = m_Opt_DispMode;
  options.dispModeUnset = m_bDispModeUnset != 0;
  options.extend2InUse = m_fExtend2Enabled != 0 &&
                         (m_OS_Ver_major > 6 || (m_OS_Ver_major == 6 && m_OS_Ver_minor >= 1));
  options.setRegResolution = [this](int mode) {
    m_Opt_DispMode = static_cast<uint8_t>(mode);
    SetReg_Resolution();
  };
  const SrvDeviceInfoResult read = ReadDeviceInfo(payload, length, options);
  m_Opt_DispMode = static_cast<uint8_t>(read.dispMode);
  m_strDeviceName = QString::fromStdU16String(m_szDeviceName);
  ShowDeviceName();
  return read.result;
}

void CVelmar_SrvDlg::StartStreaming() {
  if (m_pCheckConnection->Running()) StopThread_CheckConnection();
  // XP records the first source of the recording line.
  if (m_OS_Ver_major == 5) Set_StreoMix_InXP();
  SrvStreamingStartInput input;
  input.data = {m_bDataSocketDetached != 0, m_DataThread.Running()};
  input.sound = {m_bSoundSocketDetached != 0, m_SoundThread.Running()};
  input.cursor = {m_bCursorSocketDetached != 0, m_CursorThread.Running()};
  input.soundSocketOpen = m_Socket_Sound.IsOpen();
  input.usbConnected = m_fUSBDeviceConnected != 0;
  input.googleTunnel = m_fGoogleConnected != 0;
  input.soundOn = m_soundOnOff != 0;
  const SrvStreamingStartPlan plan = PlanStreamingStart(input);
  if (plan.data.handOver) {
    m_DataThread.Param()->hSocket = m_Socket_Data.Detach();
    m_bDataSocketDetached = 1;
  }
  if (plan.sound.handOver) {
    m_SoundThread.Param()->hSocket = m_Socket_Sound.Detach();
    m_bSoundSocketDetached = 1;
  }
  if (plan.cursor.handOver) {
    m_CursorThread.Param()->hSocket = m_Socket_Cursor.Detach();
    m_bCursorSocketDetached = 1;
  }
  StartThread_StopWatch();
  if (plan.sound.start) Start_SoundModule();
  if (plan.data.start) StartThread_Data();
  if (plan.cursor.start) StartThread_Cursor();
  UpdateOptionButtons();
  EnableDisconnectButton(TRUE);
}

VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::StopRequest() {
  StopThread_Data();
  StopThread_StopWatch();
  DetachDevice();
  // The device is opened again by the next attach; closed here, so no STOP leaves a handle.
  CloseDispDev();
  return kSrvResultSuccess;
}
