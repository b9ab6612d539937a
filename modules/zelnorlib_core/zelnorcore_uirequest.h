// Requests of the tray program (ZelnorLibUIRequest), run on the caller's thread.
#pragma once

#include <cstdint>

// One request: the caller owns the record; the core copies into or out of it during the call
// and keeps no pointer to it. Results per request code; -1 for an unknown code.
int ZelnorCore_UIRequest(int type, void* record);

// Entry points of other areas that the requests call.
int ZelnorCore_Socket_SendNoti_SrvStatusChanged();
int ZelnorCore_Display_EnableVirtualDisplay(uint16_t width, uint16_t height);
int ZelnorCore_Display_FindVirtualDisplay();
// Marks every display thread to rebuild its encoder; the caller holds the display lock.
void ZelnorCore_Display_ResetAllImgQuality();
int ZelnorCore_Sleep();
int ZelnorCore_Wake();
