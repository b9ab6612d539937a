// The control exchange: each request goes out on the control connection and its response is
// checked, against the profile's forms, before anything is returned.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "tablet_sim.h"

namespace tablet_sim {

namespace {

// The span points into the record itself and copies nothing, so the record has to stay alive until
// the send is done. The callers here pass a local or a reference that outlives the exchange.
template <class Record>
std::span<const uint8_t> Bytes(const Record& record) {
  // A type with alignment 1 gets no alignment padding between its fields, so sizeof is the size on
  // the wire and no stray bytes go out.
  static_assert(std::alignment_of_v<Record> == 1, "only packed wire records");
  return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

}  // namespace

// Sends one request and takes the next packet on the control connection that is not a
// notification. Request and answer are paired by the minor type alone. Callers treat a value below
// 0 as failure and read the response only otherwise, so an error code returned from here has to be
// negative.
int TabletSim::Exchange(const char* function, uint16_t minor, std::span<const uint8_t> payload, size_t responseSize,
                        Packet* response) {
  const std::string request = VelmarMinorTypeName(VELMAR_MAJOR_REQUEST, minor);
  if (const int sent = Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, minor, payload); sent < 0) {
    return Fail(function, sent, "cannot send " + request);
  }
  // Notifications are the PC's own and may come at any time; anything else on the control
  // connection must be this answer.
  std::string why;
  // Read once, so that the error text quotes the same timeout the wait used even if the setting
  // changes meanwhile.
  const int timeoutMs = responseTimeoutMs_;
  const int taken = Take(
      VELMAR_PORT_TYPE_CONTROL, [](const Packet& p) { return p.header.major_type != VELMAR_MAJOR_NOTIFICATION; },
      timeoutMs, response, &why);
  switch (taken) {
    case TSIM_OK:
      break;
    case TSIM_ERROR_TIMEOUT:
      return Fail(function, taken, "no response to " + request + " within " + std::to_string(timeoutMs) + " ms");
    case TSIM_ERROR_CLOSED:
      return Fail(function, taken, "the control connection closed before the response to " + request + " (" + why + ")");
    default:
      return Fail(function, taken, "the control connection " + why);
  }

