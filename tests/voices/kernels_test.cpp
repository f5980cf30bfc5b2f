// Mixing kernels of every instruction-set family against a scalar reference, saturation included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <ksim.h>

#include "CpuIdentification.h"
#include "MixKernels.h"

namespace
{
// The sum is formed in a wider type and clamped afterwards: 32767 + 256 stays at 32767 where a
// plain 16-bit add would wrap to a negative gain.
short Sat(long v)
{
    return static_cast<short>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Reference of the ramped kernels: lane k of a group of L frames starts at start + (L - 1 - k) s built by
// saturating adds, and each group adds L s (taken modulo 2^16) with saturation.
std::vector<LONG> RefRamp(const std::vector<LONG>& acc, const std::vector<SHORT>& x, SHORT start, SHORT s,
                          bool add, int lanes)
{
    std::vector<LONG> out = acc;
    std::vector<short> g(lanes);
    // The first lane gets the most steps and the last one the bare start. Four lanes with start
    // 100 and step 10 hold 130, 120, 110 and 100; after one group each has grown by 40, to 170,
    // 160, 150 and 140.
    for (int k = 0; k < lanes; k++)
    {
        short v = start;
        for (int j = 0; j < lanes - 1 - k; j++)
        {
            v = Sat(static_cast<long>(v) + s);
        }
        g[k] = v;
    }
    // The group step wraps before it is used, and only the later addition saturates. With s =
    // 0x7FFF and four lanes, 131068 modulo 65536 is 65532, which is -4 as a 16-bit number, so a
    // steep rise turns into a slow fall.
    short step = static_cast<short>(static_cast<unsigned short>(s) * lanes);
    for (size_t i = 0; i < x.size(); i++)
    {
        int k = static_cast<int>(i % lanes);
        // Even the extreme product fits: -32768 x -32768 is 2^30, and the shift makes it 65536.
        // Negative products round down, so -1 x 1 gives -1 and not 0.
        LONG p = (static_cast<LONG>(x[i]) * g[k]) >> 14;
        // Unlike the gains, the accumulators wrap. The sum is taken unsigned because the tests
        // start from arbitrary 32-bit values, and a signed overflow would be undefined.
        out[i] = add ? static_cast<LONG>(static_cast<ULONG>(out[i]) + static_cast<ULONG>(p)) : p;
        // Gains move on only after a full group. A tail uses the gains of the group it began: of
        // 13 frames in fours, the last takes lane 0 of the fourth group.
        if (k == lanes - 1)
        {
            for (auto& v : g)
            {
                v = Sat(static_cast<long>(v) + step);
            }
        }
    }
    return out;
}

// A copy of a plane at a given count of elements past a 16-byte boundary.
template <class T> struct PlaneAt
{
    // For 4-byte elements, rounding up to the boundary costs at most 3 elements and the largest
    // offset used is 3 more, so the 8 spare ones are enough. The pointer refers into the object's
    // own storage, so a PlaneAt is used where it is made and not copied.
    PlaneAt(const std::vector<T>& v, int iOffset) : store(v.size() + 8), n(v.size())
    {
        auto u = reinterpret_cast<std::uintptr_t>(store.data());
        p = reinterpret_cast<T*>((u + 15) & ~std::uintptr_t(15)) + iOffset;
        std::copy(v.begin(), v.end(), p);
    }
    // Only the frames themselves are returned, not the spare elements around them.
    std::vector<T> Frames() const { return std::vector<T>(p, p + n); }
    std::vector<T> store;
    size_t n;
    T* p;
};

// The kernel tables this processor runs: the AVX2 one where it has AVX2, inside a save of the AVX state (as
// the engine's pass runs it).
struct CKernelTables
{
    CKernelTables()
    {
        // The state is saved only when the processor has AVX2. If the save fails, that table is
        // left out and the test goes on with the others, since its kernels may not run outside a
        // save.
        if ((GetCpuVectorExtensions() & CPU_VECTOR_AVX2) != 0 &&
            NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &m_Save)))
        {
            m_bSaved = true;
            m_Tables.push_back(Avx2MixKernels());
        }
    }
    ~CKernelTables()
    {
        // A restore is valid only for a state that was saved. The object must also outlive the
        // last kernel call, so each test keeps it as a local for its whole length.
        if (m_bSaved)
        {
            KeRestoreExtendedProcessorState(&m_Save);
        }
    }
    XSTATE_SAVE m_Save;
    bool m_bSaved = false;
    // These two are in the list before the constructor's body runs, so the AVX2 table, where there
    // is one, comes last.
    std::vector<const MIX_KERNELS*> m_Tables{PortableMixKernels(), Sse2MixKernels()};
};
} // namespace

