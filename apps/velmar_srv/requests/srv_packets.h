// The packets the server sends on the control connection: responses built from the request's
// header, and the three fixed ten-byte packets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmar/velmar_protocol.h"
#include "velmar/velmar_srv_records.h"

// The response keeps the request's protocol_ver and minor_type; major_type becomes RESPONSE and
// message_length the body's size.
std::vector<uint8_t> SrvResponsePacket(const VELMAR_HEADER& request, std::span<const uint8_t> body);
// Every request but CERTIFICATION and GET_SRV_INFO: the 5-byte result.
std::vector<uint8_t> SrvResponsePacket(const VELMAR_HEADER& request, const VELMAR_RESPONSE_RESULT& result);
// CERTIFICATION: m_Opt_CertType as a 32-bit value.
std::vector<uint8_t> SrvCertificationResponse(const VELMAR_HEADER& request, int32_t certType);
// GET_SRV_INFO: the 1311-byte server information.
std::vector<uint8_t> SrvServerInfoResponse(const VELMAR_HEADER& request, const __SRV_SETTING_INFO& info);

// The keep-alive notification (SRV_CHECKCONNECTION), header only.
std::vector<uint8_t> SrvKeepAlivePacket();
// The display-change notification (SRV_STATUS_CHANGED), header only.
std::vector<uint8_t> SrvDisplayChangedPacket();
// The answer to the tablet's CHKCONNECTION: a RESPONSE with minor 8, header only.
std::vector<uint8_t> SrvCheckConnectionAnswer();
