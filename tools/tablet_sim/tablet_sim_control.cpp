// The control exchange: each request goes out on the control connection and its response is
// checked before anything is returned.
#include <cstring>

#include "tablet_sim.h"

namespace tablet_sim {

namespace {

template <class Record>
std::span<const uint8_t> Bytes(const Record& record) {
  static_assert(std::alignment_of_v<Record> == 1, "only packed wire records");
  return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

}  // namespace

int TabletSim::Exchange(const char* function, uint16_t minor, std::span<const uint8_t> payload, size_t responseSize,
                        Packet* response) {
  const std::string request = VelmarMinorTypeName(VELMAR_MAJOR_REQUEST, minor);
  if (const int sent = Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, minor, payload); sent < 0) {
    return Fail(function, sent, "cannot send " + request);
  }
  // Notifications are the PC's own and may come at any time; anything else on the control
  // connection must be this answer.
  std::string why;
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
  if (header.major_type != VELMAR_MAJOR_RESPONSE || header.minor_type != minor) {
    Violation(std::string(function) + ": " + request + " answered with " + got);
    return TSIM_ERROR_VIOLATION;
  }
  if (response->payload.size() != responseSize) {
    Violation(std::string(function) + ": " + got + " has " + std::to_string(response->payload.size()) +
              " payload bytes, expected " + std::to_string(responseSize));
    return TSIM_ERROR_VIOLATION;
  }
  return TSIM_OK;
}

int TabletSim::ResultExchange(const char* function, uint16_t minor, std::span<const uint8_t> payload,
                              VELMAR_RESPONSE_RESULT* result) {
  Packet response;
  const int exchanged = Exchange(function, minor, payload, sizeof(VELMAR_RESPONSE_RESULT), &response);
  if (exchanged < 0) return exchanged;
  VELMAR_RESPONSE_RESULT parsed;
  VelmarReadRecordPayload(response.payload.data(), response.payload.size(), &parsed);
  if (result != nullptr) *result = parsed;
  const std::vector<std::string> problems = CheckResponseResult(parsed);
  for (const std::string& problem : problems) {
    Violation(std::string(function) + ": " + PacketTypeName(VELMAR_MAJOR_RESPONSE, minor) + ": " + problem);
  }
  return problems.empty() ? TSIM_OK : TSIM_ERROR_VIOLATION;
}

int TabletSim::Certify(uint32_t* autoAdmission) {
  constexpr const char* kFn = "TabletSim::Certify";
  Packet response;
  const int exchanged = Exchange(kFn, VELMAR_MINOR_CERTIFICATION, {}, sizeof(uint32_t), &response);
  if (exchanged < 0) return exchanged;
  const auto flag = VelmarLoad<uint32_t>(response.payload.data());
  if (autoAdmission != nullptr) *autoAdmission = flag;
  // The flag is the low byte of a setting.
  if (flag > 0xFF) {
    Violation(std::string(kFn) + ": automatic-admission flag " + std::to_string(flag) + " is above 255");
    return TSIM_ERROR_VIOLATION;
  }
  return TSIM_OK;
}

int TabletSim::Confirm(uint32_t certificationType, std::u16string_view deviceName, std::u16string_view connectionCode,
                       VELMAR_RESPONSE_RESULT* result) {
  CONFIRMATION_INFO info;
  std::memset(&info, 0, sizeof info);
  info.certificationType = certificationType;
  info.nameLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), deviceName));
  info.codeLength =
      static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, connectionCode), connectionCode));
  return ResultExchange("TabletSim::Confirm", VELMAR_MINOR_CONFIRMATION, Bytes(info), result);
}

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

int TabletSim::GetSrvInfo(ServerInfo* info) {
  constexpr const char* kFn = "TabletSim::GetSrvInfo";
  Packet response;
  const int exchanged = Exchange(kFn, VELMAR_MINOR_GET_SRV_INFO, {}, sizeof(PC_SET_INFO), &response);
  if (exchanged < 0) return exchanged;
  ServerInfo parsed;
  const std::vector<std::string> problems = CheckPcSetInfo(response.payload, &parsed);
  for (const std::string& problem : problems) Violation(std::string(kFn) + ": PC_SET_INFO: " + problem);
  if (info != nullptr) *info = std::move(parsed);
  return problems.empty() ? TSIM_OK : TSIM_ERROR_VIOLATION;
}

int TabletSim::SetResolution(const RESOLUTION_INFO& resolution, VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::SetResolution", VELMAR_MINOR_SET_RESOLUTION, Bytes(resolution), result);
}

int TabletSim::Start(VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::Start", VELMAR_MINOR_START, {}, result);
}

int TabletSim::StopStream(VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::StopStream", VELMAR_MINOR_STOP, {}, result);
}

int TabletSim::Sound(const SOUND_INFO& sound, VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::Sound", VELMAR_MINOR_SOUND, Bytes(sound), result);
}

int TabletSim::DispExtend(const DISP_EXTEND& extend, VELMAR_RESPONSE_RESULT* result) {
  return ResultExchange("TabletSim::DispExtend", VELMAR_MINOR_DISP_EXTEND, Bytes(extend), result);
}

int TabletSim::CheckConnection() {
  Packet response;
  return Exchange("TabletSim::CheckConnection", VELMAR_MINOR_CHKCONNECTION, {}, 0, &response);
}

int TabletSim::Cancel() {
  return Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CANCEL, {});
}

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

}  // namespace tablet_sim
