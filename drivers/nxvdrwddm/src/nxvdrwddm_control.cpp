// The control device "\Device\NXVDRWDDM": user mode plugs the virtual monitor in and out through
// it. It shares the driver object with the adapter, so four dispatch entries are hooked and
// everything that is not for the control device goes on to the routine that was there before.
#include "nxvdrwddm_internal.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"

namespace nxvdrwddm {

namespace {

WCHAR kDeviceName[] = u"\\Device\\NXVDRWDDM";
WCHAR kLinkName[] = u"\\DosDevices\\NXVDRWDDM";

const UCHAR kHookedMajors[NXVDR_SAVED_COUNT] = {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL};

int SavedIndex(UCHAR major) {
  for (int i = 0; i < NXVDR_SAVED_COUNT; ++i) {
    if (kHookedMajors[i] == major) return i;
  }
  return -1;
}

void Hook(PDRIVER_OBJECT driver) {
  for (int i = 0; i < NXVDR_SAVED_COUNT; ++i) {
    Globals.SavedDispatch[i] = driver->MajorFunction[kHookedMajors[i]];
    driver->MajorFunction[kHookedMajors[i]] = NXVDRWDDM_DriverDispatch;
  }
  Globals.Hooked = TRUE;
}

void Unhook(PDRIVER_OBJECT driver) {
  if (!Globals.Hooked) return;
  for (int i = 0; i < NXVDR_SAVED_COUNT; ++i) {
    driver->MajorFunction[kHookedMajors[i]] = Globals.SavedDispatch[i];
  }
  Globals.Hooked = FALSE;
}

// Deletes the link, restores the dispatch routines and deletes the device. Only the caller that
// takes the device pointer does it, so a close and the last RemoveDevice racing each other
// cannot delete twice. Returns the link deletion's status (0 when there was nothing to delete).
NTSTATUS DeleteControlDevice(const char* routineTag) {
  auto* device = static_cast<PDEVICE_OBJECT>(InterlockedExchangePointer(&Globals.ControlDevice, nullptr));
  if (!device) return STATUS_SUCCESS;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kLinkName);
  NTSTATUS status = IoDeleteSymbolicLink(&link);
  if (!NT_SUCCESS(status)) {
    DbgPrint("[nxvdrwddm]");
    DbgPrint("%s", routineTag);
    DbgPrint("IoDeleteSymbolicLink error, status: 0x%08x", status);
    DbgPrint("\n");
  }
  Unhook(Globals.DriverObject);
  IoDeleteDevice(device);
  return status;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS NXVDRWDDM_CreateControlDevice(PDEVICE_OBJECT PhysicalDeviceObject) {
  PDRIVER_OBJECT driver = Globals.DriverObject;
  if (!driver) return STATUS_UNSUCCESSFUL;

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kDeviceName);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 4, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    NXVDR_PRINT("NXVDRWDDM_CreateControlDevice", "IoCreateDevice error, status: 0x%08x", status);
    // A collision means our device still exists, waiting for its last handle to close: keep
    // serving it (its pointer stays) and count that as success.
    if (status == STATUS_OBJECT_NAME_COLLISION) status = STATUS_SUCCESS;
    NXVDR_PRINT("NXVDRWDDM_CreateControlDevice", "status: 0x%08x", status);
    return status;
  }

  Globals.FirstPhysicalDeviceObject = PhysicalDeviceObject;
  Hook(driver);
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;

  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kLinkName);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    NXVDR_PRINT("NXVDRWDDM_CreateControlDevice", "IoCreateSymbolicLink error, status: 0x%08x", status);
    Unhook(driver);
    IoDeleteDevice(device);
  } else {
    InterlockedExchangePointer(&Globals.ControlDevice, device);
  }
  NXVDR_PRINT("NXVDRWDDM_CreateControlDevice", "status: 0x%08x", status);
  return status;
}

NTSTATUS NXVDRWDDM_DestroyControlDevice() {
  if (NxvdrRead(Globals.OpenHandleCount) > 0) {
    NXVDR_PRINT("NXVDRWDDM_DestroyControlDevice", "handle is stil opened, skip delete device...");
    return STATUS_SUCCESS;
  }
  NTSTATUS status = DeleteControlDevice("[NXVDRWDDM_DestroyControlDevice] ");
  NXVDR_PRINT("NXVDRWDDM_DestroyControlDevice", "status: 0x%08x", status);
  return status;
}

