/*
 * Turns a stereo block into front, centre, side and back planes in steps of 32 frames. In a step
 * the new samples enter a history that the filterbank splits into subbands, smoothed level
 * measures become a left/right and a sum/difference steering value, and these select the gains
 * that mix the two inputs' subbands into output signals before resynthesis and the preset stage.
 * Measures, histories and synthesis states carry over between steps, so blocks must arrive in
 * stream order; Reconfigure clears them. A new object produces nothing until SetType has been
 * called.
 */
#include "Upmixer.h"

#include <math.h>
#include <string.h>

#include "EngineObject.h"

namespace
{
const double kSqrtHalf = 0.70710678118654752;
const double kInputScale = 2965820.8; // 2^21 x sqrt 2
const double kOutputScale = 1.0 / 65536.0;
const double kDominance = 32.0;     // a leader 30 dB above the runner-up
const double kSelection = 1.0 / 32; // groups this far below the loudest take the broadband steering
const ULONG kKept = ULONG(UPMIX_TAPS) - ULONG(UPMIX_STEP); // history samples a step keeps

// Group widths in subbands, lowest first.
const ULONG kGroupWidth[UPMIX_GROUPS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 9};

// New weights of the group measures at 48 kHz.
const double kGroupSmoothing[UPMIX_GROUPS] = {0.05, 0.15, 0.25, 0.3, 0.35, 0.4, 0.4,
                                              0.4,  0.4,  0.4,  0.4, 0.5,  0.5};

// Grid of layouts below 6: [fb +1, 0, -1][lr +1, 0, -1], six (left-input, right-input) pairs each.
const double kGridFive[3][3][12] = {
    {
        {0.860, -0.254, 0.354, 0.354, -0.254, 0.254, 0.500, -0.500, 0, 0, 0, 0},
        {0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.354, -0.354, 0, 0, 0.354, -0.354},
        {0.254, -0.254, 0.354, 0.354, -0.254, 0.860, 0, 0, 0, 0, 0.500, -0.500},
    },
    {
        {1.000, 0, 0, 0.500, 0, 0.707, 0, 0, 0, 0, 0, -0.354},
        {0.707, 0, 0.500, 0.500, 0, 0.707, 0.500, -0.500, 0, 0, 0.500, -0.500},
        {0.707, 0, 0.500, 0, 0, 1.000, 0.354, 0, 0, 0, 0, 0},
    },
    {
        {0.077, 0.154, 0.077, 0.154, 0.154, 0.308, 1.000, -0.414, 0, 0, 0, 0},
        {0.154, 0.154, 0.250, 0.250, 0.154, 0.154, 0.500, -0.500, 0, 0, 0.500, -0.500},
        {0.308, 0.154, 0.154, 0.077, 0.154, 0.077, 0, 0, 0, 0, 0.414, -1.000},
    },
};

// Layouts 6 and 7: the lr = 0 nodes' surround and back pairs (fb +1, 0, -1).
const double kSevenCentreColumn[3][6] = {
    {0.250, -0.250, 0.354, -0.354, 0.250, -0.250},
    {0.354, -0.354, 0.500, -0.500, 0.354, -0.354},
    {0, 0, 0.707, -0.707, 0, 0},
};

// Type 3's front weights of the fb = +1 row (lr +1, 0, -1): left, centre and right pairs.
const double kTypeThreeFront[3][6] = {
    {0.950, -0.100, 0.254, 0.254, -0.100, 0.600},
    {0.860, -0.254, 0.354, 0.354, -0.254, 0.860},
    {0.600, -0.100, 0.254, 0.254, -0.100, 0.950},
};

// Engine plane of each synthesised signal.
const ULONG kSignalPlane[UPMIX_SYNTH_CHANNELS] = {0, 4, 1, 2, 6, 3, 7};

double Clamp(double x, double lo, double hi)
{
    return x < lo ? lo : x > hi ? hi : x;
}
} // namespace

