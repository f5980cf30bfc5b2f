// The kit stand-in as the driver's callers use it: FFTs against a direct DFT, the biquad cascade against a
// direct-form reference, the vector operations, status codes and texts, and its memory.

#include <IppDispatch.h>
#include <ipps.h>
#include <ippsvariants.h>

#include <ksim.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{

using cld = std::complex<long double>;

// X[k] = scale * sum x[n] e^(-j 2 pi k n / N), in long double.
std::vector<cld> DirectDft(const std::vector<cld>& x, long double scale)
{
    // Sums each bin directly, so the cost is quadratic (262,144 terms for 512 points), but no
    // butterfly or twiddle table can share a mistake with the transform under test.
    const size_t n = x.size();
    std::vector<cld> result(n);
    for (size_t k = 0; k < n; ++k)
    {
        cld sum = 0;
        for (size_t i = 0; i < n; ++i)
        {
            // The exponential repeats every n steps, so k * i is reduced first: for k = 5, i = 7,
            // n = 16 the product 35 becomes 3. That keeps the angle within one turn, where sine
            // and cosine lose no accuracy to a large argument.
            long double angle = -2.0L * 3.14159265358979323846264338327950288L *
                                static_cast<long double>((k * i) % n) / static_cast<long double>(n);
            sum += x[i] * cld(std::cos(angle), std::sin(angle));
        }
        result[k] = sum * scale;
    }
    return result;
}

// Each part is rounded to float before it is widened, so single and double precision tests can
// both hold the signal exactly and the error they measure comes from the transform alone.
std::vector<cld> RandomSignal(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<cld> x(n);
    for (auto& v : x)
    {
        v = cld(static_cast<float>(u(rng)), static_cast<float>(u(rng)));
    }
    return x;
}

// Largest error relative to the largest reference magnitude.
template <typename C> double RelativeError(const C* pResult, const std::vector<cld>& reference)
{
    // The two maxima may come from different bins. An error of 1e-15 against a largest magnitude
    // of 0.1 gives 1e-14. The reference needs at least one nonzero bin for the quotient to mean
    // anything.
    long double maxError = 0, maxValue = 0;
    for (size_t k = 0; k < reference.size(); ++k)
    {
        // The result is widened to long double before the subtraction, so the measurement adds no
        // rounding of the tested precision.
        maxError = std::max(maxError, std::abs(cld(pResult[k].re, pResult[k].im) - reference[k]));
        maxValue = std::max(maxValue, std::abs(reference[k]));
    }
    return static_cast<double>(maxError / maxValue);
}

// Storage with a chosen offset from a 64-byte boundary.
template <typename C> struct Buffer
{
    // Of the 128 spare bytes, rounding up to the boundary takes at most 63, which leaves room for
    // an offset of up to 64. The offset counts bytes, not elements: 8 is one whole Ipp32fc but
    // half an Ipp64fc.
    explicit Buffer(size_t n, size_t offset = 0) : storage(n * sizeof(C) + 128), count(n)
    {
        // Adding 63 and clearing the low six bits moves up to the next multiple of 64: 0x1010
        // becomes 0x1040, while 0x1040 stays as it is.
        uintptr_t base = (reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t(63);
        data = reinterpret_cast<C*>(base + offset);
    }
    // Owns the memory that data points into, so a Buffer must not be copied or its vector resized
    // while data is in use.
    std::vector<unsigned char> storage;
    size_t count;
    C* data;
};

// Checks orders 6 and 7 with the forward division by N. The reference comes from x and not from
// the buffers, so it stays valid after the in-place run has overwritten the source.
TEST(IppKitFft, Double64And128PointsDividedByNMatchTheDirectDft)
{
    for (int order : {6, 7})
    {
        const size_t n = size_t(1) << order;
        IppsFFTSpec_C_64fc* pSpec = nullptr;
        ASSERT_EQ(ippStsNoErr,
                  ippsFFTInitAlloc_C_64fc(&pSpec, order, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
        ASSERT_NE(nullptr, pSpec);
        auto x = RandomSignal(n, 7 + order);
        auto reference = DirectDft(x, 1.0L / n);
        // Aligned, unaligned, and in place.
        for (size_t offset : {size_t(0), size_t(8)})
        {
            // Source and destination swap roles: when one starts on a 64-byte boundary the other
            // lies 8 bytes past it, so each round has one array off a 16-byte boundary.
            Buffer<Ipp64fc> src(n, offset), dst(n, offset ? 0 : 8);
            for (size_t i = 0; i < n; ++i)
            {
                src.data[i] = Ipp64fc{double(x[i].real()), double(x[i].imag())};
            }
            ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_64fc(src.data, dst.data, pSpec, nullptr));
            EXPECT_LT(RelativeError(dst.data, reference), 1e-14) << "order " << order << " offset " << offset;
            // The source is left as it was.
            EXPECT_EQ(x[3].real(), src.data[3].re);
            // This run destroys the source, so the check that the first call left it alone has to
            // come before it.
            ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_64fc(src.data, src.data, pSpec, nullptr));
            EXPECT_LT(RelativeError(src.data, reference), 1e-14) << "in place, order " << order;
        }
        EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_64fc(pSpec));
    }
}

