// The kit's operations at the sizes the driver uses, through the dispatch table, against FFTW called
// directly with the same kind of plan.

#include <IppDispatch.h>
#include <ipps.h>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

// Installs the column for this processor, as the first AC-3 encoder does.
void SelectColumn()
{
    // Every Kit benchmark calls this before its first ipps call, so one picked out alone by a
    // filter still runs on the installed column.
    IppDispatcher::Kit().Select();
}

// The generator is seeded with 1 on each call, so the kit and the direct FFTW benchmark of the
// same type and size transform identical samples.
template <typename C> std::vector<C> Signal(size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<C> x(n);
    for (auto& v : x)
    {
        // Values are drawn as doubles and narrowed to the member's own type, so the
        // single-precision signal is the double one rounded. The real part is drawn before the
        // imaginary part in separate statements, which fixes the sequence.
        v.re = static_cast<decltype(v.re)>(u(rng));
        v.im = static_cast<decltype(v.im)>(u(rng));
    }
    return x;
}

// Complex double, divided by N, as the AC-3 transform runs it (orders 6 and 7).
void KitFft64fc(benchmark::State& state)
{
    SelectColumn();
    const int order = static_cast<int>(state.range(0));
    IppsFFTSpec_C_64fc* pSpec = nullptr;
    // The order is the base-2 logarithm of the length: 6 means 64 points, 7 means 128. The flag
    // puts the division by N inside the forward transform, so the direct benchmark has to time a
    // scaling loop to match.
    if (ippsFFTInitAlloc_C_64fc(&pSpec, order, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate) != ippStsNoErr)
    {
        state.SkipWithError("init failed");
        return;
    }
    // One block holds both arrays: 2 arrays of N complex values of 2 doubles each, hence 4N. For
    // order 6 that is 256 doubles, with the destination starting 64 complex values (1024 bytes)
    // in, which keeps the SIMD alignment that FFTW's allocator gives the start.
    double* pBlock = fftw_alloc_real(4u << order);
    auto* pSrc = reinterpret_cast<Ipp64fc*>(pBlock);
    auto* pDst = pSrc + (1 << order);
    auto x = Signal<Ipp64fc>(size_t(1) << order);
    std::copy(x.begin(), x.end(), pSrc);
    for (auto _ : state)
    {
        // Source and destination are separate, so each pass transforms the same input again.
        ippsFFTFwd_CToC_64fc(pSrc, pDst, pSpec, nullptr);
        benchmark::DoNotOptimize(pDst[1].re);
    }
    ippsFFTFree_C_64fc(pSpec);
    fftw_free(pBlock);
}

void FftwDirect64fc(benchmark::State& state)
{
    const int n = 1 << state.range(0);
    fftw_complex* pSrc = fftw_alloc_complex(size_t(n));
    fftw_complex* pDst = fftw_alloc_complex(size_t(n));
    // The plan is tied to these two arrays, so they must outlive it. Filling them only after
    // planning keeps the input intact even under a planner flag that overwrites the arrays while
    // measuring; FFTW_ESTIMATE does not.
    fftw_plan plan = fftw_plan_dft_1d(n, pSrc, pDst, FFTW_FORWARD, FFTW_ESTIMATE);
    auto x = Signal<Ipp64fc>(size_t(n));
    for (int i = 0; i < n; ++i)
    {
        pSrc[i][0] = x[size_t(i)].re;
        pSrc[i][1] = x[size_t(i)].im;
    }
    // FFTW's forward transform is unnormalised, so 1/N is applied by hand, 1/64 for order 6.
    const double scale = 1.0 / n;
    for (auto _ : state)
    {
        fftw_execute(plan);
        // Timed on purpose, as the kit's transform includes the division. The next execute
        // overwrites the destination, so the scale never accumulates.
        for (int i = 0; i < n; ++i)
        {
            pDst[i][0] *= scale;
            pDst[i][1] *= scale;
        }
        benchmark::DoNotOptimize(pDst[1][0]);
    }
    fftw_destroy_plan(plan);
    fftw_free(pSrc);
    fftw_free(pDst);
}

