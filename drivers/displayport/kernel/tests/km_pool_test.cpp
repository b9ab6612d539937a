// Pool accounting, the leak report, fault injection and misuse; contiguous memory.
#include <cstring>

#include "km_fixture.h"

namespace zelnor::displayport::kernel::testing {
namespace {

// Checks the emulated pool and contiguous memory: what is counted per tag, how allocations are
// made to fail, and which mistakes are recorded. Misuse does not stop the program; it adds an
// error that the test reads afterwards, so each misuse case must release its memory for that error
// to be the only thing left. Blocks are tied to the rest of the kernel too, as freeing one that
// holds a timer or DPC takes those objects out of use. The counters, injected failures and errors
// are global and are reset around each test.
constexpr ULONG kZeln = PoolTag("ZELN");
constexpr ULONG kExtn = PoolTag("EXTN");

class PoolTest : public KernelTest {};

TEST_F(PoolTest, AccountsPerTagAndReportsWhatIsLeft) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 16, kZeln);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 32, kZeln);
  void* c = ExAllocatePoolWithTag(PagedPool, 36, kExtn);
  ASSERT_TRUE(a && b && c);
  // Counts allocation calls, not live blocks, so the frees below would not lower it.
  EXPECT_EQ(PoolAllocationCount(), 3u);

  std::vector<TagUsage> use = PoolInUse();
  ASSERT_EQ(use.size(), 2u);
  // EXTN comes first although it was allocated last, so the list does not follow allocation order.
  // The two ZELN blocks are merged into one entry of 16 + 32 = 48 bytes.
  EXPECT_EQ(use[0].name, "EXTN");
  EXPECT_EQ(use[0].blocks, 1u);
  EXPECT_EQ(use[0].bytes, 36u);
  EXPECT_EQ(use[1].name, "ZELN");
  EXPECT_EQ(use[1].blocks, 2u);
  EXPECT_EQ(use[1].bytes, 48u);

  ExFreePoolWithTag(a, kZeln);
  ExFreePoolWithTag(c, kExtn);
  // Freeing the 16-byte block leaves one ZELN block of 32 bytes, and EXTN drops out of the report
  // once it has no blocks.
  EXPECT_EQ(PoolLeakReport(), "ZELN: 1 blocks, 32 bytes\n");
  CheckReport r = Checks();
  EXPECT_FALSE(r.Clean());
  EXPECT_NE(r.Text().find("ZELN"), std::string::npos);

  ExFreePoolWithTag(b, kZeln);
  EXPECT_EQ(PoolLeakReport(), "");
  ExpectClean();
}

TEST_F(PoolTest, FreshPoolIsNotZeroed) {
  // Code that relies on zero-filled pool without clearing it must show its fault here too.
  auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, kZeln));
  ASSERT_NE(p, nullptr);
  bool anyNonZero = false;
  // One non-zero byte is enough, which keeps the test independent of the fill pattern.
  for (int i = 0; i < 64; ++i) anyNonZero |= p[i] != 0;
  EXPECT_TRUE(anyNonZero);
  ExFreePoolWithTag(p, kZeln);
  ExpectClean();
}

TEST_F(PoolTest, FailsTheNthAllocationOnly) {
  void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kZeln);
  // The block called first came before this and does not count. second is call 1 and succeeds,
  // third is call 2 and fails, and fourth succeeds because the failure happens once.
  FailPoolAllocation(2);  // counted from now
  void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kZeln);
  void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kZeln);
  void* fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kZeln);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  EXPECT_EQ(PoolAllocationCount(), 4u);  // the failed call counts
  // third is left out because it is null, and freeing null is itself a recorded error.
  for (void* p : {first, second, fourth}) ExFreePoolWithTag(p, kZeln);
  ExpectClean();
}

TEST_F(PoolTest, FailsEveryAllocationOfATagWhileSet) {
  // Applies to the tag in either pool type and lasts until switched off, unlike the counted
  // failure, which is used up by one call. Other tags are not affected.
  FailPoolTag(kExtn, true);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kExtn), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kExtn), nullptr);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kZeln);
  EXPECT_NE(other, nullptr);
  FailPoolTag(kExtn, false);
  void* again = ExAllocatePoolWithTag(NonPagedPool, 8, kExtn);
  EXPECT_NE(again, nullptr);
  ExFreePoolWithTag(other, kZeln);
  ExFreePoolWithTag(again, kExtn);
  ExpectClean();
}

struct MisuseCase {
  const char* name;
  std::function<void()> act;
  const char* error;
};

class PoolMisuse : public KernelTest, public ::testing::WithParamInterface<MisuseCase> {};

