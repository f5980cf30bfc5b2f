// The listener environment's I3DL2 and global sets as the reverb sees them (clamps, the size rule, the
// lock), and the source environment's I3DL2 setters and evaluation.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ListenerEnvironment.h"
#include "SourceEnvironment.h"

namespace
{
// Records each hand-off and clears what it was given, as the reverb does.
class CFakeReverb : public IReverbParameters
{
  public:
    void SetParameters(const ReverbParams* pBlock, PULONG pulDirty) override
    {
        m_Dirty.push_back(*pulDirty);
        m_Block = *pBlock;
        *pulDirty = 0;
    }
    std::vector<ULONG> m_Dirty;
    ReverbParams m_Block{};
};

class EnvironmentModelTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_pListener = CListenerEnvironment::Create(ENV_MODEL_I3DL2);
        ASSERT_NE(m_pListener, nullptr);
        m_pListener->AttachReverb(&m_Reverb);
        m_pListener->Update();
    }
    void TearDown() override
    {
        CListenerEnvironment::Destroy(m_pListener);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
    }
    GlobalReverbParams Set(float flDecay, float flDensity) const
    {
        GlobalReverbParams p = kGlobalReverbOff;
        p.DecayTime = flDecay;
        p.Density = flDensity;
        return p;
    }

    CFakeReverb m_Reverb;
    CListenerEnvironment* m_pListener = nullptr;
};

TEST_F(EnvironmentModelTest, AttachAndResetHandTheWholeBlockOnce)
{
    ASSERT_EQ(m_Reverb.m_Dirty.size(), 1u);
    EXPECT_EQ(m_Reverb.m_Dirty[0], 0x31FFFFu);
    EXPECT_EQ(m_Reverb.m_Block.flDecayHFLimit, 20.0f);
    EXPECT_EQ(m_Reverb.m_Block.flHFReference, 5000.0f);
    // The off set applied: room -10000, decay 1.0, size 1.0, diffusion 1.0.
    EXPECT_EQ(m_Reverb.m_Block.lRoom, -10000);
    EXPECT_EQ(m_Reverb.m_Block.flDecayTime, 1.0f);
    EXPECT_EQ(m_Reverb.m_Block.flEnvironmentSize, 1.0f);
    EXPECT_EQ(m_Reverb.m_Block.flDiffusion, 1.0f);
    // Nothing changed: nothing handed.
    m_pListener->Update();
    EXPECT_EQ(m_Reverb.m_Dirty.size(), 1u);
}

TEST_F(EnvironmentModelTest, SingleValuesAreClampedIntoSetAndBlockWithTheirBits)
{
    struct Row
    {
        const char* name;
        ULONG index;
        float value; // stored as float or as LONG by the index
        ULONG bits;
        float blockValue;
        float setValue;
    } rows[] = {
        {"rolloff 25", 2, 25.0f, 0x4, 10.0f, 10.0f},
        {"room +500", 0, 500.0f, 0x1, 0.0f, 0.0f},
        {"reflections delay 0.5", 6, 0.5f, 0x80, 0.3f, 0.3f},
        {"reverb 3000", 7, 3000.0f, 0x100, 2000.0f, 2000.0f},
        {"diffusion 50", 9, 50.0f, 0x800, 0.5f, 50.0f},
        {"density -5", 10, -5.0f, 0x400, 1.0f, 0.0f}, // block: the size (decay 1.0); diffusion untouched
        {"HF reference 10", 11, 10.0f, 0x2000, 20.0f, 20.0f},
        {"decay 0.05", 3, 0.05f, 0x408, 0.1f, 0.1f},
        // Not a number is taken as the low end of the range, never handed to the reverb.
        {"decay NaN", 3, std::nanf(""), 0x408, 0.1f, 0.1f},
        {"HF reference NaN", 11, std::nanf(""), 0x2000, 20.0f, 20.0f},
        {"diffusion NaN", 9, std::nanf(""), 0x800, 0.0f, 0.0f},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        BOOL bLong = r.index == 0 || r.index == 1 || r.index == 5 || r.index == 7;
        LONG l = static_cast<LONG>(r.value);
        m_pListener->SetI3DL2Value(r.index, bLong ? static_cast<const void*>(&l) : &r.value);
        EXPECT_EQ(m_pListener->I3DL2Dirty(), 1u << r.index);
        float flDiffusionBefore = m_pListener->Block().flDiffusion;
        m_pListener->Update();
        ASSERT_FALSE(m_Reverb.m_Dirty.empty());
        EXPECT_EQ(m_Reverb.m_Dirty.back(), r.bits);
        const ReverbParams& b = m_Reverb.m_Block;
        const GlobalReverbParams& s = m_pListener->I3DL2();
        float flBlock = 0, flSet = 0;
        switch (r.index)
        {
        case 0:
            flBlock = float(b.lRoom), flSet = float(s.Room);
            break;
        case 2:
            flBlock = b.flRoomRolloffFactor, flSet = s.RoomRolloffFactor;
            break;
        case 3:
            flBlock = b.flDecayTime, flSet = s.DecayTime;
            break;
        case 6:
            flBlock = b.flReflectionsDelay, flSet = s.ReflectionsDelay;
            break;
        case 7:
            flBlock = float(b.lReverb), flSet = float(s.Reverb);
            break;
        case 9:
            flBlock = b.flDiffusion, flSet = s.Diffusion;
            break;
        case 10:
            flBlock = b.flEnvironmentSize, flSet = s.Density;
            EXPECT_EQ(b.flDiffusion, flDiffusionBefore);
            break;
        case 11:
            flBlock = b.flHFReference, flSet = s.HFReference;
            break;
        }
        EXPECT_FLOAT_EQ(flBlock, r.blockValue);
        EXPECT_FLOAT_EQ(flSet, r.setValue);
        EXPECT_EQ(m_pListener->I3DL2Dirty(), 0u);
    }
}