// Being noexcept, a failed allocation makes the new-expression yield null without running the
// constructor; the null test in CreateUpmixer depends on this.
void* CUpmixer::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CUpmixer::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

// The layout is held to 3 to 7, so 2 becomes 3 and 9 becomes 7. Type 0 is a value SetType cannot
// store, so the first SetType call finds a change whatever its argument and reconfigures.
CUpmixer::CUpmixer(CSoundEngine* pEngine, ULONG ulLayout, ULONG ulRate)
    : m_pEngine(pEngine), m_ulConfigured(0), m_ulRate(ulRate), m_ulLayout(ulLayout < 3   ? 3
                                                                          : ulLayout > 7 ? 7
                                                                                         : ulLayout),
      m_ulType(0), m_ulPreset(UPMIX_NEUTRAL_PRESET), m_dCentreGain(1.0), m_fLevel(0.5f), m_dA(1.0), m_dB(0.0),
      m_dC(0.0)
{
    // Fills the state arrays and tables, then the flag it set is taken back so that Process stays
    // idle until a type is chosen.
    Reconfigure();
    m_ulConfigured = 0;
}

CUpmixer::~CUpmixer()
{
    m_Bank.Free();
}

ULONG CUpmixer::Create()
{
    return m_Bank.Create();
}

// Signed balance of two non-negative measures, strictly between -1 and 1 and antisymmetric in its
// arguments. The added 4 avoids a division by zero and pulls quiet input towards 0: (12, 0) gives
// 1 - 4/16 = 0.75, (0, 12) gives -0.75, and silence gives 0.
double CUpmixer::Steer(double x, double y)
{
    return x >= y ? 1.0 - (y + 4.0) / (x + 4.0) : (x + 4.0) / (y + 4.0) - 1.0;
}

// Bends the steering when the difference outweighs the sum (fb below 0); otherwise the values are
// just limited. Small values shrink and large ones grow: at full effect fb = -0.5 is multiplied by
// 0.5 + 0.6111 and becomes about -0.556, while lr = 0.5 is multiplied by 2 and reaches 1.
void CUpmixer::Reshape(UPMIX_STEERING* p, double dDifference)
{
    double lr = p->lr, fb = p->fb;
    if (fb < 0)
    {
        double q = 2.0 * fb * fb;
        if (dDifference > 35355.0)
        {
            fb *= q + 0.6111;
            lr *= 7.0 * lr * lr + 0.25;
        }
        else
        {
            // Below the threshold the effect fades in with the square of the difference. At 35355
            // m comes to about 1 and both factors equal those of the branch above, so there is no
            // jump when the level crosses it.
            double m = dDifference * dDifference * 8.0e-10;
            fb *= 1.0 + m * (q - 0.3889);
            lr *= 1.0 + m * (7.0 * lr * lr - 0.75);
        }
    }
    // Gains and the square roots of the 7.1 back split rely on these limits. fb needs no upper one
    // here: its factor is positive, so a negative fb stays negative, and a value from Steer is
    // below 1.
    p->lr = Clamp(lr, -1.0, 1.0);
    p->fb = fb < -1.0 ? -1.0 : fb;
}

