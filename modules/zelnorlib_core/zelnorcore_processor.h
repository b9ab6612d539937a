// The packet processor: every complete packet from a tablet, on any transport.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velmar/velmar_protocol.h"
#include "zelnorcore_fwd.h"
#include "zelnorcore_vdisplay.h"
#include "zelnorlib/zelnorlib.h"

// Every complete packet; the payload stays the caller's.
int ZelnorCore_Socket_VelmarPacketProccessor(uint16_t major, uint16_t minor, const ClientPtr& client,
                                             const ConnectionPtr& connection, uint8_t* payload, uint32_t length);

int ZelnorCore_Socket_ConfirmationProccessor(uint32_t length, const uint8_t* payload, const ClientPtr& client,
                                             const ConnectionPtr& connection);
int ZelnorCore_Socket_ExtendProccessor(uint32_t length, const uint8_t* payload, const ClientPtr& client,
                                       const ConnectionPtr& connection);
int ZelnorCore_Socket_SoundProccessor(uint32_t length, const uint8_t* payload, const ClientPtr& client,
                                      const ConnectionPtr& connection);
void ZelnorCore_Client_SetClientQueueCount(const ClientPtr& client, int32_t count);
// Fills PC_SET_INFO; -1 for a null destination.
int ZelnorCore_Socket_GetPCSetInfo(PC_SET_INFO* destination, const ClientPtr& client);

// Parts still to come that the processor calls (hooks until then).
struct _DISP_INFO;

int ZelnorCore_Socket_SetDispInfoToClientContext(const RESOLUTION_INFO& resolution, const ClientPtr& client);
// The display list in list order (total screen included), the desktop's size, and whether no
// virtual display exists; under the display lock.
void ZelnorCore_Display_GetDisplayDescriptions(std::vector<VelmarDisplayDesc>* displays,
                                               std::vector<std::u16string>* names, uint16_t* totalWidth,
                                               uint16_t* totalHeight, bool* noVirtualDisplay);
void ZelnorCore_Display_WakeThread(const std::shared_ptr<_DISP_INFO>& display);
void ZelnorCore_Display_WakeFrameLoop(const std::shared_ptr<_DISP_INFO>& display);
bool ZelnorCore_Cursor_IsSecureDesktop();
void ZelnorCore_Display_ResetImgQuality(const std::shared_ptr<_DISP_INFO>& display, uint8_t screenMode);
int ZelnorCore_HID_SendNotification();
int ZelnorCore_HID_AP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const uint8_t* payload);
int ZelnorCore_HID_RP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const uint8_t* payload);
int ZelnorCore_HID_PC_TOUCH(const uint8_t* payload, const ClientPtr& client);
int ZelnorCore_HID_Keyboard_Input(const uint8_t* payload);

// Payload sizes of the input packets.
constexpr uint32_t VELMAR_KEYBOARD_INPUT_SIZE = 10;
constexpr uint32_t VELMAR_AP_MOUSE_INPUT_SIZE = 6;
constexpr uint32_t VELMAR_RP_MOUSE_INPUT_SIZE = 5;
constexpr uint32_t VELMAR_TOUCH_INPUT_SIZE = 15;
