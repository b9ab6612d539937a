// A fake of every function that a test replaces. Linked beside the whole core, each must be a
// duplicate symbol: no real definition of these may give way to a fake.
#include "zelnorcore.h"
#include "zelnorcore_cursor.h"
#include "zelnorcore_noti.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_sound.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_vdisplay.h"

int ZelnorCore_Sleep() { return 0; }
int ZelnorCore_Wake() { return 0; }
bool ZelnorCore_Display_IsEnabledVirtualDisplay() { return false; }
int ZelnorCore_Display_FindVirtualDisplay() { return 0; }
int ZelnorCore_Display_EnableVirtualDisplay(uint16_t, uint16_t) { return 0; }
void ZelnorCore_Display_GetExtendMode(uint8_t, GET_EXTEND_MODE*) {}
int ZelnorCore_Google_StreamWrite(const ClientPtr&, const ConnectionPtr&, const uint8_t*, size_t) { return 0; }
int ZelnorCore_Sound_Init() { return 0; }
int ZelnorCore_Cursor_Init() { return 0; }
int ZelnorCore_Notification_Add(ZELNOR_NOTIFICATION*) { return 0; }

int main() { return 0; }