TEST(IppKitFft, Single512PointsUnscaledMatchesTheDirectDft)
{
    IppsFFTSpec_C_32fc* pSpec = nullptr;
    ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_32fc(&pSpec, 9, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate));
    // Starts at -1 so that the check for zero or more also proves that the call wrote a size.
    int cbBuffer = -1;
    ASSERT_EQ(ippStsNoErr, ippsFFTGetBufSize_C_32fc(pSpec, &cbBuffer));
    EXPECT_GE(cbBuffer, 0);
    // At least four bytes are taken, so the work pointer is not null even when the reported size
    // is zero.
    std::vector<Ipp8u> work(std::max(cbBuffer, 4));

    auto x = RandomSignal(512, 3);
    auto reference = DirectDft(x, 1.0L);
    // An offset of 8 moves the source by one whole element and breaks 16-byte alignment; an offset
    // of 4 leaves it aligned for a float but not for an 8-byte complex value.
    for (size_t offset : {size_t(0), size_t(8), size_t(4)})
    {
        Buffer<Ipp32fc> src(512, offset), dst(512, 0);
        for (size_t i = 0; i < 512; ++i)
        {
            src.data[i] = Ipp32fc{float(x[i].real()), float(x[i].imag())};
        }
        ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_32fc(src.data, dst.data, pSpec, work.data()));
        EXPECT_LT(RelativeError(dst.data, reference), 2e-6) << "offset " << offset;
        ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_32fc(src.data, src.data, pSpec, work.data()));
        EXPECT_LT(RelativeError(src.data, reference), 2e-6) << "in place, offset " << offset;
    }
    EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_32fc(pSpec));
}

// Only the forward transform runs here, so the flag that divides the inverse must leave the result
// unscaled. With 16 points the square-root flag divides by 4, hence 0.25.
TEST(IppKitFft, ScalingFlagsAndOverlappingArrays)
{
    const int order = 4;
    const size_t n = 16;
    auto x = RandomSignal(n, 11);
    struct
    {
        int flag;
        long double scale;
    } cases[] = {{IPP_FFT_DIV_FWD_BY_N, 1.0L / n},
                 {IPP_FFT_DIV_INV_BY_N, 1.0L},
                 {IPP_FFT_DIV_BY_SQRTN, 0.25L},
                 {IPP_FFT_NODIV_BY_ANY, 1.0L}};
    for (const auto& c : cases)
    {
        IppsFFTSpec_C_64fc* pSpec = nullptr;
        ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_64fc(&pSpec, order, c.flag, ippAlgHintNone));
        auto reference = DirectDft(x, c.scale);
        // The source takes elements 3 to 18 and the destination 0 to 15, so 13 elements are
        // shared. A transform that wrote results before it had read all its input would spoil
        // them.
        std::vector<Ipp64fc> data(2 * n);
        for (size_t i = 0; i < n; ++i)
        {
            data[i + 3] = Ipp64fc{double(x[i].real()), double(x[i].imag())};
        }
        // Destination overlapping the source three elements before it.
        ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_64fc(&data[3], &data[0], pSpec, nullptr));
        EXPECT_LT(RelativeError(&data[0], reference), 1e-14) << "flag " << c.flag;
        ippsFFTFree_C_64fc(pSpec);
    }
}

