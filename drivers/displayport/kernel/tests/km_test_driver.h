// A tiny driver for the I/O manager's tests: one named device with a link, and a dispatch routine
// whose behaviour the test picks per major function.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "km_runtime.h"
#include "nxvdr_km.h"

namespace zelnor::displayport::kernel::testing {

// Sets up a driver object with a named device and a symbolic link, and sends create, close,
// cleanup and device control IRPs to one static Dispatch. A dispatch pointer carries no object, so
// Dispatch finds its instance through Self(), which allows one live TestDriver at a time. It logs
// the call by name, then runs the handler set with On or completes the IRP itself. Handlers are
// not guarded by the mutex, so set them before requests can arrive.
class TestDriver {
 public:
  // What the dispatch routine does with an IRP; default: complete with `status`, echo the
  // device control input reversed.
  using Behaviour = std::function<NTSTATUS(DEVICE_OBJECT*, IRP*)>;

  explicit TestDriver(const char16_t* deviceName = u"\\Device\\TESTDEV",
                      const char16_t* linkName = u"\\DosDevices\\TESTDEV") {
    driver_ = CreateDriverObject(u"\\Driver\\testdev");
    Self() = this;
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL}) {
      driver_->MajorFunction[m] = &TestDriver::Dispatch;
    }
    // RtlInitUnicodeString stores the pointer without copying, so both names must outlive this
    // object; DeleteLink uses the link name again.
    RtlInitUnicodeString(&deviceName_, deviceName);
    RtlInitUnicodeString(&linkName_, linkName);
    createStatus_ = IoCreateDevice(driver_, 8, &deviceName_, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &device_);
    if (createStatus_ == STATUS_SUCCESS) {
      device_->Flags |= DO_BUFFERED_IO;
      // Windows refuses opens while this flag is set and clears it itself only for devices created
      // in DriverEntry.
      device_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
      linkStatus_ = IoCreateSymbolicLink(&linkName_, &deviceName_);
    }
  }
  ~TestDriver() {
    Unload();
    // Cleared last, so a request arriving during Unload still finds its instance.
    Self() = nullptr;
  }

  void DeleteLink() {
    if (linkStatus_ == STATUS_SUCCESS) {
      IoDeleteSymbolicLink(&linkName_);
      // Marks the link as gone, so a second call does nothing. linkStatus() reports failure from
      // then on.
      linkStatus_ = STATUS_UNSUCCESSFUL;
    }
  }
  void DeleteDevice() {
    if (device_) {
      IoDeleteDevice(device_);
      device_ = nullptr;
    }
  }
  // Can be repeated: each step resets its own state, so the destructor may follow an explicit
  // call.
  void Unload() {
    DeleteLink();
    DeleteDevice();
    if (driver_) {
      DeleteDriverObject(driver_);
      driver_ = nullptr;
    }
  }

  // major indexes the array unchecked and must not exceed IRP_MJ_MAXIMUM_FUNCTION. An empty
  // function brings the default back.
  void On(UCHAR major, Behaviour b) { behaviour_[major] = std::move(b); }

  DEVICE_OBJECT* device() const { return device_; }
  DRIVER_OBJECT* driver() const { return driver_; }
  NTSTATUS createStatus() const { return createStatus_; }
  NTSTATUS linkStatus() const { return linkStatus_; }
  // Returns a copy made under the lock, so callers can walk it while requests keep coming.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const std::string& c : calls()) n += c == name;
    return n;
  }

  // Fills in the status block before IoCompleteRequest, because the IRP may be gone afterwards.
  // That is also why it returns its argument.
  static NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

 private:
  static TestDriver*& Self() {
    static TestDriver* self = nullptr;
    return self;
  }

  static NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
    TestDriver* self = Self();
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // Indexed by major code: 0 create, 2 close, 14 device control, 18 cleanup. Null entries are
    // logged as "other".
    static const char* const kNames[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
        "create", nullptr, "close", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, "ioctl", nullptr, nullptr, nullptr, "cleanup"};
    {
      // The lock ends before the handler runs, so a handler may call calls() or block without
      // holding up the log.
      std::lock_guard<std::mutex> lock(self->mu_);
      self->calls_.push_back(kNames[stack->MajorFunction] ? kNames[stack->MajorFunction] : "other");
    }
    if (self->behaviour_[stack->MajorFunction]) return self->behaviour_[stack->MajorFunction](device, irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
      ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
      auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      ULONG n = in < out ? in : out;
      // Input and output share one buffer, so reversing in place would overwrite bytes still to be
      // read. Input 1 2 3 4 with room for 2 gives 4 3 and n = 2.
      std::vector<uint8_t> reversed(buf, buf + in);
      for (ULONG i = 0; i < n; ++i) buf[i] = reversed[in - 1 - i];
      return Complete(irp, STATUS_SUCCESS, n);
    }
    return Complete(irp, STATUS_SUCCESS);
  }

  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* device_ = nullptr;
  UNICODE_STRING deviceName_{};
  UNICODE_STRING linkName_{};
  NTSTATUS createStatus_ = STATUS_UNSUCCESSFUL;
  // Doubles as the flag that a link exists; it stays at failure when device creation fails, and
  // DeleteLink then skips.
  NTSTATUS linkStatus_ = STATUS_UNSUCCESSFUL;
  Behaviour behaviour_[IRP_MJ_MAXIMUM_FUNCTION + 1];
  mutable std::mutex mu_;  // guards calls_ (dispatch may run on devio's host thread)
  std::vector<std::string> calls_;
};

}  // namespace zelnor::displayport::kernel::testing
