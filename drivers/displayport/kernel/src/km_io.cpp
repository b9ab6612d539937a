// Driver and device objects, symbolic links, IRPs and the I/O manager's requests.
#include <dbgout/dbgout.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "km_internal.h"
#include "zelnor/no_destructor.h"
#include "zelnor/utf16.h"

namespace zelnor::displayport::kernel {
namespace detail {
namespace {

// Owns both halves of a driver object: the object points at the extension and the extension points
// back, so they have to be kept and freed together.
struct DriverRec {
  std::unique_ptr<DRIVER_OBJECT> object;
  std::unique_ptr<DRIVER_EXTENSION> extension;
  std::u16string name;
};

// Bookkeeping for one device. Its memory goes once it is deleted and openFiles is 0, so whichever
// comes last, IoDeleteDevice or the release of the last file, frees it.
struct DeviceRec {
  DEVICE_OBJECT* object = nullptr;  // calloc'ed with its extension behind it
  std::u16string name;              // upper case; empty for an unnamed device
  bool deleted = false;
  int openFiles = 0;  // a deleted device stays in memory until its last file is closed
};

// An open file is bound to the device found at open time. Later changes to links or names do not
// move it to another device.
struct FileRec {
  std::unique_ptr<FILE_OBJECT> object;
  DEVICE_OBJECT* device = nullptr;
};

// One request with its single stack location. The address of irp is the key in IoState::live and
// is what the driver holds, so a record stays on the heap in one place and only its ownership
// moves.
struct IrpRec {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  // Buffer behind AssociatedIrp.SystemBuffer. It must not be resized while the IRP is out, as the
  // driver holds a raw pointer into it.
  std::vector<uint8_t> systemBuffer;
  // Set by IoCompleteRequest and read by the sender, both under IoState::mu.
  bool completed = false;
};

struct IoState {
  std::mutex mu;  // outermost of the runtime; guards everything below
  std::condition_variable completedCv;
  std::map<DRIVER_OBJECT*, DriverRec> drivers;
  // Includes deleted devices that still have open files; names holds just the ones that can still
  // be found by name.
  std::map<DEVICE_OBJECT*, DeviceRec> devices;
  std::map<std::u16string, DEVICE_OBJECT*> names;   // live named devices
  std::map<std::u16string, std::u16string> links;   // "\??\NAME" -> device name (upper case)
  std::map<FILE_OBJECT*, FileRec> files;
  // Non-owning: the record belongs to Send for as long as it is listed here.
  std::map<IRP*, IrpRec*> live;                     // IRPs being dispatched
  std::vector<std::unique_ptr<IrpRec>> lost;        // never completed: kept, a late completion is safe
  std::vector<DriverRec> orphans;                   // drivers deleted before their devices
  int pendingTimeoutMs = 5000;
};

IoState& Io() {
  static zelnor::NoDestructor<IoState> state;
  return state.Get();
}

// "\DosDevices\X", "\GLOBAL??\X" and "\??\X" name one namespace.
std::u16string LinkKey(std::u16string_view name) {
  std::u16string up = Upper(name);
  for (std::u16string_view prefix : {std::u16string_view(u"\\DOSDEVICES\\"), std::u16string_view(u"\\GLOBAL??\\")}) {
    if (up.rfind(prefix, 0) == 0) return u"\\??\\" + up.substr(prefix.size());
  }
  // Any other name, "\Device\X" for instance, is returned in upper case only, which is also the
  // form of the keys in IoState::names.
  return up;
}

// Needs s.mu held and no open file left on the device. The device extension lies in the same block
// and goes with it, so neither may be used afterwards.
void FreeDeviceLocked(IoState& s, DEVICE_OBJECT* device) {
  s.devices.erase(device);
  std::free(device);
}

// Sends one IRP to the device's driver and waits for its completion. No lock held on entry.
IoResult Dispatch(DEVICE_OBJECT* device, FILE_OBJECT* file, UCHAR major, IrpRec* rec, const char* what) {
  IoState& s = Io();
  IoResult result;
  IRP& irp = rec->irp;
  irp.Type = 6;  // IO_TYPE_IRP
  irp.Size = sizeof(IRP);
  irp.StackCount = 1;
  irp.CurrentLocation = 1;
  // Preset so that a driver which completes the IRP without storing a status is noticed:
  // IoCompleteRequest records an error when it still finds STATUS_PENDING here.
  irp.IoStatus.Status = STATUS_PENDING;
  irp.Tail.Overlay.CurrentStackLocation = &rec->stack;
  irp.Tail.Overlay.OriginalFileObject = file;
  rec->stack.MajorFunction = major;
  rec->stack.DeviceObject = device;
  rec->stack.FileObject = file;

  PDRIVER_DISPATCH routine = nullptr;
  if (device->DriverObject) routine = device->DriverObject->MajorFunction[major];
  if (!routine) {
    RecordError(std::string(what) + ": the driver has no routine for major function " + std::to_string(major));
    result.status = STATUS_INVALID_DEVICE_REQUEST;
    return result;
  }
  // A wrong IRQL is recorded but the IRP is still sent.
  if (CurrentIrql() != PASSIVE_LEVEL) {
    RecordError(std::string(what) + " sent at IRQL " + std::to_string(CurrentIrql()));
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Must be listed before the routine runs, because the driver may complete the IRP from inside
    // it and IoCompleteRequest accepts only listed IRPs.
    s.live[&irp] = rec;
  }
  // Called without s.mu: the routine may call IoCompleteRequest, IoCreateDevice and others that
  // take this non-recursive mutex.
  NTSTATUS returned = routine(device, &irp);
  if (CurrentIrql() != PASSIVE_LEVEL || SpinLocksHeld() != 0) {
    RecordError(std::string(what) + ": the dispatch routine returned at IRQL " + std::to_string(CurrentIrql()) +
                " holding " + std::to_string(SpinLocksHeld()) + " spin locks");
    // Puts the thread back to PASSIVE_LEVEL with no locks, so one faulty routine does not cause
    // further reports for the next request on this thread.
    ResetThreadState();
  }
  std::unique_lock<std::mutex> lock(s.mu);
  // Waits only if the driver said pending and has not completed yet. A driver that returns
  // STATUS_PENDING but completed inside the routine costs no wait; one that completes 20 ms later
  // ends the wait then; with the default limit, one that never completes is given up after 5000
  // ms.
  if (!rec->completed && returned == STATUS_PENDING) {
    s.completedCv.wait_for(lock, std::chrono::milliseconds(s.pendingTimeoutMs), [&] { return rec->completed; });
  }
  // From here on a late completion no longer finds the IRP and is recorded as an error instead of
  // changing a result already handed out.
  s.live.erase(&irp);
  if (!rec->completed) {
    RecordError(std::string(what) + ": the IRP was never completed (dispatch returned 0x" +
                [&] {
                  char b[16];
                  std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(returned));
                  return std::string(b);
                }() + ")");
    // STATUS_PENDING must not reach the caller as a final result: its severity bits are those of
    // success, so an open would pass as granted.
    result.status = returned == STATUS_PENDING ? STATUS_UNSUCCESSFUL : returned;
    return result;  // the caller moves rec to the lost list
  }
  // The outcome comes from the IRP's status block, not from the routine's return value, which for
  // a pended request is just STATUS_PENDING.
  result.status = irp.IoStatus.Status;
  result.information = irp.IoStatus.Information;
  return result;
}

// Runs an IRP built by the caller; keeps the record when it was never completed.
IoResult Send(DEVICE_OBJECT* device, FILE_OBJECT* file, UCHAR major, std::unique_ptr<IrpRec> rec,
              const char* what, std::vector<uint8_t>* systemBufferOut = nullptr) {
  // Dispatch has taken the IRP off the live list when it returns, so completed can no longer
  // change and decides below who keeps the record.
  IoResult r = Dispatch(device, file, major, rec.get(), what);
  IoState& s = Io();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!rec->completed) {
    // The driver may still hold the IRP pointer, so the record is parked rather than freed.
    // systemBufferOut then stays as the caller passed it.
    s.lost.push_back(std::move(rec));
  } else if (systemBufferOut) {
    *systemBufferOut = std::move(rec->systemBuffer);
  }
  return r;
}

// Drops a file's reference to its device; frees a deleted device with its last file.
void ReleaseFileLocked(IoState& s, FILE_OBJECT* file) {
  auto it = s.files.find(file);
  if (it == s.files.end()) return;
  // Read before the erase, which invalidates the iterator.
  DEVICE_OBJECT* device = it->second.device;
  s.files.erase(it);
  auto d = s.devices.find(device);
  if (d == s.devices.end()) return;
  if (--d->second.openFiles == 0 && d->second.deleted) FreeDeviceLocked(s, device);
}

// Default handler for every major function. It has to complete the IRP as well as return the
// status; otherwise Dispatch would report a request that was never completed.
NTSTATUS RouteInvalid(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

// Ends the life of every object handed out, including the parked IRPs and the orphaned drivers. No
// driver routine may be running and no pointer to a device, file, driver or IRP may be used
// afterwards.
void ResetIo() {
  IoState& s = Io();
  std::lock_guard<std::mutex> lock(s.mu);
  // Device blocks come from calloc and the map holds raw pointers, so they are freed by hand;
  // files, drivers and lost IRPs are freed by their owners in the containers.
  for (auto& [obj, d] : s.devices) std::free(obj);
  s.devices.clear();
  s.names.clear();
  s.links.clear();
  s.files.clear();
  s.live.clear();
  s.lost.clear();
  s.drivers.clear();
  s.orphans.clear();
  s.pendingTimeoutMs = 5000;
}

// Counts the parked records, which pile up until ResetIo.
size_t IrpsNotCompleted() {
  IoState& s = Io();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.lost.size();
}

// Walks the device records rather than the name table, so unnamed devices are listed too, while
// deleted ones waiting for their last close are left out.
std::vector<std::string> LiveDeviceNames() {
  IoState& s = Io();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::string> out;
  for (auto& [obj, d] : s.devices) {
    if (!d.deleted) out.push_back(d.name.empty() ? "(unnamed device)" : zelnor::Utf16ToUtf8(d.name));
  }
  return out;
}

// Which device a link in the "\??\" namespace names now; null when none.
DEVICE_OBJECT* ResolveLocked(const std::u16string& name) {
  IoState& s = Io();
  std::u16string key = LinkKey(name);
  auto l = s.links.find(key);
  // A name that is not a link is tried as a device name, so IoOpen accepts "\Device\X" directly. A
  // link whose target device is gone, or was never created, gives null.
  std::u16string deviceName = l != s.links.end() ? l->second : key;
  auto d = s.names.find(deviceName);
  return d == s.names.end() ? nullptr : d->second;
}

}  // namespace detail

// Completes the IRP itself, so a driver that hands a request to it must not complete that request
// again.
NTSTATUS InvalidDeviceRequest(DEVICE_OBJECT* device, IRP* irp) { return detail::RouteInvalid(device, irp); }

DRIVER_OBJECT* CreateDriverObject(std::u16string_view name) {
  detail::IoState& s = detail::Io();
  detail::DriverRec rec;
  rec.object = std::make_unique<DRIVER_OBJECT>();
  rec.extension = std::make_unique<DRIVER_EXTENSION>();
  rec.name = std::u16string(name);
  DRIVER_OBJECT* d = rec.object.get();
  std::memset(d, 0, sizeof *d);
  std::memset(rec.extension.get(), 0, sizeof(DRIVER_EXTENSION));
  d->Type = 4;  // IO_TYPE_DRIVER
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverExtension = rec.extension.get();
  rec.extension->DriverObject = d;
  d->DriverName.Buffer = rec.name.data();
  d->DriverName.Length = static_cast<USHORT>(rec.name.size() * 2);
  d->DriverName.MaximumLength = d->DriverName.Length;
  // Every slot starts with a handler, so a request the driver does not implement is refused with a
  // status; Dispatch finds an empty slot only if the driver cleared it.
  for (auto& f : d->MajorFunction) f = detail::RouteInvalid;
  std::lock_guard<std::mutex> lock(s.mu);
  s.drivers.emplace(d, std::move(rec));
  return d;
}

void DeleteDriverObject(DRIVER_OBJECT* driver) {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.drivers.find(driver);
  if (it == s.drivers.end()) {
    RecordError("DeleteDriverObject of an unknown driver object");
    return;
  }
  bool owns = false;
  for (auto& [obj, d] : s.devices) {
    // Deleted devices with open files count as owners too, since their cleanup and close still go
    // through the driver's MajorFunction table. Only a live device is recorded as an error.
    if (obj->DriverObject == driver) {
      owns = true;
      if (!d.deleted) {
        RecordError("driver object deleted while it still owns device " +
                    (d.name.empty() ? std::string("(unnamed)") : zelnor::Utf16ToUtf8(d.name)));
      }
    }
  }
  // Devices (live, or deleted with files open) still reach it: it stays in memory until Reset.
  if (owns) s.orphans.push_back(std::move(it->second));
  s.drivers.erase(it);
}

// Looks up device names only, ignoring case; links are not followed. The pointer is valid until
// the device is freed, and nothing here keeps it alive.
DEVICE_OBJECT* FindDevice(std::u16string_view name) {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.names.find(detail::Upper(name));
  return it == s.names.end() ? nullptr : it->second;
}

// All three spellings of the link namespace match, as LinkKey folds them into one.
bool LinkExists(std::u16string_view link) {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.links.count(detail::LinkKey(link)) != 0;
}

// Named live devices only, in upper case; LiveDeviceNames also reports unnamed ones.
std::vector<std::string> DeviceNames() {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::string> out;
  for (auto& [name, obj] : s.names) out.push_back(zelnor::Utf16ToUtf8(name));
  return out;
}

std::vector<std::string> LinkNames() {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::string> out;
  for (auto& [name, target] : s.links) out.push_back(zelnor::Utf16ToUtf8(name));
  return out;
}

// Binds a new file object to the device behind the name and asks the driver with IRP_MJ_CREATE.
// *file is set only when the driver accepts; the caller then owes one IoClose.
NTSTATUS IoOpen(std::u16string_view name, FILE_OBJECT** file) {
  *file = nullptr;
  detail::IoState& s = detail::Io();
  auto rec = std::make_unique<detail::FileRec>();
  FILE_OBJECT* f;
  DEVICE_OBJECT* device;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    device = detail::ResolveLocked(std::u16string(name));
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (device->Flags & DO_DEVICE_INITIALIZING) {
      // The driver has not finished setting the device up: the I/O manager sends it nothing yet.
      DBGOUT(DBG_DISP, DBG_WARN, L"open of a device still initialising refused");
      return STATUS_NO_SUCH_DEVICE;
    }
    f = new FILE_OBJECT{};
    f->Type = 5;  // IO_TYPE_FILE
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device;
    s.files[f] = detail::FileRec{std::unique_ptr<FILE_OBJECT>(f), device};
    // Counted before the lock is dropped: if the device is deleted while the create is being
    // handled, its memory stays until this file is released.
    ++s.devices[device].openFiles;
  }
  IoResult r = detail::Send(device, f, IRP_MJ_CREATE, std::make_unique<detail::IrpRec>(), "IRP_MJ_CREATE");
  if (!NT_SUCCESS(r.status)) {
    std::lock_guard<std::mutex> lock(s.mu);
    // A refused create gets no cleanup or close IRP; the file just disappears, and with it a
    // device deleted in the meantime.
    detail::ReleaseFileLocked(s, f);
    return r.status;
  }
  *file = f;
  return r.status;
}