TEST(IppKitFft, ArgumentErrors)
{
    // The value 1 marks a pointer without an object. The first real one is stored by the
    // successful creation further down, ahead of the calls that use pSpec64 itself.
    IppsFFTSpec_C_64fc* pSpec64 = reinterpret_cast<IppsFFTSpec_C_64fc*>(1);
    EXPECT_EQ(ippStsFftOrderErr,
              ippsFFTInitAlloc_C_64fc(&pSpec64, -1, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
    EXPECT_EQ(ippStsFftOrderErr,
              ippsFFTInitAlloc_C_64fc(&pSpec64, 17, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
    // Exactly one scaling flag is accepted: 3 combines two of them and 0 names none.
    EXPECT_EQ(ippStsFftFlagErr, ippsFFTInitAlloc_C_64fc(&pSpec64, 6, 3, ippAlgHintAccurate));
    EXPECT_EQ(ippStsFftFlagErr, ippsFFTInitAlloc_C_64fc(&pSpec64, 6, 0, ippAlgHintAccurate));
    EXPECT_EQ(ippStsBadArgErr, ippsFFTInitAlloc_C_64fc(&pSpec64, 6, 1, IppHintAlgorithm(7)));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTInitAlloc_C_64fc(nullptr, 6, 1, ippAlgHintAccurate));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTInitAlloc_C_32fc(nullptr, 9, 8, ippAlgHintAccurate));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTFree_C_64fc(nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTFree_C_32fc(nullptr));

    IppsFFTSpec_C_32fc* pSpec32 = nullptr;
    // Both objects are real from here on, so each error below comes from the one bad argument in
    // its call.
    ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_32fc(&pSpec32, 9, 8, ippAlgHintAccurate));
    ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_64fc(&pSpec64, 6, 1, ippAlgHintAccurate));
    std::vector<Ipp64fc> d(512);
    std::vector<Ipp32fc> f(512);
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTFwd_CToC_64fc(nullptr, d.data(), pSpec64, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTFwd_CToC_64fc(d.data(), nullptr, pSpec64, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTFwd_CToC_64fc(d.data(), d.data(), nullptr, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTFwd_CToC_32fc(f.data(), nullptr, pSpec32, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTGetBufSize_C_32fc(pSpec32, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsFFTGetBufSize_C_32fc(nullptr, nullptr));
    // An object of another kind is refused.
    EXPECT_EQ(
        ippStsContextMatchErr,
        ippsFFTFwd_CToC_64fc(d.data(), d.data(), reinterpret_cast<IppsFFTSpec_C_64fc*>(pSpec32), nullptr));
    // The refused free must leave the object alive, which the last line of the test confirms by
    // freeing it through the right function.
    EXPECT_EQ(ippStsContextMatchErr, ippsFFTFree_C_32fc(reinterpret_cast<IppsFFTSpec_C_32fc*>(pSpec64)));
    EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_32fc(pSpec32));
    EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_64fc(pSpec64));
}

// Direct form I reference: y = (b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2) / a0 per section.
std::vector<double> ReferenceCascade(const std::vector<double>& taps, const std::vector<double>& input)
{
    // Each section has six taps in the order b0 b1 b2 a0 a1 a2. The whole signal goes through one
    // section before the next one starts, which gives the same result as passing samples through
    // one at a time, since a section depends just on its own input.
    const size_t sections = taps.size() / 6;
    std::vector<double> signal = input;
    for (size_t s = 0; s < sections; ++s)
    {
        const double* t = &taps[6 * s];
        // The history is kept in long double and starts at zero for each section, so sections
        // share nothing but the signal.
        long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : signal)
        {
            long double x = v;
            long double y = (t[0] * x + t[1] * x1 + t[2] * x2 - t[4] * y1 - t[5] * y2) / t[3];
            // The older value has to move before the newer one replaces it; the other way round,
            // both delays would hold the same sample.
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            // The signal is rounded to double between sections, while the section's own feedback
            // keeps the unrounded y.
            v = static_cast<double>(y);
        }
    }
    return signal;
}

// Two sections as the transient detector uses them, and four (the second scaled by a0 = 2).
const std::vector<double> kTwoSections = {0.2929, 0.5858, 0.2929, 1.0, -1.1e-16, 0.1716,
                                          0.6,    -1.2,   0.6,    1.0, -0.9,     0.3};
// Divided by its a0 of 2, the second section is 0.6, -1.2, 0.6, 1, -0.8, 0.36. The third, with b0
// = a0 = 1 and zeros elsewhere, passes its input through unchanged.
const std::vector<double> kFourSections = {0.1, 0.2, 0.1, 1.0, -1.2, 0.5, 1.2, -2.4, 1.2, 2.0, -1.6, 0.72,
                                           1.0, 0.0, 0.0, 1.0, 0.0,  0.0, 0.5, 0.1,  0.2, 1.0, 0.3,  0.1};

// Gaussian noise around zero with a deviation of 0.3. The seed fixes the sequence, so two calls
// with the same length and seed give equal vectors.
std::vector<double> Noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 0.3);
    std::vector<double> x(n);
    for (auto& v : x)
    {
        v = g(rng);
    }
    return x;
}