TEST(MixKernels, EveryFamilyMatchesTheScalarReference)
{
    std::mt19937 rng(11);
    CKernelTables tables;
    // Gains have 14 fraction bits: 0x4000 is 1, 0x2AAA about 2/3, 0x7FFF just below 2 and -0x8000
    // exactly -2. The outer values reach the limits of 16-bit multiplication and, with the steps
    // below, saturation at either end.
    const SHORT gains[] = {0, 1, 0x2AAA, 0x4000, 0x7FFF, -0x8000, -1, 12345};
    const SHORT steps[] = {0, 1, -1, 256, -256, 0x1000, 0x7FFF, -0x8000};
    for (const MIX_KERNELS* t : tables.m_Tables)
    {
        SCOPED_TRACE(t->pszName);
        // Multiples of 8 come first, then lengths that leave a tail after groups of four or eight,
        // with 3 and 7 shorter than one group of eight.
        for (ULONG n : {8u, 16u, 24u, 64u, 128u, 3u, 7u, 12u, 13u, 37u, 118u})
        {
            std::vector<SHORT> x(n);
            std::vector<LONG> acc(n);
            for (auto& v : x)
            {
                v = static_cast<SHORT>(rng());
            }
            // Full-scale samples are placed by hand, as a random draw may miss them. Against a
            // gain of -0x8000 this one gives 65536, more than 16 bits hold, so a kernel has to
            // keep the whole product.
            x[0] = -32768;
            if (n > 1)
            {
                x[1] = 32767;
            }
            for (auto& v : acc)
            {
                v = static_cast<LONG>(rng());
            }
            for (SHORT g : gains)
            {
                for (BOOL add : {FALSE, TRUE})
                {
                    // The output starts from random contents even when the kernel stores, so a
                    // kernel that adds where it should overwrite is caught.
                    std::vector<LONG> out = acc, ref = acc;
                    t->MixInt16FixedGain(out.data(), x.data(), n, g, add);
                    for (ULONG i = 0; i < n; i++)
                    {
                        LONG p = (static_cast<LONG>(x[i]) * g) >> 14;
                        ref[i] =
                            add ? static_cast<LONG>(static_cast<ULONG>(ref[i]) + static_cast<ULONG>(p)) : p;
                    }
                    ASSERT_EQ(out, ref) << "fixed gain " << g << " n " << n;

                    // Two planes at once: each as the one-plane kernel makes it, whatever the other does,
                    // with the planes on 16-byte boundaries or off them (either or both).
                    for (SHORT g2 : {SHORT(0), SHORT(-0x8000), SHORT(0x3001)})
                    {
                        for (BOOL add2 : {FALSE, TRUE})
                        {
                            // The second plane starts as the reverse of the first, so swapped
                            // planes cannot go unnoticed. Its reference comes from the one-plane
                            // kernel of the same table, which the assertion above has just
                            // compared with the scalar formula for this length.
                            std::vector<LONG> b(acc.rbegin(), acc.rend()), refB = b;
                            t->MixInt16FixedGain(refB.data(), x.data(), n, g2, add2);
                            for (auto [offA, offB] : {std::pair{0, 0}, {1, 1}, {0, 3}, {2, 0}})
                            {
                                // Offsets count elements of 4 bytes, so 1, 2 and 3 all leave the
                                // 16-byte boundary. Fresh copies are made for each pair because
                                // the kernel writes in place.
                                PlaneAt<LONG> pa(acc, offA), pb(b, offB);
                                t->MixInt16FixedGain2(pa.p, pb.p, x.data(), n, g, g2, add, add2);
                                ASSERT_EQ(pa.Frames(), ref) << "two planes, gains " << g << "/" << g2 << " n "
                                                            << n << " offsets " << offA << "/" << offB;
                                ASSERT_EQ(pb.Frames(), refB)
                                    << "two planes, gains " << g << "/" << g2 << " n " << n << " offsets "
                                    << offA << "/" << offB;
                            }
                        }
                    }

                    for (SHORT s : steps)
                    {
                        // Both ramps start from the same accumulators and take the same arguments,
                        // yet differ in result: the start and step mean four lanes in one and
                        // eight in the other.
                        std::vector<LONG> o4 = acc, o8 = acc;
                        t->MixInt16RampedGain4(o4.data(), x.data(), n, g, s, add);
                        t->MixInt16RampedGain8(o8.data(), x.data(), n, g, s, add);
                        ASSERT_EQ(o4, RefRamp(acc, x, g, s, add, 4))
                            << "ramp4 " << g << "/" << s << " n " << n;
                        ASSERT_EQ(o8, RefRamp(acc, x, g, s, add, 8))
                            << "ramp8 " << g << "/" << s << " n " << n;
                        // An ear's cross-fade: each plane as the two eight-lane ramps in turn, old source
                        // then new, with one plane or two, the new source another one or the old one (old
                        // and new delay the same), and any of the four ramps zero (start and step 0, as a
                        // gain of 0 before or after gives).
                        std::vector<SHORT> reversed(x.rbegin(), x.rend());
                        // These are four pairs of start and step: old and new source for the first
                        // plane, then old and new for the second. The last pair starts at 0 but
                        // has a step, so it is a fade-in and must not be treated as a silent ramp.
                        const SHORT given[8] = {g, s, SHORT(g ^ 0x1234), SHORT(-s), SHORT(-g), SHORT(s * 3),
                                                0, s};
                        for (unsigned zeros = 0; zeros < 16; zeros++)
                        {
                            SHORT ramps[8];
                            for (int j = 0; j < 8; j++)
                            {
                                // One bit of the mask silences both halves of a pair. A mask of 5,
                                // for example, clears entries 0, 1, 4 and 5, the old source in
                                // both planes.
                                ramps[j] = zeros & (1u << (j / 2)) ? SHORT(0) : given[j];
                            }
                            for (const std::vector<SHORT>* pNew : {&reversed, &x})
                            {
                                const std::vector<SHORT>& y = *pNew;
                                for (BOOL add2 : {FALSE, TRUE})
                                {
                                    std::vector<LONG> a = acc, b(acc.rbegin(), acc.rend());
                                    // The add flag governs the old source only, and the new one is
                                    // laid on top in either case. When storing with a silent old
                                    // ramp, the plane must therefore still be cleared before the
                                    // new source is added.
                                    std::vector<LONG> ra = RefRamp(RefRamp(a, x, ramps[0], ramps[1], add, 8),
                                                                   y, ramps[2], ramps[3], true, 8);
                                    std::vector<LONG> rb = RefRamp(RefRamp(b, x, ramps[4], ramps[5], add2, 8),
                                                                   y, ramps[6], ramps[7], true, 8);
                                    t->MixInt16CrossFade8(a.data(), b.data(), x.data(), y.data(), n, ramps,
                                                          add, add2);
                                    testing::Message m;
                                    m << g << "/" << s << " n " << n << " zero ramps " << zeros
                                      << (pNew == &x ? " one source" : " two sources");
                                    ASSERT_EQ(a, ra) << "cross-fade " << m;
                                    ASSERT_EQ(b, rb) << "cross-fade, second plane " << m;
                                    std::vector<LONG> one = acc;
                                    // A null second plane is allowed. The first plane's result
                                    // must not change with it, although the second one's ramps and
                                    // flag are still passed.
                                    t->MixInt16CrossFade8(one.data(), nullptr, x.data(), y.data(), n, ramps,
                                                          add, add2);
                                    ASSERT_EQ(one, ra) << "cross-fade, one plane " << m;
                                }
                            }
                        }
                    }
                }
                std::vector<LONG> oc = acc, rc = acc;
                // The feed gain has 15 fraction bits and is not negative, so the sign bit is
                // masked off: -1 becomes 0x7FFF and -0x8000 becomes 0. The shift is 15 here, which
                // makes 0x4000 a half and not 1.
                SHORT q15 = static_cast<SHORT>(g & 0x7FFF);
                t->MixInt16CentreFeed(oc.data(), x.data(), n, q15);
                for (ULONG i = 0; i < n; i++)
                {
                    rc[i] = static_cast<LONG>(static_cast<ULONG>(rc[i]) +
                                              static_cast<ULONG>((static_cast<LONG>(x[i]) * q15) >> 15));
                }
                ASSERT_EQ(oc, rc) << "centre " << q15;
            }
        }
    }
}