// Sends one buffered request and returns the driver's status with the bytes it produced. The
// pointer is looked up in the file table before any use, so an unknown one gives
// STATUS_INVALID_HANDLE.
IoResult IoControl(FILE_OBJECT* file, ULONG code, const void* in, ULONG inLen, ULONG outLen) {
  detail::IoState& s = detail::Io();
  IoResult result;
  DEVICE_OBJECT* device;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.files.find(file);
    if (it == s.files.end()) {
      result.status = STATUS_INVALID_HANDLE;
      return result;
    }
    device = it->second.device;
    // New requests stop at a deleted device, while IoClose still gets through to it.
    if (s.devices[device].deleted) {
      result.status = STATUS_DELETE_PENDING;
      return result;
    }
  }
  // The low two bits of a control code are its transfer method, and METHOD_BUFFERED is 0. A code
  // of 0x222000 passes; 0x222003 has both bits set and is refused before the driver sees it.
  if ((code & 3) != METHOD_BUFFERED) {
    // Only buffered transfers cross the user-mode boundary here.
    result.status = STATUS_INVALID_PARAMETER;
    return result;
  }
  auto rec = std::make_unique<detail::IrpRec>();
  // Input and output share one buffer, so it takes the larger size. With 8 bytes in and 32 out it
  // has 32 bytes: the input first, then 24 zero bytes. With both lengths 0, SystemBuffer stays
  // null.
  size_t room = std::max(inLen, outLen);
  if (room > 0) {
    rec->systemBuffer.assign(room, 0);
    if (inLen > 0 && in) std::memcpy(rec->systemBuffer.data(), in, inLen);
    rec->irp.AssociatedIrp.SystemBuffer = rec->systemBuffer.data();
  }
  rec->stack.Parameters.DeviceIoControl.IoControlCode = code;
  rec->stack.Parameters.DeviceIoControl.InputBufferLength = inLen;
  rec->stack.Parameters.DeviceIoControl.OutputBufferLength = outLen;
  // Stays empty if the IRP was never completed, since the buffer is then kept with the parked
  // record; the size check below relies on that.
  std::vector<uint8_t> buffer;
  result = detail::Send(device, file, IRP_MJ_DEVICE_CONTROL, std::move(rec), "IRP_MJ_DEVICE_CONTROL", &buffer);
  if (result.information > outLen) {
    RecordError("IRP_MJ_DEVICE_CONTROL 0x" + std::to_string(code) + " reported " +
                std::to_string(result.information) + " bytes for an output of " + std::to_string(outLen));
    // Clamped so that a driver claiming too much cannot make the caller receive more than it asked
    // for. A claim of 40 bytes for an output of 32 is recorded and cut to 32.
    result.information = outLen;
  }
  // Warnings (STATUS_BUFFER_OVERFLOW) still carry data, as the I/O manager copies it then too.
  if ((static_cast<uint32_t>(result.status) >> 30) != 3 && result.information > 0 && buffer.size() >= result.information) {
    result.out.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(result.information));
  }
  return result;
}