// Complex single precision, 512 points, unscaled, as the stereo virtualiser runs it.
void KitFft32fc(benchmark::State& state)
{
    SelectColumn();
    IppsFFTSpec_C_32fc* pSpec = nullptr;
    // Order 9 is 512 points. No division is asked for, which matches FFTW's unnormalised output
    // and leaves the direct version without a scaling loop.
    if (ippsFFTInitAlloc_C_32fc(&pSpec, 9, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate) != ippStsNoErr)
    {
        state.SkipWithError("init failed");
        return;
    }
    // 2048 floats are two arrays of 512 complex values, source first.
    float* pBlock = fftwf_alloc_real(2048);
    auto* pSrc = reinterpret_cast<Ipp32fc*>(pBlock);
    auto* pDst = pSrc + 512;
    auto x = Signal<Ipp32fc>(512);
    std::copy(x.begin(), x.end(), pSrc);
    for (auto _ : state)
    {
        ippsFFTFwd_CToC_32fc(pSrc, pDst, pSpec, nullptr);
        benchmark::DoNotOptimize(pDst[1].re);
    }
    ippsFFTFree_C_32fc(pSpec);
    fftwf_free(pBlock);
}

// Counterpart of KitFft32fc: same signal, same length, out of place, and no scaling on either
// side.
void FftwDirect32fc(benchmark::State& state)
{
    fftwf_complex* pSrc = fftwf_alloc_complex(512);
    fftwf_complex* pDst = fftwf_alloc_complex(512);
    fftwf_plan plan = fftwf_plan_dft_1d(512, pSrc, pDst, FFTW_FORWARD, FFTW_ESTIMATE);
    auto x = Signal<Ipp32fc>(512);
    for (int i = 0; i < 512; ++i)
    {
        pSrc[i][0] = x[size_t(i)].re;
        pSrc[i][1] = x[size_t(i)].im;
    }
    for (auto _ : state)
    {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(pDst[1][0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(pSrc);
    fftwf_free(pDst);
}

// The transient detector's filter: two biquad sections over a 256-sample block, in place.
void KitIir256(benchmark::State& state)
{
    SelectColumn();
    // The count comes from the benchmark argument, so the filter is also measured with 4 sections.
    const int sections = static_cast<int>(state.range(0));
    std::vector<double> taps;
    for (int s = 0; s < sections; ++s)
    {
        // Each section takes six taps in IPP's order: three feed-forward, then three feedback led
        // by the 1.0 that normalises them. Two sections make 12 taps, four make 24.
        taps.insert(taps.end(), {0.6, -1.2, 0.6, 1.0, -0.9, 0.3});
    }
    IppsIIRState_64f* pState = nullptr;
    if (ippsIIRInitAlloc_BiQuad_64f(&pState, taps.data(), sections, nullptr) != ippStsNoErr)
    {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<double> block(256);
    std::mt19937 rng(2);
    std::normal_distribution<double> g(0.0, 0.3);
    for (auto& v : block)
    {
        v = g(rng);
    }
    for (auto _ : state)
    {
        ippsIIR_64f(block.data(), block.data(), 256, pState);
        benchmark::DoNotOptimize(block[255]);
    }
    ippsIIRFree_64f(pState);
}

// The detector's peak and energy measures of one block.
void KitAbsMaxDotProd(benchmark::State& state)
{
    SelectColumn();
    std::vector<double> block(256), magnitude(64);
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0.0, 0.3);
    for (auto& v : block)
    {
        v = g(rng);
    }
    for (auto _ : state)
    {
        double energy = 0;
        // The block's dot product with itself is its sum of squares.
        ippsDotProd_64f(block.data(), block.data(), 256, &energy);
        // Four quarters of 64 samples, each with its own peak; q = 3 covers samples 192 to 255.
        // Magnitudes go to a scratch array, so the block stays unchanged for the next pass.
        for (int q = 0; q < 4; ++q)
        {
            double peak = 0;
            ippsAbs_64f(block.data() + 64 * q, magnitude.data(), 64);
            ippsMax_64f(magnitude.data(), 64, &peak);
            benchmark::DoNotOptimize(peak);
        }
        benchmark::DoNotOptimize(energy);
    }
}

} // namespace

BENCHMARK(KitFft64fc)->Arg(6)->Arg(7);
BENCHMARK(FftwDirect64fc)->Arg(6)->Arg(7);
BENCHMARK(KitFft32fc);
BENCHMARK(FftwDirect32fc);
BENCHMARK(KitIir256)->Arg(2)->Arg(4);
BENCHMARK(KitAbsMaxDotProd);
