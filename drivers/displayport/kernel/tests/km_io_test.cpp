// Device objects, links, driver objects and the I/O manager's IRPs.
#include <thread>

#include "km_fixture.h"
#include "km_test_driver.h"

namespace zelnor::displayport::kernel::testing {
namespace {

// Runs the emulated I/O manager from both ends: the tests create devices and links as a driver
// would, then open, control and close them as a caller would. TestDriver supplies the driver side,
// with On replacing the routine for one major function and calls() giving the order in which
// requests arrived. A request goes from IoOpen, IoControl or IoClose to that routine as an IRP,
// and the status and byte count set at completion come back to the caller. Kernel state is global,
// so the fixture resets it around each test, and most tests release what they made and then check
// that nothing is left.
class IoTest : public KernelTest {};

TEST_F(IoTest, DeviceNamesAreUniqueWithoutCaseAndDevicesStartInitialising) {
  DRIVER_OBJECT* driver = CreateDriverObject(u"\\Driver\\x");
  UNICODE_STRING name, other;
  RtlInitUnicodeString(&name, u"\\Device\\NXVDRWDDM");
  RtlInitUnicodeString(&other, u"\\device\\nxvdrwddm");
  DEVICE_OBJECT* d = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 4, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &d), STATUS_SUCCESS);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_EQ(d->DriverObject, driver);
  EXPECT_EQ(d->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_UNKNOWN));
  EXPECT_EQ(driver->DeviceObject, d);
  ASSERT_NE(d->DeviceExtension, nullptr);
  EXPECT_EQ(*static_cast<uint32_t*>(d->DeviceExtension), 0u);  // the extension is zeroed
  EXPECT_EQ(FindDevice(u"\\DEVICE\\NxVdrWddm"), d);

  // Starts as a non-null dummy so that the check below proves a failed create writes null to the
  // out pointer, rather than leaving it alone.
  DEVICE_OBJECT* d2 = reinterpret_cast<DEVICE_OBJECT*>(1);
  // The name differs from the first one only in case, so it must collide; 0xC0000035 is
  // STATUS_OBJECT_NAME_COLLISION.
  EXPECT_EQ(IoCreateDevice(driver, 4, &other, FILE_DEVICE_UNKNOWN, 0, FALSE, &d2),
            static_cast<NTSTATUS>(0xC0000035u));
  EXPECT_EQ(d2, nullptr);

  // An unnamed device needs no name and takes none.
  DEVICE_OBJECT* unnamed = nullptr;
  // An extension size of 0 means no extension at all, so the pointer is null rather than pointing
  // at an empty block.
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_VIDEO, 0, FALSE, &unnamed), STATUS_SUCCESS);
  EXPECT_EQ(unnamed->DeviceExtension, nullptr);
  // The two are d and the unnamed device; the create that collided must not have left a third
  // behind.
  EXPECT_EQ(Checks().devices.size(), 2u);

  IoDeleteDevice(d);
  EXPECT_EQ(FindDevice(u"\\Device\\NXVDRWDDM"), nullptr);
  // The name is free again once the device is gone.
  ASSERT_EQ(IoCreateDevice(driver, 4, &other, FILE_DEVICE_UNKNOWN, 0, FALSE, &d2), STATUS_SUCCESS);
  IoDeleteDevice(d2);
  IoDeleteDevice(unnamed);
  // The driver object points at its devices through this field, so it must be null again once the
  // last one is deleted.
  EXPECT_EQ(driver->DeviceObject, nullptr);
  DeleteDriverObject(driver);
  ExpectClean();
}