// Sends cleanup and then close, in the order drivers expect. The file still holds its count on the
// device during both, so the device cannot be freed under them.
NTSTATUS IoClose(FILE_OBJECT* file) {
  detail::IoState& s = detail::Io();
  DEVICE_OBJECT* device;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.files.find(file);
    if (it == s.files.end()) return STATUS_INVALID_HANDLE;
    device = it->second.device;
  }
  // Cleanup and close reach the driver even when its device was deleted meanwhile: the object
  // stays until its last file is gone, as on Windows.
  detail::Send(device, file, IRP_MJ_CLEANUP, std::make_unique<detail::IrpRec>(), "IRP_MJ_CLEANUP");
  IoResult r = detail::Send(device, file, IRP_MJ_CLOSE, std::make_unique<detail::IrpRec>(), "IRP_MJ_CLOSE");
  std::lock_guard<std::mutex> lock(s.mu);
  // Done whatever the driver answered: a close cannot be refused, and file is invalid after this
  // call even if the returned status is a failure.
  detail::ReleaseFileLocked(s, file);
  return r.status;
}

// Also counts files whose create or close is still being handled by the driver.
size_t OpenFileCount() {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.files.size();
}

// Applies to waits that start after the call; one under way keeps the limit it began with. ResetIo
// restores 5000.
void SetPendingIrpTimeoutMs(int ms) {
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  s.pendingTimeoutMs = ms;
}

