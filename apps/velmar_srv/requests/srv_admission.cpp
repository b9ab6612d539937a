// Admission: which requests wait for it, the CONFIRMATION request, the code compare and the
// answer to the user's question.
#include <cstring>
#include <utility>

#include "srv_log.h"
#include "srv_request_state.h"
#include "srv_text.h"

namespace {

// Requests that only an admitted tablet may make.
bool NeedsAdmission(uint16_t minor) {
  // A request left off this list gets through CheckRequest before admission. CONFIRMATION has to
  // stay off it, because a tablet can become admitted only by having one answered.
  return minor == VELMAR_MINOR_START || minor == VELMAR_MINOR_SET_RESOLUTION || minor == VELMAR_MINOR_DISP_EXTEND ||
         minor == VELMAR_MINOR_SOUND;
}

// The record a request's payload must hold whole; 0 for requests read otherwise.
size_t RequiredPayload(uint16_t minor) {
  // The 0 makes the length test in CheckRequest pass for every payload, an empty one included.
  switch (minor) {
    case VELMAR_MINOR_SET_RESOLUTION:
      return sizeof(RESOLUTION_INFO);
    case VELMAR_MINOR_DISP_EXTEND:
      return sizeof(DISP_EXTEND);
    case VELMAR_MINOR_SOUND:
      return sizeof(SOUND_INFO);
    default:
      return 0;
  }
}

}  // namespace

void SrvLogRequestMinor(uint16_t minor) {
  if (minor == VELMAR_MINOR_CHKCONNECTION || minor >= VELMAR_MINOR_CONNECT_PORT) return;
  WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] minor_type == %S\n", VelmarMinorTypeName(VELMAR_MAJOR_REQUEST, minor));
}

// Changes no state; the verdict alone tells the caller what to do. The order of the tests decides
// which error is logged: a SOUND request with an empty payload from a tablet not yet admitted is
// refused for the missing admission, and its length is never looked at.
SrvRequestVerdict SrvRequestMembers::CheckRequest(const VELMAR_HEADER* header) const {
  if (header == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] error: packetHeader == NULL, ignored\n");
    return SrvRequestVerdict::Ignore;
  }
  const uint16_t minor = header->minor_type;
  // CHKCONNECTION comes through its own message; CONNECT_PORT is the USB transports' to answer.
  if (minor == VELMAR_MINOR_CHKCONNECTION || minor >= VELMAR_MINOR_CONNECT_PORT) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] error: unknown minor_type %d, ignored\n", minor);
    return SrvRequestVerdict::Ignore;
  }
  SrvLogRequestMinor(minor);
  if (NeedsAdmission(minor) && !m_bConnected) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] error: the tablet is not admitted, minor_type %d refused\n", minor);
    return SrvRequestVerdict::Refuse;
  }
  // This is a lower bound on the length the header states. A longer payload passes, and the
  // payload itself is not seen here.
  if (const size_t required = RequiredPayload(minor); header->message_length < required) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] error: payload of %d bytes is shorter than its record (%d), refused\n",
             static_cast<int>(header->message_length), static_cast<int>(required));
    return SrvRequestVerdict::Refuse;
  }
  return SrvRequestVerdict::Process;
}

// Tests the same flag as CheckRequest, so input and requests open together once
// ConfirmationAnswered has set it.
bool SrvRequestMembers::AdmitInput(const VELMAR_HEADER& header) const {
  if (m_bConnected) return true;
  WriteLog(L"[CVelmar_SrvDlg::CallPacketParser_HID_Data] error: the tablet is not admitted, input dropped, minor_type: %d\n",
           header.minor_type);
  return false;
}

// Only decides; m_bConnected changes later, in ConfirmationAnswered. A decision returned as
// constructed is a refusal, kSrvResultSuccess admits at once, and askUser leaves the result to the
// popup and PassiveAnswer.
SrvConfirmDecision SrvRequestMembers::ReadConfirmation(const uint8_t* payload, size_t length,
                                                       const SrvAdmissionOptions& options) {
  SrvConfirmDecision decision;
  if (payload == nullptr || length == 0) {
    WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] error: no payload, refused\n");
    return decision;
  }
  // The record is a member, so each CONFIRMATION with a payload overwrites the one before; an
  // empty one returns above and leaves the old record in place.
  m_ConfirmationInfo = SrvReadPadded<SRV_CONFIRMATION_INFO>(payload, length);

  switch (m_ConfirmationInfo.certificationType) {
    case CERTIFICATION_TYPE_AUTO: {
      WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] CERTIFICATION_TYPE_AUTO\n");
      std::u16string_view stored = options.code.substr(0, options.code.find(u'\0'));
      // A stored code keeps admitting only while the user leaves automatic admission on.
      if (options.certType != CERTIFICATION_TYPE_AUTO || stored.empty() || stored.size() > kSrvCodeUnits) {
        WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] automatic admission is off or no connection code is stored\n");
        WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]CONFIRMATION_REJECT.\n");
        return decision;
      }
      // The code is read from its 28-byte field and the two bytes behind it.
      char16_t code[kSrvCodeUnits];
      // The copy starts from the whole record's address plus the offset, since it runs past the
      // end of the connectionCode field.
      std::memcpy(code, reinterpret_cast<const uint8_t*>(&m_ConfirmationInfo) + offsetof(SRV_CONFIRMATION_INFO, connectionCode),
                  sizeof code);
      // Confirmation returns 0 for a match, so the test reads the other way round from a bool.
      if (Confirmation(stored, code, m_ConfirmationInfo.codeLength) == 0) {
        WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]CONFIRMATION_SUCCESS.\n");
        decision.result = kSrvResultSuccess;
      } else {
        WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]CONFIRMATION_REJECT.\n");
      }
      return decision;
    }
    case VELMAR_CERTIFICATION_TYPE_USB:
      WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] VELMAR_CERTIFICATION_TYPE_USB\n");
      // From Wi-Fi or the tunnel it would skip the code.
      if (!options.usbClaim) {
        WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] error: no USB transport handed this connection over, refused\n");
        return decision;
      }
      decision.result = kSrvResultSuccess;
      return decision;
    // Any type other than the two above lands here too, so an unknown number is put to the user
    // and never admits by itself.
    default:
      WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] CERTIFICATION_TYPE_PASSIVE\n");
      m_szDeviceName = SrvFieldText(m_ConfirmationInfo, VELMAR_TEXT(SRV_CONFIRMATION_INFO, deviceName),
                                    m_ConfirmationInfo.nameLength);
      decision.askUser = true;
      decision.question = u"(" + m_szDeviceName + u")";
      return decision;
  }
}