void CUpmixer::LoadSmoothing()
{
    // Broadband new weights (and the groups' slow level) by rate, against 48 kHz's; 192 kHz has a set of
    // its own, and a rate outside the list keeps 48 kHz's. The group measures take the table of their rate
    // group (32-64, 88.2-96, 176.4-192 kHz); the set under persistent dominance is four times slower.
    static const struct
    {
        ULONG ulRate;
        double dBroadband;
        double dGroups;
    } kRates[] = {
        {32000, 1.5, 1.0},        {44100, 1.088, 1.0}, {48000, 1.0, 1.0},    {64000, 0.75, 1.0},
        {88200, 0.54421769, 0.5}, {96000, 0.5, 0.5},   {176400, 0.25, 0.25},
    };
    // A higher rate has more steps per second, so the weights shrink to keep the time constants
    // alike: at 96 kHz the level weight is 0.05 x 0.5 = 0.025.
    double f = 1.0, fGroups = 1.0;
    for (const auto& r : kRates)
    {
        if (r.ulRate == m_ulRate)
        {
            f = r.dBroadband;
            fGroups = r.dGroups;
        }
    }
    m_dBroadLevel = 0.05 * f;
    m_dBroadSumDiff = 0.0125 * f;
    m_dBroadSteer = 0.004 * f;
    m_dSlow = 0.005 * f;
    if (m_ulRate == 192000)
    {
        m_dBroadLevel = 0.0125;
        m_dBroadSumDiff = 0.003125;
        m_dBroadSteer = 0.001;
        m_dSlow = 0.00125;
        fGroups = 0.25;
    }
    for (ULONG g = 0; g < UPMIX_GROUPS; g++)
    {
        m_adGroupNew[g] = kGroupSmoothing[g] * fGroups;
        m_adGroupDominated[g] = m_adGroupNew[g] * 0.25;
    }
}

// Needs the layout and type already set. The base grid goes in first because the two overrides
// replace parts of it: layouts 6 and 7 change gains 6 to 11 of the middle column, type 3 changes
// gains 0 to 5 of the fb = +1 row, so the two do not collide.
void CUpmixer::LoadGrid()
{
    memcpy(m_adGrid, kGridFive, sizeof(m_adGrid));
    if (m_ulLayout >= 6)
    {
        for (ULONG f = 0; f < 3; f++)
        {
            memcpy(&m_adGrid[f][1][6], kSevenCentreColumn[f], 6 * sizeof(double));
        }
    }
    if (m_ulType == 3)
    {
        for (ULONG l = 0; l < 3; l++)
        {
            memcpy(&m_adGrid[0][l][0], kTypeThreeFront[l], 6 * sizeof(double));
        }
    }
}

// Restarts the stream state and rebuilds whatever depends on type, layout or rate. It interrupts
// the sound, since histories and synthesis states are zeroed, which is why SetType calls it on a
// change alone.
void CUpmixer::Reconfigure()
{
    memset(m_adBroad, 0, sizeof(m_adBroad));
    m_Broadband = {0, 0};
    memset(m_adGroupMeasure, 0, sizeof(m_adGroupMeasure));
    memset(m_adGroupLevel, 0, sizeof(m_adGroupLevel));
    memset(m_aGroup, 0, sizeof(m_aGroup));
    memset(m_aulDominated, 0, sizeof(m_aulDominated));
    m_ulCycle = 0;
    m_ulDominanceRun = 0;
    memset(m_adHistory, 0, sizeof(m_adHistory));
    memset(m_adSub, 0, sizeof(m_adSub));
    memset(m_adOutSub, 0, sizeof(m_adOutSub));
    // The synthesised steps too: a signal the new type does not make (layout 4's centre in type 2) would
    // keep its last step and go on into the front pair.
    memset(m_adOut, 0, sizeof(m_adOut));
    memset(m_aSynth, 0, sizeof(m_aSynth));
    LoadSmoothing();
    // Type 2 scales the centre by the user level, and layout 4 has no centre plane to carry it, so
    // there the gain is 0. The other types use the centre at unity.
    m_dCentreGain = m_ulType == 2 ? (m_ulLayout == 4 ? 0.0 : m_fLevel) : 1.0;
    m_Bank.DesignTables();
    LoadGrid();
    m_ulConfigured = 1;
}

void CUpmixer::SetType(ULONG ulType)
{
    if (ulType < 1 || ulType > 3)
    {
        ulType = 1;
    }
    if (ulType == m_ulType)
    {
        return;
    }
    m_ulType = ulType;
    Reconfigure();
}