TEST_F(IoTest, LinksCollideAndMustExistToBeDeleted) {
  UNICODE_STRING link, alias, target;
  RtlInitUnicodeString(&link, u"\\DosDevices\\NXVDRWDDM");
  RtlInitUnicodeString(&alias, u"\\??\\nxvdrwddm");  // the same namespace
  RtlInitUnicodeString(&target, u"\\Device\\NXVDRWDDM");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  EXPECT_TRUE(LinkExists(u"\\DosDevices\\nxvdrwddm"));
  EXPECT_EQ(IoCreateSymbolicLink(&alias, &target), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoDeleteSymbolicLink(&alias), STATUS_SUCCESS);
  EXPECT_FALSE(LinkExists(u"\\DosDevices\\NXVDRWDDM"));
  // The link already went when its alias was deleted, so its original spelling finds nothing. The
  // failed delete is only a status and records no error, as the clean check confirms.
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  ExpectClean();
}

// An open reaches no driver routine: a device still initialising is not there yet, and a
// driver that set no routines refuses everything by default.
struct RefusedOpenCase {
  const char* name;
  bool initialised;
  NTSTATUS status;
};
class RefusedOpen : public IoTest, public ::testing::WithParamInterface<RefusedOpenCase> {};

// Both cases build the same device and differ only in the initialising flag. That flag is tested
// before the driver is asked: with it set the open gives STATUS_NO_SUCH_DEVICE, without it the
// default create routine answers STATUS_INVALID_DEVICE_REQUEST.
TEST_P(RefusedOpen, OpenFailsAndHandsOutNoFile) {
  const RefusedOpenCase& c = GetParam();
  DRIVER_OBJECT* driver = CreateDriverObject(u"\\Driver\\x");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PLAIN");
  DEVICE_OBJECT* d = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
  // IoCreateDevice leaves this bit set, and a device cannot be opened until it is cleared.
  if (c.initialised) d->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(IoOpen(u"\\Device\\PLAIN", &f), c.status);
  EXPECT_EQ(f, nullptr);
  IoDeleteDevice(d);
  DeleteDriverObject(driver);
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Io, RefusedOpen,
    ::testing::Values(RefusedOpenCase{"DefaultRoutinesRefuseEveryRequest", true, STATUS_INVALID_DEVICE_REQUEST},
                      RefusedOpenCase{"DeviceStillInitialising", false, STATUS_NO_SUCH_DEVICE}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(IoTest, DeviceControlUsesOneSystemBufferForInputAndOutput) {
  TestDriver drv;
  // The starting values differ from those expected later, so a handler that never ran cannot pass
  // the checks.
  ULONG seenIn = 99, seenOut = 99, seenCode = 0;
  bool nullBuffer = false;
  drv.On(IRP_MJ_DEVICE_CONTROL, [&](DEVICE_OBJECT*, IRP* irp) {
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    seenIn = s->Parameters.DeviceIoControl.InputBufferLength;
    seenOut = s->Parameters.DeviceIoControl.OutputBufferLength;
    seenCode = s->Parameters.DeviceIoControl.IoControlCode;
    auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    nullBuffer = buf == nullptr;
    if (buf) {
      // Works in place, because input and output share the buffer. The input 1, 2, 3, 4 becomes 2,
      // 3, 4, 5, and the two zeroed bytes after it become 1, 1. Running to seenOut stays inside
      // the buffer, which has room for the larger of the two lengths.
      for (ULONG i = 0; i < seenOut; ++i) buf[i] = static_cast<uint8_t>(buf[i] + 1);
    }
    // The count given here decides how many bytes of the system buffer go back to the caller, so
    // it has to be the output length and not the input length.
    return TestDriver::Complete(irp, STATUS_SUCCESS, seenOut);
  });
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &f), STATUS_SUCCESS);

  const uint8_t in[4] = {1, 2, 3, 4};
  IoResult r = IoControl(f, 0x220004, in, 4, 6);  // room = max(4, 6); bytes past the input read as 0
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(seenIn, 4u);
  EXPECT_EQ(seenOut, 6u);
  EXPECT_EQ(seenCode, 0x220004u);
  EXPECT_EQ(r.out, (std::vector<uint8_t>{2, 3, 4, 5, 1, 1}));

  r = IoControl(f, 0x220000, nullptr, 0, 0);  // an empty request has no system buffer at all
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(nullBuffer);
  EXPECT_TRUE(r.out.empty());

  EXPECT_EQ(IoClose(f), STATUS_SUCCESS);
  // Closing one handle sends two requests, cleanup and then close. The empty control request still
  // reached the driver, hence the second "ioctl".
  EXPECT_EQ(drv.calls(), (std::vector<std::string>{"create", "ioctl", "ioctl", "cleanup", "close"}));
  // A file that is already closed is recognised and refused with a status; this is not recorded as
  // an error.
  EXPECT_EQ(IoClose(f), STATUS_INVALID_HANDLE);
  drv.Unload();
  ExpectClean();
}