// Runs one input through three states with the same taps: in one call, in two halves, and in place
// in two halves. Each run needs its own state, because a call changes the delays it holds.
TEST(IppKitIir, CascadeMatchesDirectFormAndCarriesItsState)
{
    for (const auto* pTaps : {&kTwoSections, &kFourSections})
    {
        const int sections = int(pTaps->size() / 6);
        auto input = Noise(256, unsigned(sections));
        auto reference = ReferenceCascade(*pTaps, input);

        IppsIIRState_64f* pWhole = nullptr;
        IppsIIRState_64f* pHalves = nullptr;
        IppsIIRState_64f* pInPlace = nullptr;
        ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pWhole, pTaps->data(), sections, nullptr));
        ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pHalves, pTaps->data(), sections, nullptr));
        ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pInPlace, pTaps->data(), sections, nullptr));

        std::vector<double> whole(256), halves(256), inPlace = input;
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data(), whole.data(), 256, pWhole));
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data(), halves.data(), 128, pHalves));
        // Uses the state that the first half left. A fresh or cleared state would make the output
        // differ from the single call from sample 128 on.
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data() + 128, halves.data() + 128, 128, pHalves));
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(inPlace.data(), inPlace.data(), 128, pInPlace));
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(inPlace.data() + 128, inPlace.data() + 128, 128, pInPlace));
        for (size_t i = 0; i < 256; ++i)
        {
            // The reference has another filter form and wider arithmetic, so a small tolerance is
            // needed here. The kit's own runs do the same operations in the same order, so the
            // next two checks ask for equality.
            ASSERT_NEAR(reference[i], whole[i], 1e-12) << sections << " sections, sample " << i;
            ASSERT_EQ(whole[i], halves[i]) << "2 x 128, sample " << i;
            ASSERT_EQ(whole[i], inPlace[i]) << "in place, sample " << i;
        }
        EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pWhole));
        EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pHalves));
        EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pInPlace));
    }
}

// The encoder's bitstream rests on the cascade's rounding: every section count, the short ones included,
// gives the plain double-precision transposed form (taps divided by a0, products and sums in this order)
// exactly, in calls longer and shorter than the cascade.
TEST(IppKitIir, EverySectionCountRoundsAsThePlainTransposedForm)
{
    // Four sections followed by two make six, or 36 taps, and a count of n takes the first n. The
    // section with a0 = 2 is therefore part of each run from two sections up.
    std::vector<double> pool = kFourSections;
    pool.insert(pool.end(), kTwoSections.begin(), kTwoSections.end());
    for (int sections = 1; sections <= 6; ++sections)
    {
        const std::vector<double> taps(pool.begin(), pool.begin() + 6 * sections);
        // 358 samples are the 256 + 100 + 2 of the three calls below.
        const auto input = Noise(358, unsigned(10 + sections));
        std::vector<double> expected(input.size());
        std::vector<double> z(2 * size_t(sections), 0.0);
        for (size_t n = 0; n < input.size(); ++n)
        {
            double x = input[n];
            // The output of each section becomes the input of the next within the same sample, so
            // x ends as the output of the whole cascade.
            for (int i = 0; i < sections; ++i)
            {
                const double* t = &taps[6 * size_t(i)];
                // The taps are divided before the products are formed, as the kit must do it. With
                // a0 being 1 or 2 in these tables, the division itself loses no bits.
                const double b0 = t[0] / t[3], b1 = t[1] / t[3], b2 = t[2] / t[3];
                const double a1 = t[4] / t[3], a2 = t[5] / t[3];
                const double y = b0 * x + z[2 * i];
                // This reads the second delay of the previous sample, so it must run before the
                // next line overwrites it. The order of the terms matters too: regrouping the sum
                // or fusing a product into it can change the last bit and break the exact
                // comparison.
                z[2 * i] = b1 * x - a1 * y + z[2 * i + 1];
                z[2 * i + 1] = b2 * x - a2 * y;
                x = y;
            }
            expected[n] = x;
        }
        IppsIIRState_64f* pState = nullptr;
        ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pState, taps.data(), sections, nullptr));
        std::vector<double> output = input;
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(output.data(), output.data(), 256, pState));
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(output.data() + 256, output.data() + 256, 100, pState));
        // Two samples are fewer than the sections of a cascade of three or more, so an
        // implementation that works on several samples at once must handle a call that cannot fill
        // it.
        ASSERT_EQ(ippStsNoErr, ippsIIR_64f(output.data() + 356, output.data() + 356, 2, pState));
        EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pState));
        for (size_t n = 0; n < input.size(); ++n)
        {
            ASSERT_EQ(expected[n], output[n]) << sections << " sections, sample " << n;
        }
    }
}

