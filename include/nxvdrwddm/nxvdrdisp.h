// Exports of libnxvdrdisp.so, the virtual display control library.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "nxvdrwddm/nxvdrwddm_ioctl.h"

#define NXVDRDISP_API __attribute__((visibility("default")))

// NXVDRDISP_ERROR
#define NXVDRDISP_OK                0
#define NXVDRDISP_ERR_GENERAL       (-1)
#define NXVDRDISP_ERR_INVALID_HANDLE (-2)
#define NXVDRDISP_ERR_IOCTL         (-3)

#define NXVDRDISP_INVALID_HANDLE ((intptr_t)-1)

#ifdef __cplusplus
extern "C" {
#endif

// Opens the virtual display's control device; NXVDRDISP_INVALID_HANDLE on failure (the device
// node's status is then logged).
NXVDRDISP_API intptr_t NXVDRDispOpenDevice(void);
NXVDRDISP_API int NXVDRDispCloseDevice(intptr_t handle);
// Plug the virtual monitor in / out.
NXVDRDISP_API int NXVDRDispEnable(intptr_t handle);
NXVDRDISP_API int NXVDRDispDisable(intptr_t handle);
// The display-only driver's frame buffer mapped into this process; 0 on failure. The first
// successful answer is kept and returned from then on, whatever the handle.
NXVDRDISP_API uintptr_t NXVDRDispMapScreenBuff_KDOD(intptr_t handle);
// Sets the virtual adapter's mode (1 to 4 s). handle and hidpi are not used. 0 or -1.
NXVDRDISP_API int NXVDRDispChangeRes(intptr_t handle, uint32_t width, uint32_t height,
                                     uint32_t hidpi);
// True when the adapter id names the WDDM virtual adapter.
NXVDRDISP_API bool IsWddmExtendDisplay(const char* deviceId);

#ifdef __cplusplus
}
#endif
