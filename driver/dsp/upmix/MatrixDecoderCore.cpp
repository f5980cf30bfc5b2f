/*
 * Spreads a stereo pair over up to seven speaker slots with a matrix that follows the sound's
 * direction. Command passes each decode through Prepare, which unpacks the control words into
 * settings for the whole block, then runs DecodeStep once per 8 samples. A step stores the
 * weighted, cross-mixed inputs in a ring and updates four envelopes; UpdateSteering turns these
 * into ten coefficient targets, and the audio loop applies them to the previous step's samples.
 * Leaks and input weights set in one step shape the next step's detectors, so steps must run in
 * order. Init has to come first; the next decode after it or a reset clears the signal state.
 */
#include "MatrixDecoderCore.h"

#include <math.h>
#include <string.h>

#include "MathConstants.h"

namespace
{
const double kSqrtHalf = 0.707106781;
const double kInitialLeak = 0.0707106781;
// Added to each envelope before the logarithm. It lies just above 2^-16, where MatrixLg clamps, so
// two silent detectors give equal logs, a difference of 0 and a centred direction.
const double kEnvelopeFloor = 1.5556349182e-5;
const double kStep = MATRIX_STEP;
// Slots the surround treatment works on.
const ULONG kSurroundSlots[4] = {3, 4, 6, 7};

// Steering tables by set: P, Q, R, S, U, V, W; ten coefficients each (front left, centre, front right,
// first and second surround term, each as the weights of the left and the right input).
const double kSteering[4][7][10] = {
    {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.2685, -0.2685, 0.2685, -0.2685},
        {0.16, 0, -0.27, 0, 0, 0, -0.273, 0, -0.273, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.273, 0, 0.273},
        {-0.19055, -0.19055, 0.1125, 0.1125, -0.19055, -0.19055, 0, 0, 0, 0},
        {-0.19055, 0.19055, 0, 0, 0.19055, -0.19055, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    },
    {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386},
        {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
        {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
        {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
        {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
    },
    {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, 0.127, 0, 0.096, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, 0.127},
        {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
        {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
        {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
        {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
    },
    {
        {0.37, 0, 0.262, -0.262, 0, 0.37, 0.38, 0.085, 0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, -0.096, 0},
        {0, 0, 0, 0.27, 0, 0.16, 0, -0.096, 0, -0.386},
        {-0.19245, -0.19245, 0, 0, -0.19245, -0.19245, 0.03485, 0.03485, 0.03485, 0.03485},
        {-0.19065, 0.19065, 0.112, -0.112, 0.19065, -0.19065, -0.1465, 0.1465, 0.1465, -0.1465},
        {-0.1425, -0.1425, 0, 0, 0, 0, 0.1755, 0.1755, -0.185, -0.185},
        {0, 0, 0, 0, -0.1425, -0.1425, -0.185, -0.185, 0.1755, 0.1755},
    },
};

// Cross-mix by index: L' = e L + d R, R' = e R + d L (index 3 leaves the inputs as they are).
const double kCrossE[7] = {0.8125, 0.875, 0.9375, 0.999969, 0.9375, 0.875, 0.8125};
// A negative d widens and a positive d narrows: index 0 passes l = -r at 0.8125 + 0.1875 = 1 but l
// = r at 0.625, and index 6 does the reverse.
const double kCrossD[7] = {-0.1875, -0.125, -0.0625, 0, 0.0625, 0.125, 0.1875};
// Control B's pair (s_b, s_(7-b)): sines of 0, 20.8, 28, 36, 54, 62, 69.2 and 90 degrees.
const double kControlB[8] = {0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969};

// Slots each layout writes (bit i = slot i); codes 10-15 write nothing.
const ULONG kLayoutSlots[16] = {0x05, 0x02, 0x05, 0x07, 0x0D, 0x0F, 0x1D, 0x1F, 0x5F, 0xDF, 0, 0, 0, 0, 0, 0};

double Limit(double x, double lo, double hi)
{
    return x < lo ? lo : x > hi ? hi : x;
}

// The direction estimate's expansion: steep around the centre, linear towards the ends.
double Expand(double x)
{
    double a = fabs(x);
    // The two pieces meet at the knee: 2.871432 * 0.240714 and 0.593293 + 0.406707 * 0.240714 both
    // give 0.6912. The outer piece reaches 1 at a = 1, so inputs within -1..1 stay there.
    if (a < 0.240714)
    {
        return 2.871432 * x;
    }
    double y = 0.593293 + 0.406707 * a;
    return x < 0 ? -y : y;
}

// Second-order Butterworth sections by the bilinear transform with pre-warping.
void DesignSection(double dHz, double dRate, int bHighPass, double* pb0, double* pb1, double* pb2,
                   double* pa1, double* pa2)
{
    // The corner must lie below half the rate, where the tangent blows up; Init caps the low-pass
    // corners at 0.45 of the rate. Dividing everything by n's denominator makes the leading
    // feedback coefficient 1, which is why it is not returned.
    double k = tan(kPi * dHz / dRate);
    double q = 1.41421356237309505;
    double n = 1.0 / (1.0 + q * k + k * k);
    if (bHighPass)
    {
        *pb0 = n;
        *pb1 = -2.0 * n;
        *pb2 = n;
    }
    else
    {
        *pb0 = k * k * n;
        *pb1 = 2.0 * k * k * n;
        *pb2 = k * k * n;
    }
    *pa1 = 2.0 * (k * k - 1.0) * n;
    *pa2 = (1.0 - q * k + k * k) * n;
}
} // namespace

double MatrixLg(double x)
{
    // Catches zero and negative levels before frexp, for which the mantissa range assumed below
    // would not hold.
    if (x <= 1.0 / 65536.0)
    {
        return -1.0;
    }
    if (x >= 0.999969)
    {
        return 0.0;
    }
    int e = 0;
    double m = frexp(x, &e); // x = m 2^e, m in 0.5..1
    // The polynomial runs from -0.25 at m = 0.5 to 0 at m = 1, approximating log2(m) / 4. For x =
    // 0.25, m = 0.5 and e = -1 give -0.0625 - 0.0625 = -0.125, which is log2(0.25) / 16.
    return 0.25 * (-0.6654749 + m * (0.99642469 - 0.3309498 * m)) + e / 16.0;
}

double MatrixEx(double y)
{
    if (y <= -1.0)
    {
        return 1.0 / 65536.0;
    }
    if (y >= 0.0)
    {
        return 0.999969;
    }
    double z = 16.0 * y;
    // Splits the exponent into a whole power of two and a fraction for the polynomial. For y =
    // -0.15625, z = -2.5 gives k = 2 and f = -0.5, the polynomial gives 0.7071, and two halvings
    // leave 0.1768.
    int k = static_cast<int>(floor(-z));
    double f = z + k; // -1 < f <= 0
    return ldexp(0.999969 + f * (0.6715729 + 0.1715729 * f), -k);
}

ULONG CMatrixDecoderCore::SlotsOfLayout(ULONG ulLayout)
{
    // The mask keeps any layout value inside the 16 entries. Layout 7, for example, gives 0x1F,
    // slots 0 to 4.
    return kLayoutSlots[ulLayout & 15];
}

void CMatrixDecoderCore::Init(ULONG ulRate)
{
    // One set of constants per rate, designed from it: control path 200 Hz to 6 kHz, envelope
    // followers of 3 ms, steering smoothed over 30 ms, surround low-pass at 7 kHz, the input weights
    // adapting by 1e-4 per step after a 100 ms hold, the audio path one step behind the control path.
    double dRate = ulRate ? static_cast<double>(ulRate) : 48000.0;
    m_ulRate = ulRate;
    // The cap keeps the low-pass corner below half the rate: at 8000 Hz it becomes 3600 Hz, at
    // 48000 Hz the full 6000 Hz applies.
    double dTop = dRate * 0.45 < 6000.0 ? dRate * 0.45 : 6000.0;
    DesignSection(200.0, dRate, 1, &m_aFilter[0].b0, &m_aFilter[0].b1, &m_aFilter[0].b2, &m_aFilter[0].a1,
                  &m_aFilter[0].a2);
    DesignSection(dTop, dRate, 0, &m_aFilter[1].b0, &m_aFilter[1].b1, &m_aFilter[1].b2, &m_aFilter[1].a1,
                  &m_aFilter[1].a2);
    double dSurround = dRate * 0.45 < 7000.0 ? dRate * 0.45 : 7000.0;
    DesignSection(dSurround, dRate, 0, &m_MonoSurround.b0, &m_MonoSurround.b1, &m_MonoSurround.b2,
                  &m_MonoSurround.a1, &m_MonoSurround.a2);
    m_dFollowB = exp(-1.0 / (0.003 * dRate));
    m_dFollowA = 1.0 - m_dFollowB;
    // The direction is smoothed once per step rather than per sample, so the exponent carries the
    // step length; the envelope followers above run per sample and do not.
    m_dSmoothB = exp(-kStep / (0.03 * dRate));
    m_dSmoothA = 1.0 - m_dSmoothB;
    m_dSurroundA = 1.0 - exp(-2.0 * kPi * dSurround / dRate);
    m_dAdaptStep = 1e-4;
    // Counted in steps, because AdaptInputWeights runs once per step: 48000 * 0.1 / 8 = 600.
    m_ulHoldSteps = static_cast<ULONG>(dRate * 0.1 / kStep);
    m_ulDelay = MATRIX_STEP;
    // Init clears little of the signal state itself; this flag makes the next Prepare call
    // Reinitialise before any sample is processed.
    m_ulNeedsInit = 1;
    m_ulFixedWeights = 1;
    m_ulSurround = 0;
    m_ulTableSet = 1;
    m_ulLayout = 7;
    m_ulMode = 2;
    m_g = m_h = 0.0;
    m_dCrossE = 0.999969;
    m_dCrossD = 0.0;
    memset(m_adCoef, 0, sizeof(m_adCoef));
    memset(m_adIncrement, 0, sizeof(m_adIncrement));
    m_adWeight[0] = m_adWeight[1] = kSqrtHalf;
}

void CMatrixDecoderCore::Reinitialise()
{
    memset(m_aFilterState, 0, sizeof(m_aFilterState));
    memset(m_adEnvelope, 0, sizeof(m_adEnvelope));
    memset(m_adSurroundState, 0, sizeof(m_adSurroundState));
    memset(&m_MonoState, 0, sizeof(m_MonoState));
    memset(m_adRing, 0, sizeof(m_adRing));
    // With coefficients at zero, the first step after a reset ramps up from silence over its 8
    // samples instead of jumping to the full matrix.
    memset(m_adCoef, 0, sizeof(m_adCoef));
    memset(m_adIncrement, 0, sizeof(m_adIncrement));
    m_adWeight[0] = m_adWeight[1] = kSqrtHalf;
    for (ULONG i = 0; i < 4; i++)
    {
        // Close to 0.0696, the value UpdateLeaks computes for a centred direction, so detection
        // starts near its resting point.
        m_adLeak[i] = kInitialLeak;
    }
    m_g = m_h = 0.0;
    m_dSideFactor = m_dBackFactor = 1.0;
    m_ulHold = 0;
    m_ulRingWrite = 0;
    m_ulNeedsInit = 0;
}

void CMatrixDecoderCore::Prepare(const MATRIX_CORE_PARAMS* p, const MATRIX_CORE_CONTEXT& context)
{
    if (m_ulNeedsInit)
    {
        Reinitialise();
    }
    const ULONG w1 = p->ulWord1;
    const ULONG w2 = p->ulWord2;
    ULONG ulLayout = w1 & 15;
    ULONG ulMode = (w1 >> 5) & 15;
    // Mode values 11 to 15 act as mode 10.
    if (ulMode > 10)
    {
        ulMode = 10;
    }
    const ULONG ulExtra = w2 & 7;
    ULONG ulFlag = (w2 >> 3) & 1;
    ULONG ulB = (w2 >> 4) & 7;
    ULONG ulA = (w2 >> 8) & 15;
    // The limit keeps the cross-mix index computed further down, 17 - ulA, from dropping below 3
    // at the upper end.
    if (ulA > 14)
    {
        ulA = 14;
    }
    ULONG ulHost = (w2 >> 12) & 1;
    BOOL bControls = FALSE; // flag, B and A from word 2
    BOOL bHost = FALSE;
    double dGain = p->dGain;
    const ULONG ulSecondary = context.ulSecondary;
    // Cleared per block because few modes set it. The other mode settings persist: mode 6 keeps
    // the previous block's weights, surround treatment and table set, and modes 8 and 10 keep the
    // first two.
    m_ulInvert = 0;
    switch (ulMode)
    {
    case 0:
        m_ulFixedWeights = 0, m_ulSurround = 2, m_ulTableSet = 0;
        break;
    case 1:
        m_ulFixedWeights = 0, m_ulSurround = 0, m_ulTableSet = 1;
        break;
    case 2:
        m_ulFixedWeights = 1, m_ulSurround = ulSecondary ? 0 : 1, m_ulTableSet = 1;
        m_ulInvert = !ulSecondary && context.ulInvertTwoSpeakers;
        bControls = bHost = TRUE;
        break;
    case 3:
        m_ulFixedWeights = ulSecondary ? 1 : 0, m_ulSurround = 0, m_ulTableSet = 1;
        m_ulInvert = !ulSecondary;
        bHost = TRUE;
        break;
    case 4:
        m_ulFixedWeights = 1, m_ulSurround = 1, m_ulTableSet = 1;
        dGain *= 0.79;
        break;
    case 5:
        m_ulFixedWeights = 1, m_ulSurround = 0, m_ulTableSet = 1;
        ulLayout = 3;
        break;
    case 6:
        break;
    case 7:
        m_ulFixedWeights = ulExtra & 1, m_ulSurround = (ulExtra >> 1) & 1, m_ulTableSet = 1;
        m_ulInvert = (ulExtra >> 2) & 1;
        bControls = TRUE;
        break;
    case 8:
        m_ulTableSet = 3;
        ulLayout = 3;
        break;
    case 9:
        m_ulFixedWeights = 1, m_ulSurround = 0, m_ulTableSet = 1;
        ulLayout = 6;
        break;
    default: // 10
        m_ulTableSet = 3;
        ulLayout = 7;
        break;
    }
    if (!bControls)
    {
        // Modes that take nothing from word 2 run with neutral controls.
        ulFlag = 0, ulB = 0, ulA = 7;
    }
    if (!bHost)
    {
        ulHost = 0;
    }
    // This has to come before the flag test below: clearing the flag here stops table set 3 from
    // being replaced by set 2. Control A at 7 selects cross-mix index 3, which passes the inputs
    // straight through.
    if (ulMode == 8 || ulMode == 10 || ulHost)
    {
        m_ulTableSet = 3, ulFlag = 0, ulA = 7;
    }
    if (ulFlag)
    {
        m_ulTableSet = 2;
    }
    m_ulMode = ulMode;
    m_ulLayout = ulLayout;
    m_ulFlag = ulFlag;
    m_ulControlA = ulA;
    m_ulControlB = ulB;
    m_ulHost = ulHost;
    m_dGain = dGain;
    // The count picks the surround gains in DecodeStep: 7 means one back slot, 8 a back pair, and
    // 6 covers every layout without back slots.
    m_ulSlotCount = ulLayout == 8 ? 7 : ulLayout == 9 ? 8 : 6;

    ULONG c;
    m_ulFirstOrder = 1;
    // Control A sweeps the cross-mix between 4 and 10 at full steering, and towards either end
    // returns it to neutral while steering fades. A = 3 gives index 0 and weight 0.75, A = 0 gives
    // index 3 and weight 0. At the top the stored weight is the amount removed: A = 11 gives index
    // 6 and 0.25, A = 14 gives index 3 and 1.
    if (ulA <= 3)
    {
        c = 3 - ulA;
        m_dAWeight = ulA / 4.0;
        m_ulFirstOrder = 0;
    }
    else if (ulA <= 10)
    {
        c = ulA - 4;
        m_dAWeight = 1.0;
    }
    else
    {
        c = 17 - ulA;
        m_dAWeight = (ulA - 10) / 4.0;
    }
    m_dCrossE = kCrossE[c];
    m_dCrossD = kCrossD[c];
    // Control B as the centre's width: the centre pair keeps s_(7-b) and spreads s_b into the fronts.
    m_dWidthKeep = ulB ? kControlB[7 - ulB] : 1.0;
    // The pair keeps constant power: B = 1 keeps 0.93483 and spreads 0.35511, whose squares add up
    // to 1. B = 7 keeps 0 and moves the centre wholly into the fronts.
    m_dWidthSpread = ulB ? kControlB[ulB] : 0.0;
    // Undoes any adaptation left from an earlier block, since UpdateSteering skips
    // AdaptInputWeights while the weights are fixed.
    if (m_ulFixedWeights)
    {
        m_adWeight[0] = m_adWeight[1] = kSqrtHalf;
    }
}

void CMatrixDecoderCore::UpdateSteering()
{
    // The order matters: leaks and rear bias read the direction just estimated, and the table
    // weights read the new leaks. The input weights come last and take effect on the next step's
    // samples.
    EstimateDirection();
    UpdateLeaks();
    UpdateRearBias();
    double w[7];
    SteeringWeights(w);
    NextCoefficients(w);
    if (!m_ulFixedWeights)
    {
        AdaptInputWeights();
    }
}

// Left/right and front/back from the envelopes in the logarithmic domain, limited, expanded and smoothed.
void CMatrixDecoderCore::EstimateDirection()
{
    const double* e = m_adEnvelope;
    // Positive means left is stronger, and for fb that the sum beats the difference, so the sound
    // is in front. The gain is steep: a 5 % higher left envelope gives about 0.45, which Expand
    // lifts to 0.78, and a ratio near 1.12 already reaches the limit.
    double lr = 128.0 * 0.795683 * (MatrixLg(e[0] + kEnvelopeFloor) - MatrixLg(e[1] + kEnvelopeFloor));
    double fb = 128.0 * 0.795683 * (MatrixLg(e[2] + kEnvelopeFloor) - MatrixLg(e[3] + kEnvelopeFloor));
    lr = Expand(Limit(lr, -1.0, 0.999969));
    fb = Expand(Limit(fb, -1.0, 0.999969));
    m_g = m_dSmoothA * lr + m_dSmoothB * m_g;
    m_h = m_dSmoothA * fb + m_dSmoothB * m_h;
}

// The detector leaks, from the smoothed direction.
void CMatrixDecoderCore::UpdateLeaks()
{
    // The leak grows in the dominant detector and pulls its envelope back towards balance, which
    // closes the loop. At g = 1 the left leak is about 0.973 and the right 0.005; at g = 0 both
    // are 0.0696.
    const double g = m_g, h = m_h;
    const double lL = MatrixEx(0.2375 * g - 0.24);
    const double lR = MatrixEx(-0.2375 * g - 0.24);
    const double lS = MatrixEx(0.2375 * h - 0.24);
    const double lD = MatrixEx(-0.2375 * h - 0.24);
    m_adLeak[0] = lL, m_adLeak[1] = lR, m_adLeak[2] = lS, m_adLeak[3] = lD;
}

// The rear bias: the side and back factors of the seven- and eight-slot outputs.
void CMatrixDecoderCore::UpdateRearBias()
{
    const double g = m_g, h = m_h;
    // The bias needs a sound from behind and shrinks as it moves sideways. With h = -0.8 and g =
    // 0.4, r is 0.5, giving a side factor of 0.631 and a back factor of 1.122. At r = 1 they reach
    // 0.398 and 1.259.
    double r = (h < 0 && m_ulMode != 0) ? -h - fabs(0.75 * g) : 0.0;
    if (r > 0)
    {
        m_dSideFactor = 1.0 + r * (0.27321725755621 * r - 0.87511008700272);
        m_dBackFactor = 1.0 + r * (0.02977700638048 * r + 0.22914840541369);
    }
    else
    {
        m_dSideFactor = m_dBackFactor = 1.0;
    }
}

// The seven table weights {1, l_L, l_R, l_S, l_D, k2, k1}: the leaks and the steering weights, scaled and
// limited by the mode, control A and the layout (the leaks themselves stay as they are).
void CMatrixDecoderCore::SteeringWeights(double* pWeights) const
{
    const double g = m_g, h = m_h;
    double lL = m_adLeak[0], lR = m_adLeak[1], lS = m_adLeak[2], lD = m_adLeak[3];
    // The host bit reverses front and back here, to match table set 3, where the sum and
    // difference rows trade roles.
    double hp = m_ulHost ? -0.79 * h : 0.79 * h;
    // Near 0 for v at or above 0, rising as v goes negative: about 0.25 at -0.3 and nearly 1 from
    // about -0.69 down. Since each call gets the larger of two values, both must be negative:
    // without the host bit, k2 responds to back left and k1 to back right.
    auto Steer = [](double v) {
        double m = 0.7255 * v;
        return (MatrixEx(-0.3083 * (m < 0 ? m : 0.0) - 0.15415) - 0.1798371156511683) * 1.21927;
    };
    double k2 = Steer(hp > -g ? hp : -g);
    double k1 = Steer(g > hp ? g : hp);
    if (m_ulFlag)
    {
        k1 = k2 = 0;
    }
    if (m_ulMode == 4)
    {
        // Leaves just the constant first table row, so in this mode the matrix does not follow the
        // direction.
        lL = lR = lS = lD = k1 = k2 = 0;
    }
    if (m_ulControlA < 4)
    {
        double w = m_dAWeight;
        lS *= w * w, lD *= w * w, k1 *= w, k2 *= w;
    }
    else if (m_ulControlA > 10)
    {
        // Above 10 the front leak lS keeps its full weight, while the back and corner terms fade
        // out, reaching zero at A = 14.
        double w = 1.0 - m_dAWeight;
        lD *= w, k1 *= w, k2 *= w;
    }
    if (m_ulLayout == 3)
    {
        // Layout 3 has no surround slots, so the leak that steers to the back is capped at its
        // centred value, 0.0696, and cannot pull the fronts down. With the host bit set, that leak
        // is lS.
        if (m_ulHost)
        {
            lS = lS < 0.06961370028 ? lS : 0.06961370028;
        }
        else
        {
            lD = lD < 0.06961370028 ? lD : 0.06961370028;
        }
        k1 = k2 = 0;
    }
    pWeights[0] = 1.0, pWeights[1] = lL, pWeights[2] = lR, pWeights[3] = lS;
    pWeights[4] = lD, pWeights[5] = k2, pWeights[6] = k1;
}

// The next matrix coefficients from the weighted tables, folded and spread for the layout; the
// per-sample increments toward them.
void CMatrixDecoderCore::NextCoefficients(const double* w)
{
    const double lS = w[3];
    const double(*t)[10] = kSteering[m_ulTableSet];
    double b[10];
    for (ULONG j = 0; j < 10; j++)
    {
        double v = 0;
        for (ULONG k = 0; k < 7; k++)
        {
            v += w[k] * t[k][j];
        }
        b[j] = v;
    }
    if (m_ulLayout == 3)
    {
        // Front steering past the passive point lifts the direct fronts.
        double x = lS - 0.20884110084;
        if (x > 0)
        {
            b[0] += 0.185 * x;
            b[5] += 0.185 * x;
        }
    }
    const ULONG ulSlots = SlotsOfLayout(m_ulLayout);
    // Without a centre slot the centre signal would be lost, so it is folded into both fronts at
    // 0.7071. In the first row of set 1, b[0] becomes 0.37 + 0.185 = 0.555. The host bit flips the
    // right share because set 3 builds its centre from the input difference.
    if (!(ulSlots & 0x02))
    {
        double s = m_ulHost ? -kSqrtHalf : kSqrtHalf;
        b[0] += kSqrtHalf * b[2], b[1] += kSqrtHalf * b[3];
        b[4] += s * b[2], b[5] += s * b[3];
        b[2] = b[3] = 0;
    }
    else if (m_ulControlB)
    {
        double s = m_dWidthSpread * kSqrtHalf;
        b[0] += s * b[2], b[1] += s * b[3];
        b[4] += s * b[2], b[5] += s * b[3];
        b[2] *= m_dWidthKeep, b[3] *= m_dWidthKeep;
    }
    if (m_ulLayout == 3)
    {
        b[6] = b[7] = b[8] = b[9] = 0;
    }
    for (ULONG j = 0; j < 10; j++)
    {
        // Measured from the coefficient actually reached, so rounding from earlier ramps does not
        // build up.
        m_adIncrement[j] = (b[j] - m_adCoef[j]) / kStep;
    }
}

// The input weights move away from a dominant side while the front dominates, else back together.
void CMatrixDecoderCore::AdaptInputWeights()
{
    const double g = m_g, h = m_h;
    double& wL = m_adWeight[0];
    double& wR = m_adWeight[1];
    BOOL bAdapted = FALSE;
    if (h >= 0.87515)
    {
        // What one weight loses the other gains, so their sum stays put. From 0.7071 down to the
        // 0.5466 limit takes about 1606 steps, roughly 0.27 s at 48000 Hz.
        if (g > 0.00084 && wL > 0.546576867)
        {
            wL -= m_dAdaptStep, wR += m_dAdaptStep, bAdapted = TRUE;
        }
        else if (g < -0.00084 && wR > 0.546576867)
        {
            wR -= m_dAdaptStep, wL += m_dAdaptStep, bAdapted = TRUE;
        }
    }
    if (bAdapted)
    {
        // Every move restarts the hold, so the weights start back only after a full hold time
        // without adaptation.
        m_ulHold = m_ulHoldSteps;
    }
    else if (m_ulHold)
    {
        m_ulHold--;
    }
    else if (fabs(wL - wR) > 2 * m_dAdaptStep)
    {
        double s = wL > wR ? -m_dAdaptStep : m_dAdaptStep;
        wL += s, wR -= s;
    }
    else
    {
        wL = wR = 0.5 * (wL + wR);
    }
}

void CMatrixDecoderCore::DecodeStep(const MATRIX_CORE_PARAMS* p, ULONG ulStep)
{
    const ULONG ulBase = ulStep * MATRIX_STEP;
    // Kept because m_ulRingWrite moves on before the audio loop, which still needs this step's
    // start.
    const ULONG ulRingBase = m_ulRingWrite;
    // Control path: weighted and cross-mixed inputs into the alignment ring, band-limited, their sum and
    // difference, each detector input less its leak, rectified and followed.
    for (ULONG i = 0; i < MATRIX_STEP; i++)
    {
        ULONG at = (ulBase + i) * p->ulInStride;
        double l = m_adWeight[0] * p->apIn[0][at];
        double r = m_adWeight[1] * p->apIn[1][at];
        double lx = m_dCrossE * l + m_dCrossD * r;
        double rx = m_dCrossE * r + m_dCrossD * l;
        ULONG w = (ulRingBase + i) & (MATRIX_ALIGN_RING - 1);
        m_adRing[0][w] = lx;
        m_adRing[1][w] = rx;
        double lf = RunBiquadDf1(m_aFilter[1], m_aFilterState[0][1],
                                 RunBiquadDf1(m_aFilter[0], m_aFilterState[0][0], lx));
        double rf = RunBiquadDf1(m_aFilter[1], m_aFilterState[1][1],
                                 RunBiquadDf1(m_aFilter[0], m_aFilterState[1][0], rx));
        double v[4] = {lf, rf, 0.5 * (lf + rf), 0.5 * (lf - rf)};
        for (ULONG k = 0; k < 4; k++)
        {
            // A leak of 0.973 lets 2.7 % of the detector signal through. The tiny constant on the
            // next line keeps a silent envelope from decaying into denormal numbers, which can be
            // very slow to process.
            double x = v[k] - m_adLeak[k] * v[k];
            m_adEnvelope[k] = m_dFollowA * fabs(x) + m_dFollowB * m_adEnvelope[k] + 1e-30;
        }
    }
    m_ulRingWrite = (ulRingBase + MATRIX_STEP) & (MATRIX_ALIGN_RING - 1);
    UpdateSteering();

    // Audio path, from the delayed inputs with the coefficients advancing per sample.
    const ULONG ulSlots = SlotsOfLayout(m_ulLayout);
    // The per-sample low-pass on the surrounds needs control A within 4 to 13 and the flag clear,
    // besides surround treatment 1.
    const ULONG ulFirstOrder = m_ulSurround == 1 && m_ulControlA != 14 && !m_ulFlag && m_ulFirstOrder ? 1 : 0;
    for (ULONG i = 0; i < MATRIX_STEP; i++)
    {
        for (ULONG j = 0; j < 10; j++)
        {
            // Advancing before use means the eighth sample gets the full target.
            m_adCoef[j] += m_adIncrement[j];
        }
        const double* c = m_adCoef;
        // Reads 8 samples back, so the coefficients come from input newer than the audio they act
        // on. Adding the ring length first keeps the unsigned index from going below zero: base 0
        // and i = 0 read position 2040.
        ULONG rd = (ulRingBase + i + MATRIX_ALIGN_RING - m_ulDelay) & (MATRIX_ALIGN_RING - 1);
        double l = m_adRing[0][rd];
        double r = m_adRing[1][rd];
        double s[MATRIX_SLOTS] = {};
        s[0] = 2.0 * (c[0] * l + c[1] * r);
        s[1] = 2.0 * (c[2] * l + c[3] * r);
        s[2] = 2.0 * (c[4] * l + c[5] * r);
        double s1 = c[6] * l + c[7] * r;
        double s2 = c[8] * l + c[9] * r;
        // The flip reaches slots 4 and 7. The single back slot of layout 8 uses s2 itself and is
        // unaffected.
        double s2Out = m_ulInvert ? -s2 : s2;
        if (m_ulSlotCount == 8)
        {
            s[3] = 2.0 * 0.81752303794365 * s1;
            s[4] = 2.0 * 0.81752303794365 * s2Out;
            s[6] = 2.0 * 0.74989420933246 * s1;
            s[7] = 2.0 * 0.74989420933246 * s2Out;
        }
        else
        {
            s[3] = 2.0 * s1;
            s[4] = 2.0 * s2Out;
            if (m_ulSlotCount == 7)
            {
                // The surround terms are subtracted because they hold the input difference with
                // opposite signs: in the first row of set 1, s1 - s2 is 0.465 (l - r).
                s[6] = 2.0 * 0.515822165 * (s1 - s2);
            }
        }
        if (m_ulSlotCount >= 7)
        {
            s[3] *= m_dSideFactor, s[4] *= m_dSideFactor;
            s[6] *= m_dBackFactor, s[7] *= m_dBackFactor;
        }
        if (ulFirstOrder)
        {
            for (ULONG k : kSurroundSlots)
            {
                m_adSurroundState[k] += m_dSurroundA * (s[k] - m_adSurroundState[k]) + 1e-30;
                s[k] = m_adSurroundState[k];
            }
        }
        else if (m_ulSurround == 2)
        {
            // One filter run feeds both sides. In table set 0 the two surround terms have
            // identical coefficients, so s[3] stands for either.
            s[3] = RunBiquadDf1(m_MonoSurround, m_MonoState, s[3]);
            s[4] = s[3];
            s[6] = s[7] = 0;
        }
        ULONG at = (ulBase + i) * p->ulOutStride;
        for (ULONG k = 0; k < MATRIX_SLOTS; k++)
        {
            // A slot with a buffer is overwritten even when the layout leaves it out, so it gets
            // zeros rather than old data; a null pointer skips the slot.
            if (p->apOut[k])
            {
                p->apOut[k][at] = (ulSlots >> k) & 1 ? m_dGain * s[k] : 0.0;
            }
        }
    }
}

MATRIX_COMMAND_RESULT CMatrixDecoderCore::Command(ULONG ulCommand, const MATRIX_CORE_PARAMS* pParams,
                                                  const MATRIX_CORE_CONTEXT& context)
{
    // The failure result, returned for an unknown command or a decode without parameters. A decode
    // returns 512 whatever its step count, even zero.
    MATRIX_COMMAND_RESULT result = {-1, 0};
    switch (ulCommand & 0xFFFF)
    {
    case MATRIX_COMMAND_DECODE:
        if (!pParams)
        {
            break;
        }
        Prepare(pParams, context);
        for (ULONG i = 0; i < pParams->ulSteps; i++)
        {
            DecodeStep(pParams, i);
        }
        result.lFirst = 512;
        break;
    case MATRIX_COMMAND_RESET:
        // The clearing waits for the next decode, so a reset needs no parameter block.
        m_ulNeedsInit = 1;
        result.lFirst = 1;
        break;
    default:
        break;
    }
    return result;
}
