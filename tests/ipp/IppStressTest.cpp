// Column switches while kit calls run on other threads: every call reaches a complete operation of some
// column and computes the right result.

#include <IppDispatch.h>
#include <ipps.h>

#include <ksim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{

TEST(IppDispatcherStress, ColumnSwitchesDuringCalls)
{
    KsimReset(KsimDeterministic);
    IppDispatcher& kit = IppDispatcher::Kit();
    constexpr int kThreads = 3;
    constexpr int kCallsPerThread = 20000;

    // Objects are made up front, as the encoder does at construction.
    IppsFFTSpec_C_64fc* pSpec = nullptr;
    ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_64fc(&pSpec, 6, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
    const double taps[6] = {0.5, 0.25, 0.0, 1.0, 0.0, 0.0};
    std::vector<IppsIIRState_64f*> states(kThreads, nullptr);
    for (auto& pState : states)
    {
        ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pState, taps, 1, nullptr));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread switcher([&] {
        unsigned int column = 0;
        while (!stop.load(std::memory_order_relaxed))
        {
            kit.InstallColumn(column);
            column = (column + 1) % IPP_VARIANT_COUNT;
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
    {
        callers.emplace_back([&, t] {
            std::vector<Ipp64fc> src(64, Ipp64fc{1.0, 0.0}), dst(64);
            std::vector<double> ones(256, 1.0), out(256);
            for (int i = 0; i < kCallsPerThread; ++i)
            {
                double dp = 0;
                if (ippsDotProd_64f(ones.data(), ones.data(), 256, &dp) != ippStsNoErr || dp != 256.0)
                {
                    wrong.fetch_add(1);
                }
                // The DFT of a constant divided by N: 1 in bin 0, 0 elsewhere.
                if (ippsFFTFwd_CToC_64fc(src.data(), dst.data(), pSpec, nullptr) != ippStsNoErr ||
                    std::fabs(dst[0].re - 1.0) > 1e-12 || std::fabs(dst[5].re) > 1e-12)
                {
                    wrong.fetch_add(1);
                }
                // y = 0.5 x + 0.25 x[n-1]: 0.75 after the first sample of a run of ones.
                if (ippsIIR_64f(ones.data(), out.data(), 256, states[size_t(t)]) != ippStsNoErr ||
                    out[255] != 0.75)
                {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& caller : callers)
    {
        caller.join();
    }
    stop.store(true);
    switcher.join();
    EXPECT_EQ(0, wrong.load());

    EXPECT_EQ(1u, kit.InstallColumn(0));
    for (auto* pState : states)
    {
        EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pState));
    }
    EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_64fc(pSpec));
    EXPECT_EQ(0u, KsimPoolOutstandingBlocks(KsimTag("Wdm ")));
}

} // namespace
