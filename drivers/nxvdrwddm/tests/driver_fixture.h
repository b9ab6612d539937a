// Loads the driver against the fake kernel and checks, at the end of every test, that nothing is
// left behind: no pool, no contiguous memory, no armed timer or queued DPC, no device or link,
// no VidPN object held, every IRP completed once, and the dispatch table given back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_kernel.h"

// Base fixture for the driver tests: it runs DriverEntry against a fresh fake kernel, then lets a
// test drive the driver through the DDI table kept in that kernel. The helpers follow the port's
// order: add a device, start it, send IRPs to the control device, then stop and remove it. Each
// test must undo its own adds, because the base teardown only inspects the fake kernel and cleans
// nothing up.
constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kInvalidParameter = STATUS_INVALID_PARAMETER;
inline const std::u16string kControlName = u"\\Device\\NXVDRWDDM";
inline const std::u16string kLinkName = u"\\DosDevices\\NXVDRWDDM";

// A handle the driver only passes back, never dereferences.
inline HANDLE H(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DriverEntry already calls into the fake kernel, so the global must point at this test's
    // instance first.
    fake::k = &kernel;
    RtlInitUnicodeString(&registry, u"\\Registry\\Machine\\System\\nxvdrwddm");
    ASSERT_EQ(DriverEntry(&driver, &registry), STATUS_SUCCESS);
    ASSERT_EQ(kernel.initializeCalls, 1);
    // Baseline for the check in TearDown: a create routine the driver swaps in while a device
    // exists must be swapped out again by the end.
    portCreate = driver.MajorFunction[IRP_MJ_CREATE];
  }

  void TearDown() override {
    std::string leaks;
    for (auto& [p, block] : kernel.pool) {
      leaks += std::string(reinterpret_cast<const char*>(&block.first), 4) + ":" + std::to_string(block.second) + " ";
    }
    EXPECT_TRUE(kernel.pool.empty()) << "pool left: " << leaks;
    EXPECT_TRUE(kernel.contiguous.empty()) << "contiguous memory left";
    for (auto& [timer, state] : kernel.timers) EXPECT_FALSE(state.armed) << "timer still armed";
    EXPECT_TRUE(kernel.queuedDpcs.empty()) << "DPC still queued";
    EXPECT_TRUE(kernel.devices.empty()) << "device objects left";
    EXPECT_TRUE(kernel.links.empty()) << "symbolic links left";
    std::string held;
    for (auto& [p, what] : kernel.heldWhat) held += what + " ";
    EXPECT_TRUE(kernel.held.empty()) << "VidPN objects still held: " << held;
    for (const std::string& e : kernel.errors) ADD_FAILURE() << e;
    EXPECT_EQ(driver.MajorFunction[IRP_MJ_CREATE], portCreate) << "dispatch routines not given back";
    fake::k = nullptr;
  }

  PVOID Add(NTSTATUS expected = STATUS_SUCCESS) {
    PVOID block = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(kernel.ddi.DxgkDdiAddDevice(&pdo, &block), expected);
    return block;
  }

  NTSTATUS Start(PVOID block, HANDLE handle) {
    DXGK_START_INFO info{};
    // This interface is a local and gone once Start returns, so the driver needs its own copy for
    // later callbacks.
    DXGKRNL_INTERFACE port = fake::PortInterface(handle);
    ULONG sources = 0, children = 0;
    NTSTATUS status = kernel.ddi.DxgkDdiStartDevice(block, &info, &port, &sources, &children);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(sources, 1u);
      EXPECT_EQ(children, 1u);
    }
    return status;
  }

  PVOID AddAndStart(HANDLE handle) {
    PVOID block = Add();
    EXPECT_EQ(Start(block, handle), STATUS_SUCCESS);
    return block;
  }

  void StopAndRemove(PVOID block) {
    EXPECT_EQ(kernel.ddi.DxgkDdiStopDevice(block), STATUS_SUCCESS);
    EXPECT_EQ(kernel.ddi.DxgkDdiRemoveDevice(block), STATUS_SUCCESS);
  }

  PDEVICE_OBJECT Control() { return fake::FindDevice(kControlName); }

  NTSTATUS Irp(UCHAR major, ULONG code = 0, const void* input = nullptr, ULONG length = 0) {
    return fake::SendIrp(&driver, Control(), major, code, input, length);
  }

  NTSTATUS SetConnected(ULONG code, uint32_t state) { return Irp(IRP_MJ_DEVICE_CONTROL, code, &state, sizeof(state)); }

  fake::Kernel kernel;
  DRIVER_OBJECT driver{};
  DEVICE_OBJECT pdo{};
  UNICODE_STRING registry{};
  PDRIVER_DISPATCH portCreate = nullptr;
};
