// The VidPN negotiation between the port's object model and the real driver: the 32 modes,
// cofunctional modality with and without pivots, rotation, unsupported topologies; and the
// model catching a driver that breaks the acquire/release rules.
#include <string.h>

#include "port_harness.h"

namespace zelnor::displayport::testing {
namespace {

constexpr uint32_t kSrc = NXVDRWDDM_SOURCE_ID;
constexpr uint32_t kTgt = NXVDRWDDM_CHILD_UID;

// Mode sets are compared with this list by vector equality, so the order of the entries counts as
// well as their values.
const std::vector<vidpn::Size> kTable = {
    {640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1400, 1050}, {1600, 1200}, {800, 480},
    {854, 480},   {1280, 768},  {1280, 1024}, {960, 540},   {1280, 720},  {1360, 768},  {1366, 768},
    {1600, 900},  {1920, 1080}, {2560, 1440}, {1232, 800},  {1280, 752},  {1280, 800},  {1440, 900},
    {1680, 1050}, {1920, 1200}, {2560, 1600}, {2048, 1536}, {480, 320},   {960, 640},   {568, 320},
    {1136, 640},  {1334, 750},  {2208, 1242}, {2560, 2560}};

// Gives each test a started adapter and a fresh VidPN with one path from the driver's source to
// its target. Tests change v_ and then call the driver's DDIs on it directly.
class VidPnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<Harness>();
    h_->Bring();
    v_ = vidpn::CreateVidPn();
    ASSERT_EQ(vidpn::AddPath(v_, vidpn::DefaultPath(kSrc, kTgt)), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The VidPN goes first, because destroying it records an error for a mode set that is still
    // acquired, and that has to happen before the closing checks.
    vidpn::DestroyVidPn(v_);
    h_->TearDown();
    h_->ExpectClean();
    h_.reset();
  }

  // Runs the driver's cofunctional enumeration on v_ and returns its status. The driver changes
  // the VidPN in place, so callers read the result from v_. Each call also checks that the driver
  // released everything it acquired.
  NTSTATUS Enum(D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot) {
    DXGKARG_ENUMVIDPNCOFUNCMODALITY e{};
    e.hConstrainingVidPn = v_;
    e.EnumPivotType = pivot;
    e.EnumPivot = {kSrc, kTgt};
    NTSTATUS st = h_->port->InitData().DxgkDdiEnumVidPnCofuncModality(h_->port->MiniportContext(), &e);
    auto held = vidpn::Outstanding();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(held.empty()) << held.front();
    return st;
  }
  // Returns a copy, so a caller keeps the values it read even if the path changes later. The path
  // must exist, as the pointer is dereferenced unchecked.
  D3DKMDT_VIDPN_PRESENT_PATH Path() { return *vidpn::GetPath(v_, kSrc, kTgt); }

