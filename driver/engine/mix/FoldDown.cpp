/*
 * Folds the engine's planes in place, frame by frame, into the planes a mixer mode needs. FoldDown
 * picks the basic, blend or Dolby matrix from its flags; each wraps the plane table in Planes and
 * branches on the mode, and a mode without a branch leaves the planes as they are. FoldDownWide
 * and FillBacksFromSides stand outside that choice and are called directly. A plane that was
 * folded away often keeps its old samples, so a caller must not take it for silence.
 */
#include "FoldDown.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace
{
// Amplitude gains: k is -3 dB, the blend pair -1.2 dB for the near side and -6.2 dB for the far
// side. The blend gains' squares add up to about 1 (0.7586 + 0.2399), so a surround spread over
// two planes keeps its power.
constexpr float k = 0.70795f;
constexpr float kBlendA = 0.87096f;
constexpr float kBlendB = 0.48978f;

// Modes that fold everything into the front pair. The callers test bVirtualizer as well, because
// with a virtualiser active the sides are kept apart from the front.
BOOL StereoMode(ULONG m)
{
    return m == 1 || m == 4;
}

// Borrowed pointers under short names; nothing is owned or copied. The constructor reads all eight
// table entries, so the table must be full size even for a six-channel mix.
struct Planes
{
    float *L, *R, *Ls, *Rs, *C, *Lfe, *Lb, *Rb;
    explicit Planes(float* const* p)
        : L(p[PLANE_L]), R(p[PLANE_R]), Ls(p[PLANE_LS]), Rs(p[PLANE_RS]), C(p[PLANE_C]), Lfe(p[PLANE_LFE]),
          Lb(p[PLANE_LB]), Rb(p[PLANE_RB])
    {
    }
};

// Adds at unity gain and leaves the backs unchanged.
void BacksIntoSides(Planes& p, ULONG n)
{
    ULONG i = 0;
#if defined(__SSE__)
    // The vector loop takes whole groups of four and the scalar loop the rest: with n = 10, frames
    // 0 to 7 go here and 8 and 9 below.
    for (; i + 4 <= n; i += 4)
    {
        _mm_storeu_ps(p.Ls + i, _mm_add_ps(_mm_loadu_ps(p.Ls + i), _mm_loadu_ps(p.Lb + i)));
        _mm_storeu_ps(p.Rs + i, _mm_add_ps(_mm_loadu_ps(p.Rs + i), _mm_loadu_ps(p.Rb + i)));
    }
#endif
    for (; i < n; i++)
    {
        p.Ls[i] += p.Lb[i];
        p.Rs[i] += p.Rb[i];
    }
}

// Centre and LFE are only read, so they stay available as planes of their own after the fold.
void CentreAndLfeIntoFront(Planes& p, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        float cl = k * (p.C[i] + p.Lfe[i]);
        p.L[i] += cl;
        p.R[i] += cl;
    }
}

void CentreIntoFrontOnly(Planes& p, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        p.L[i] += k * p.C[i];
        p.R[i] += k * p.C[i];
        // Cleared last, after both front channels have read it; the LFE is not touched.
        p.C[i] = 0.0f;
    }
}