void CUpmixer::SetLevel(float fLevel)
{
    // The first test catches NaN, which is unequal to itself; the other two catch the infinities.
    if (!(fLevel == fLevel) || fLevel > 3.4e38f || fLevel < -3.4e38f)
    {
        return;
    }
    // Stored in any type, so a level set under type 1 or 3 takes effect when Reconfigure later
    // enters type 2.
    m_fLevel = fLevel;
    if (m_ulType == 2)
    {
        m_dCentreGain = m_ulLayout == 4 ? 0.0 : fLevel;
    }
}

// Presets below 7 move level from the front to the surrounds and those above 7 move it forward. A
// and B share the power, A x A + B x B = 1: preset 3 gives A = sqrt(3/7) = 0.655 and B = sqrt(4/7)
// = 0.756. At 7 the gains keep their former values, which PresetStage does not use then.
void CUpmixer::SetPreset(ULONG ulPreset)
{
    ULONG k = ulPreset > UPMIX_MAX_PRESET ? UPMIX_MAX_PRESET : ulPreset;
    m_ulPreset = k;
    if (k < UPMIX_NEUTRAL_PRESET)
    {
        m_dA = sqrt(k / 7.0);
        m_dB = sqrt(1.0 - k / 7.0);
        // One centre feeds two back channels, so its weight is 3 dB below that of the sides.
        m_dC = m_dB * 0.7071;
    }
    else if (k > UPMIX_NEUTRAL_PRESET)
    {
        m_dA = sqrt((k - 7) / 7.0);
        m_dB = sqrt(1.0 - (k - 7) / 7.0);
        m_dC = m_dB;
    }
}

// Expects both values within -1 to 1; beyond that the formula would extrapolate past the grid
// nodes.
void CUpmixer::Gains(double lr, double fb, double* g) const
{
    // Bilinear in the quadrant of (lr, fb): towards the lr node at |lr| and the fb node at |fb|.
    const ULONG ulL = lr >= 0 ? 0 : 2;
    // Index 0 is the +1 node and index 2 the -1 node, with 1 as the zero node between them; the
    // row is chosen by fb and the column by lr.
    const ULONG ulF = fb >= 0 ? 0 : 2;
    const double a = fabs(lr), b = fabs(fb);
    const double* g00 = m_adGrid[1][1];
    const double* gl0 = m_adGrid[1][ulL];
    const double* g0f = m_adGrid[ulF][1];
    const double* glf = m_adGrid[ulF][ulL];
    for (ULONG i = 0; i < 12; i++)
    {
        // Blends along lr in the fb = 0 row and in the outer row, then between the rows. For lr =
        // 0.5 and fb = 0 in the base grid, the left output takes the left input at 0.707 - 0.5 x
        // (0.707 - 1.000) = 0.8535.
        double G0 = g00[i] - a * (g00[i] - gl0[i]);
        double G1 = g0f[i] - a * (g0f[i] - glf[i]);
        g[i] = G0 + b * (G1 - G0);
    }
}

// Tells which planes the layout carries. Plane 5 falls to the default, so the upmixer leaves it
// untouched, and layout 6 has a single back in plane 6.
BOOL CUpmixer::HasPlane(ULONG ulPlane) const
{
    switch (ulPlane)
    {
    case 0:
    case 1:
        return TRUE;
    case 2:
    case 3:
        return m_ulLayout >= 4;
    case 4:
        return m_ulLayout != 4;
    case 6:
        return m_ulLayout >= 6;
    case 7:
        return m_ulLayout == 7;
    default:
        return FALSE;
    }
}

// The order matters: the analysis reads the history that MeasureBroadband has just extended, and
// the planes are written after both inputs were read, which permits in-place use. SteerGroups sees
// the dominance run as the previous step left it, since TrackDominance updates it from this step's
// measures.
void CUpmixer::Step(const float* pL, const float* pR, float* const* pp, ULONG ulAt)
{
    MeasureBroadband(pL, pR, ulAt);
    const UPMIX_STEERING broad = SteerBroadband();
    m_Bank.Analyse(m_adHistory[0], m_adSub[0]);
    m_Bank.Analyse(m_adHistory[1], m_adSub[1]);
    UPMIX_STEERING own[UPMIX_GROUPS];
    SteerGroups(own);
    TrackDominance(own);
    OutputSubbands(own, broad);
    Synthesise(pp, ulAt);
    PresetStage(pp, ulAt);
}