  std::unique_ptr<Harness> h_;
  D3DKMDT_HVIDPN v_ = nullptr;
};

TEST_F(VidPnTest, NoPivotFillsBothSetsWithTheThirtyTwoModes) {
  ASSERT_EQ(Enum(D3DKMDT_EPT_NOPIVOT), STATUS_SUCCESS);
  EXPECT_EQ(vidpn::SourceModeSet(v_, kSrc).modes, kTable);
  EXPECT_EQ(vidpn::TargetModeSet(v_, kTgt).modes, kTable);
  // The driver offers modes but does not choose one; pinning is left to the port.
  EXPECT_FALSE(vidpn::SourceModeSet(v_, kSrc).pinned);
  // Scaling offered as identity or centred, rotation as identity or 90 degrees, never 180/270.
  auto t = Path().ContentTransformation;
  EXPECT_TRUE(t.ScalingSupport.Identity);
  EXPECT_TRUE(t.ScalingSupport.Centered);
  EXPECT_FALSE(t.ScalingSupport.Stretched);
  EXPECT_TRUE(t.RotationSupport.Identity);
  EXPECT_TRUE(t.RotationSupport.Rotate90);
  EXPECT_FALSE(t.RotationSupport.Rotate180);
  EXPECT_FALSE(t.RotationSupport.Rotate270);
}

// Which mode set the driver may replace: not the pivot's, not one with a pinned mode.
struct PivotCase {
  const char* name;
  D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot;
  // Which sets get 1920x1080 pinned before the enumeration.
  bool pinSource, pinTarget;
  // Whether the set must still be the same object afterwards, with its three modes, or be replaced
  // by one with the full table.
  bool sourceKept, targetKept;
};
// Joins the VidPN fixture with a parameter, so each case gets its own adapter and VidPN.
class CofuncPivot : public VidPnTest, public ::testing::WithParamInterface<PivotCase> {};

TEST_P(CofuncPivot, KeepsPivotAndPinnedSets) {
  const auto& c = GetParam();
  // All three sizes are also in kTable, but the lists differ in length, so a kept set cannot be
  // mistaken for a replaced one.
  const std::vector<vidpn::Size> three = {{1280, 800}, {1920, 1080}, {800, 600}};
  vidpn::SetSourceModes(v_, kSrc, three);
  vidpn::SetTargetModes(v_, kTgt, three);
  if (c.pinSource) {
    ASSERT_TRUE(vidpn::PinSourceMode(v_, kSrc, {1920, 1080}));
  }
  if (c.pinTarget) {
    ASSERT_TRUE(vidpn::PinTargetMode(v_, kTgt, {1920, 1080}));
  }
  // Handles are noted before the call because a replaced set gets a new handle. This also catches
  // a driver that swaps in a new set with the same modes.
  uintptr_t sourceSet = vidpn::SourceModeSet(v_, kSrc).handle;
  uintptr_t targetSet = vidpn::TargetModeSet(v_, kTgt).handle;
  ASSERT_EQ(Enum(c.pivot), STATUS_SUCCESS);
  auto s = vidpn::SourceModeSet(v_, kSrc);
  auto t = vidpn::TargetModeSet(v_, kTgt);
  EXPECT_EQ(s.handle == sourceSet, c.sourceKept);
  EXPECT_EQ(s.modes, c.sourceKept ? three : kTable);
  EXPECT_EQ(t.handle == targetSet, c.targetKept);
  EXPECT_EQ(t.modes, c.targetKept ? three : kTable);
  // A kept set must also keep its pin, not just its modes.
  if (c.pinSource) {
    EXPECT_EQ(s.pinned, std::optional<vidpn::Size>({1920, 1080}));
  }
}

// A scaling pivot fixes neither mode set, so with nothing pinned both are replaced, as without a
// pivot. With PinnedSource the source set keeps its three modes while the target set gets all 32.
INSTANTIATE_TEST_SUITE_P(
    Port, CofuncPivot,
    ::testing::Values(PivotCase{"NoPivotNothingPinned", D3DKMDT_EPT_NOPIVOT, false, false, false, false},
                      PivotCase{"SourcePivot", D3DKMDT_EPT_VIDPNSOURCE, false, false, true, false},
                      PivotCase{"TargetPivot", D3DKMDT_EPT_VIDPNTARGET, false, false, false, true},
                      PivotCase{"PinnedSource", D3DKMDT_EPT_NOPIVOT, true, false, true, false},
                      PivotCase{"PinnedTarget", D3DKMDT_EPT_NOPIVOT, false, true, false, true},
                      PivotCase{"PinnedBoth", D3DKMDT_EPT_NOPIVOT, true, true, true, true},
                      PivotCase{"ScalingPivot", D3DKMDT_EPT_SCALING, false, false, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

// A pivot or a pinned value on scaling / rotation leaves that support alone.
struct TransformCase {
  const char* name;
  D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING scaling;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation;
  // Whether the driver must fill in the support bits for that part of the path.
  bool scalingOffered, rotationOffered;
};
class CofuncTransform : public VidPnTest, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(CofuncTransform, OffersOnlyWhatIsFree) {
  const auto& c = GetParam();
  // The values are set before the enumeration, since the driver decides from them what it may
  // offer: UNPINNED leaves the choice open, any other value here fixes it.
  ASSERT_TRUE(vidpn::SetPathTransformation(v_, kSrc, kTgt, c.scaling, c.rotation));
  ASSERT_EQ(Enum(c.pivot), STATUS_SUCCESS);
  auto t = Path().ContentTransformation;
  // Offered means both bits are set; with one of them missing the expression is false.
  EXPECT_EQ(t.ScalingSupport.Identity && t.ScalingSupport.Centered, c.scalingOffered);
  EXPECT_EQ(t.RotationSupport.Identity && t.RotationSupport.Rotate90, c.rotationOffered);
  // The enumeration may change the support bits, but the chosen scaling and rotation must come
  // back as they went in.
  EXPECT_EQ(t.Scaling, c.scaling);
  EXPECT_EQ(t.Rotation, c.rotation);
}

// In PortraitPinned both values are fixed to identity and 90 degrees, so neither support is filled
// in. In ScalingPivot the scaling is unpinned but is the pivot, so only the rotation is offered.
INSTANTIATE_TEST_SUITE_P(
    Port, CofuncTransform,
    ::testing::Values(
        TransformCase{"BothFree", D3DKMDT_EPT_NOPIVOT, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED, true, true},
        TransformCase{"ScalingPivot", D3DKMDT_EPT_SCALING, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED, false, true},
        TransformCase{"RotationPivot", D3DKMDT_EPT_ROTATION, D3DKMDT_VPPS_UNPINNED, D3DKMDT_VPPR_UNPINNED, true, false},
        TransformCase{"ScalingPinned", D3DKMDT_EPT_NOPIVOT, D3DKMDT_VPPS_IDENTITY, D3DKMDT_VPPR_UNPINNED, false, true},
        TransformCase{"PortraitPinned", D3DKMDT_EPT_NOPIVOT, D3DKMDT_VPPS_IDENTITY, D3DKMDT_VPPR_ROTATE90, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

// IsSupportedVidPn: a VidPN without source 0 is not supported.
struct TopologyCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> paths;  // source, target
  bool nullVidPn;
  NTSTATUS status;
  bool supported;
};
class Topology : public VidPnTest, public ::testing::WithParamInterface<TopologyCase> {};

// Builds its own VidPN with the paths of the case and leaves the fixture's v_ alone. An empty list
// gives a VidPN without paths.
TEST_P(Topology, SupportFollowsSourceZero) {
  const auto& c = GetParam();
  D3DKMDT_HVIDPN v = vidpn::CreateVidPn();
  for (auto [s, t] : c.paths) ASSERT_EQ(vidpn::AddPath(v, vidpn::DefaultPath(s, t)), STATUS_SUCCESS);
  // The answer field starts as the opposite of what is expected, so a driver that returns without
  // writing it fails the check below.
  DXGKARG_ISSUPPORTEDVIDPN is{c.nullVidPn ? nullptr : v, static_cast<BOOLEAN>(!c.supported)};
  EXPECT_EQ(h_->port->InitData().DxgkDdiIsSupportedVidPn(h_->port->MiniportContext(), &is), c.status);
  EXPECT_EQ(is.IsVidPnSupported != 0, c.supported);
  vidpn::DestroyVidPn(v);
}

// A null VidPN counts as supported. A path from source 1 to our own target does not help: source 0
// is missing, so the call fails and the answer is false.
INSTANTIATE_TEST_SUITE_P(
    Port, Topology,
    ::testing::Values(TopologyCase{"NullVidPn", {}, true, STATUS_SUCCESS, true},
                      TopologyCase{"EmptyTopology", {}, false, STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY, false},
                      TopologyCase{"OnlySourceOne", {{1, kTgt}}, false, STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY, false},
                      TopologyCase{"SourceZeroToOurTarget", {{0, kTgt}}, false, STATUS_SUCCESS, true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(VidPnTest, CommitChecksWithoutHoldingAnything) {
  const auto& init = h_->port->InitData();
  HANDLE adapter = h_->port->MiniportContext();
  // Fills both mode sets first, because pinning needs the mode to be in the set; 1280x800 is one
  // of the table's sizes.
  ASSERT_EQ(Enum(D3DKMDT_EPT_NOPIVOT), STATUS_SUCCESS);
  ASSERT_TRUE(vidpn::PinSourceMode(v_, kSrc, {1280, 800}));
  ASSERT_TRUE(vidpn::PinTargetMode(v_, kTgt, {1280, 800}));
  DXGKARG_COMMITVIDPN c{};
  c.hFunctionalVidPn = v_;
  c.AffectedVidPnSourceId = kSrc;
  EXPECT_EQ(init.DxgkDdiCommitVidPn(adapter, &c), STATUS_SUCCESS);
  EXPECT_TRUE(vidpn::Outstanding().empty());
  // Powered off: the VidPN is not even looked at (a dead handle proves it).
  c.hFunctionalVidPn = reinterpret_cast<D3DKMDT_HVIDPN>(uintptr_t{0xDEAD0});
  c.Flags.PathPoweredOff = 1;
  EXPECT_EQ(init.DxgkDdiCommitVidPn(adapter, &c), STATUS_SUCCESS);
  // Had the driver used the dead handle, the model would have recorded an unknown VidPN.
  EXPECT_TRUE(PortErrors().empty());
}

// A driver that breaks the rules is caught by the model: each misuse is a recorded error.
struct MisuseCase {
  const char* name;
  // Receives a VidPN with one path and a source set holding only 800x600, and breaks one rule on
  // it.
  std::function<void(D3DKMDT_HVIDPN)> misuse;
  // A part of the message that must appear somewhere among the recorded errors.
  const char* error;
};
// Uses no harness and loads no driver: the cases call the model's interfaces themselves, in the
// driver's place.
class ModelRules : public ::testing::TestWithParam<MisuseCase> {};

const DXGK_VIDPN_INTERFACE* If() { return vidpn::VidPnInterface(); }

// A source mode set as the driver holds it: its handle and its interface.
struct HeldSourceSet {
  D3DKMDT_HVIDPNSOURCEMODESET s = nullptr;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* si = nullptr;
};
// The set counts as held until it is released. The status is not looked at, so the cases rely on
// the call succeeding.
HeldSourceSet AcquireSource(D3DKMDT_HVIDPN v) {
  HeldSourceSet h;
  If()->pfnAcquireSourceModeSet(v, kSrc, &h.s, &h.si);
  return h;
}
// A created set belongs to its creator until it is assigned to the VidPN; only then does it
// replace the current one.
HeldSourceSet CreateSource(D3DKMDT_HVIDPN v) {
  HeldSourceSet h;
  If()->pfnCreateNewSourceModeSet(v, kSrc, &h.s, &h.si);
  return h;
}

TEST_P(ModelRules, MisuseIsRecorded) {
  // Clears the model and the error list here and again at the end, since these cases leave objects
  // held and errors recorded that would spill into other tests.
  vidpn::Reset();
  ClearPortErrors();
  D3DKMDT_HVIDPN v = vidpn::CreateVidPn();
  ASSERT_EQ(vidpn::AddPath(v, vidpn::DefaultPath(kSrc, kTgt)), STATUS_SUCCESS);
  vidpn::SetSourceModes(v, kSrc, {{800, 600}});
  GetParam().misuse(v);
  bool found = false;
  // One misuse may record several errors, so the expected text may be in any of them; the failure
  // message prints the whole list.
  for (auto& e : PortErrors()) found |= e.find(GetParam().error) != std::string::npos;
  std::string all;
  for (auto& e : PortErrors()) all += e + "\n";
  EXPECT_TRUE(found) << "recorded:\n" << all;
  vidpn::Reset();
  ClearPortErrors();
}

INSTANTIATE_TEST_SUITE_P(
    Port, ModelRules,
    ::testing::Values(
        MisuseCase{"ReleaseSetNotAcquired",
                   [](D3DKMDT_HVIDPN v) {
                     // Reads the handle through the test's own view of the VidPN, which does not
                     // acquire the set, so the release has nothing to match.
                     auto id = vidpn::SourceModeSet(v, kSrc).handle;
                     If()->pfnReleaseSourceModeSet(v, reinterpret_cast<D3DKMDT_HVIDPNSOURCEMODESET>(id));
                   },
                   "released but not held"},
        MisuseCase{"ReleaseSetTwice",
                   [](D3DKMDT_HVIDPN v) {
                     auto [s, si] = AcquireSource(v);
                     If()->pfnReleaseSourceModeSet(v, s);
                     If()->pfnReleaseSourceModeSet(v, s);
                   },
                   "released but not held"},
        MisuseCase{"UseSetAfterRelease",
                   [](D3DKMDT_HVIDPN v) {
                     auto [s, si] = AcquireSource(v);
                     If()->pfnReleaseSourceModeSet(v, s);
                     SIZE_T n = 0;
                     // The handle is stale here although the interface pointer can still be
                     // called; the model has to recognise the released set by its handle.
                     si->pfnGetNumModes(s, &n);
                   },
                   "used after it was released"},
        MisuseCase{"ModeInfoLeftAcquired",
                   [](D3DKMDT_HVIDPN v) {
                     auto [s, si] = AcquireSource(v);
                     const D3DKMDT_VIDPN_SOURCE_MODE* m = nullptr;
                     si->pfnAcquireFirstModeInfo(s, &m);
                     // Releasing the set does not release the mode info m taken from it, so m is
                     // reported.
                     If()->pfnReleaseSourceModeSet(v, s);
                   },
                   "still acquired"},
        MisuseCase{"CreatedModeInfoNeitherAddedNorReleased",
                   [](D3DKMDT_HVIDPN v) {
                     auto [s, si] = CreateSource(v);
                     D3DKMDT_VIDPN_SOURCE_MODE* m = nullptr;
                     si->pfnCreateNewModeInfo(s, &m);
                     If()->pfnAssignSourceModeSet(v, kSrc, s);
                   },
                   "neither added nor released"},
        MisuseCase{"ModeInfoReleasedAfterAdd",
                   [](D3DKMDT_HVIDPN v) {
                     auto [s, si] = CreateSource(v);
                     D3DKMDT_VIDPN_SOURCE_MODE* m = nullptr;
                     si->pfnCreateNewModeInfo(s, &m);
                     // The type is filled in so that the add is accepted; from then on the set
                     // owns m and the release below is the misuse.
                     m->Type = D3DKMDT_RMT_GRAPHICS;
                     si->pfnAddMode(s, m);
                     si->pfnReleaseModeInfo(s, m);
                     If()->pfnAssignSourceModeSet(v, kSrc, s);
                   },
                   "added to the set, or released twice"},
        MisuseCase{"PathReleasedTwice",
                   [](D3DKMDT_HVIDPN v) {
                     D3DKMDT_HVIDPNTOPOLOGY t;
                     const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
                     If()->pfnGetTopology(v, &t, &ti);
                     const D3DKMDT_VIDPN_PRESENT_PATH* p = nullptr;
                     ti->pfnAcquireFirstPathInfo(t, &p);
                     ti->pfnReleasePathInfo(t, p);
                     ti->pfnReleasePathInfo(t, p);
                   },
                   "released but not held"},
        MisuseCase{"AssignOverAHeldSet",
                   [](D3DKMDT_HVIDPN v) {
                     AcquireSource(v);
                     // The old set is still acquired while a new one is assigned in its place. A
                     // driver has to release the old set first.
                     If()->pfnAssignSourceModeSet(v, kSrc, CreateSource(v).s);
                   },
                   "still holds it"},
        MisuseCase{"LeftAcquiredWhenTheVidPnGoes",
                   [](D3DKMDT_HVIDPN v) {
                     AcquireSource(v);
                     // Destroys the VidPN with a set still acquired; the model reports what was
                     // left when the VidPN goes.
                     vidpn::DestroyVidPn(v);
                   },
                   "acquired and not released"},
        MisuseCase{"UnknownVidPn",
                   [](D3DKMDT_HVIDPN) {
                     D3DKMDT_HVIDPNTOPOLOGY t;
                     const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
                     // 0xBAD0 was not handed out by the model, so the lookup fails before a
                     // topology is returned.
                     If()->pfnGetTopology(reinterpret_cast<D3DKMDT_HVIDPN>(uintptr_t{0xBAD0}), &t, &ti);
                   },
                   "unknown VidPN"}),
    [](const auto& i) { return std::string(i.param.name); });

// Adding a mode the set already has answers "already in the mode set" and leaves the info with
// the caller, who releases it; nothing is held afterwards.
TEST(ModelRulesDuplicate, AddModeDuplicateAnswersAlreadyInModeSet) {
  vidpn::Reset();
  ClearPortErrors();
  auto set = vidpn::CreateMonitorModeSet();
  ASSERT_EQ(vidpn::SeedMonitorMode(set, {640, 480}, D3DKMDT_MP_PREFERRED), STATUS_SUCCESS);
  // The calls that act as the driver are bracketed by this loan and its return below.
  vidpn::LendMonitorModeSet(set, true);
  const auto* mi = vidpn::MonitorModeSetInterface();
  D3DKMDT_MONITOR_SOURCE_MODE* m = nullptr;
  ASSERT_EQ(mi->pfnCreateNewModeInfo(set, &m), STATUS_SUCCESS);
  // Same active size, frequency and scan order as the seeded mode, which makes it a duplicate.
  // 60004 / 1000 is 60.004 Hz.
  m->VideoSignalInfo.ActiveSize = {640, 480};
  m->VideoSignalInfo.VSyncFreq = {60004, 1000};
  m->VideoSignalInfo.ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
  EXPECT_EQ(mi->pfnAddMode(set, m), STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET);
  // The refused add did not take ownership, so the info must still be released here or it would
  // show up as outstanding.
  EXPECT_EQ(mi->pfnReleaseModeInfo(set, m), STATUS_SUCCESS);
  SIZE_T n = 0;
  EXPECT_EQ(mi->pfnGetNumModes(set, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 1u);
  vidpn::LendMonitorModeSet(set, false);
  EXPECT_TRUE(vidpn::Outstanding().empty());
  vidpn::DestroyMonitorModeSet(set);
  EXPECT_TRUE(PortErrors().empty());
}

}  // namespace
}  // namespace zelnor::displayport::testing