TEST_F(EnvironmentModelTest, SizeFollowsDecayTimeAndDensity)
{
    struct Row
    {
        float decay, density, size;
    } rows[] = {{1.0f, 0.0f, 1.0f},   {1.0f, 100.0f, 1.0f}, {20.0f, 0.0f, 60.0f},  {3.0f, 100.0f, 10.0f},
                {3.0f, 50.0f, 15.0f}, {0.5f, 100.0f, 1.0f}, {1.49f, 100.0f, 2.45f}};
    for (const Row& r : rows)
    {
        m_pListener->SetI3DL2Parameters(Set(r.decay, r.density));
        m_pListener->Update();
        EXPECT_NEAR(m_Reverb.m_Block.flEnvironmentSize, r.size, 1e-4) << r.decay << " s, " << r.density;
        EXPECT_EQ(m_Reverb.m_Dirty.back(), 0x31FFFFu); // the whole set resets the block
    }
}

TEST_F(EnvironmentModelTest, LockedGlobalSetHoldsTheBlockUntilAnUnlockedOne)
{
    GlobalReverbParams global = Set(2.0f, 100.0f);
    global.Room = -500;
    m_pListener->SetGlobalParameters(global, 1);
    m_pListener->Update();
    EXPECT_EQ(m_Reverb.m_Dirty.back(), 0x31FFFFu);
    EXPECT_EQ(m_Reverb.m_Block.lRoom, -500);
    EXPECT_EQ(m_pListener->I3DL2().Room, -500); // the current set reads back the applied values
    EXPECT_EQ(m_pListener->I3DL2().Diffusion, 100.0f);

    // Locked: the I3DL2 set changes, the block keeps the global values.
    size_t calls = m_Reverb.m_Dirty.size();
    GlobalReverbParams other = Set(5.0f, 100.0f);
    other.Room = -2000;
    m_pListener->SetI3DL2Parameters(other);
    LONG lRoom = -3000;
    m_pListener->SetI3DL2Value(0, &lRoom);
    m_pListener->Update();
    EXPECT_EQ(m_pListener->I3DL2().Room, -3000);
    EXPECT_EQ(m_Reverb.m_Dirty.size(), calls);
    EXPECT_EQ(m_Reverb.m_Block.lRoom, -500);
    EXPECT_EQ(m_Reverb.m_Block.flDecayTime, 2.0f);

    // A global set without the lock: applied, and the stored I3DL2 changes follow in the same update.
    m_pListener->SetGlobalParameters(global, 0);
    m_pListener->Update();
    EXPECT_EQ(m_Reverb.m_Block.lRoom, -500);
    lRoom = -4000;
    m_pListener->SetI3DL2Value(0, &lRoom);
    m_pListener->Update();
    EXPECT_EQ(m_Reverb.m_Block.lRoom, -4000);
    EXPECT_EQ(m_Reverb.m_Dirty.back(), 0x1u);
}

TEST_F(EnvironmentModelTest, Eax2AllParametersResetTheBlockAtTheirCommit)
{
    // As the EAX 2.0 listener set does it: store, and unless deferred commit, apply and update.
    m_pListener->ResetToModel(ENV_MODEL_EAX2);
    m_pListener->Update();
    CEaxListener& eax = m_pListener->Eax();
    EAX2_LISTENER record = eax.Eax2();
    record.lRoom = -400;
    record.flDecayTime = 10.05f;
    // A single value hands only its own bit.
    LONG lReverb = -100;
    eax.SetEax2Item(9, &lReverb);
    eax.CommitEax2();
    eax.ApplyEax2();
    m_pListener->Update();
    EXPECT_EQ(m_Reverb.m_Dirty.back(), 0x100u);
    // The whole record, deferred: nothing reaches the reverb ...
    size_t calls = m_Reverb.m_Dirty.size();
    eax.SetEax2Item(1, &record);
    m_pListener->Update();
    EXPECT_EQ(m_Reverb.m_Dirty.size(), calls);
    // ... and its commit resets the block first: every bit, the reset-only ones too.
    eax.CommitEax2();
    eax.ApplyEax2();
    m_pListener->Update();
    ASSERT_EQ(m_Reverb.m_Dirty.size(), calls + 1);
    EXPECT_EQ(m_Reverb.m_Dirty.back(), 0x31FFFFu);
    EXPECT_EQ(m_Reverb.m_Block.lRoom, -400);
    EXPECT_FLOAT_EQ(m_Reverb.m_Block.flDecayTime, 10.05f);
    EXPECT_FLOAT_EQ(m_Reverb.m_Block.flHFReference, 5000.0f);
}