// The fill of 42.0 marks the output. It is scanned after the null-state call and again after the
// size and pointer errors, so one sample written by a failing call would show.
TEST(IppKitIir, NullStateAndBadArgumentsLeaveTheOutputUntouched)
{
    std::vector<double> input = Noise(256, 5);
    std::vector<double> output(256, 42.0);
    EXPECT_EQ(ippStsNullPtrErr, ippsIIR_64f(input.data(), output.data(), 256, nullptr));
    for (double v : output)
    {
        ASSERT_EQ(42.0, v);
    }

    // Starts as a non-null value so that the null check after the failed creation shows that the
    // call cleared the caller's pointer.
    IppsIIRState_64f* pState = reinterpret_cast<IppsIIRState_64f*>(1);
    EXPECT_EQ(ippStsSizeErr, ippsIIRInitAlloc_BiQuad_64f(&pState, kTwoSections.data(), 0, nullptr));
    EXPECT_EQ(nullptr, pState);
    EXPECT_EQ(ippStsNullPtrErr, ippsIIRInitAlloc_BiQuad_64f(&pState, nullptr, 2, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsIIRInitAlloc_BiQuad_64f(nullptr, kTwoSections.data(), 2, nullptr));
    std::vector<double> zeroA0 = kTwoSections;
    // Index 9 is 6 + 3, the a0 of the second section, so a check that looked at the first section
    // alone would miss it.
    zeroA0[9] = 0.0;
    EXPECT_EQ(ippStsDivByZeroErr, ippsIIRInitAlloc_BiQuad_64f(&pState, zeroA0.data(), 2, nullptr));
    EXPECT_EQ(nullptr, pState);
    EXPECT_EQ(ippStsNullPtrErr, ippsIIRFree_64f(nullptr));

    // With a valid state the following errors can come only from the zero length or the null
    // arrays.
    ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pState, kTwoSections.data(), 2, nullptr));
    EXPECT_EQ(ippStsSizeErr, ippsIIR_64f(input.data(), output.data(), 0, pState));
    EXPECT_EQ(ippStsNullPtrErr, ippsIIR_64f(nullptr, output.data(), 256, pState));
    EXPECT_EQ(ippStsNullPtrErr, ippsIIR_64f(input.data(), nullptr, 256, pState));
    for (double v : output)
    {
        ASSERT_EQ(42.0, v);
    }
    EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pState));
}

// Runs one filter over 64 samples, works out by hand the delays it had after the first, and starts
// a second filter from them on the remaining 63.
TEST(IppKitIir, DelayLineGivesTheInitialState)
{
    // With the delay line of a run, a new state continues that run.
    auto input = Noise(64, 9);
    IppsIIRState_64f* pRun = nullptr;
    ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pRun, kTwoSections.data(), 1, nullptr));
    std::vector<double> out(64);
    ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data(), out.data(), 64, pRun));
    // Transposed direct form II delays after one sample x of a zero state: b1 x - a1 y and b2 x - a2 y.
    const double* t = kTwoSections.data();
    // The section's a0 is 1, so the taps can be used undivided. From rest the first output is
    // simply b0 x, and the delay carried over from the second place is still zero.
    double x = input[0], y = t[0] * x;
    const double delay[2] = {t[1] * x - t[4] * y, t[2] * x - t[5] * y};
    IppsIIRState_64f* pContinued = nullptr;
    ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pContinued, kTwoSections.data(), 1, delay));
    std::vector<double> rest(63);
    ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data() + 1, rest.data(), 63, pContinued));
    // The continued run began at input sample 1, so its output i belongs to output i + 1 of the
    // full run.
    for (size_t i = 0; i < 63; ++i)
    {
        ASSERT_NEAR(out[i + 1], rest[i], 1e-15) << i;
    }
    ippsIIRFree_64f(pRun);
    ippsIIRFree_64f(pContinued);
}