uint32_t WinErrorFromStatus(NTSTATUS status) {
  struct Pair {
    uint32_t status;
    uint32_t error;
  };
  static constexpr Pair kTable[] = {
      {0x80000005u, 234},   // STATUS_BUFFER_OVERFLOW -> ERROR_MORE_DATA
      {0xC0000001u, 31},    // STATUS_UNSUCCESSFUL -> ERROR_GEN_FAILURE
      {0xC0000002u, 1},     // STATUS_NOT_IMPLEMENTED -> ERROR_INVALID_FUNCTION
      {0xC0000008u, 6},     // STATUS_INVALID_HANDLE
      {0xC000000Du, 87},    // STATUS_INVALID_PARAMETER
      {0xC000000Eu, 2},     // STATUS_NO_SUCH_DEVICE -> ERROR_FILE_NOT_FOUND
      {0xC0000010u, 1},     // STATUS_INVALID_DEVICE_REQUEST -> ERROR_INVALID_FUNCTION
      {0xC0000017u, 8},     // STATUS_NO_MEMORY -> ERROR_NOT_ENOUGH_MEMORY
      {0xC0000022u, 5},     // STATUS_ACCESS_DENIED
      {0xC0000023u, 122},   // STATUS_BUFFER_TOO_SMALL -> ERROR_INSUFFICIENT_BUFFER
      {0xC0000033u, 123},   // STATUS_OBJECT_NAME_INVALID -> ERROR_INVALID_NAME
      {0xC0000034u, 2},     // STATUS_OBJECT_NAME_NOT_FOUND -> ERROR_FILE_NOT_FOUND
      {0xC0000035u, 183},   // STATUS_OBJECT_NAME_COLLISION -> ERROR_ALREADY_EXISTS
      {0xC0000056u, 303},   // STATUS_DELETE_PENDING
      {0xC000009Au, 1450},  // STATUS_INSUFFICIENT_RESOURCES -> ERROR_NO_SYSTEM_RESOURCES
      {0xC00000A3u, 21},    // STATUS_DEVICE_NOT_READY -> ERROR_NOT_READY
      {0xC00000BBu, 50},    // STATUS_NOT_SUPPORTED
  };
  if (status == STATUS_SUCCESS) return 0;
  // The table is searched before the severity rule below, so a listed warning such as 0x80000005
  // gives 234, whereas an unlisted warning gives 317.
  for (const Pair& p : kTable) {
    if (p.status == static_cast<uint32_t>(status)) return p.error;
  }
  // Other informational statuses are success for the caller; unknown failures get the code
  // Windows gives an unmapped status.
  return (static_cast<uint32_t>(status) >> 30) <= 1 ? 0 : 317;
}

}  // namespace zelnor::displayport::kernel