// The analysis history and the broadband measures (in the planes' 16-bit scale).
void CUpmixer::MeasureBroadband(const float* pL, const float* pR, ULONG ulAt)
{
    double sL = 0, sR = 0, sS = 0, sD = 0;
    for (ULONG c = 0; c < 2; c++)
    {
        // Drops the oldest 32 samples. Source and destination lie in the same array and can
        // overlap, hence memmove.
        memmove(m_adHistory[c], m_adHistory[c] + UPMIX_STEP, kKept * sizeof(double));
    }
    for (ULONG i = 0; i < UPMIX_STEP; i++)
    {
        double l = pL[ulAt + i], r = pR[ulAt + i];
        // NaN counts as silence. One let through would stay in the recursive averages for good,
        // because every later value is computed from the one before.
        if (!(l == l))
        {
            l = 0;
        }
        if (!(r == r))
        {
            r = 0;
        }
        m_adHistory[0][kKept + i] = l * kInputScale;
        m_adHistory[1][kKept + i] = r * kInputScale;
        sL += fabs(l), sR += fabs(r), sS += fabs(l + r), sD += fabs(l - r);
    }
    // The mean over the 32 frames of a step, so it must follow UPMIX_STEP. With both inputs at a
    // constant 1000 the four values are 1000, 1000, 1414 and 0.
    const double n = 1.0 / 32.0;
    const double now[4] = {sL * n, sR * n, sS * n * kSqrtHalf, sD * n * kSqrtHalf};
    const double aw[4] = {m_dBroadLevel, m_dBroadLevel, m_dBroadSumDiff, m_dBroadSumDiff};
    for (ULONG k = 0; k < 4; k++)
    {
        m_adBroad[k] = aw[k] * now[k] + (1.0 - aw[k]) * m_adBroad[k];
    }
}

// The broadband steering, smoothed, then reshaped.
UPMIX_STEERING CUpmixer::SteerBroadband()
{
    // Left against right gives lr, sum against difference gives fb; positive values mean left or
    // sum is the stronger.
    UPMIX_STEERING bb = {Steer(m_adBroad[0], m_adBroad[1]), Steer(m_adBroad[2], m_adBroad[3])};
    m_Broadband.lr = m_dBroadSteer * bb.lr + (1.0 - m_dBroadSteer) * m_Broadband.lr;
    m_Broadband.fb = m_dBroadSteer * bb.fb + (1.0 - m_dBroadSteer) * m_Broadband.fb;
    // The reshaping works on a copy. Applied to m_Broadband itself, it would feed back into the
    // smoothing and compound from step to step.
    UPMIX_STEERING broad = m_Broadband;
    Reshape(&broad, m_adBroad[3]);
    return broad;
}