TEST(MixKernels, SelectionFollowsTheProcessor)
{
    CpuInfo cpu{};
    EXPECT_EQ(SelectMixKernels(cpu), PortableMixKernels());
    // MMX and SSE alone are not enough: integer operations on 128-bit registers arrive with SSE2,
    // so only that flag changes the choice.
    cpu.ulMmx = 1;
    cpu.ulSse = 1;
    EXPECT_EQ(SelectMixKernels(cpu), PortableMixKernels());
    cpu.ulSse2 = 1;
    EXPECT_EQ(SelectMixKernels(cpu), Sse2MixKernels());
}

TEST(MixKernels, CarryCopyMovesOverlappingRegions)
{
    // A voice's carry-over moves the last 128 bytes of its history to the front, over itself when the block
    // is shorter than 64 frames: the result is that of memmove, whichever way and however far the regions
    // lie.
    for (int iShift : {0, 2, 16, 46, 64, 128, -2, -30, -64})
    {
        std::vector<unsigned char> data(512), ref;
        for (size_t i = 0; i < data.size(); i++)
        {
            // Since 7 is odd, the pattern does not repeat within 256 bytes, and a byte copied from
            // the wrong place shows.
            data[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        ref = data;
        // The source covers bytes 192 to 319. The shifts from -64 to 128 put the target between
        // 128 and 447, inside the 512 bytes. All shifts but 128 overlap the source, and 0 copies
        // it onto itself.
        const size_t ulFrom = 192, ulTo = ulFrom + iShift;
        // The reference uses memmove because memcpy is undefined for overlapping regions. The
        // whole array is compared afterwards, so a write outside the 128 bytes fails as well.
        memmove(&ref[ulTo], &ref[ulFrom], 128);
        Copy128Bytes(&data[ulTo], &data[ulFrom]);
        EXPECT_EQ(data, ref) << "shift " << iShift;
    }
}

TEST(MixKernels, FloatKernels)
{
    // The values are chosen to be exact in a float, so equality can be used. Without a table the
    // gain is constant: 7 + 1000 x 0.5 is 507, and 7 - 2000 x 0.5 is -993.
    std::vector<float> x = {1000.0f, -2000.0f, 3000.0f, 0.5f};
    std::vector<float> out(4, 7.0f);
    MixFloatGain(out.data(), x.data(), 4, 0.5f, nullptr, 0, TRUE);
    EXPECT_EQ(out, (std::vector<float>{507.0f, -993.0f, 1507.0f, 7.25f}));
    float table[128];
    for (int i = 0; i < 128; i++)
    {
        table[i] = i / 128.0f;
    }
    // A 128-entry table over a 4-frame ramp: entries 0, 32, 64, 96.
    MixFloatGain(out.data(), x.data(), 4, 1.0f, table, (128u << 16) / 4, FALSE);
    // The step has 16 fraction bits, so (128 << 16) / 4 moves 32 entries a frame. Those entries
    // hold 0, 0.25, 0.5 and 0.75, which makes the second frame -2000 x 0.25 = -500. The earlier
    // contents are gone because this call stores.
    EXPECT_EQ(out, (std::vector<float>{0.0f, -500.0f, 1500.0f, 0.375f}));
    MixFloatSampleGain(out.data(), x.data(), 4, 0xFFFF, FALSE);
    EXPECT_NEAR(out[0], 1000.0f, 0.01f); // 0xFFFF x 65537 / 2^32 is 1 - 2^-32
}

// The float kernels against an element-by-element reference at lengths around their groups of four: every
// frame, the tails included, in the same bits.
TEST(MixKernels, FloatKernelsMatchTheElementwiseReferenceAtEveryLength)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    float table[128];
    for (int i = 0; i < 128; i++)
    {
        table[i] = i / 127.0f;
    }
    std::uniform_int_distribution<int> dist16(-32768, 32767);
    for (ULONG n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 12u, 15u, 17u, 31u, 64u, 67u, 118u, 128u})
    {
        // The same 16-bit samples are kept in both forms: the kernel gets the integers, and the
        // reference works on the converted floats.
        std::vector<float> x(n), acc(n), x16f(n);
        std::vector<SHORT> x16(n);
        for (ULONG i = 0; i < n; i++)
        {
            x[i] = dist(rng);
            acc[i] = dist(rng);
            x16[i] = static_cast<SHORT>(i == 0 ? -32768 : i == 1 ? 32767 : dist16(rng));
            x16f[i] = static_cast<float>(x16[i]);
        }
        // The step spreads the 128 entries over the block, and the test for zero avoids a division
        // by 0. Three frames give 2796202, which reads entries 0, 42 and 85. Rounding down keeps
        // the last index below 128.
        const ULONG ulStep = n ? static_cast<ULONG>((128ull << 16) / n) : 0;
        for (BOOL bAdd : {FALSE, TRUE})
        {
            SCOPED_TRACE(testing::Message() << n << " frames, " << (bAdd ? "adding" : "storing"));
            std::vector<float> plain = acc, ramp = acc, sample = acc;
            MixFloatGain(plain.data(), x.data(), n, 0.7f, nullptr, 0, bAdd);
            for (BOOL bAdd2 : {FALSE, TRUE})
            {
                // Two planes at once: the first as the one-plane kernel makes it, the second with its gain;
                // 16-bit samples converted in the kernel: the element-wise bits of the converted samples.
                // The planes on 16-byte boundaries or off them (either or both).
                std::vector<float> b(acc.rbegin(), acc.rend()), refB = b, refC = acc, refD = b;
                MixFloatGain(refB.data(), x.data(), n, -1.25f, nullptr, 0, bAdd2);
                for (ULONG i = 0; i < n; i++)
                {
                    // The product goes into a float of its own before the sum, so the reference
                    // rounds twice. A kernel that rounded only once would differ in the last bit
                    // and fail the exact comparison.
                    float c = x16f[i] * 0.7f, d = x16f[i] * -1.25f;
                    refC[i] = bAdd ? refC[i] + c : c;
                    refD[i] = bAdd2 ? refD[i] + d : d;
                }
                for (auto [offA, offB] : {std::pair{0, 0}, {1, 1}, {0, 3}, {2, 0}})
                {
                    SCOPED_TRACE(testing::Message() << "offsets " << offA << "/" << offB);
                    PlaneAt<float> pa(acc, offA), pb(b, offB), pc(acc, offA), pd(b, offB);
                    MixFloatGain2(pa.p, pb.p, x.data(), n, 0.7f, -1.25f, bAdd, bAdd2);
                    ASSERT_EQ(pa.Frames(), plain);
                    ASSERT_EQ(pb.Frames(), refB);
                    MixInt16FloatGain2(pc.p, pd.p, x16.data(), n, 0.7f, -1.25f, bAdd, bAdd2);
                    ASSERT_EQ(pc.Frames(), refC);
                    ASSERT_EQ(pd.Frames(), refD);
                }
            }
            MixFloatGain(ramp.data(), x.data(), n, 0.7f, table, ulStep, bAdd);
            MixFloatSampleGain(sample.data(), x.data(), n, 0x9ABC, bAdd);
            // Multiplying by 65537 repeats the 16-bit gain in both halves of a 32-bit number,
            // which is then taken as a fraction of 2^32: 0x9ABC becomes about 0.6044.
            const float g = static_cast<float>(0x9ABC * 65537.0 / 4294967296.0);
            for (ULONG i = 0; i < n; i++)
            {
                float vPlain = x[i] * 0.7f;
                // The gain is multiplied by the table entry first and by the sample second. Float
                // products depend on their grouping, so another order could miss the expected
                // bits. The index is formed in 64 bits before the shift.
                float vRamp = x[i] * (0.7f * table[(static_cast<ULONGLONG>(i) * ulStep) >> 16]);
                float vSample = x[i] * g;
                ASSERT_EQ(plain[i], bAdd ? acc[i] + vPlain : vPlain) << i;
                ASSERT_EQ(ramp[i], bAdd ? acc[i] + vRamp : vRamp) << i;
                ASSERT_EQ(sample[i], bAdd ? acc[i] + vSample : vSample) << i;
            }
        }
    }
}