  const VELMAR_HEADER& header = response->header;
  const std::string got = PacketTypeName(header.major_type, header.minor_type);
  // Both halves of the type must fit: a START request answered by a STOP response is a violation,
  // and so is a packet of another major type that carries the START minor.
  if (header.major_type != VELMAR_MAJOR_RESPONSE || header.minor_type != minor) {
    Violation(std::string(function) + ": " + request + " answered with " + got);
    return TSIM_ERROR_VIOLATION;
  }
  // An expected size of 0 is a real check: CheckConnection passes it, and a single payload byte
  // then fails. Only kAnySize turns the check off, for GetSrvInfo, where the size itself helps to
  // choose the record.
  if (responseSize != kAnySize && response->payload.size() != responseSize) {
    return SizeViolation(function, *response, responseSize);
  }
  return TSIM_OK;
}

// Records the violation and returns its code, so that a caller can end with it in one return
// statement.
int TabletSim::SizeViolation(const char* function, const Packet& response, size_t expected) {
  Violation(std::string(function) + ": " + PacketTypeName(response.header.major_type, response.header.minor_type) +
            " has " + std::to_string(response.payload.size()) + " payload bytes, expected " + std::to_string(expected));
  return TSIM_ERROR_VIOLATION;
}

// For the requests whose answer is a VELMAR_RESPONSE_RESULT. When the exchange itself fails,
// *result stays untouched; when only the record's content is at fault, *result is still filled, so
// the caller can look at it. TSIM_OK speaks for the form of the answer: Start and DispExtend look
// at the result field themselves to learn whether the request was granted.
int TabletSim::ResultExchange(const char* function, uint16_t minor, std::span<const uint8_t> payload,
                              VELMAR_RESPONSE_RESULT* result) {
  Packet response;
  const int exchanged = Exchange(function, minor, payload, sizeof(VELMAR_RESPONSE_RESULT), &response);
  if (exchanged < 0) return exchanged;
  VELMAR_RESPONSE_RESULT parsed;
  // Exchange has already held the payload to exactly this record's size.
  VelmarReadRecordPayload(response.payload.data(), response.payload.size(), &parsed);
  if (result != nullptr) *result = parsed;
  const std::vector<std::string> problems = CheckResponseResult(parsed, minor, CurrentProfile());
  // Each problem becomes a violation of its own, so one bad answer can add several.
  for (const std::string& problem : problems) {
    Violation(std::string(function) + ": " + PacketTypeName(VELMAR_MAJOR_RESPONSE, minor) + ": " + problem);
  }
  return problems.empty() ? TSIM_OK : TSIM_ERROR_VIOLATION;
}

// The answer is a bare 32-bit flag and no result record, which is why this calls Exchange
// directly.
int TabletSim::Certify(uint32_t* autoAdmission) {
  constexpr const char* kFn = "TabletSim::Certify";
  Packet response;
  const int exchanged = Exchange(kFn, VELMAR_MINOR_CERTIFICATION, {}, sizeof(uint32_t), &response);
  if (exchanged < 0) return exchanged;
  const auto flag = VelmarLoad<uint32_t>(response.payload.data());
  // Handed out before the range check: a flag of 256 reaches the caller and is reported as a
  // violation too.
  if (autoAdmission != nullptr) *autoAdmission = flag;
  // The flag is the low byte of a setting.
  if (flag > 0xFF) {
    Violation(std::string(kFn) + ": automatic-admission flag " + std::to_string(flag) + " is above 255");
    return TSIM_ERROR_VIOLATION;
  }
  return TSIM_OK;
}

// The profile picks the record: the server's has signed lengths and an extra value after the code
// field, the other has unsigned lengths and no such value. The answer is checked the same way for
// both.
int TabletSim::Confirm(uint32_t certificationType, std::u16string_view deviceName, std::u16string_view connectionCode,
                       VELMAR_RESPONSE_RESULT* result) {
  if (CurrentProfile() == Profile::kServer) {
    SRV_CONFIRMATION_INFO info;
    // Texts may be shorter than their fields, and the whole record is sent, so the units left over
    // must be zero and not whatever was on the stack.
    std::memset(&info, 0, sizeof info);
    info.certificationType = static_cast<int32_t>(certificationType);
    // The length is the count VelmarPutText returns, not the size of the caller's text, so it
    // agrees with what the field really holds.
    info.nameLength =
        static_cast<int32_t>(VelmarPutText(info, VELMAR_TEXT(SRV_CONFIRMATION_INFO, deviceName), deviceName));
    // The server compares up to 15 units from the code field on: a 15th sits in the value after it.
    const std::u16string_view code =
        connectionCode.substr(0, std::min(connectionCode.find(u'\0'), VELMAR_CONNECTION_CODE_UNITS));
    // The code was cut at its first NUL, or at the unit limit when find returned npos. The length
    // counts the whole cut code, including a unit that does not fit the field: 15 units give 15
    // here.
    info.codeLength = static_cast<int32_t>(code.size());
    const size_t inField = VelmarPutText(info, VELMAR_TEXT(SRV_CONFIRMATION_INFO, connectionCode), code);
    // With 15 units the field takes 14 and code[14] goes here. A code that fits leaves the zero
    // from the memset.
    if (code.size() > inField) info.trailing = static_cast<uint16_t>(code[inField]);
    return ResultExchange("TabletSim::Confirm", VELMAR_MINOR_CONFIRMATION, Bytes(info), result);
  }
  CONFIRMATION_INFO info;
  std::memset(&info, 0, sizeof info);
  info.certificationType = certificationType;
  info.nameLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), deviceName));
  // No unit spills over in this form, so the length is just what the field took.
  info.codeLength =
      static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, connectionCode), connectionCode));
  return ResultExchange("TabletSim::Confirm", VELMAR_MINOR_CONFIRMATION, Bytes(info), result);
}

// The same record goes out under either profile; the profile only matters when ResultExchange
// checks the answer.
int TabletSim::SetDevice(const DeviceInfo& device, VELMAR_RESPONSE_RESULT* result) {
  REQUEST_CLIENT_INFO info;
  std::memset(&info, 0, sizeof info);
  info.client_extra = device.clientExtra;
  info.nameLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName), device.name));
  info.typeLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceType), device.type));
  info.infoLength =
      static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceOSInfo), device.osInfo));
  info.resolution = device.resolution;
  info.sound = device.sound;
  info.dispExtend = device.dispExtend;
  return ResultExchange("TabletSim::SetDevice", VELMAR_MINOR_SET_DEVICE, Bytes(info), result);
}