TEST_F(EnvironmentModelTest, SourceListFollowsCreationAndDestruction)
{
    CSourceEnvironment* a = CSourceEnvironment::Create(m_pListener, SOURCE_ENV_I3DL2);
    CSourceEnvironment* b = CSourceEnvironment::Create(m_pListener, SOURCE_ENV_I3DL2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(m_pListener->SourceCount(), 2u);
    a->Destroy();
    EXPECT_EQ(m_pListener->SourceCount(), 1u);
    b->Destroy();
    EXPECT_EQ(m_pListener->SourceCount(), 0u);
    // A source whose list node cannot be had is not made.
    KsimPoolFailNth(1);
    EXPECT_EQ(CSourceEnvironment::Create(m_pListener, SOURCE_ENV_I3DL2), nullptr);
}

TEST_F(EnvironmentModelTest, SourceSettersRangesAndEvaluation)
{
    CSourceEnvironment* s = CSourceEnvironment::Create(m_pListener, SOURCE_ENV_I3DL2);
    ASSERT_NE(s, nullptr);
    s->Evaluate();
    s->m_ulChanges = 0;
    // SetAll: a valid direct, then a direct HF of +1: refused, the new direct kept and dirty.
    I3DL2_BUFFER all{-300, 1, 0, 0, 0.0f, 0, 0.0f, 0, 0.25f};
    EXPECT_EQ(s->SetI3DL2Item(0, &all), E_INVALIDARG);
    EXPECT_EQ(s->m_I3DL2.lDirect, -300);
    EXPECT_EQ(s->m_I3DL2.lDirectHF, 0);
    EXPECT_EQ(s->m_ulChanges, 0x1u);
    // Single setters at and past their bounds.
    struct Row
    {
        ULONG item;
        float value;
        bool isLong;
        HRESULT hr;
    } rows[] = {
        {3, 1000, true, S_OK},   {3, 1001, true, E_INVALIDARG},
        {4, -10000, true, S_OK}, {4, 1, true, E_INVALIDARG},
        {7, 10.0f, false, S_OK}, {7, 10.5f, false, E_INVALIDARG},
        {9, 0.0f, false, S_OK},  {10, -10001, true, E_INVALIDARG},
        {11, 1.0f, false, S_OK}, {11, -0.1f, false, E_INVALIDARG},
    };
    for (const Row& r : rows)
    {
        LONG l = static_cast<LONG>(r.value);
        EXPECT_EQ(s->SetI3DL2Item(r.item, r.isLong ? static_cast<const void*>(&l) : &r.value), r.hr)
            << "item " << r.item << " value " << r.value;
    }
    // The obstruction and occlusion pairs check both values before storing either (a level above 0 would
    // reach the filter design and give NaN).
    struct PairRow
    {
        ULONG item;
        LONG level;
        float ratio;
        HRESULT hr;
    } pairs[] = {
        {1, -500, 0.5f, S_OK},   {1, 1, 0.5f, E_INVALIDARG},      {1, -500, std::nanf(""), E_INVALIDARG},
        {2, -10000, 1.0f, S_OK}, {2, -10001, 0.0f, E_INVALIDARG}, {2, -100, 1.5f, E_INVALIDARG},
    };
    for (const PairRow& r : pairs)
    {
        SCOPED_TRACE(testing::Message() << "item " << r.item << " level " << r.level << " ratio " << r.ratio);
        uint8_t before[8], after[8], in[8];
        ASSERT_EQ(s->GetI3DL2Item(r.item, before), 8u);
        std::memcpy(in, &r.level, 4);
        std::memcpy(in + 4, &r.ratio, 4);
        EXPECT_EQ(s->SetI3DL2Item(r.item, in), r.hr);
        s->GetI3DL2Item(r.item, after);
        EXPECT_EQ(std::memcmp(after, r.hr == S_OK ? in : before, 8), 0);
    }
    // Occlusion -1000 with LF ratio 0.25: the room level 249 mB below the room value (-250.0 - 0.5 rounds
    // to -250, plus 1), the direct level likewise; -750.0 becomes -749 the same way.
    I3DL2_BUFFER v{0, 0, -100, 0, 0.0f, 0, 0.0f, -1000, 0.25f};
    ASSERT_EQ(s->SetI3DL2Item(0, &v), S_OK);
    s->Evaluate();
    EXPECT_EQ(s->m_lRoomLevel, -100 - 249);
    EXPECT_EQ(s->m_lRoomHFLevel, -749);
    EXPECT_EQ(s->m_lDirectLevel, -249);
    EXPECT_EQ(s->m_lDirectHFLevel, -749);
    s->Destroy();
}
} // namespace
