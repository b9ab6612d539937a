// Control codes of the virtual display drivers' control devices. Device type
// FILE_DEVICE_UNKNOWN (0x22), METHOD_BUFFERED, FILE_ANY_ACCESS; the mirror driver's with
// FILE_WRITE_ACCESS.
#pragma once

#include <stdint.h>

#define NXVDR_CTL_CODE(function) ((0x22u << 16) | ((function) << 2))

// Input: a 32-bit state (the driver reads its first byte); no output.
#define NXVDRWDDM_IOCTL_DISABLE_DISPLAY NXVDR_CTL_CODE(0u) /* 0x220000 */
#define NXVDRWDDM_IOCTL_ENABLE_DISPLAY  NXVDR_CTL_CODE(1u) /* 0x220004 */
// The display-only driver takes the same two.
#define NXVDRKDOD_IOCTL_DISABLE_DISPLAY NXVDRWDDM_IOCTL_DISABLE_DISPLAY
#define NXVDRKDOD_IOCTL_ENABLE_DISPLAY  NXVDRWDDM_IOCTL_ENABLE_DISPLAY
// No input; output 8 bytes: the frame buffer's address in the calling process (little-endian).
#define NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF NXVDR_CTL_CODE(2u) /* 0x220008 */

// The mirror driver (XP and Vista). SET_RESOLUTION: input 12 bytes {32-bit width, height, bits
// per pixel}, no output. GET_SCREEN_BUFFER: output 8 bytes, the frame buffer's address in the
// calling process (little-endian).
#define NXVDRXDISP_CTL_CODE(function) ((0x22u << 16) | (2u << 14) | ((function) << 2))
#define IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER NXVDRXDISP_CTL_CODE(1u) /* 0x228004 */
#define IOCTL_NXVDRXDISPX_SET_RESOLUTION    NXVDRXDISP_CTL_CODE(4u) /* 0x228010 */

// Control devices as user mode opens them.
#define NXVDRWDDM_DEVICE_NAME "\\\\.\\NXVDRWDDM"
#define NXVDRKDOD_DEVICE_NAME "\\\\.\\NXVDRKDOD"
#define NXVDRXDISP_DEVICE_NAME "\\\\.\\NXVDRXDispx"

// The display-only driver's frame buffer: 2560 x 2560 pixels of 4 bytes.
#define NXVDRKDOD_FRAME_WIDTH  2560u
#define NXVDRKDOD_FRAME_HEIGHT 2560u
#define NXVDRKDOD_FRAME_BYTES  (NXVDRKDOD_FRAME_WIDTH * NXVDRKDOD_FRAME_HEIGHT * 4u)

#ifdef __cplusplus
static_assert(NXVDRWDDM_IOCTL_DISABLE_DISPLAY == 0x220000u);
static_assert(NXVDRWDDM_IOCTL_ENABLE_DISPLAY == 0x220004u);
static_assert(NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF == 0x220008u);
static_assert(IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER == 0x228004u);
static_assert(IOCTL_NXVDRXDISPX_SET_RESOLUTION == 0x228010u);
#endif