namespace km = zelnor::displayport::kernel;
namespace detail = zelnor::displayport::kernel::detail;

extern "C" {

// The descriptor points at the caller's string without copying it, so that string must outlive it.
// "AB" gives Length 4 and MaximumLength 6, the terminator included; a null source gives both 0.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  size_t n = 0;
  if (SourceString) {
    while (SourceString[n]) ++n;
  }
  // At the limit of 32766 characters, Length is 65532 and MaximumLength 65534, so both still fit a
  // USHORT.
  if (n > 0x7FFE) n = 0x7FFE;  // a UNICODE_STRING counts bytes in 16 bits
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  DestinationString->Length = static_cast<USHORT>(n * 2);
  DestinationString->MaximumLength = SourceString ? static_cast<USHORT>(n * 2 + 2) : 0;
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
  if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  std::u16string name = DeviceName ? detail::Upper(detail::FromUnicodeString(DeviceName)) : std::u16string();
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.drivers.find(DriverObject) == s.drivers.end()) {
    km::RecordError("IoCreateDevice with a driver object the runtime did not create");
  }
  // Only live names collide: a deleted device gives up its name at once, even while files keep its
  // memory.
  if (!name.empty() && s.names.count(name)) return STATUS_OBJECT_NAME_COLLISION;
  // Rounded up to a multiple of 16 so that the extension behind the object is well aligned. A size
  // of 100 would become 112.
  size_t objectSize = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
  // Zeroed, so the driver finds its extension cleared on first use.
  auto* d = static_cast<DEVICE_OBJECT*>(std::calloc(1, objectSize + DeviceExtensionSize));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->Type = 3;  // IO_TYPE_DEVICE
  d->Size = static_cast<USHORT>(objectSize + DeviceExtensionSize);
  d->ReferenceCount = 0;
  d->DriverObject = DriverObject;
  // IoOpen refuses the device while DO_DEVICE_INITIALIZING is set, and nothing here clears it: the
  // driver must do so once its setup is finished.
  d->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  d->Characteristics = DeviceCharacteristics;
  d->DeviceType = DeviceType;
  d->StackSize = 1;
  d->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<uint8_t*>(d) + objectSize : nullptr;
  // New devices go to the head of the driver's list, so walking from DriverObject->DeviceObject
  // meets the newest first.
  d->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = d;
  detail::DeviceRec rec;
  rec.object = d;
  rec.name = name;
  s.devices[d] = rec;
  if (!name.empty()) s.names[name] = d;
  *DeviceObject = d;
  return STATUS_SUCCESS;
}