TEST(IppKitVector, AbsMaxAndDotProduct)
{
    std::vector<double> x = {0.5, -3.25, 2.0, -0.0, 1e-300, -7.5, 7.25};
    std::vector<double> a(x.size());
    ASSERT_EQ(ippStsNoErr, ippsAbs_64f(x.data(), a.data(), int(x.size())));
    for (size_t i = 0; i < x.size(); ++i)
    {
        EXPECT_EQ(std::fabs(x[i]), a[i]);
    }
    double max = 0;
    ASSERT_EQ(ippStsNoErr, ippsMax_64f(x.data(), int(x.size()), &max));
    // The maximum is signed: 7.25 wins over -7.5 here, and the array of absolute values below
    // gives 7.5.
    EXPECT_EQ(7.25, max);
    ASSERT_EQ(ippStsNoErr, ippsMax_64f(a.data(), int(a.size()), &max));
    EXPECT_EQ(7.5, max);
    // With negative values alone the answer must be -2. A scan that started from zero instead of
    // the first element would return 0.
    std::vector<double> neg = {-4.0, -2.0};
    ASSERT_EQ(ippStsNoErr, ippsMax_64f(neg.data(), 2, &max));
    EXPECT_EQ(-2.0, max);
    double dp = 0;
    ASSERT_EQ(ippStsNoErr, ippsDotProd_64f(x.data(), x.data(), int(x.size()), &dp));
    // The squares add up to 123.625. The element 1e-300 contributes nothing, because its square is
    // far below the smallest double and becomes zero.
    EXPECT_DOUBLE_EQ(0.25 + 10.5625 + 4.0 + 56.25 + 52.5625, dp);
    // In place.
    ASSERT_EQ(ippStsNoErr, ippsAbs_64f(x.data(), x.data(), int(x.size())));
    EXPECT_EQ(3.25, x[1]);

    // Passed as the result of three failing calls and checked once at the end, so an error must
    // leave the result variable alone.
    double untouched = 99.0;
    EXPECT_EQ(ippStsNullPtrErr, ippsAbs_64f(nullptr, a.data(), 4));
    EXPECT_EQ(ippStsNullPtrErr, ippsMax_64f(x.data(), 4, nullptr));
    EXPECT_EQ(ippStsNullPtrErr, ippsDotProd_64f(x.data(), nullptr, 4, &untouched));
    EXPECT_EQ(ippStsSizeErr, ippsAbs_64f(x.data(), a.data(), 0));
    EXPECT_EQ(ippStsSizeErr, ippsMax_64f(x.data(), -1, &untouched));
    EXPECT_EQ(ippStsSizeErr, ippsDotProd_64f(x.data(), x.data(), 0, &untouched));
    EXPECT_EQ(99.0, untouched);
}

// Long inputs as the detector passes them give what a scan in order gives: a NaN first stays (nothing
// compares above it), a NaN later is passed over, a zero maximum keeps the sign of the first zero.
TEST(IppKitVector, MaxOfLongInputsIsTheFirstInOrder)
{
    const double nan = std::nan("");
    // Each case fills 67 elements with one value and puts another at a single place. Index 66 is
    // the last and falls outside whole blocks of 2, 4 or 8, so it reaches the remainder of a
    // blockwise scan.
    struct Case
    {
        size_t at;
        double value;
        double fill;
    } cases[] = {
        {0, nan, 0.5},  {5, nan, 0.5},  {66, nan, -0.25}, {0, -0.0, 0.0},
        {3, 0.0, -0.0}, {66, 2.0, 1.0}, {9, -1.0, -3.0},  {0, 0.75, -0.0},
    };
    for (const Case& c : cases)
    {
        std::vector<double> x(67, c.fill);
        x[c.at] = c.value;
        double expected = x[0];
        for (double v : x)
        {
            // A comparison with NaN is false, so a NaN in x[0] is kept and a later one skipped.
            // Likewise 0.0 is not greater than -0.0, so the first zero keeps its sign: -0.0
            // followed by zeros gives -0.0.
            expected = v > expected ? v : expected;
        }
        double max = 0;
        ASSERT_EQ(ippStsNoErr, ippsMax_64f(x.data(), int(x.size()), &max));
        // The bit patterns are compared because == would call a NaN unequal to itself and would
        // not tell -0.0 from 0.0.
        uint64_t a, b;
        std::memcpy(&a, &expected, sizeof(a));
        std::memcpy(&b, &max, sizeof(b));
        EXPECT_EQ(a, b) << "value " << c.value << " at " << c.at << " among " << c.fill;
    }
    // Abs on arrays overlapping by one element reads what the earlier writes left.
    std::vector<double> y = Noise(65, 3), expected = y;
    // The expected array is built in ascending order, so each step reads what the step before
    // wrote. The absolute value of element 0 travels along and ends up in all the elements after
    // it.
    for (size_t i = 0; i + 1 < expected.size(); ++i)
    {
        expected[i + 1] = std::fabs(expected[i]);
    }
    ASSERT_EQ(ippStsNoErr, ippsAbs_64f(y.data(), y.data() + 1, 64));
    EXPECT_EQ(expected, y);
}