// The stereo fold: centre and LFE at k, the sides and (eight channels) the backs into the front pair.
template <bool Backs> void FoldIntoFront(Planes& p, ULONG n)
{
    SIZE_T i = 0;
#if defined(__SSE__)
    // Four frames at a time, in the scalar form's order of operations.
    const __m128 vk = _mm_set1_ps(k);
    for (; i + 4 <= n; i += 4)
    {
        __m128 cl = _mm_mul_ps(vk, _mm_add_ps(_mm_loadu_ps(p.C + i), _mm_loadu_ps(p.Lfe + i)));
        // Without backs a zero is added, as in the scalar form, and the back planes are not read.
        __m128 bl = Backs ? _mm_loadu_ps(p.Lb + i) : _mm_setzero_ps();
        __m128 br = Backs ? _mm_loadu_ps(p.Rb + i) : _mm_setzero_ps();
        __m128 l = _mm_add_ps(_mm_add_ps(cl, _mm_loadu_ps(p.Ls + i)), bl);
        __m128 r = _mm_add_ps(_mm_add_ps(cl, _mm_loadu_ps(p.Rs + i)), br);
        _mm_storeu_ps(p.L + i, _mm_add_ps(_mm_loadu_ps(p.L + i), l));
        _mm_storeu_ps(p.R + i, _mm_add_ps(_mm_loadu_ps(p.R + i), r));
    }
#endif
    for (; i < n; i++)
    {
        float cl = k * (p.C[i] + p.Lfe[i]);
        p.L[i] += cl + p.Ls[i] + (Backs ? p.Lb[i] : 0.0f);
        p.R[i] += cl + p.Rs[i] + (Backs ? p.Rb[i] : 0.0f);
    }
}
// The stereo fold of planes that hold only +0 besides the front pair: every term is +0, so the front pair
// gets x + 0.
void AddZeroIntoFront(Planes& p, ULONG n)
{
    SIZE_T i = 0;
#if defined(__SSE__)
    // Adding +0 is not a no-op: it turns -0 into +0, just as the full fold would, so the shortcut
    // gives the same bits.
    const __m128 z = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
    {
        _mm_storeu_ps(p.L + i, _mm_add_ps(_mm_loadu_ps(p.L + i), z));
        _mm_storeu_ps(p.R + i, _mm_add_ps(_mm_loadu_ps(p.R + i), z));
    }
#endif
    for (; i < n; i++)
    {
        p.L[i] += 0.0f;
        p.R[i] += 0.0f;
    }
}
} // namespace

BOOL FoldDownBasicReadsFrontOnly(const FoldDownCase& c)
{
    // Groups 1 (Ls, Rs), 2 (C, LFE) and, with eight planes, 3 (Lb, Rb).
    const ULONG ulFolded = c.ulEngineChannels == 8 ? 0xE : 0x6;
    // All folded groups must be flagged: ulZeroGroups 0x6 is enough with six channels, but with
    // eight the mask is 0xE and the backs still have to be read.
    return StereoMode(c.ulMode) && !c.bVirtualizer && (c.ulZeroGroups & ulFolded) == ulFolded;
}

void FoldDownBasic(float* const* ppPlanes, ULONG n, const FoldDownCase& c)
{
    Planes p(ppPlanes);
    ULONG m = c.ulMode;
    BOOL b8 = c.ulEngineChannels == 8;
    // With a virtualiser, modes 1 and 4 fall through to the last branch, which folds just the
    // backs, and only with eight channels. Modes 3, 5, 19 and 20 take their own branch either way.
    if (StereoMode(m) && !c.bVirtualizer)
    {
        if (FoldDownBasicReadsFrontOnly(c))
        {
            AddZeroIntoFront(p, n);
        }
        else if (b8)
        {
            FoldIntoFront<true>(p, n);
        }
        else
        {
            FoldIntoFront<false>(p, n);
        }
    }
    else if (m == 3 || m == 5)
    {
        CentreAndLfeIntoFront(p, n);
        if (b8)
        {
            BacksIntoSides(p, n);
        }
    }
    else if (m == 19)
    {
        CentreIntoFrontOnly(p, n);
        if (b8)
        {
            BacksIntoSides(p, n);
        }
    }
    else if (m == 20)
    {
        // The LFE has no part in this fold. The sides and centre are cleared after both sums have
        // read them; the backs keep their samples.
        for (ULONG i = 0; i < n; i++)
        {
            p.L[i] += k * p.C[i] + p.Ls[i] + (b8 ? p.Lb[i] : 0.0f);
            p.R[i] += k * p.C[i] + p.Rs[i] + (b8 ? p.Rb[i] : 0.0f);
            p.Ls[i] = p.Rs[i] = p.C[i] = 0.0f;
        }
    }
    else if ((m == 6 || c.bVirtualizer) && b8)
    {
        BacksIntoSides(p, n);
    }
}

