// Pool with per-tag accounting and fault injection; contiguous memory with fake physical
// addresses.
#include <dbgout/dbgout.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "km_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::displayport::kernel {
namespace detail {
namespace {

// Fresh pool is not zeroed in the kernel; a pattern makes code that forgets to clear show.
constexpr uint8_t kFreshFill = 0xA5;
constexpr uint64_t kFirstPhysical = 0x100000000ull;  // fake frames start above 4 GiB
constexpr size_t kPage = 4096;

// Bookkeeping for one live pool block, keyed in PoolState by its address. FreePool needs the type
// for its IRQL limit and the tag for its match check.
struct Block {
  size_t size = 0;
  uint32_t tag = 0;
  POOL_TYPE type = NonPagedPool;
};

// Here size is the length rounded up to whole pages, not the one asked for, so address lookups
// cover the tail of the last page as well.
struct Contiguous {
  size_t size = 0;
  uint64_t physical = 0;
};

// failAt and contiguousFailAt are absolute counter values, so each fires once, when its counter
// reaches it. An entry in failTags keeps failing until it is removed.
struct PoolState {
  std::mutex mu;  // after the timer mutex; guards everything below
  std::map<uintptr_t, Block> blocks;
  std::map<uintptr_t, Contiguous> contiguous;
  uint64_t allocations = 0;
  uint64_t failAt = 0;  // allocation number that fails; 0 = none
  std::map<uint32_t, bool> failTags;
  uint64_t contiguousCalls = 0;
  uint64_t contiguousFailAt = 0;
  uint64_t nextPhysical = kFirstPhysical;
};

PoolState& Pool() {
  static zelnor::NoDestructor<PoolState> pool;
  return pool.Get();
}

// The low bit of a POOL_TYPE marks paged memory: PagedPool is 1, NonPagedPool is 0.
bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

}  // namespace

// Frees what is still allocated without reporting it, so read PoolLeakReport first. Pointers
// handed out earlier dangle afterwards, and counters and fake addresses start over.
void ResetPool() {
  PoolState& p = Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  for (auto& [addr, b] : p.blocks) std::free(reinterpret_cast<void*>(addr));
  for (auto& [addr, c] : p.contiguous) std::free(reinterpret_cast<void*>(addr));
  p.blocks.clear();
  p.contiguous.clear();
  p.allocations = 0;
  p.failAt = 0;
  p.failTags.clear();
  p.contiguousCalls = 0;
  p.contiguousFailAt = 0;
  p.nextPhysical = kFirstPhysical;
}

}  // namespace detail

// Reads the lowest byte first, the order in which a tag lies in memory: 0x31304441 gives "AD01".
// Bytes outside printable ASCII, zero included, turn into '?', so the text has four characters for
// any tag.
std::string TagText(uint32_t tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

// Groups live blocks by tag text, which also sorts the result by name. Contiguous memory is not
// included; ContiguousBlocksInUse counts that.
std::vector<TagUsage> PoolInUse() {
  detail::PoolState& p = detail::Pool();
  std::map<std::string, TagUsage> byName;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    for (const auto& [addr, b] : p.blocks) {
      TagUsage& u = byName[TagText(b.tag)];
      u.tag = b.tag;
      u.name = TagText(b.tag);
      ++u.blocks;
      u.bytes += b.size;
    }
  }
  std::vector<TagUsage> out;
  for (auto& [name, u] : byName) out.push_back(u);
  return out;
}

std::string PoolLeakReport() {
  std::string report;
  for (const TagUsage& u : PoolInUse()) {
    report += u.name + ": " + std::to_string(u.blocks) + " blocks, " + std::to_string(u.bytes) + " bytes\n";
  }
  return report;
}

uint64_t PoolAllocationCount() {
  detail::PoolState& p = detail::Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.allocations;
}

void FailPoolAllocation(uint64_t nth) {
  detail::PoolState& p = detail::Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  // Counts from now: with 7 allocations made and nth 2, failAt becomes 9, so the next one succeeds
  // and the one after it fails. Zero disarms the fault.
  p.failAt = nth == 0 ? 0 : p.allocations + nth;
}

void FailPoolTag(uint32_t tag, bool fail) {
  detail::PoolState& p = detail::Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (fail) {
    p.failTags[tag] = true;
  } else {
    p.failTags.erase(tag);
  }
}

void FailContiguousAllocation(uint64_t nth) {
  detail::PoolState& p = detail::Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  p.contiguousFailAt = nth == 0 ? 0 : p.contiguousCalls + nth;
}

// Disarms the faults but keeps blocks and counters, unlike ResetPool.
void ClearFaults() {
  detail::PoolState& p = detail::Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  p.failAt = 0;
  p.failTags.clear();
  p.contiguousFailAt = 0;
}

size_t ContiguousBlocksInUse() {
  detail::PoolState& p = detail::Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.contiguous.size();
}

}  // namespace zelnor::displayport::kernel

namespace km = zelnor::displayport::kernel;
namespace detail = zelnor::displayport::kernel::detail;

