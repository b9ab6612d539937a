#!/bin/sh
# The driver may call only the kernel, the display port and the kernel's memset/memcpy/memmove.
# Usage: check_imports.sh NM LIBRARY [SANITIZE]
# Prints every undefined symbol of the library's objects that is neither defined by another of
# its objects nor allowed, and fails when there is one.
set -eu
nm_tool=$1
library=$2
sanitize=${3:-}

allowed="
DbgPrint RtlStringCbVPrintfA RtlStringCbPrintfA RtlInitUnicodeString
ExAllocatePoolWithTag ExFreePoolWithTag ExFreePool
MmAllocateContiguousMemory MmFreeContiguousMemory MmGetPhysicalAddress
KeGetCurrentIrql KeRaiseIrql KeLowerIrql
KeInitializeSpinLock KeAcquireSpinLockRaiseToDpc KeReleaseSpinLock
KeAcquireSpinLockAtDpcLevel KeReleaseSpinLockFromDpcLevel
KeInitializeTimer KeSetTimer KeSetTimerEx KeCancelTimer KeReadStateTimer
KeInitializeDpc KeInsertQueueDpc KeRemoveQueueDpc KeFlushQueuedDpcs
InterlockedIncrement InterlockedDecrement InterlockedExchange InterlockedExchangeAdd
InterlockedCompareExchange InterlockedExchangePointer InterlockedCompareExchangePointer
IoCreateDevice IoDeleteDevice IoCreateSymbolicLink IoDeleteSymbolicLink IoCompleteRequest IofCallDriver
DxgkInitialize
memset memcpy memmove
_GLOBAL_OFFSET_TABLE_
"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$nm_tool" -u --format=posix "$library" | awk 'NF >= 2 {print $1}' | sort -u > "$tmp/undefined"
"$nm_tool" --defined-only --format=posix "$library" | awk 'NF >= 2 {print $1}' | sort -u > "$tmp/defined"
printf '%s\n' $allowed | sort -u > "$tmp/allowed"

comm -23 "$tmp/undefined" "$tmp/defined" | comm -23 - "$tmp/allowed" > "$tmp/left"
if [ -n "$sanitize" ]; then
  # The sanitizer runtime's entry points, called by the instrumentation, and the coverage
  # counters' sections and stack mark of a build instrumented for libFuzzer; clang's check of
  # calls through function pointers also names the C++ runtime's function type information.
  grep -v -E '^__(asan|ubsan|tsan|sanitizer|sancov)_|^__(start|stop)___sancov_|^_ZTVN10__cxxabiv120__function_type_infoE$' \
    "$tmp/left" > "$tmp/left2" || true
  mv "$tmp/left2" "$tmp/left"
fi
if [ -s "$tmp/left" ]; then
  echo "nxvdrwddm imports symbols it must not use:"
  cat "$tmp/left"
  exit 1
fi
if [ ! -s "$tmp/undefined" ]; then
  echo "no undefined symbols found in $library: is it the driver?"
  exit 1
fi
echo "nxvdrwddm imports only the kernel and the display port"