// Anything but kSrvPopupOk counts as a refusal.
VELMAR_RESPONSE_RESULT SrvRequestMembers::PassiveAnswer(int popupResult) {
  if (popupResult == kSrvPopupOk) {
    WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]RESULT_SUCCESS.\n");
    return kSrvResultSuccess;
  }
  WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]RESULT_FAILURE.\n");
  return kSrvResultUserRefused;
}

// Returns 0 on a match and 1 otherwise. The code must match exactly: against the server code 1234,
// a length of 5 fails before any unit is compared, while a length of 4 compares 8 bytes.
int SrvRequestMembers::Confirmation(std::u16string_view serverCode, const char16_t* code, int32_t codeLength) {
  serverCode = serverCode.substr(0, serverCode.find(u'\0'));
  const size_t length = SrvClampUnits(codeLength);
  // The second test keeps the compare below within kSrvCodeUnits units, the size of the caller's
  // buffer, even when the server code is longer and the lengths agree.
  if (length != serverCode.size() || length > kSrvCodeUnits) {
    WriteLog(L"[CVelmar_SrvDlg::Confirmation] [Confirmation]Code Length is not Equel to Server. Return Fail.\n");
    return 1;
  }
  if (length != 0 && std::memcmp(code, serverCode.data(), length * sizeof(char16_t)) != 0) {
    WriteLog(L"[CVelmar_SrvDlg::Confirmation] [Confirmation]Code is not Equel to Server. Return Fail.\n");
    return 1;
  }
  WriteLog(L"[CVelmar_SrvDlg::Confirmation] [Confirmation]Return Success.\n");
  return 0;
}

void SrvRequestMembers::ConfirmationAnswered(const VELMAR_RESPONSE_RESULT& result) {
  // Success sets both flags, and repeating it changes nothing. ConnectionClosed later clears only
  // m_bConnected.
  if (result.result == RESULT_SUCCESS) {
    m_bConnected = true;
    m_bConnectionAccepted = true;
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] Accepted Connection.\n");
    return;
  }
  // The admission holds for the connection: the tablet may be streaming already, and a later
  // No or a second CONFIRMATION's refusal must not cut it off half way.
  if (m_bConnected) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] retData_Result.result != RESULT_SUCCESS, the tablet was admitted "
             L"before and stays admitted\n");
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] retData_Result.result != RESULT_SUCCESS, denied connection\n");
}

void SrvRequestMembers::WaitForOpenQuestion(const VELMAR_HEADER& header, const uint8_t* payload, size_t length) {
  // A tablet that repeats its CONFIRMATION while the user thinks must not fill the memory.
  if (m_WaitingConfirmations.size() >= kMaxWaitingConfirmations) {
    WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] the admission question is open and %zu CONFIRMATIONs wait for "
             L"it: this one is dropped\n",
             m_WaitingConfirmations.size());
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] the admission question is open: no second question, this "
           L"CONFIRMATION gets its answer\n");
  SrvWaitingConfirmation waiting;
  waiting.header = header;
  // The bytes are copied because the entry outlives this call. A null payload leaves the copy
  // empty whatever length says, and ReadConfirmation refuses an empty payload.
  if (payload != nullptr) waiting.payload.assign(payload, payload + length);
  waiting.stamp = StampConnection();
  m_WaitingConfirmations.push_back(std::move(waiting));
}

// Hands over the entries in order of arrival and leaves the queue empty, so a second call returns
// nothing and new CONFIRMATIONs have room again.
std::vector<SrvWaitingConfirmation> SrvRequestMembers::TakeWaitingConfirmations() {
  return std::exchange(m_WaitingConfirmations, {});
}

// Raising the generation makes earlier stamps stale: an answer stamped 4 is dropped by
// IsStaleAnswer once the count is 5. Clearing m_bConnected keeps the next tablet from inheriting
// this one's admission. Waiting CONFIRMATIONs stay queued, so their stamps are what tells them
// from those of the next connection.
void SrvRequestMembers::ConnectionClosed() {
  ++m_nConnectionGeneration;
  m_bConnected = false;
  m_DeviceScreenNum = 1;
  m_bRetina = false;
}

bool SrvRequestMembers::IsStaleAnswer(uint64_t stamp) const {
  // Compares for equality, so only an answer to the connection that is current now gets through.
  if (stamp == m_nConnectionGeneration) return false;
  WriteLog(L"[CVelmar_SrvDlg::GetResultConfirmation] the tablet that was asked is gone, answer dropped\n");
  return true;
}