// The group measures (back in the 16-bit scale) and each group's own steering.
void CUpmixer::SteerGroups(UPMIX_STEERING* own)
{
    // After 80 dominated steps in a row the measures switch to weights four times slower, which
    // steadies the steering while one group stands out.
    const BOOL bDominated = m_ulDominanceRun >= UPMIX_DOMINANCE_STEPS;
    const double* pNew = bDominated ? m_adGroupDominated : m_adGroupNew;
    ULONG k0 = 0;
    for (ULONG g = 0; g < UPMIX_GROUPS; g++)
    {
        double d = 0, s = 0, l = 0, r = 0;
        for (ULONG k = k0; k < k0 + kGroupWidth[g]; k++)
        {
            double a = m_adSub[0][k], b = m_adSub[1][k];
            d += fabs(a - b), s += fabs(a + b), l += fabs(a), r += fabs(b);
        }
        k0 += kGroupWidth[g];
        // Averages over the subbands of the group and takes the input scale out again, so wide and
        // narrow groups compare on equal terms.
        double w = 1.0 / (kGroupWidth[g] * kInputScale);
        // The order here is difference, sum, left, right, unlike m_adBroad with left, right, sum,
        // difference; the indices passed to Steer below follow it.
        const double gnow[4] = {d * w * kSqrtHalf, s * w * kSqrtHalf, l * w, r * w};
        double* m = m_adGroupMeasure[g];
        for (ULONG i = 0; i < 4; i++)
        {
            m[i] = pNew[g] * gnow[i] + (1.0 - pNew[g]) * m[i];
        }
        // Built from the unsmoothed left and right means with its own slow weight, so the choice
        // in OutputSubbands does not flip with short peaks.
        m_adGroupLevel[g] = m_dSlow * (gnow[2] + gnow[3]) + (1.0 - m_dSlow) * m_adGroupLevel[g];
        // The unreshaped value is kept for the Group accessor; the reshaped copy in own drives the
        // gains.
        m_aGroup[g] = {Steer(m[2], m[3]), Steer(m[1], m[0])};
        own[g] = m_aGroup[g];
        Reshape(&own[g], m[0]);
    }
}

// Dominance over the sum and difference measures: a run of dominated steps gives the second group the
// leader's steering.
void CUpmixer::TrackDominance(UPMIX_STEERING* own)
{
    ULONG aulLead[2] = {0, 0}, aulSecond[2] = {0, 0};
    BOOL bBoth = TRUE;
    for (ULONG which = 0; which < 2; which++)
    {
        const ULONG i = which == 0 ? 1 : 0; // sum, then difference
        // Starting below 0 lets a group with measure 0 take a place, so leader and runner-up are
        // distinct groups even in silence. On a tie the lower group leads.
        double dLead = -1, dSecond = -1;
        for (ULONG g = 0; g < UPMIX_GROUPS; g++)
        {
            double v = m_adGroupMeasure[g][i];
            if (v > dLead)
            {
                dSecond = dLead, aulSecond[which] = aulLead[which];
                dLead = v, aulLead[which] = g;
            }
            else if (v > dSecond)
            {
                dSecond = v, aulSecond[which] = g;
            }
        }
        bBoth = bBoth && dLead > kDominance * dSecond && dLead > 0;
    }
    m_aulDominated[m_ulCycle] = bBoth ? 1 : 0;
    m_ulCycle = (m_ulCycle + 1) % UPMIX_DOMINANCE_STEPS;
    // Stops counting at 80, and a single undominated step sets it back to 0. At 48 kHz the 80
    // steps of 32 frames last about 53 ms.
    m_ulDominanceRun =
        bBoth ? (m_ulDominanceRun < UPMIX_DOMINANCE_STEPS ? m_ulDominanceRun + 1 : m_ulDominanceRun) : 0;
    if (m_ulDominanceRun >= UPMIX_DOMINANCE_STEPS)
    {
        own[aulSecond[0]] = own[aulLead[0]];
    }
}

