// The environment node on its own, as the microphone echo runs it: reads of any length never run past its
// planes, and the float reverb's wet planes reach the caller as 32-bit integers that saturate.
#include <gtest/gtest.h>

#include <ksim.h>

#include <climits>
#include <vector>

#include "EnvironmentNode.h"
#include "EnvironmentPresets.h"
#include "ListenerEnvironment.h"
#include "MixBus.h"
#include "Reverb.h"

namespace
{

// An environment bus that always delivers the same loud, sign-alternating room send.
class CLoudBus : public CMixBus
{
  public:
    explicit CLoudBus(float flLevel) : CMixBus(nullptr), m_flLevel(flLevel) {}
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                           ULONG) override
    {
        for (ULONG k = 0; k < ulFrames; k++, m_ullFrames++)
            pL[k] = pR[k] = (m_ullFrames * 2654435761u >> 7) & 1 ? m_flLevel : -m_flLevel;
        *pPresent = 1;
        m_ullAsked += ulFrames;
        return STATUS_SUCCESS;
    }
    ULONGLONG m_ullAsked = 0;

  private:
    float m_flLevel;
    ULONGLONG m_ullFrames = 0;
};

TEST(EnvironmentNodeStandalone, ReadsOfAnyLengthStayInThePlanesAndSaturate)
{
    KsimReset(KsimDeterministic);
    for (ULONG ulFloat : {1u, 0u})
    {
        SCOPED_TRACE(ulFloat ? "float" : "fixed");
        CReverb* pReverb = CreateReverb(ulFloat);
        ASSERT_NE(pReverb, nullptr);
        // Loud enough that the float path's wet planes leave the 32-bit range.
        CLoudBus* pBus = new CLoudBus(ulFloat ? 3e10f : 30000.0f);
        pBus->NonDelegatingAddRef();
        CEnvironmentNode* pNode = new CEnvironmentNode();
        pNode->NonDelegatingAddRef();
        ASSERT_EQ(pNode->Init(nullptr, pReverb, pBus, 44100, 1), S_OK);
        ASSERT_EQ(pNode->BlockFrames(), 128u);
        CListenerEnvironment* pListener = CListenerEnvironment::Create(ENV_MODEL_I3DL2);
        pListener->AttachReverb(pReverb);
        GlobalReverbParams room = FindI3DL2Preset("concert hall")->values;
        room.Room = 0;
        room.Reverb = 2000;
        room.Reflections = 1000;
        pListener->SetI3DL2Parameters(room);
        pListener->Update();
        pNode->Start();

        // Reads shorter and longer than a block, and longer than the planes, in an uneven order.
        const ULONG kSizes[] = {1, 37, 64, 128, 200, 128, 5, 300, 127, 129, 96, 500, 128, 3};
        std::vector<LONG> out[4];
        ULONG ulSaturated = 0;
        for (ULONG round = 0; round < 40; round++)
        {
            for (ULONG n : kSizes)
            {
                SCOPED_TRACE(n);
                for (std::vector<LONG>& v : out)
                    v.assign(n + 16, 0x5A5A5A5A);
                ULONG front = 0, rear = 0;
                ASSERT_EQ(pNode->ReadPlanar4(reinterpret_cast<float*>(out[0].data()),
                                             reinterpret_cast<float*>(out[1].data()), &front,
                                             reinterpret_cast<float*>(out[2].data()),
                                             reinterpret_cast<float*>(out[3].data()), &rear, n, 0),
                          STATUS_SUCCESS);
                for (std::vector<LONG>& v : out)
                {
                    // Frames past one block stay silent; nothing past the frames asked is written.
                    for (ULONG k = 128; k < n; k++)
                        ASSERT_EQ(v[k], 0) << k;
                    for (ULONG k = n; k < n + 16; k++)
                        ASSERT_EQ(v[k], 0x5A5A5A5A) << k;
                    for (ULONG k = 0; k < n; k++)
                        ulSaturated += v[k] == INT_MAX || v[k] == INT_MIN;
                }
            }
        }
        EXPECT_TRUE(pNode->ReverbActive());
        EXPECT_LE(pBus->m_ullAsked, 40ull * 128 * (sizeof(kSizes) / sizeof(kSizes[0])));
        if (ulFloat)
            EXPECT_GT(ulSaturated, 0u) << "the loud wet planes saturate instead of wrapping";
        else
            EXPECT_EQ(ulSaturated, 0u);

        pNode->Stop();
        pBus->Disconnect();
        pNode->Disconnect();
        pNode->NonDelegatingRelease();
        pBus->NonDelegatingRelease();
        CListenerEnvironment::Destroy(pListener);
        delete pReverb;
    }
    EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
}

} // namespace