// Like the basic fold, but the stereo and side folds spread each surround over both channels.
void FoldDownDolbyBlend(float* const* ppPlanes, ULONG n, const FoldDownCase& c)
{
    Planes p(ppPlanes);
    ULONG m = c.ulMode;
    BOOL b8 = c.ulEngineChannels == 8;
    if (StereoMode(m) && !c.bVirtualizer)
    {
        for (ULONG i = 0; i < n; i++)
        {
            float cl = k * (p.C[i] + p.Lfe[i]);
            float sl = p.Ls[i] + (b8 ? p.Lb[i] : 0.0f);
            float sr = p.Rs[i] + (b8 ? p.Rb[i] : 0.0f);
            // A left surround of 1.0 alone adds 0.87096 to the left and 0.48978 to the right.
            p.L[i] += cl + kBlendA * sl + kBlendB * sr;
            p.R[i] += cl + kBlendB * sl + kBlendA * sr;
        }
    }
    else if (m == 3 || m == 5)
    {
        CentreAndLfeIntoFront(p, n);
        if (b8)
        {
            BacksIntoSides(p, n);
        }
    }
    else if (m == 19)
    {
        CentreIntoFrontOnly(p, n);
        if (b8)
        {
            BacksIntoSides(p, n);
        }
    }
    else if (m == 20)
    {
        for (ULONG i = 0; i < n; i++)
        {
            // No cross-blend here, but the surrounds are scaled by k together with the centre,
            // where the basic fold adds them at unity.
            p.L[i] += k * (p.C[i] + p.Ls[i] + (b8 ? p.Lb[i] : 0.0f));
            p.R[i] += k * (p.C[i] + p.Rs[i] + (b8 ? p.Rb[i] : 0.0f));
            p.Ls[i] = p.Rs[i] = p.C[i] = 0.0f;
        }
    }
    else if ((m == 6 || c.bVirtualizer) && b8)
    {
        for (ULONG i = 0; i < n; i++)
        {
            float lb = p.Lb[i];
            float rb = p.Rb[i];
            p.Ls[i] += kBlendA * lb + kBlendB * rb;
            p.Rs[i] += kBlendB * lb + kBlendA * rb;
        }
    }
}

// Takes the backs into account whatever ulEngineChannels says, so they must hold silence when the
// mix has six channels. Modes 19 and 20 have no branch and pass unchanged unless a virtualiser is
// active.
void FoldDownDolby(float* const* ppPlanes, ULONG n, const FoldDownCase& c)
{
    Planes p(ppPlanes);
    ULONG m = c.ulMode;
    if (StereoMode(m) && !c.bVirtualizer)
    {
        for (ULONG i = 0; i < n; i++)
        {
            float L = p.L[i], R = p.R[i], C = p.C[i], Ls = p.Ls[i], Rs = p.Rs[i], Lb = p.Lb[i], Rb = p.Rb[i];
            // The surrounds enter the left negated and the right as they are, so they end up in
            // opposite phase; the LFE is left out.
            p.L[i] = 0.376f * L + 0.265832f * C - 0.1388583f * Ls - 0.07811776f * Rs - 0.15922329f * Lb -
                     0.13608114f * Rb;
            p.R[i] = 0.376f * R + 0.265832f * C + 0.07811776f * Ls + 0.1388583f * Rs + 0.13608114f * Lb +
                     0.15922329f * Rb;
        }
    }
    else if (m == 3 || m == 5)
    {
        for (ULONG i = 0; i < n; i++)
        {
            float C = p.C[i], Ls = p.Ls[i], Rs = p.Rs[i], Lb = p.Lb[i], Rb = p.Rb[i];
            p.L[i] = 0.586f * p.L[i] + 0.414302f * C;
            p.R[i] = 0.586f * p.R[i] + 0.414302f * C;
            // These are the side weights of the last branch times 0.586 (0.424 * 0.586 =
            // 0.248464), the same scale the front and LFE get.
            p.Ls[i] = 0.248464f * Ls + 0.21641214f * Lb + 0.12174736f * Rb;
            p.Rs[i] = 0.248464f * Rs + 0.12174736f * Lb + 0.21641214f * Rb;
            p.Lfe[i] = 0.586f * p.Lfe[i];
        }
    }
    else if (m == 6 || c.bVirtualizer)
    {
        for (ULONG i = 0; i < n; i++)
        {
            float Ls = p.Ls[i], Rs = p.Rs[i], Lb = p.Lb[i], Rb = p.Rb[i];
            // The three weights add up to about 1.001, so full-scale inputs stay near full scale.
            p.Ls[i] = 0.424f * Ls + 0.369304f * Lb + 0.20776f * Rb;
            p.Rs[i] = 0.424f * Rs + 0.20776f * Lb + 0.369304f * Rb;
        }
    }
}