// The two-ear kernels of a positional voice and the back-pair feed: every plane they add to as the
// one-plane kernel adds it, at lengths around their groups (tails included), full-scale samples and gains;
// a rear plane not asked for stays as it was.
TEST(MixKernels, EarKernelsMatchTheOnePlaneKernels)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    // One gain for each plane, in the order first ear, second ear, then the same two for the rear.
    // Plane 1 reads x1, whose every third sample is -32768, so its gain of -0x8000 produces the
    // largest product, 65536.
    const SHORT asGiven[4] = {0x4000, -0x8000, 0x7FFF, 0x2AAB};
    const float afGains[4] = {0.7f, 1e-10f, -1.25f, 0.333f};
    CKernelTables tables;
    for (ULONG n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 37u, 128u})
    {
        std::vector<SHORT> x0(n), x1(n);
        std::vector<float> f0(n), f1(n);
        std::vector<LONG> acc[4];
        std::vector<float> facc[4];
        for (ULONG i = 0; i < n; i++)
        {
            x0[i] = static_cast<SHORT>(rng());
            x1[i] = i % 3 ? static_cast<SHORT>(rng()) : SHORT(-32768);
            f0[i] = dist(rng);
            f1[i] = dist(rng);
        }
        for (ULONG p = 0; p < 4; p++)
        {
            for (ULONG i = 0; i < n; i++)
            {
                acc[p].push_back(static_cast<LONG>(rng()));
                facc[p].push_back(dist(rng));
            }
        }
        for (SHORT q15 : {SHORT(0x7FFF), SHORT(0x5A82), SHORT(1)})
        {
            for (ULONG ulOffset : {0u, 1u})
            {
                std::vector<LONG> a = acc[2], b = acc[3], refA = a, refB = b;
                // An extra leading element shifts the plane by 4 bytes against its storage. It is
                // compared along with the frames, so a kernel that writes before its plane is
                // found out.
                a.insert(a.begin(), ulOffset, 0);
                b.insert(b.begin(), ulOffset, 0);
                MixInt16Feed2(a.data() + ulOffset, b.data() + ulOffset, x1.data(), n, q15);
                // Both back planes get the same source at the same gain, so the reference is the
                // one-plane centre feed run once on each.
                PortableMixKernels()->MixInt16CentreFeed(refA.data(), x1.data(), n, q15);
                PortableMixKernels()->MixInt16CentreFeed(refB.data(), x1.data(), n, q15);
                refA.insert(refA.begin(), ulOffset, 0);
                refB.insert(refB.begin(), ulOffset, 0);
                ASSERT_EQ(a, refA) << n << " frames, feed " << q15 << ", offset " << ulOffset;
                ASSERT_EQ(b, refB) << n << " frames, feed " << q15 << ", offset " << ulOffset;
            }
        }
        // Planes on and off 16-byte boundaries (one accumulator on), any of the integer gains 0 (a far ear).
        for (ULONG ulOffset : {0u, 1u})
        {
            for (ULONG ulZeros = 0; ulZeros < 16; ulZeros++)
            {
                SHORT asGains[4];
                for (ULONG p = 0; p < 4; p++)
                {
                    // Each bit of the mask silences one plane: 5 clears the gains of planes 0 and
                    // 2. A silent plane that is written must come out unchanged, since the ear
                    // kernels add.
                    asGains[p] = (ulZeros >> p) & 1 ? SHORT(0) : asGiven[p];
                }
                for (BOOL bRear0 : {FALSE, TRUE})
                {
                    for (BOOL bRear1 : {FALSE, TRUE})
                    {
                        SCOPED_TRACE(testing::Message()
                                     << n << " frames, rear " << bRear0 << bRear1 << ", offset " << ulOffset
                                     << ", zero gains " << ulZeros);
                        // The two front planes are written in every call; only the rear ones
                        // depend on the flags.
                        const BOOL abWrite[4] = {TRUE, TRUE, bRear0, bRear1};
                        std::vector<LONG> out[4], ref[4];
                        std::vector<float> fout[4], fref[4];
                        LONG* apOut[4];
                        float* apfOut[4];
                        for (ULONG p = 0; p < 4; p++)
                        {
                            // Output and reference begin as the same random plane. For a rear
                            // plane that is not asked for, the reference is left at that, so any
                            // write to it shows.
                            out[p] = ref[p] = acc[p];
                            fout[p] = fref[p] = facc[p];
                            out[p].insert(out[p].begin(), ulOffset, 0);
                            fout[p].insert(fout[p].begin(), ulOffset, 0.0f);
                            // The pointers are taken after the insertion, which may move the
                            // vector's storage.
                            apOut[p] = out[p].data() + ulOffset;
                            apfOut[p] = fout[p].data() + ulOffset;
                            if (abWrite[p])
                            {
                                // Even planes come from the first source and odd ones from the
                                // second, so front and rear of one ear share their samples. The
                                // portable one-plane kernel is the reference for every table,
                                // which also holds the families to one another.
                                PortableMixKernels()->MixInt16FixedGain(
                                    ref[p].data(), (p % 2 ? x1 : x0).data(), n, asGains[p], TRUE);
                                MixFloatGain(fref[p].data(), (p % 2 ? f1 : f0).data(), n, afGains[p], nullptr,
                                             0, TRUE);
                            }
                            ref[p].insert(ref[p].begin(), ulOffset, 0);
                            fref[p].insert(fref[p].begin(), ulOffset, 0.0f);
                        }
                        MixFloatEars(apfOut, f0.data(), f1.data(), n, afGains, bRear0, bRear1);
                        for (ULONG p = 0; p < 4; p++)
                        {
                            ASSERT_EQ(fout[p], fref[p]) << "plane " << p;
                        }
                        // The free function and every table's ear kernel.
                        for (const MIX_KERNELS* t : tables.m_Tables)
                        {
                            std::vector<LONG> each[4];
                            LONG* apEach[4];
                            for (ULONG p = 0; p < 4; p++)
                            {
                                // Each table works on its own copy of the untouched planes. The
                                // free function runs last because it adds into the originals; run
                                // earlier, it would leave its samples in every later copy.
                                each[p] = out[p];
                                apEach[p] = each[p].data() + ulOffset;
                            }
                            t->MixInt16Ears(apEach, x0.data(), x1.data(), n, asGains, bRear0, bRear1);
                            for (ULONG p = 0; p < 4; p++)
                            {
                                ASSERT_EQ(each[p], ref[p]) << t->pszName << " plane " << p;
                            }
                        }
                        MixInt16Ears(apOut, x0.data(), x1.data(), n, asGains, bRear0, bRear1);
                        for (ULONG p = 0; p < 4; p++)
                        {
                            ASSERT_EQ(out[p], ref[p]) << "plane " << p;
                        }
                    }
                }
            }
        }
    }
}