// The check wants exactly one error and nothing else left. So a free with the wrong tag must still
// release the block, or the leak would fail the case.
TEST_P(PoolMisuse, IsARecordedError) {
  GetParam().act();
  ExpectOnlyErrorContaining(GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolMisuse,
    ::testing::Values(
        MisuseCase{"WrongTag",
                   [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kZeln), kExtn); },
                   "with tag EXTN of a block tagged ZELN"},
        MisuseCase{"DoubleFree",
                   [] {
                     void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kZeln);
                     ExFreePoolWithTag(p, kZeln);
                     ExFreePoolWithTag(p, kZeln);
                   },
                   "not an allocated pool block"},
        MisuseCase{"FreeOfNull", [] { ExFreePoolWithTag(nullptr, kZeln); }, "null"},
        MisuseCase{"PagedPoolAtDispatch",
                   [] {
                     KIRQL old;
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     // Paged pool may not be used at DISPATCH_LEVEL, which is IRQL 2. The call
                     // records the error but still returns a block; a null here would add a second
                     // error at the free.
                     void* p = ExAllocatePoolWithTag(PagedPool, 8, kZeln);
                     // The level is restored before the free, so that only the allocation is at
                     // fault.
                     KeLowerIrql(old);
                     ExFreePoolWithTag(p, kZeln);
                   },
                   "ExAllocatePoolWithTag called at IRQL 2"},
        MisuseCase{"ContiguousDoubleFree",
                   [] {
                     PHYSICAL_ADDRESS high;
                     high.QuadPart = -1;
                     void* p = MmAllocateContiguousMemory(4096, high);
                     MmFreeContiguousMemory(p);
                     MmFreeContiguousMemory(p);
                   },
                   "not a contiguous block"}),
    [](const ::testing::TestParamInfo<MisuseCase>& i) { return std::string(i.param.name); });

TEST_F(PoolTest, FreeingMemoryThatHoldsAnArmedTimerOrQueuedDpcIsAnError) {
  // The shape of a driver context freed while its vsync timer runs.
  struct Context {
    KTIMER timer;
    KDPC dpc;
  };
  auto* ctx = static_cast<Context*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Context), kZeln));
  ASSERT_NE(ctx, nullptr);
  KeInitializeTimer(&ctx->timer);
  KeInitializeDpc(&ctx->dpc, [](KDPC*, PVOID, PVOID, PVOID) {}, ctx);
  // Due in 166666 units of 100 ns, about 16.7 ms, and then every 16 ms. Nothing advances the clock
  // before the free, so the timer is still armed at that point.
  KeSetTimerEx(&ctx->timer, Relative100ns(166666), 16, &ctx->dpc);
  // Queues the DPC directly as well, so the block holds both an armed timer and a queued DPC and
  // the free must report each one.
  KeInsertQueueDpc(&ctx->dpc, nullptr, nullptr);
  ExFreePoolWithTag(ctx, kZeln);

  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("armed timer"), std::string::npos);
  EXPECT_NE(errors[1].find("queued DPC"), std::string::npos);
  // The runtime forgets the freed objects: nothing fires into freed memory afterwards.
  EXPECT_EQ(ArmedTimerCount(), 0u);
  EXPECT_EQ(QueuedDpcCount(), 0u);
  // Moving time on would fire the timer and run the DPC if either were still known; a result of 0
  // shows that both were dropped.
  EXPECT_EQ(AdvanceAndRun(10'000'000), 0u);
}

TEST_F(PoolTest, ContiguousBlocksHaveDistinctPhysicalAddresses) {
  PHYSICAL_ADDRESS high;
  high.QuadPart = -1;  // no upper bound
  auto* a = static_cast<uint8_t*>(MmAllocateContiguousMemory(0x1900000, high));
  auto* b = static_cast<uint8_t*>(MmAllocateContiguousMemory(4096, high));
  ASSERT_TRUE(a && b);
  PHYSICAL_ADDRESS pa = MmGetPhysicalAddress(a);
  // An address inside the block keeps its offset. 0x12345 lies many pages in, so this also shows
  // that the pages follow one another physically.
  PHYSICAL_ADDRESS paInside = MmGetPhysicalAddress(a + 0x12345);
  PHYSICAL_ADDRESS pb = MmGetPhysicalAddress(b);
  EXPECT_NE(pa.QuadPart, 0);
  EXPECT_EQ(pa.QuadPart % 4096, 0);
  EXPECT_EQ(paInside.QuadPart, pa.QuadPart + 0x12345);
  // The blocks' physical ranges do not overlap.
  EXPECT_TRUE(pb.QuadPart >= pa.QuadPart + 0x1900000 || pb.QuadPart + 4096 <= pa.QuadPart);
  std::memset(a, 0x5A, 0x1900000);  // the whole block is usable memory
  EXPECT_EQ(ContiguousBlocksInUse(), 2u);
  int outside;
  // Memory outside any contiguous block has no address here and gives 0, which is why a real block
  // must never have address 0.
  EXPECT_EQ(MmGetPhysicalAddress(&outside).QuadPart, 0);
  MmFreeContiguousMemory(a);
  MmFreeContiguousMemory(b);
  ExpectClean();
}

TEST_F(PoolTest, ContiguousAllocationFailsByInjectionOrAboveTheHighestAddress) {
  PHYSICAL_ADDRESS high;
  high.QuadPart = -1;
  // Fails the next call only; the one after it succeeds.
  FailContiguousAllocation(1);
  EXPECT_EQ(MmAllocateContiguousMemory(4096, high), nullptr);
  void* ok = MmAllocateContiguousMemory(4096, high);
  EXPECT_NE(ok, nullptr);
  PHYSICAL_ADDRESS low;
  low.QuadPart = 0xFFFFFFFF;  // fake frames lie above 4 GiB
  // Too low a limit gives null like any failed allocation and is not recorded as an error, so the
  // clean check still passes.
  EXPECT_EQ(MmAllocateContiguousMemory(4096, low), nullptr);
  MmFreeContiguousMemory(ok);
  ExpectClean();
}

}  // namespace
}  // namespace zelnor::displayport::kernel::testing