// Gains per group, from its own steering or, for a group far below the loudest, the broadband one; the
// output subbands.
void CUpmixer::OutputSubbands(const UPMIX_STEERING* own, const UPMIX_STEERING& broad)
{
    double dLoudest = 0;
    for (ULONG g = 0; g < UPMIX_GROUPS; g++)
    {
        dLoudest = m_adGroupLevel[g] > dLoudest ? m_adGroupLevel[g] : dLoudest;
    }
    ULONG k0 = 0;
    for (ULONG g = 0; g < UPMIX_GROUPS; g++)
    {
        // The comparison includes equality, so in silence, with every level at 0, the groups use
        // their own steering. With a loudest level of 3200, a group below 100 takes the broadband
        // one.
        UPMIX_STEERING st = m_adGroupLevel[g] >= kSelection * dLoudest ? own[g] : broad;
        // Layout 3 has no surrounds to receive the difference, so the fb = 0 row is the limit.
        if (m_ulLayout == 3 && st.fb < 0)
        {
            st.fb = 0;
        }
        double gain[12];
        Gains(st.lr, st.fb, gain);
        for (ULONG k = k0; k < k0 + kGroupWidth[g]; k++)
        {
            const double l = m_adSub[0][k], r = m_adSub[1][k];
            for (ULONG o = 0; o < UPMIX_GRID_OUTPUTS; o++)
            {
                m_adOutSub[o][k] = gain[2 * o] * l + gain[2 * o + 1] * r;
            }
            // Type 2 leaves the front pair's subbands as they came in; Synthesise subtracts the
            // centre from them later.
            if (m_ulType == 2)
            {
                m_adOutSub[UPMIX_OUT_LEFT][k] = l;
                m_adOutSub[UPMIX_OUT_RIGHT][k] = r;
            }
            // Taken before the back is overwritten below, because both halves of a 7.1 back derive
            // from it.
            double mBack = m_adOutSub[UPMIX_OUT_BACK][k] * kSqrtHalf;
            if (m_ulLayout == 7)
            {
                // Splits the single back by the left/right steering. At 0 both halves get mBack;
                // at 0.25 the first gets 1.5 and the second 0.866 times mBack; at 1 the first gets
                // twice mBack and the second nothing. Negative values mirror this.
                double d = st.lr;
                if (d >= 0)
                {
                    m_adOutSub[UPMIX_OUT_BACK][k] = mBack * (sqrt(d) + 1.0);
                    m_adOutSub[UPMIX_OUT_BACK2][k] = mBack * sqrt(1.0 - d);
                }
                else
                {
                    m_adOutSub[UPMIX_OUT_BACK2][k] = mBack * (sqrt(-d) + 1.0);
                    m_adOutSub[UPMIX_OUT_BACK][k] = mBack * sqrt(1.0 + d);
                }
            }
            else
            {
                m_adOutSub[UPMIX_OUT_BACK][k] = mBack;
            }
        }
        k0 += kGroupWidth[g];
    }
}

// Synthesis of every signal the layout carries (the centre also for layout 4's fold), into the planes.
void CUpmixer::Synthesise(float* const* pp, ULONG ulAt)
{
    for (ULONG o = 0; o < UPMIX_SYNTH_CHANNELS; o++)
    {
        // Layout 4 has no centre plane, but type 1 still needs the signal to fold it into the
        // front. A skipped signal leaves its synthesis state standing, which works because layout
        // and type stay fixed until Reconfigure clears the states.
        BOOL bNeeded = HasPlane(kSignalPlane[o]) || (o == UPMIX_OUT_CENTRE && m_ulType == 1);
        if (o == UPMIX_OUT_BACK2 && m_ulLayout != 7)
        {
            bNeeded = FALSE;
        }
        if (!bNeeded)
        {
            continue;
        }
        m_Bank.Synthesise(m_adOutSub[o], &m_aSynth[o], m_adOut[o]);
        double scale = kOutputScale * (o == UPMIX_OUT_CENTRE ? m_dCentreGain : 1.0);
        for (ULONG i = 0; i < UPMIX_STEP; i++)
        {
            m_adOut[o][i] *= scale;
        }
    }
    const double* c = m_adOut[UPMIX_OUT_CENTRE];
    for (ULONG i = 0; i < UPMIX_STEP; i++)
    {
        // The centre already contains m_dCentreGain here. In type 2 at level 0.5 the front pair
        // therefore loses 0.7071 x 0.5 = 0.354 of the unscaled centre, matching what the centre
        // plane receives.
        double l = m_adOut[UPMIX_OUT_LEFT][i], r = m_adOut[UPMIX_OUT_RIGHT][i];
        if (m_ulType == 1 && m_ulLayout == 4)
        {
            l += kSqrtHalf * c[i], r += kSqrtHalf * c[i];
        }
        else if (m_ulType == 2)
        {
            l -= kSqrtHalf * c[i], r -= kSqrtHalf * c[i];
        }
        pp[0][ulAt + i] = static_cast<float>(l);
        pp[1][ulAt + i] = static_cast<float>(r);
    }
    for (ULONG o = UPMIX_OUT_CENTRE; o < UPMIX_SYNTH_CHANNELS; o++)
    {
        ULONG ulPlane = kSignalPlane[o];
        // Left and right are already in planes 0 and 1 with the centre folded in or taken out;
        // copying right again would undo that.
        if (o == UPMIX_OUT_RIGHT || !HasPlane(ulPlane))
        {
            continue;
        }
        for (ULONG i = 0; i < UPMIX_STEP; i++)
        {
            pp[ulPlane][ulAt + i] = static_cast<float>(m_adOut[o][i]);
        }
    }
}