// Fetches each function from the installed column and casts it to the type of its generic variant,
// so the same checks run against all the variants in turn.
TEST(IppKitEntries, UncalledEntriesWork)
{
    // Status texts, the aligned allocation and the L2 norm of a difference, in every variant.
    using StatusFn = decltype(&px_ippGetStatusString);
    using MallocFn = decltype(&px_ippsMalloc_32f);
    using FreeFn = decltype(&px_ippsFree);
    using NormFn = decltype(&px_ippsNormDiff_L2_16s32f);
    IppDispatcher& kit = IppDispatcher::Kit();
    for (unsigned int column = 0; column < IPP_VARIANT_COUNT; ++column)
    {
        ASSERT_EQ(1u, kit.InstallColumn(column));
        auto status = reinterpret_cast<StatusFn>(kit.Current(IPP_ENTRY_GET_STATUS_STRING));
        EXPECT_STREQ("ippStsNoErr: No error", status(ippStsNoErr));
        EXPECT_STREQ("ippStsNullPtrErr: Null pointer", status(ippStsNullPtrErr));
        EXPECT_STREQ("ippStsMemAllocErr: Not enough memory for the operation", status(ippStsMemAllocErr));
        // A code without a text of its own gets a fixed string and not a null pointer.
        EXPECT_STREQ("Unknown status", status(-12345));

        auto pMalloc = reinterpret_cast<MallocFn>(kit.Current(IPP_ENTRY_MALLOC_32F));
        auto pFree = reinterpret_cast<FreeFn>(kit.Current(IPP_ENTRY_FREE));
        Ipp32f* p = pMalloc(1000);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 32);
        // Writes all 4000 bytes of the 1000 floats, so a block smaller than requested would be
        // overrun here, where a memory checker can see it.
        std::memset(p, 0, 1000 * sizeof(Ipp32f));
        pFree(p);
        // Freeing null is allowed, and a request for zero elements gives null, so the two fit
        // together.
        pFree(nullptr);
        EXPECT_EQ(nullptr, pMalloc(0));

        auto norm = reinterpret_cast<NormFn>(kit.Current(IPP_ENTRY_NORM_DIFF_L2_16S32F));
        // The differences are 65535, -65535 and 0, which do not fit in 16 bits, and the sum of
        // their squares, 8,589,672,450, does not fit in 32. The norm is the square root of 2 times
        // 65535, about 92680.5.
        const Ipp16s a[3] = {32767, -32768, 5}, b[3] = {-32768, 32767, 5};
        Ipp32f result = 0;
        ASSERT_EQ(ippStsNoErr, norm(a, b, 3, &result));
        EXPECT_FLOAT_EQ(float(std::sqrt(2.0) * 65535.0), result);
        EXPECT_EQ(ippStsSizeErr, norm(a, b, 0, &result));
        EXPECT_EQ(ippStsNullPtrErr, norm(a, nullptr, 3, &result));
    }
    // Puts the shared kit back on the generic column, since the loop ends on the last one.
    kit.InstallColumn(0);
}