// Other modes return with the planes untouched. Mode 20 gets the same fold as 1 and 4, and its
// sides and centre are not cleared.
void FoldDownWide(float* const* ppPlanes, ULONG n, const FoldDownCase& c)
{
    ULONG m = c.ulMode;
    if (m != 1 && m != 4 && m != 20)
    {
        return;
    }
    Planes p(ppPlanes);
    BOOL b8 = c.ulEngineChannels == 8;
    if (c.bVirtualizer)
    {
        if (b8)
        {
            for (ULONG i = 0; i < n; i++)
            {
                float lb = p.Lb[i];
                float rb = p.Rb[i];
                p.Ls[i] += 0.871f * lb + 0.49f * rb;
                p.Rs[i] += 0.49f * lb + 0.871f * rb;
            }
        }
        return;
    }
    for (ULONG i = 0; i < n; i++)
    {
        float common = p.Lfe[i] + 0.707107f * p.C[i];
        float bl = b8 ? 0.871f * p.Lb[i] + 0.49f * p.Rb[i] : 0.0f;
        float br = b8 ? 0.49f * p.Lb[i] + 0.871f * p.Rb[i] : 0.0f;
        // Replaces the front pair instead of adding to it, with everything halved: a centre of 1.0
        // alone gives about 0.354 on each side, an LFE of 1.0 gives 0.5.
        p.L[i] = 0.5f * (p.L[i] + p.Ls[i] + common + bl);
        p.R[i] = 0.5f * (p.R[i] + p.Rs[i] + common + br);
    }
}

// bGeometry matters only when bDolbyDownmix is set and bFoldDownFlag is not; with both set, the
// Dolby matrix wins.
void FoldDown(float* const* ppPlanes, ULONG ulFrames, const FoldDownCase& c, BOOL bDolbyDownmix,
              BOOL bFoldDownFlag, BOOL bGeometry)
{
    if (bDolbyDownmix && bFoldDownFlag)
    {
        FoldDownDolby(ppPlanes, ulFrames, c);
    }
    else if (bDolbyDownmix && !bGeometry)
    {
        FoldDownDolbyBlend(ppPlanes, ulFrames, c);
    }
    else
    {
        FoldDownBasic(ppPlanes, ulFrames, c);
    }
}

void FillBacksFromSides(float* const* ppPlanes, ULONG n)
{
    Planes p(ppPlanes);
    for (ULONG i = 0; i < n; i++)
    {
        // Scaled before the copy, so side and back share the power (2 * 0.707 squared is about 1).
        // The scaling is in place, so run this once per block.
        p.Ls[i] *= 0.707f;
        p.Lb[i] = p.Ls[i];
        p.Rs[i] *= 0.707f;
        p.Rb[i] = p.Rs[i];
    }
}