// Accepts any size at first, because the size may settle which profile applies. Later calls such
// as Confirm, Start and Cancel read the profile anew, so they can act differently once this has
// run.
int TabletSim::GetSrvInfo(ServerInfo* info) {
  constexpr const char* kFn = "TabletSim::GetSrvInfo";
  Packet response;
  const int exchanged = Exchange(kFn, VELMAR_MINOR_GET_SRV_INFO, {}, kAnySize, &response);
  if (exchanged < 0) return exchanged;
  Profile profile = CurrentProfile();
  // The switch goes one way, from core to server, and only while profileSet_ is false. With
  // profileSet_ true the profile stays, and an answer of the other size is a violation below.
  if (profile == Profile::kCore && !profileSet_.load(std::memory_order_acquire) &&
      response.payload.size() == sizeof(__SRV_SETTING_INFO)) {
    profile = Profile::kServer;
    profile_.store(profile, std::memory_order_release);
    Log("the server information has the standalone server's size: its wire forms from now on");
  }
  const size_t expected = profile == Profile::kServer ? sizeof(__SRV_SETTING_INFO) : sizeof(PC_SET_INFO);
  // Checked against the profile as it stands after a possible switch. On a mismatch nothing is
  // parsed and *info is left alone.
  if (response.payload.size() != expected) return SizeViolation(kFn, response, expected);
  ServerInfo parsed;
  const std::vector<std::string> problems = profile == Profile::kServer
                                                ? CheckSrvSettingInfo(response.payload, &parsed)
                                                : CheckPcSetInfo(response.payload, &parsed);
  const std::string record = profile == Profile::kServer ? "__SRV_SETTING_INFO" : "PC_SET_INFO";
  for (const std::string& problem : problems) Violation(std::string(kFn) + ": " + record + ": " + problem);
  // Filled even when problems were found, so the caller can see the values behind them.
  if (info != nullptr) *info = std::move(parsed);
  return problems.empty() ? TSIM_OK : TSIM_ERROR_VIOLATION;
}

int TabletSim::SetResolution(const RESOLUTION_INFO& resolution, VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::SetResolution", VELMAR_MINOR_SET_RESOLUTION, Bytes(resolution), result);
}

// Under the server profile a granted START must come after a key-lock notification, which the
// change count shows without keeping the packet itself.
int TabletSim::Start(VELMAR_RESPONSE_RESULT* result) {
  constexpr const char* kFn = "TabletSim::Start";
  // The reader takes the packets in their order: a key-lock state sent before the answer has
  // been counted by the time the answer is taken.
  const size_t keyLocksBefore = KeyLockChangeCount();
  // A local copy lets the check below work when the caller passes null. It starts as zeros, so
  // after a failed exchange *result is overwritten with zeros, unlike in StopStream, which passes
  // the pointer straight on.
  VELMAR_RESPONSE_RESULT parsed{};
  const int exchanged = ResultExchange(kFn, VELMAR_MINOR_START, {}, &parsed);
  if (result != nullptr) *result = parsed;
  if (exchanged < 0) return exchanged;
  // A refused START owes no key-lock state. If the count was 2 before, a grant with the count
  // still at 2 is a violation, while 3 passes.
  if (CurrentProfile() == Profile::kServer && parsed.result == RESULT_SUCCESS &&
      KeyLockChangeCount() == keyLocksBefore) {
    Violation(std::string(kFn) +
              ": the server granted START without sending the key-lock state (SRV_KEY_CHANGED) first");
    return TSIM_ERROR_VIOLATION;
  }
  return TSIM_OK;
}

int TabletSim::StopStream(VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::StopStream", VELMAR_MINOR_STOP, {}, result);
}

int TabletSim::Sound(const SOUND_INFO& sound, VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::Sound", VELMAR_MINOR_SOUND, Bytes(sound), result);
}

// Under the server profile a granted request has two parts, the answer and then an empty
// SRV_STATUS_CHANGED. The second wait has a full response timeout of its own, so the call can last
// about twice that long.
int TabletSim::DispExtend(const DISP_EXTEND& extend, VELMAR_RESPONSE_RESULT* result) {
  constexpr const char* kFn = "TabletSim::DispExtend";
  VELMAR_RESPONSE_RESULT parsed{};
  const int exchanged = ResultExchange(kFn, VELMAR_MINOR_DISP_EXTEND, Bytes(extend), &parsed);
  if (result != nullptr) *result = parsed;
  // Covers a failed exchange, the core profile and a refusal; in the last two the exchange's own
  // TSIM_OK is returned.
  if (exchanged < 0 || CurrentProfile() != Profile::kServer || parsed.result != RESULT_SUCCESS) return exchanged;
  Packet status;
  std::string why;
  const int taken = Take(
      VELMAR_PORT_TYPE_CONTROL,
      [](const Packet& p) {
        return p.header.major_type == VELMAR_MAJOR_NOTIFICATION &&
               p.header.minor_type == VELMAR_NOTIFICATION_SRV_STATUS_CHANGED;
      },
      responseTimeoutMs_.load(), &status, &why);
  if (taken == TSIM_OK) {
    if (status.payload.empty()) return TSIM_OK;
    Violation(std::string(kFn) + ": SRV_STATUS_CHANGED with " + std::to_string(status.payload.size()) +
              " payload bytes, expected none");
    return TSIM_ERROR_VIOLATION;
  }
  // A timeout means the server left out a notification it owes, which is a violation. Another
  // code, such as a closed connection, is passed on as it is.
  if (taken != TSIM_ERROR_TIMEOUT) return Fail(kFn, taken, "no SRV_STATUS_CHANGED after the answer: " + why);
  Violation(std::string(kFn) + ": the server granted DISP_EXTEND without SRV_STATUS_CHANGED after it (" + why + ")");
  return TSIM_ERROR_VIOLATION;
}