// Calls the variants by their prefixed names, past the dispatch table, so each step runs in a
// chosen variant whatever column is installed. This needs one object layout and one allocator
// shared by the variants.
TEST(IppKitEntries, ObjectsMoveBetweenVariants)
{
    // A column switch may fall between creation and use: an object of one variant serves them all.
    IppsFFTSpec_C_64fc* pSpec = nullptr;
    ASSERT_EQ(ippStsNoErr, px_ippsFFTInitAlloc_C_64fc(&pSpec, 6, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
    auto x = RandomSignal(64, 1);
    auto reference = DirectDft(x, 1.0L / 64);
    std::vector<Ipp64fc> src(64), dst(64);
    for (size_t i = 0; i < 64; ++i)
    {
        src[i] = Ipp64fc{double(x[i].real()), double(x[i].imag())};
    }
    // The object was made by the px variant, is used here by w7 and is freed below by a6, so three
    // variants have to agree on it.
    ASSERT_EQ(ippStsNoErr, w7_ippsFFTFwd_CToC_64fc(src.data(), dst.data(), pSpec, nullptr));
    EXPECT_LT(RelativeError(dst.data(), reference), 1e-14);
    EXPECT_EQ(ippStsNoErr, a6_ippsFFTFree_C_64fc(pSpec));

    IppsIIRState_64f* pState = nullptr;
    ASSERT_EQ(ippStsNoErr, m6_ippsIIRInitAlloc_BiQuad_64f(&pState, kTwoSections.data(), 2, nullptr));
    auto input = Noise(16, 2);
    std::vector<double> out(16);
    ASSERT_EQ(ippStsNoErr, w7_ippsIIR_64f(input.data(), out.data(), 16, pState));
    EXPECT_EQ(ippStsNoErr, px_ippsIIRFree_64f(pState));
}

// Every byte of the kit is non-paged pool tagged "Wdm ", taken through the driver's hooks and given back.
TEST(IppKitMemory, ComesFromTheHooksAndGoesBack)
{
    KsimReset(KsimDeterministic);
    // Violations are recorded, so the test can read their count and text afterwards.
    KsimSetViolationMode(KsimViolationRecord);
    const ULONG tag = KsimTag("Wdm ");
    // The exact block count further down means something only if no block with this tag is left
    // from earlier.
    ASSERT_EQ(0u, KsimPoolOutstandingBlocks(tag));

    // The AC-3 encoder's objects are created inside the timer DPC: non-paged pool is required there.
    KIRQL oldIrql;
    // Windows forbids paged pool at DISPATCH_LEVEL, so creating the objects here tests the pool
    // type under the condition that makes it matter.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    IppsFFTSpec_C_64fc* pSpec64 = nullptr;
    IppsFFTSpec_C_32fc* pSpec32 = nullptr;
    IppsIIRState_64f* pState = nullptr;
    ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_64fc(&pSpec64, 7, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
    ASSERT_EQ(ippStsNoErr, ippsFFTInitAlloc_C_32fc(&pSpec32, 9, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate));
    ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pState, kFourSections.data(), 4, nullptr));
    KeLowerIrql(oldIrql);
    EXPECT_EQ(0u, KsimViolationCount()) << KsimViolationText();

    KSIM_POOL_TAG_INFO tags[16];
    ULONG count = KsimPoolTags(tags, 16);
    // A single tag in the list means that the three creations took no pool under another name.
    ASSERT_EQ(1u, count) << KsimPoolReportText();
    EXPECT_EQ(tag, tags[0].Tag);
    // Three blocks for three objects: each one keeps its tables and delays in a single allocation,
    // so one free releases it whole.
    EXPECT_EQ(3u, tags[0].Blocks);
    EXPECT_EQ(0u, tags[0].PagedBlocks);
    for (const void* p : {static_cast<const void*>(pSpec64), static_cast<const void*>(pSpec32),
                          static_cast<const void*>(pState)})
    {
        // The callers get 32-byte aligned addresses, the same alignment as the kit's own float
        // allocation.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 32);
    }

    EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_64fc(pSpec64));
    EXPECT_EQ(ippStsNoErr, ippsFFTFree_C_32fc(pSpec32));
    EXPECT_EQ(ippStsNoErr, ippsIIRFree_64f(pState));
    EXPECT_EQ(0u, KsimPoolOutstandingBlocks(tag)) << KsimPoolReportText();
    EXPECT_EQ(0u, KsimViolationCount()) << KsimViolationText();
    EXPECT_TRUE(KsimCheckClean());
}

TEST(IppKitMemory, ExhaustedPoolFailsTheCallWithNothingCreated)
{
    KsimReset(KsimDeterministic);
    const ULONG tag = KsimTag("Wdm ");
    // From here until the switch at the end, allocations with the kit's tag fail, so nothing in
    // between can create an object.
    KsimPoolFailTag(tag, TRUE);
    // The three pointers start as non-null values, so the null checks show that each failed
    // creation cleared the caller's pointer.
    IppsFFTSpec_C_64fc* pSpec64 = reinterpret_cast<IppsFFTSpec_C_64fc*>(1);
    IppsFFTSpec_C_32fc* pSpec32 = reinterpret_cast<IppsFFTSpec_C_32fc*>(1);
    IppsIIRState_64f* pState = reinterpret_cast<IppsIIRState_64f*>(1);
    EXPECT_EQ(ippStsMemAllocErr,
              ippsFFTInitAlloc_C_64fc(&pSpec64, 6, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
    EXPECT_EQ(nullptr, pSpec64);
    EXPECT_EQ(ippStsMemAllocErr,
              ippsFFTInitAlloc_C_32fc(&pSpec32, 9, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate));
    EXPECT_EQ(nullptr, pSpec32);
    EXPECT_EQ(ippStsMemAllocErr, ippsIIRInitAlloc_BiQuad_64f(&pState, kTwoSections.data(), 2, nullptr));
    EXPECT_EQ(nullptr, pState);
    // The plain allocation has no status to return, so null is its sign of failure.
    EXPECT_EQ(nullptr, px_ippsMalloc_32f(16));

    // The detector then filters with a null state: an error, and the output stays as it was.
    std::vector<double> input = Noise(256, 1), output(256, 0.5);
    // Here pState is the null left by the failed creation, so the filter has to refuse it before
    // it touches the output.
    EXPECT_EQ(ippStsNullPtrErr, ippsIIR_64f(input.data(), output.data(), 256, pState));
    EXPECT_EQ(0.5, output[17]);
    // Lifts the forced failure again, so that it does not outlast this test.
    KsimPoolFailTag(tag, FALSE);
    EXPECT_EQ(0u, KsimPoolOutstandingBlocks(0));
}

} // namespace
