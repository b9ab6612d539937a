// Functions of the core library shared between its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nxvdrwddm/nxvdrdisp.h"
#include "zelnorcore_global.h"
#include "zelnorcore_noti.h"

// The body of an export: no exception leaves the library; one is logged under the export's
// name and the export returns fallback.
#define EXPORT_GUARD(name, fallback, ...)                                                   \
  try {                                                                                     \
    __VA_ARGS__                                                                             \
  } catch (const std::exception& e) {                                                       \
    DbgOut(DBG_GENERAL, DBG_ERR, name, __LINE__, 0, L"exception: %S", e.what());            \
  } catch (...) {                                                                           \
    DbgOut(DBG_GENERAL, DBG_ERR, name, __LINE__, 0, L"unknown exception");                  \
  }                                                                                         \
  return fallback;

// Frame: start-up, shutdown, global state.
int ZelnorCore_Startup();
void ZelnorCore_Cleanup();
int ZelnorLibCore_GlobalsInit();
int ZelnorCore_SetMaxClient(int maxClient);
int ZelnorCore_GetMaxClient();
void ZelnorCore_ApplyRegistryLogSettings();
// True from the start of start-up to the end of shutdown, asleep included.
bool ZelnorCore_FrameIsUp();
// The start-up steps that wake repeats (port I/O thread, Wi-Fi, USB, cursor, sound, input,
// check-connection thread). Negative is fatal; what started before the failing step runs on.
int ZelnorCore_StartTabletSide(const char* caller, bool notifyUsbFailure);

// The helper service nxvdrsvc: restart (129, 500 ms, 128) and stop (129, 500 ms) its procedure.
void ZelnorCore_StartNXVdrProc();
void ZelnorCore_StopNXVdrProc();

// I/O services (zelnorcore_io.h): the port service's thread; stopping stops both services and
// runs what they still had queued.
int ZelnorCore_StartPortIoThread();
void ZelnorCore_StopIoServices();

// Hidden message window (zelnorcore_msgwnd.h): joins its thread.
void ZelnorCore_WaitMsgWndCleanup();

// Utilities.
bool verifyOsVersion(uint32_t major, uint32_t minor);
bool queryOsVersion(uint32_t* major, uint32_t* minor);
bool verifyOsVersionOrGreater(uint32_t minor);
int ZelnorCore_GetComputerName(char* destination /* 128 bytes */);
const char* ZelnorCore_Convert_NOTI_TYPE_to_STRING(int type);
const char* ZelnorCore_Convert_NOTI_SUBTYPE_to_STRING(int subtype);
const char* ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING(int major);
const char* ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(int networkType);
const char* ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(int major, int minor);
int ZelnorCore_Convert_ZELNOR_ERROR_to_VELMAR_ERROR(int error);

// Outside libraries of the same maker: the virtual HID bus and the duplication capture. The
// virtual display control library is declared in nxvdrwddm/nxvdrdisp.h.
extern "C" {
intptr_t NXVDRBusOpenDevice();
int NXVDRBusCloseDevice(intptr_t handle);
int NXVDRDxgiInit();
int NXVDRDxgiDeInit();
}