// Takes the device out of sight at once, from both the name table and the driver's list, but frees
// its memory only when no file is open. Links that point to it are left in place.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.devices.find(DeviceObject);
  if (it == s.devices.end() || it->second.deleted) {
    km::RecordError("IoDeleteDevice of a device that does not exist (deleted twice?)");
    return;
  }
  detail::DeviceRec& rec = it->second;
  rec.deleted = true;
  if (!rec.name.empty()) s.names.erase(rec.name);
  DRIVER_OBJECT* driver = DeviceObject->DriverObject;
  if (driver) {
    // p points at the link that leads to the device, so removing the head and removing a later
    // entry are the same store.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == DeviceObject) {
        *p = DeviceObject->NextDevice;
        break;
      }
    }
  }
  // Has to come last: freeing erases the record that rec refers to.
  if (rec.openFiles == 0) detail::FreeDeviceLocked(s, DeviceObject);
}

// The target device is not checked: it is looked up by name at each open, so a link may be made
// before its device and follows a device recreated under the same name.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
  if (!SymbolicLinkName || !DeviceName || !SymbolicLinkName->Buffer || !DeviceName->Buffer) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string key = detail::LinkKey(detail::FromUnicodeString(SymbolicLinkName));
  std::u16string target = detail::Upper(detail::FromUnicodeString(DeviceName));
  if (key.empty() || key.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
  {
    detail::IoState& s = detail::Io();
    std::lock_guard<std::mutex> lock(s.mu);
    // A link may not share a key with a device either, because ResolveLocked looks at links first
    // and would hide the device.
    if (s.links.count(key) || s.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    s.links[key] = target;
  }
  // Called after s.mu is released: it may wait for a devio host to stop, and the callbacks of a
  // host need this mutex to open, close and serve files.
  detail::LinkCreated(key);
  return STATUS_SUCCESS;
}

// Stops new opens through the link. Files already open keep their device and are not affected.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
  if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string key = detail::LinkKey(detail::FromUnicodeString(SymbolicLinkName));
  {
    detail::IoState& s = detail::Io();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.links.erase(key) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The entry is already gone from links, so an open that still arrives through devio finds no
  // device under this name.
  detail::LinkDeleted(key);
  return STATUS_SUCCESS;
}

// Marks the IRP done and wakes its sender. The sender may free the IRP as soon as the lock is
// released and the routine has returned, so a driver must not touch it after completing it.
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  detail::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  detail::IoState& s = detail::Io();
  std::lock_guard<std::mutex> lock(s.mu);
  // Looked up by address before anything is read through the pointer, so a stale IRP is reported
  // without being dereferenced.
  auto it = s.live.find(Irp);
  if (it == s.live.end()) {
    km::RecordError("IoCompleteRequest of an IRP that is not in progress (completed twice?)");
    return;
  }
  if (it->second->completed) {
    km::RecordError("IoCompleteRequest: the IRP was completed twice");
    return;
  }
  // Recorded, yet the IRP still counts as completed, so the sender does not wait for the timeout.
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    km::RecordError("IoCompleteRequest with STATUS_PENDING as the IRP's status");
  }
  it->second->completed = true;
  // All senders share this condition variable, so all are woken and each checks the flag of its
  // own record.
  s.completedCv.notify_all();
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The driver's own forwarding: the next stack location is the same one here (one-deep stacks).
  PDRIVER_DISPATCH routine = DeviceObject && DeviceObject->DriverObject
                                 ? DeviceObject->DriverObject->MajorFunction[Irp->Tail.Overlay.CurrentStackLocation->MajorFunction]
                                 : nullptr;
  // The IRP is not completed on this path, so the calling driver still has to do that.
  if (!routine) {
    km::RecordError("IofCallDriver to a device without a driver routine");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // No new live entry or wait is made: the IRP remains the one Dispatch is tracking, and it may be
  // completed by either driver, but only once.
  return routine(DeviceObject, Irp);
}

}  // extern "C"