void CUpmixer::PresetStage(float* const* pp, ULONG ulAt)
{
    if (m_ulPreset == UPMIX_NEUTRAL_PRESET)
    {
        return;
    }
    const float a = static_cast<float>(m_dA), b = static_cast<float>(m_dB), c = static_cast<float>(m_dC);
    // Layout 6's single back is no part of the presets, since the backs count for layout 7 alone.
    const BOOL bSides = HasPlane(2), bCentre = HasPlane(4), bBacks = m_ulLayout == 7;
    for (ULONG i = ulAt; i < ulAt + UPMIX_STEP; i++)
    {
        if (m_ulPreset < UPMIX_NEUTRAL_PRESET)
        {
            // Front to the sides (and the centre to the backs on 7.1), then the front scaled by A.
            if (bSides)
            {
                // The surrounds must take their share before the front is scaled. Preset 0 has A =
                // 0, so in the other order nothing would be left to move.
                pp[2][i] += b * pp[0][i];
                pp[3][i] += b * pp[1][i];
            }
            if (bBacks && bCentre)
            {
                pp[6][i] += c * pp[4][i];
                pp[7][i] += c * pp[4][i];
            }
            pp[0][i] *= a;
            pp[1][i] *= a;
            if (bCentre)
            {
                pp[4][i] *= a;
            }
        }
        else
        {
            // The sides (and the backs) into the front with weight A, then the givers scaled by B (C).
            if (bSides)
            {
                // The front takes the sides before they are scaled by B; preset 14 has A = 1 and B
                // = 0 and would otherwise add silence.
                pp[0][i] += a * pp[2][i];
                pp[1][i] += a * pp[3][i];
                pp[2][i] *= b;
                pp[3][i] *= b;
            }
            if (bBacks)
            {
                pp[0][i] += a * pp[6][i];
                pp[1][i] += a * pp[7][i];
                pp[6][i] *= c;
                pp[7][i] *= c;
            }
        }
    }
}

// Handles 128 frames in four steps. Without a configured type or with a null plane table the
// output planes stay as they are.
void CUpmixer::Process(const float* const* ppIn, float* const* pp)
{
    if (!m_ulConfigured || !ppIn || !pp)
    {
        return;
    }
    // The inputs may be planes 0 and 1 themselves: each step reads its 32 frames before it writes them.
    for (ULONG at = 0; at < UPMIX_FRAMES; at += UPMIX_STEP)
    {
        Step(ppIn[0], ppIn[1], pp, at);
    }
}

// Returns null when the object or the filterbank's transform cannot be allocated. The caller must
// set a type before Process has an effect and ends the object with Destroy.
IUpmixerUnit* CreateUpmixer(CSoundEngine* pEngine, ULONG ulOutputMode, ULONG ulRate)
{
    CUpmixer* p = new CUpmixer(pEngine, ulOutputMode, ulRate);
    if (p && !p->Create())
    {
        delete p;
        p = nullptr;
    }
    return p;
}