TEST_F(IoTest, InformationBeyondTheOutputIsAnErrorAndIsCut) {
  TestDriver drv;
  // Claims 64 bytes although the caller below offers room for 2. The claim must not widen the
  // copy: the result is cut to 2 bytes and the excess is recorded as an error.
  drv.On(IRP_MJ_DEVICE_CONTROL, [](DEVICE_OBJECT*, IRP* irp) { return TestDriver::Complete(irp, STATUS_SUCCESS, 64); });
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpen(u"\\??\\TESTDEV", &f), STATUS_SUCCESS);
  uint8_t in[8] = {};
  IoResult r = IoControl(f, 0x220000, in, 8, 2);
  EXPECT_EQ(r.information, 2u);
  EXPECT_EQ(r.out.size(), 2u);
  IoClose(f);
  drv.Unload();
  ExpectOnlyErrorContaining("reported 64 bytes for an output of 2");
}

// How a dispatch routine treats its IRP, and what the I/O manager must make of it.
struct CompletionCase {
  const char* name;
  // Runs as the device control routine. It may complete the IRP, complete it twice, leave it alone
  // or hand it to another thread.
  std::function<NTSTATUS(DEVICE_OBJECT*, IRP*)> dispatch;
  NTSTATUS status;       // what the caller sees
  const char* error;     // recorded error, or null
  size_t notCompleted;   // IRPs the checks report
  // How long IoControl waits for a pending IRP before giving up. The default only bounds a hang;
  // the case that never completes sets 200 so that the suite does not wait 20 seconds.
  int pendingTimeoutMs = 20000;
};

std::thread g_completer;  // completes a pending IRP from elsewhere; joined by the test

class IrpCompletion : public KernelTest, public ::testing::WithParamInterface<CompletionCase> {};

// Sends one control request through the routine under test, then closes the file normally. The
// caller's status, the recorded error and the number of lost IRPs are checked separately, since a
// request can look successful to the caller and still be mishandled.
TEST_P(IrpCompletion, EachIrpIsCompletedExactlyOnce) {
  const CompletionCase& c = GetParam();
  SetPendingIrpTimeoutMs(c.pendingTimeoutMs);
  TestDriver drv;
  drv.On(IRP_MJ_DEVICE_CONTROL, c.dispatch);
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &f), STATUS_SUCCESS);
  uint8_t in[4] = {};
  IoResult r = IoControl(f, 0x220004, in, 4, 0);
  // Only the case that completes elsewhere starts this thread. It must be joined before the checks
  // read the kernel's state, and a global std::thread still joinable at exit or on reassignment
  // would end the process.
  if (g_completer.joinable()) g_completer.join();
  EXPECT_EQ(r.status, c.status);
  // Close sends further IRPs through the driver's other routines, so this shows that a mishandled
  // control request does not block the file's teardown.
  EXPECT_EQ(IoClose(f), STATUS_SUCCESS);  // later IRPs are not disturbed
  drv.Unload();
  CheckReport report = Checks();
  EXPECT_EQ(report.irpsNotCompleted, c.notCompleted);
  if (c.error) {
    ASSERT_EQ(report.errors.size(), 1u) << report.Text();
    EXPECT_NE(report.errors[0].find(c.error), std::string::npos) << report.errors[0];
  } else {
    EXPECT_TRUE(report.Clean()) << report.Text();
  }
}