namespace {

void FreePool(PVOID P, bool checkTag, ULONG Tag, const char* function) {
  if (!P) {
    km::RecordError(std::string(function) + " of a null pointer");
    return;
  }
  detail::PoolState& p = detail::Pool();
  uintptr_t addr = reinterpret_cast<uintptr_t>(P);
  detail::Block block;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.blocks.find(addr);
    if (it == p.blocks.end()) {
      km::RecordError(std::string(function) + " of memory that is not an allocated pool block (double free?)");
      return;
    }
    // Copied so the checks below can run without the lock. The timer mutex comes before this one
    // in the lock order, so it must not be taken while p.mu is held.
    block = it->second;
  }
  // Paged memory may be freed only up to APC_LEVEL, nonpaged memory up to DISPATCH_LEVEL.
  detail::RequireIrqlAtMost(detail::IsPaged(block.type) ? APC_LEVEL : DISPATCH_LEVEL, function);
  // A wrong tag is recorded, yet the block is still freed, so one mistake does not show up again
  // as a leak.
  if (checkTag && Tag != block.tag) {
    km::RecordError(std::string(function) + " with tag " + km::TagText(Tag) + " of a block tagged " +
                    km::TagText(block.tag));
  }
  detail::CheckFreedRange(P, block.size, function);
  {
    std::lock_guard<std::mutex> lock(p.mu);
    // The lock was dropped during the checks, so another thread may have freed the block; only the
    // thread whose erase succeeds goes on to std::free. The entry must go before the memory does,
    // or a new allocation at the same address could lose its own entry.
    if (p.blocks.erase(addr) == 0) {
      km::RecordError(std::string(function) + " of a block freed meanwhile by another thread");
      return;
    }
  }
  std::free(P);
}

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  detail::RequireIrqlAtMost(detail::IsPaged(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  detail::PoolState& p = detail::Pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    // Attempts are counted, failed ones too, so the numbers FailPoolAllocation relies on advance
    // even when a tag fault refuses the request.
    ++p.allocations;
    bool fail = p.allocations == p.failAt || p.failTags.count(Tag) != 0;
    if (fail) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"pool allocation %I64u (%S, %Iu bytes) fails by injection",
             static_cast<unsigned long long>(p.allocations), km::TagText(Tag).c_str(), NumberOfBytes);
      return nullptr;
    }
  }
  // A request for zero bytes still gets an address of its own, which the map needs as a key; its
  // recorded size stays 0.
  void* mem = std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
  if (!mem) return nullptr;
  std::memset(mem, detail::kFreshFill, NumberOfBytes);
  std::lock_guard<std::mutex> lock(p.mu);
  p.blocks[reinterpret_cast<uintptr_t>(mem)] = detail::Block{NumberOfBytes, Tag, PoolType};
  return mem;
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { FreePool(P, true, Tag, "ExFreePoolWithTag"); }
void ExFreePool(PVOID P) { FreePool(P, false, 0, "ExFreePool"); }

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
  detail::RequireIrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemory");
  if (NumberOfBytes == 0) return nullptr;
  detail::PoolState& p = detail::Pool();
  // Rounds up to whole pages, 5000 bytes to 8192. aligned_alloc also wants a size that is a
  // multiple of the alignment.
  size_t rounded = (NumberOfBytes + detail::kPage - 1) / detail::kPage * detail::kPage;
  uint64_t physical;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    ++p.contiguousCalls;
    if (p.contiguousCalls == p.contiguousFailAt) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"contiguous allocation of %Iu bytes fails by injection", NumberOfBytes);
      return nullptr;
    }
    physical = p.nextPhysical;
    uint64_t last = physical + rounded - 1;
    // The last byte must lie within the limit, so a limit below 4 GiB fails here. The call has
    // been counted by then, but no fake addresses are used up.
    if (last > static_cast<uint64_t>(HighestAcceptableAddress.QuadPart)) return nullptr;
    // A gap between blocks keeps a stray offset from landing in the next one.
    p.nextPhysical += rounded + detail::kPage;
  }
  void* mem = std::aligned_alloc(detail::kPage, rounded);
  if (!mem) return nullptr;
  std::lock_guard<std::mutex> lock(p.mu);
  p.contiguous[reinterpret_cast<uintptr_t>(mem)] = detail::Contiguous{rounded, physical};
  return mem;
}

void MmFreeContiguousMemory(PVOID BaseAddress) {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "MmFreeContiguousMemory");
  detail::PoolState& p = detail::Pool();
  uintptr_t addr = reinterpret_cast<uintptr_t>(BaseAddress);
  size_t size;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.contiguous.find(addr);
    // A null pointer ends up here too, since no block is stored under address 0.
    if (it == p.contiguous.end()) {
      km::RecordError("MmFreeContiguousMemory of memory that is not a contiguous block (double free?)");
      return;
    }
    size = it->second.size;
  }
  detail::CheckFreedRange(BaseAddress, size, "MmFreeContiguousMemory");
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.contiguous.erase(addr) == 0) return;
  }
  std::free(BaseAddress);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = 0;
  detail::PoolState& p = detail::Pool();
  uintptr_t addr = reinterpret_cast<uintptr_t>(BaseAddress);
  std::lock_guard<std::mutex> lock(p.mu);
  // Finds the first block that starts after addr; the one before it is the only block that can
  // contain addr. For a block at 0x7000 of size 0x1000, address 0x7010 yields its physical address
  // plus 0x10.
  auto it = p.contiguous.upper_bound(addr);
  if (it != p.contiguous.begin()) {
    --it;
    if (addr < it->first + it->second.size) {
      pa.QuadPart = static_cast<LONGLONG>(it->second.physical + (addr - it->first));
      return pa;
    }
  }
  DBGOUT(DBG_DISP, DBG_WARN, L"MmGetPhysicalAddress: %p is in no contiguous block", BaseAddress);
  // Zero means not found; it cannot be mistaken for a real result, because fake frames start at
  // kFirstPhysical.
  return pa;
}

}  // extern "C"