// The matching response is the whole result; it must carry no payload.
int TabletSim::CheckConnection() {
  Packet response;
  return Exchange("TabletSim::CheckConnection", VELMAR_MINOR_CHKCONNECTION, {}, 0, &response);
}

// Without the server profile no answer is awaited and the result is that of the send. With it,
// success takes a good answer and the closing of each connection that was open at the call.
int TabletSim::Cancel(VELMAR_RESPONSE_RESULT* result) {
  constexpr const char* kFn = "TabletSim::Cancel";
  if (CurrentProfile() != Profile::kServer) {
    return Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CANCEL, {});
  }
  // Listed before the request goes out, since the server may start closing as soon as it has it.
  // Connections that were not open are not waited for.
  std::vector<VELMAR_PORT_TYPE> open;
  for (VELMAR_PORT_TYPE type : kAllConnections) {
    if (IsOpen(type)) open.push_back(type);
  }
  // The server closes once it has ended the tablet's session, which on a busy machine outlasts
  // a short answer time: the closes get at least kCancelCloseMs.
  constexpr int kCancelCloseMs = 10000;
  // One deadline serves the answer and all the closes. A response timeout of 3000 ms gives 10000
  // ms in total, one of 15000 ms gives 15000 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(responseTimeoutMs_.load(), kCancelCloseMs));
  const int exchanged = ResultExchange(kFn, VELMAR_MINOR_CANCEL, {}, result);
  if (exchanged < 0) return exchanged;
  for (VELMAR_PORT_TYPE type : open) {
    // If the first close uses up 4 of 10 seconds, the next ones share the remaining 6. Once the
    // deadline has passed, the negative rest is raised to 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (WaitClosed(type, static_cast<int>(std::max<int64_t>(left.count(), 0))) < 0) {
      return Fail(kFn, TSIM_ERROR_TIMEOUT,
                  std::string("the server answered CANCEL but kept the ") + PortTypeName(type) + " connection open");
    }
  }
  return TSIM_OK;
}

// A notification gets no answer, so the return value only tells how the send went.
int TabletSim::ViewChanged(uint32_t page) {
  uint8_t payload[4];
  VelmarStore(payload, page);
  return Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, payload);
}

int TabletSim::ClientQueueCount(uint32_t count) {
  uint8_t payload[4];
  VelmarStore(payload, count);
  return Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT, payload);
}

// The report always travels on the control connection, whichever connection it is about. The range
// check relies on the port types being numbered without a break from control to cursor.
int TabletSim::PortNotification(const char* function, uint16_t minor, VELMAR_PORT_TYPE connection) {
  if (connection < VELMAR_PORT_TYPE_CONTROL || connection > VELMAR_PORT_TYPE_CURSOR) {
    return Fail(function, TSIM_ERROR_ARGUMENT, "port type " + std::to_string(connection) + " has no connection");
  }
  // Port number and type come from the same argument, so the two fields cannot disagree.
  const SRV_PORT_NOTIFY_INFO info{VelmarPortOfType(connection), connection};
  return Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_NOTIFICATION, minor, Bytes(info));
}

int TabletSim::PortNoData(VELMAR_PORT_TYPE connection) {
  return PortNotification("TabletSim::PortNoData", VELMAR_NOTIFICATION_PORT_NO_DATA, connection);
}

int TabletSim::PortInvalidData(VELMAR_PORT_TYPE connection) {
  return PortNotification("TabletSim::PortInvalidData", VELMAR_NOTIFICATION_PORT_INVALID_DATA, connection);
}

}  // namespace tablet_sim