NTSTATUS NXVDRWDDM_DriverDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  const UCHAR major = stack ? stack->MajorFunction : 0xFF;
  PVOID control = NxvdrRead(Globals.ControlDevice);

  if (!control || DeviceObject != control) {
    int index = SavedIndex(major);
    PDRIVER_DISPATCH saved = index >= 0 ? Globals.SavedDispatch[index] : nullptr;
    if (saved) return saved(DeviceObject, Irp);
    Irp->IoStatus.Information = 0;
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }

  Irp->IoStatus.Information = 0;
  NTSTATUS status;
  switch (major) {
    case IRP_MJ_CREATE:
      // Opens are refused while no adapter is started: the library reports that to its caller.
      if (!NxvdrRead(Globals.Started)) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      NXVDR_PRINT("NXVDRWDDM_DriverDispatch", "IRP_MJ_CREATE");
      InterlockedIncrement(&Globals.OpenHandleCount);
      status = STATUS_SUCCESS;
      break;
    case IRP_MJ_DEVICE_CONTROL:
      status = NxvdrRead(Globals.Started) ? NXVDRWDDM_DriverDispatchDeviceControl(DeviceObject, Irp) : STATUS_UNSUCCESSFUL;
      break;
    case IRP_MJ_CLEANUP:
      // Cleanup and close always succeed: a handle must be closable whatever the adapters do.
      NXVDR_PRINT("NXVDRWDDM_DriverDispatch", "IRP_MJ_CLEANUP");
      status = STATUS_SUCCESS;
      break;
    case IRP_MJ_CLOSE: {
      NXVDR_PRINT("NXVDRWDDM_DriverDispatch", "IRP_MJ_CLOSE");
      LONG open = InterlockedDecrement(&Globals.OpenHandleCount);
      if (open <= 0) {
        if (open < 0) InterlockedIncrement(&Globals.OpenHandleCount);
        if (NxvdrRead(Globals.TotalDeviceCnt) == 0) {
          // The last adapter went while this handle was open: finish its deletion now, after
          // the IRP is completed, since the device object goes with it.
          CompleteIrp(Irp, STATUS_SUCCESS);
          DeleteControlDevice("[NXVDRWDDM_DriverDispatch] ");
          return STATUS_SUCCESS;
        }
      }
      status = STATUS_SUCCESS;
      break;
    }
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  return CompleteIrp(Irp, status);
}

NTSTATUS NXVDRWDDM_DriverDispatchDeviceControl(PDEVICE_OBJECT, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (!stack) return STATUS_UNSUCCESSFUL;
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
  NXVDR_PRINT("NXVDRWDDM_DriverDispatchDeviceControl", "ulIoCtlCode: 0x%08x, ulInLen: 0x%08x, ulOutLen: 0x%08x, pbBuf: %p",
              code, inLength, outLength, (const void*)buffer);

  if (code == NXVDRWDDM_IOCTL_DISABLE_DISPLAY || code == NXVDRWDDM_IOCTL_ENABLE_DISPLAY) {
    if (code == NXVDRWDDM_IOCTL_DISABLE_DISPLAY) {
      NXVDR_PRINT("NXVDRWDDM_DriverDispatchDeviceControl", "NXVDRWDDM_IOCTL_DISABLE_DISPLAY(0x%08x)", code);
    } else {
      NXVDR_PRINT("NXVDRWDDM_DriverDispatchDeviceControl", "NXVDRWDDM_IOCTL_ENABLE_DISPLAY(0x%08x)", code);
    }
    // The state is the first input byte; without one there is nothing to set.
    if (inLength < 1 || !buffer) return STATUS_INVALID_PARAMETER;
    NxvdrWrite(Globals.Connected, buffer[0]);

    DXGK_CHILD_STATUS childStatus;
    memset(&childStatus, 0, sizeof(childStatus));
    childStatus.Type = StatusConnection;
    childStatus.ChildUid = NXVDRWDDM_CHILD_UID;
    childStatus.HotPlug.Connected = buffer[0];
    NTSTATUS status =
        Globals.PortInterface.DxgkCbIndicateChildStatus(Globals.PortInterface.DeviceHandle, &childStatus);
    NXVDR_PRINT("NXVDRWDDM_DriverDispatchDeviceControl", "DxgkCbIndicateChildStatus, status: 0x%08x", status);
    return status;
  }

  NXVDR_PRINT("NXVDRWDDM_DriverDispatchDeviceControl", "unknown IOCTL code(0x%08x), returning status: 0x%08x", code,
              STATUS_UNSUCCESSFUL);
  return STATUS_UNSUCCESSFUL;
}

}  // namespace nxvdrwddm