// NeverCompleted and PendingForEver both lose one IRP but differ for the caller. The first returns
// STATUS_SUCCESS without completing, and the caller sees that status. The second returns
// STATUS_PENDING, so the caller waits out the 200 ms and gets STATUS_UNSUCCESSFUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrpCompletion,
    ::testing::Values(
        CompletionCase{"CompletedOnce",
                       [](DEVICE_OBJECT*, IRP* irp) { return TestDriver::Complete(irp, STATUS_INVALID_PARAMETER); },
                       STATUS_INVALID_PARAMETER, nullptr, 0},
        CompletionCase{"CompletedTwice",
                       [](DEVICE_OBJECT*, IRP* irp) {
                         // The first completion settles the request, so the caller still sees
                         // success; the second only adds the recorded error.
                         TestDriver::Complete(irp, STATUS_SUCCESS);
                         return TestDriver::Complete(irp, STATUS_SUCCESS);
                       },
                       STATUS_SUCCESS, "completed twice", 0},
        CompletionCase{"NeverCompleted", [](DEVICE_OBJECT*, IRP*) { return STATUS_SUCCESS; }, STATUS_SUCCESS,
                       "never completed", 1},
        CompletionCase{"PendingThenCompletedElsewhere",
                       [](DEVICE_OBJECT*, IRP* irp) {
                         // Has to come before the thread starts: from then on the IRP may be
                         // completed at any moment, and this routine must not touch it again.
                         irp->IoStatus.Status = STATUS_PENDING;
                         // Captures the pointer by value, because the dispatch routine can return
                         // before the thread runs.
                         g_completer = std::thread([irp] { TestDriver::Complete(irp, STATUS_SUCCESS); });
                         // Tells the I/O manager to wait for the completion; the caller then gets
                         // the status set by the thread, not STATUS_PENDING.
                         return STATUS_PENDING;
                       },
                       STATUS_SUCCESS, nullptr, 0},
        CompletionCase{"PendingForEver", [](DEVICE_OBJECT*, IRP*) { return STATUS_PENDING; }, STATUS_UNSUCCESSFUL,
                       "never completed", 1, 200}),
    [](const ::testing::TestParamInfo<CompletionCase>& i) { return std::string(i.param.name); });

TEST_F(IoTest, TwoHandlesEachGetTheirOwnFileObject) {
  TestDriver drv;
  std::vector<FILE_OBJECT*> seen;
  // Replaces the create routine to note which file object the driver is shown; it must still
  // complete the IRP, or the open would not succeed.
  drv.On(IRP_MJ_CREATE, [&](DEVICE_OBJECT*, IRP* irp) {
    seen.push_back(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return TestDriver::Complete(irp, STATUS_SUCCESS);
  });
  FILE_OBJECT *a = nullptr, *b = nullptr;
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &a), STATUS_SUCCESS);
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &b), STATUS_SUCCESS);
  EXPECT_NE(a, b);
  // The driver and the caller see the same pointers, in the order of the opens, so a driver can
  // tell its handles apart by file object.
  EXPECT_EQ(seen, (std::vector<FILE_OBJECT*>{a, b}));
  EXPECT_EQ(OpenFileCount(), 2u);
  IoClose(a);
  uint8_t in[2] = {1, 2};
  // Closing a must not affect b. The routine TestDriver installs by default answers {1, 2} with
  // {2, 1}, which shows that the request really reached the driver.
  EXPECT_EQ(IoControl(b, 0x220000, in, 2, 2).out, (std::vector<uint8_t>{2, 1}));  // b still works
  IoClose(b);
  drv.Unload();
  ExpectClean();
}

TEST_F(IoTest, RefusedCreateLeavesNoFileAndSendsNoClose) {
  TestDriver drv;
  drv.On(IRP_MJ_CREATE, [](DEVICE_OBJECT*, IRP* irp) { return TestDriver::Complete(irp, STATUS_UNSUCCESSFUL); });
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &f), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(OpenFileCount(), 0u);
  // A refused create is the end of the matter: no cleanup or close follows, so a driver must undo
  // its own partial work before refusing.
  EXPECT_EQ(drv.calls(), std::vector<std::string>{"create"});
  drv.Unload();
  ExpectClean();
}

TEST_F(IoTest, LinkDeletedWhileAHandleIsOpenStopsOnlyNewOpens) {
  TestDriver drv;
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &f), STATUS_SUCCESS);
  drv.DeleteLink();
  FILE_OBJECT* g = nullptr;
  // The link is looked up only when opening. The handle f already refers to its file object, so
  // its requests go on working.
  EXPECT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &g), STATUS_OBJECT_NAME_NOT_FOUND);
  uint8_t in[1] = {7};
  EXPECT_EQ(IoControl(f, 0x220000, in, 1, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(IoClose(f), STATUS_SUCCESS);
  drv.Unload();
  ExpectClean();
}

TEST_F(IoTest, DeviceDeletedWhileAHandleIsOpenStillGetsItsCleanupAndClose) {
  TestDriver drv;
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &f), STATUS_SUCCESS);
  drv.DeleteLink();
  drv.DeleteDevice();
  // The name disappears as soon as the device is deleted, although the object itself stays while f
  // is open.
  EXPECT_EQ(FindDevice(u"\\Device\\TESTDEV"), nullptr);
  uint8_t in[1] = {7};
  EXPECT_EQ(IoControl(f, 0x220000, in, 1, 1).status, STATUS_DELETE_PENDING);
  // The object lives until its last file is closed: the driver still sees cleanup and close.
  EXPECT_EQ(IoClose(f), STATUS_SUCCESS);
  // There is no "ioctl" in the list: the control request was turned away with
  // STATUS_DELETE_PENDING before reaching the driver.
  EXPECT_EQ(drv.calls(), (std::vector<std::string>{"create", "cleanup", "close"}));
  drv.Unload();
  ExpectClean();
}

TEST_F(IoTest, ChecksListWhatADriverLeftBehind) {
  TestDriver drv;
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(IoOpen(u"\\DosDevices\\TESTDEV", &f), STATUS_SUCCESS);
  CheckReport r = Checks();
  EXPECT_EQ(r.devices, std::vector<std::string>{"\\DEVICE\\TESTDEV"});
  EXPECT_EQ(r.links, std::vector<std::string>{"\\??\\TESTDEV"});
  EXPECT_EQ(r.openFiles, 1u);
  EXPECT_FALSE(r.Clean());
  IoClose(f);
  drv.Unload();
  ExpectClean();
}

TEST_F(IoTest, DeletingADriverThatStillOwnsDevicesIsAnError) {
  DRIVER_OBJECT* driver = CreateDriverObject(u"\\Driver\\x");
  DEVICE_OBJECT* d = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
  // Deleted before its device on purpose. The error is recorded, but the device stays valid and is
  // deleted next, so that the error is all that remains.
  DeleteDriverObject(driver);
  IoDeleteDevice(d);
  ExpectOnlyErrorContaining("still owns device");
}

struct ErrorCase {
  // Held unsigned because values such as 0xC0000001 do not fit a signed 32-bit integer; the cast
  // to NTSTATUS happens at the call.
  uint32_t status;
  uint32_t error;
};

// Several statuses may share one error, as 0xC0000010 and 0xC0000002 both give 1, so the mapping
// cannot be reversed. It needs no kernel state and therefore no fixture.
TEST(WinErrorFromStatus, MapsTheStatusesCallersMeet) {
  const ErrorCase cases[] = {{0x00000000u, 0},    {0xC0000001u, 31},  {0xC000000Du, 87}, {0xC0000010u, 1},
                             {0xC0000002u, 1},    {0xC0000017u, 8},   {0xC000009Au, 1450}, {0xC0000034u, 2},
                             {0xC0000035u, 183},  {0xC00000BBu, 50},  {0x80000005u, 234}, {0xC01E0314u, 317}
                            };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(WinErrorFromStatus(static_cast<NTSTATUS>(c.status)), c.error) << std::hex << c.status;
  }
}

}  // namespace
}  // namespace zelnor::displayport::kernel::testing
