#include "Source3D.h"

#include <float.h>
#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include <new>

#include "EngineObject.h"
#include "Panning.h"
#include "SoundEngine.h"

namespace
{
D3DVECTOR Vec(float x, float y, float z)
{
    D3DVECTOR v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}
D3DVECTOR Sub(const D3DVECTOR& a, const D3DVECTOR& b)
{
    return Vec(a.x - b.x, a.y - b.y, a.z - b.z);
}
D3DVECTOR Add(const D3DVECTOR& a, const D3DVECTOR& b)
{
    return Vec(a.x + b.x, a.y + b.y, a.z + b.z);
}
D3DVECTOR Scale(const D3DVECTOR& a, float k)
{
    return Vec(a.x * k, a.y * k, a.z * k);
}
float Dot(const D3DVECTOR& a, const D3DVECTOR& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
D3DVECTOR Cross(const D3DVECTOR& a, const D3DVECTOR& b)
{
    return Vec(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
float Length(const D3DVECTOR& a)
{
    return sqrtf(Dot(a, a));
}
D3DVECTOR Unit(const D3DVECTOR& a)
{
    D3DVECTOR u;
    NormalizeVector(a.x, a.y, a.z, &u.x);
    return u;
}
BOOL Same(const D3DVECTOR& a, const D3DVECTOR& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
BOOL NearZero(const D3DVECTOR& a)
{
    return fabsf(a.x) < 0.0001f && fabsf(a.y) < 0.0001f && fabsf(a.z) < 0.0001f;
}

// The octant approximation of atan(small / large) in degrees, for |a| <= |b| or the complement.
float OctantAngle(float flSmall, float flLarge)
{
    return flSmall < flLarge ? flSmall / flLarge * 45.0f : 90.0f - flLarge / flSmall * 45.0f;
}

// mask ? a : b, lane 0.
__m128 Pick(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

float WrapDegrees(float a)
{
    while (a > 180.0f)
    {
        a -= 360.0f;
    }
    while (a < -180.0f)
    {
        a += 360.0f;
    }
    return a;
}

LISTENER3D_VIEW MakeHeadListener()
{
    static DS3DLISTENER record;
    DefaultListenerRecord(&record);
    LISTENER3D_VIEW view;
    view.pRecord = &record;
    view.right = Vec(1.0f, 0.0f, 0.0f);
    view.ulChanges = 0;
    return view;
}
} // namespace

void DefaultListenerRecord(DS3DLISTENER* r)
{
    r->dwSize = sizeof(DS3DLISTENER);
    r->vPosition = Vec(0, 0, 0);
    r->vVelocity = Vec(0, 0, 0);
    r->vOrientFront = Vec(0, 0, 1);
    r->vOrientTop = Vec(0, 1, 0);
    r->flDistanceFactor = 1.0f;
    r->flRolloffFactor = 1.0f;
    r->flDopplerFactor = 1.0f;
}

void DefaultBufferRecord(DS3DBUFFER* r)
{
    r->dwSize = sizeof(DS3DBUFFER);
    r->vPosition = Vec(0, 0, 0);
    r->vVelocity = Vec(0, 0, 0);
    r->dwInsideConeAngle = 360;
    r->dwOutsideConeAngle = 360;
    r->vConeOrientation = Vec(0, 0, 1);
    r->lConeOutsideVolume = 0;
    r->flMinDistance = 1.0f;
    r->flMaxDistance = 1000000000.0f;
    r->dwMode = DS3DMODE_NORMAL;
}

const LISTENER3D_VIEW& HeadListener()
{
    static const LISTENER3D_VIEW view = MakeHeadListener();
    return view;
}

BOOL FiniteVector(const D3DVECTOR& v)
{
    return FiniteFloat(v.x) && FiniteFloat(v.y) && FiniteFloat(v.z);
}
BOOL ValidDistance(float f)
{
    return FiniteFloat(f) && f > 0.0f;
}
BOOL ValidFactor(float f)
{
    return FiniteFloat(f) && f >= 0.0f;
}

BOOL ValidListenerRecord(const DS3DLISTENER& r)
{
    return FiniteVector(r.vPosition) && FiniteVector(r.vVelocity) && FiniteVector(r.vOrientFront) &&
           FiniteVector(r.vOrientTop) && ValidDistance(r.flDistanceFactor) &&
           ValidFactor(r.flRolloffFactor) && ValidFactor(r.flDopplerFactor);
}

namespace
{
// The buffer record is checked on the bits of its floats: integer compares only, so the DirectSound 3D
// buffer set runs without a floating-point save (any compare of a user-mode float may raise its exceptions).
// Finite: an exponent below all ones. A distance: finite and > 0, a positive non-zero pattern below infinity.
ULONG FloatBits(const float& f)
{
    ULONG ul;
    memcpy(&ul, &f, 4);
    return ul;
}
BOOL FiniteBits(const float& f)
{
    return (FloatBits(f) & 0x7F800000u) != 0x7F800000u;
}
BOOL FiniteVectorBits(const D3DVECTOR& v)
{
    return FiniteBits(v.x) && FiniteBits(v.y) && FiniteBits(v.z);
}
BOOL DistanceBits(const float& f)
{
    return FloatBits(f) - 1u < 0x7F7FFFFFu;
}
BOOL ValidConeAngle(DWORD dw)
{
    return dw <= 360;
}
BOOL ValidConeOutsideVolume(LONG l)
{
    return l >= -10000;
}
BOOL ValidMode(DWORD dw)
{
    return dw <= DS3DMODE_DISABLE;
}
} // namespace

BOOL ValidBufferRecord(const DS3DBUFFER& r)
{
    return FiniteVectorBits(r.vPosition) && FiniteVectorBits(r.vVelocity) &&
           FiniteVectorBits(r.vConeOrientation) && ValidConeAngle(r.dwInsideConeAngle) &&
           ValidConeAngle(r.dwOutsideConeAngle) && ValidConeOutsideVolume(r.lConeOutsideVolume) &&
           DistanceBits(r.flMinDistance) && DistanceBits(r.flMaxDistance) && ValidMode(r.dwMode);
}

namespace
{
// A copy of the item's bytes at pItem + cbOffset (the caller's buffer has no alignment of its own).
template <class T> T ItemValue(const void* pItem, ULONG cbOffset = 0)
{
    T v;
    memcpy(&v, static_cast<const UCHAR*>(pItem) + cbOffset, sizeof(v));
    return v;
}
} // namespace

BOOL ValidBufferItem(ULONG ulId, const void* pItem)
{
    switch (ulId)
    {
    case DSPROPERTY_DIRECTSOUND3DBUFFER_ALL:
        return ValidBufferRecord(ItemValue<DS3DBUFFER>(pItem));
    case DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION:
    case DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY:
    case DSPROPERTY_DIRECTSOUND3DBUFFER_CONEORIENTATION:
        return FiniteVectorBits(ItemValue<D3DVECTOR>(pItem));
    case DSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES:
        return ValidConeAngle(ItemValue<DWORD>(pItem)) && ValidConeAngle(ItemValue<DWORD>(pItem, 4));
    case DSPROPERTY_DIRECTSOUND3DBUFFER_CONEOUTSIDEVOLUME:
        return ValidConeOutsideVolume(ItemValue<LONG>(pItem));
    case DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE:
    case DSPROPERTY_DIRECTSOUND3DBUFFER_MAXDISTANCE:
        return DistanceBits(ItemValue<float>(pItem));
    case DSPROPERTY_DIRECTSOUND3DBUFFER_MODE:
        return ValidMode(ItemValue<DWORD>(pItem));
    default:
        return FALSE;
    }
}

// ---------------------------------------------------------------------------------------------------------
// CListener3D

CListener3D* CListener3D::Create(ULONG ulId, CSoundEngine* pEngine)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CListener3D));
    if (!pBlock)
    {
        return nullptr;
    }
    CListener3D* p = new (pBlock) CListener3D();
    p->m_pPrev = p->m_pNext = nullptr;
    DefaultListenerRecord(&p->m_Set);
    DefaultListenerRecord(&p->m_Applied);
    p->m_ulDeferred = p->m_ulPrevDeferred = 0;
    p->m_Right = Vec(1.0f, 0.0f, 0.0f);
    p->m_ulSpare = 0;
    p->m_ulId = ulId;
    p->m_pEngine = pEngine;
    p->m_ulChanges = CHANGE_LISTENER_NEW;
    return p;
}

void CListener3D::Destroy(CListener3D* pListener)
{
    if (pListener)
    {
        pListener->~CListener3D();
        FreeAligned(pListener);
    }
}

void CListener3D::SetAll(const DS3DLISTENER& record)
{
    m_Set = record;
    m_Set.dwSize = sizeof(DS3DLISTENER);
    Commit();
}

void CListener3D::SetPosition(const D3DVECTOR& v)
{
    m_Set.vPosition = v;
    Commit();
}

void CListener3D::SetVelocity(const D3DVECTOR& v)
{
    m_Set.vVelocity = v;
    Commit();
}

void CListener3D::SetOrientation(const D3DVECTOR& front, const D3DVECTOR& top)
{
    m_Set.vOrientFront = front;
    m_Set.vOrientTop = top;
    Commit();
}

void CListener3D::SetDistanceFactor(float f)
{
    m_Set.flDistanceFactor = f;
    Commit();
}

void CListener3D::SetRolloffFactor(float f)
{
    m_Set.flRolloffFactor = f;
    Commit();
}

void CListener3D::SetDopplerFactor(float f)
{
    m_Set.flDopplerFactor = f;
    Commit();
}

void CListener3D::SetDeferred(ULONG ulDeferred)
{
    m_ulPrevDeferred = m_ulDeferred;
    m_ulDeferred = ulDeferred;
    if (m_ulPrevDeferred && !ulDeferred)
    {
        Apply();
        if (m_pEngine)
        {
            m_pEngine->UpdateListenerBuffers(m_ulId);
        }
        // The bound buffers have seen the changes (as after a commit).
        m_ulChanges = 0;
    }
}

void CListener3D::Commit()
{
    if (m_ulDeferred)
    {
        return;
    }
    Apply();
    if (m_pEngine)
    {
        m_pEngine->UpdateListenerBuffers(m_ulId);
    }
    m_ulChanges = 0;
}

void CListener3D::Apply()
{
    if (!Same(m_Set.vPosition, m_Applied.vPosition))
    {
        m_Applied.vPosition = m_Set.vPosition;
        m_ulChanges |= CHANGE_LISTENER_POSITION;
    }
    if (!Same(m_Set.vVelocity, m_Applied.vVelocity))
    {
        m_Applied.vVelocity = m_Set.vVelocity;
        m_ulChanges |= CHANGE_DOPPLER;
    }
    if (!Same(m_Set.vOrientFront, m_Applied.vOrientFront))
    {
        m_Applied.vOrientFront = m_Set.vOrientFront;
        m_ulChanges |= CHANGE_LISTENER_ORIENTATION;
    }
    if (!Same(m_Set.vOrientTop, m_Applied.vOrientTop))
    {
        m_Applied.vOrientTop = m_Set.vOrientTop;
        m_ulChanges |= CHANGE_LISTENER_ORIENTATION;
    }
    if (m_Set.flDistanceFactor != m_Applied.flDistanceFactor)
    {
        m_Applied.flDistanceFactor = m_Set.flDistanceFactor;
        m_ulChanges |= CHANGE_DOPPLER;
    }
    if (m_Set.flRolloffFactor != m_Applied.flRolloffFactor)
    {
        m_Applied.flRolloffFactor = m_Set.flRolloffFactor;
        m_ulChanges |= CHANGE_LISTENER_ROLLOFF;
    }
    if (m_Set.flDopplerFactor != m_Applied.flDopplerFactor)
    {
        m_Applied.flDopplerFactor = m_Set.flDopplerFactor;
        m_ulChanges |= CHANGE_DOPPLER;
    }
    if (m_ulChanges & CHANGE_RIGHT_VECTOR)
    {
        m_Right = Cross(m_Applied.vOrientTop, m_Applied.vOrientFront);
    }
}

// ---------------------------------------------------------------------------------------------------------
// CSource3D

void CSource3D::Init(ULONG ulNearField)
{
    DefaultBufferRecord(&m_Applied);
    DefaultBufferRecord(&m_Set);
    m_Applied.dwMode = DS3DMODE_HEADRELATIVE; // the first update sees a mode change
    m_Direction = m_Components = Vec(0, 0, 0);
    m_dDistance = 0.0;
    m_fAzimuth = m_fElevation = 0.0f;
    m_fDistanceAttenuation = m_fConeAttenuation = 0.0f;
    m_fLinearGain = 1.0f;
    m_fConeAngle = 0.0f;
    m_ulConeAngleStale = 0;
    m_lAzimuthIndex = m_lElevationIndex = 0;
    m_ul3DGain = 0xFFFF;
    m_ulNearGain = m_ulFarGain = m_ulDoppler = m_ulFront = 0x10000;
    m_ulRear = 0;
    m_aBox[0] = m_aBox[1] = Vec(0, 0, 0);
    m_ExtentFront = Vec(0, 0, 1);
    m_ExtentTop = Vec(0, 1, 0);
    m_ExtentRight = Vec(1, 0, 0);
    m_ulNearField = ulNearField;
    m_ulExtentChanged = 0;
    NoteBox();
    m_ConeFrom = m_ConeUnit = Vec(0, 0, 0);
    m_fPanningDistance = 0.0f;
    m_ulPanningKept = 0;
}

void CSource3D::NoteBox()
{
    const float* pBox = &m_aBox[0].x;
    BOOL bBox = FALSE;
    for (ULONG i = 0; i < 6; i++)
    {
        bBox = bBox || pBox[i] != 0.0f;
    }
    m_ulBoxSet = bBox;
}

void CSource3D::SetOrientation(const D3DVECTOR& frontIn, const D3DVECTOR& topIn)
{
    D3DVECTOR front = NearZero(frontIn) ? Vec(0, 0.01f, 0) : frontIn;
    D3DVECTOR top = NearZero(topIn) ? Vec(0, 0, 0.01f) : topIn;
    front = Unit(front);
    top = Unit(top);
    if (fabsf(front.x - top.x) < 0.0001f && fabsf(front.y - top.y) < 0.0001f &&
        fabsf(front.z - top.z) < 0.0001f)
    {
        front.y -= 0.01f;
        top.z += 0.01f;
    }
    D3DVECTOR right = Unit(Cross(top, front));
    top = Unit(Cross(front, right));
    m_ExtentFront = Unit(front);
    m_ExtentTop = top;
    m_ExtentRight = right;
    m_ulExtentChanged = 1;
}

void CSource3D::SetExtent(const SOURCE_EXTENT& e)
{
    m_aBox[0] = e.box[0];
    m_aBox[1] = e.box[1];
    NoteBox();
    m_ulNearField = e.ulNearField;
    SetOrientation(e.front, e.top);
}

void CSource3D::SetExtentBox(const D3DVECTOR* pBox)
{
    m_aBox[0] = pBox[0];
    m_aBox[1] = pBox[1];
    NoteBox();
    m_ulExtentChanged = 1;
}

void CSource3D::GetExtentBox(D3DVECTOR* pBox) const
{
    pBox[0] = m_aBox[0];
    pBox[1] = m_aBox[1];
}

void CSource3D::GetExtentOrientation(D3DVECTOR* pFront, D3DVECTOR* pTop) const
{
    *pFront = m_ExtentFront;
    *pTop = m_ExtentTop;
}

void CSource3D::GetExtent(SOURCE_EXTENT* pExtent) const
{
    GetExtentBox(pExtent->box);
    GetExtentOrientation(&pExtent->front, &pExtent->top);
    pExtent->ulNearField = m_ulNearField;
}

// The box is around the source position in the frame (right, top, front) of the extent orientation.
void CSource3D::DirectionFromExtent(const DS3DLISTENER& L, const D3DVECTOR& right, float w)
{
    D3DVECTOR rel = Sub(L.vPosition, m_Applied.vPosition);
    float afListener[3] = {Dot(rel, m_ExtentRight), Dot(rel, m_ExtentTop), Dot(rel, m_ExtentFront)};
    const float* pA = &m_aBox[0].x;
    const float* pB = &m_aBox[1].x;
    float flOffset2 = 0.0f;
    for (ULONG i = 0; i < 3; i++)
    {
        float lo = pA[i] < pB[i] ? pA[i] : pB[i];
        float hi = pA[i] < pB[i] ? pB[i] : pA[i];
        float d = afListener[i] < lo ? lo - afListener[i] : afListener[i] > hi ? afListener[i] - hi : 0.0f;
        flOffset2 += d * d;
    }
    float flBoxDistance = sqrtf(flOffset2);
    // The lateral span: the box corners on the listener's right axis, relative to the source.
    float flMin = 0.0f;
    float flMax = 0.0f;
    D3DVECTOR unitRight = Unit(right);
    for (ULONG c = 0; c < 8; c++)
    {
        D3DVECTOR corner = Add(
            Add(Scale(m_ExtentRight, (c & 1) ? pB[0] : pA[0]), Scale(m_ExtentTop, (c & 2) ? pB[1] : pA[1])),
            Scale(m_ExtentFront, (c & 4) ? pB[2] : pA[2]));
        float flLateral = Dot(corner, unitRight);
        flMin = c == 0 || flLateral < flMin ? flLateral : flMin;
        flMax = c == 0 || flLateral > flMax ? flLateral : flMax;
    }
    float flEdge0;
    float flEdge1;
    if (flBoxDistance > 0.0f)
    {
        flEdge0 = 45.0f * flMax / flBoxDistance;
        flEdge1 = 45.0f * flMin / flBoxDistance;
        flEdge0 = flEdge0 > 90.0f ? 90.0f : flEdge0 < -90.0f ? -90.0f : flEdge0;
        flEdge1 = flEdge1 > 90.0f ? 90.0f : flEdge1 < -90.0f ? -90.0f : flEdge1;
    }
    else
    {
        flEdge0 = -90.0f;
        flEdge1 = 90.0f;
    }
    float flAzimuth0 = WrapDegrees(m_fAzimuth - flEdge0);
    float flAzimuth1 = WrapDegrees(m_fAzimuth - flEdge1);
    float flAzimuth = m_fAzimuth;
    if (fabsf(WrapDegrees(flAzimuth0 - flAzimuth1)) >= 4.0f)
    {
        flAzimuth = fabsf(flMax) >= fabsf(flMin) ? flAzimuth0 : flAzimuth1;
    }
    QuantizeDirection(flAzimuth, m_fElevation, &m_lAzimuthIndex, &m_lElevationIndex);
    FrontRearSplit(flAzimuth, m_fElevation, w, &m_ulFront, &m_ulRear);
}

// The changed groups of the set record into the applied record, their change flags into *pulFlags. FALSE
// while the source stays disabled.
BOOL CSource3D::ApplySetRecord(const DS3DLISTENER& listener, ULONG* pulFlags)
{
    ULONG ulFlags = 0;
    BOOL bEnteringDisable = FALSE;
    if (m_Set.dwMode != m_Applied.dwMode)
    {
        m_Applied.dwMode = m_Set.dwMode;
        ulFlags |= m_Set.dwMode == DS3DMODE_NORMAL ? CHANGE_SOURCE_MODE_NORMAL : CHANGE_SOURCE_MODE_OTHER;
        if (m_Set.dwMode == DS3DMODE_DISABLE)
        {
            // The source moves into the listener (centred, no distance, no Doppler) for this one update.
            // Only the applied record: the position the caller set comes back with the normal mode.
            m_Applied.vPosition = listener.vPosition;
            m_Applied.vVelocity = listener.vVelocity;
            bEnteringDisable = TRUE;
        }
    }
    else if (m_Applied.dwMode == DS3DMODE_DISABLE)
    {
        return FALSE;
    }
    if (!bEnteringDisable && !Same(m_Set.vPosition, m_Applied.vPosition))
    {
        m_Applied.vPosition = m_Set.vPosition;
        ulFlags |= CHANGE_SOURCE_POSITION;
    }
    if (!bEnteringDisable && !Same(m_Set.vVelocity, m_Applied.vVelocity))
    {
        m_Applied.vVelocity = m_Set.vVelocity;
        ulFlags |= CHANGE_DOPPLER;
    }
    if (m_Set.dwInsideConeAngle != m_Applied.dwInsideConeAngle ||
        m_Set.dwOutsideConeAngle != m_Applied.dwOutsideConeAngle)
    {
        m_Applied.dwInsideConeAngle = m_Set.dwInsideConeAngle;
        m_Applied.dwOutsideConeAngle = m_Set.dwOutsideConeAngle;
        ulFlags |= CHANGE_SOURCE_CONE;
    }
    if (!Same(m_Set.vConeOrientation, m_Applied.vConeOrientation))
    {
        m_Applied.vConeOrientation = m_Set.vConeOrientation;
        ulFlags |= CHANGE_SOURCE_CONE_ORIENTATION;
    }
    if (m_Set.lConeOutsideVolume != m_Applied.lConeOutsideVolume)
    {
        m_Applied.lConeOutsideVolume = m_Set.lConeOutsideVolume;
        ulFlags |= CHANGE_SOURCE_CONE;
    }
    if (m_Set.flMinDistance != m_Applied.flMinDistance || m_Set.flMaxDistance != m_Applied.flMaxDistance)
    {
        m_Applied.flMinDistance = m_Set.flMinDistance;
        m_Applied.flMaxDistance = m_Set.flMaxDistance;
        ulFlags |= CHANGE_SOURCE_DISTANCES;
    }
    *pulFlags = ulFlags;
    return TRUE;
}

void CSource3D::UpdateDirection(const DS3DLISTENER& L)
{
    D3DVECTOR rel = Sub(m_Applied.vPosition, L.vPosition);
    m_dDistance = NormalizeVector(rel.x, rel.y, rel.z, &m_Direction.x);
}

// Components on the listener's axes and the angles (octant approximation of the arctangent).
void CSource3D::UpdateAngles(const LISTENER3D_VIEW& view)
{
    const DS3DLISTENER& L = *view.pRecord;
    float r = Dot(m_Direction, view.right);
    float f = Dot(m_Direction, L.vOrientFront);
    float u = Dot(m_Direction, L.vOrientTop);
    m_Components = Vec(r, 0.0f, f);
    if (m_dDistance == 0.0)
    {
        m_fAzimuth = m_fElevation = 0.0f;
    }
    else
    {
        float h = sqrtf(f * f + r * r);
        float au = fabsf(u);
        float e = au == 0.0f ? 0.0f : OctantAngle(au, h);
        // The choices by the signs and by the larger component are masks: they change from source to source.
        const __m128 zero = _mm_setzero_ps();
        const __m128 vu = _mm_set_ss(u);
        const __m128 vr = _mm_set_ss(r);
        const __m128 vf = _mm_set_ss(f);
        m_fElevation = _mm_cvtss_f32(Pick(_mm_cmplt_ss(vu, zero), _mm_set_ss(-e), _mm_set_ss(e)));
        const __m128 ar = _mm_set_ss(fabsf(r));
        const __m128 af = _mm_set_ss(fabsf(f));
        // af > ar: ar / af * 45, else 90 - af / ar * 45 (one division, the same operands); 0 when both are 0
        // (divided by 1 then, so no flag comes up).
        const __m128 frontMore = _mm_cmpgt_ss(af, ar);
        const __m128 both0 = _mm_and_ps(_mm_cmpeq_ss(ar, zero), _mm_cmpeq_ss(af, zero));
        const __m128 den = Pick(both0, _mm_set_ss(1.0f), Pick(frontMore, af, ar));
        const __m128 q = _mm_mul_ss(_mm_div_ss(Pick(frontMore, ar, af), den), _mm_set_ss(45.0f));
        __m128 a = _mm_andnot_ps(both0, Pick(frontMore, q, _mm_sub_ss(_mm_set_ss(90.0f), q)));
        a = Pick(_mm_cmplt_ss(vf, zero), _mm_sub_ss(_mm_set_ss(180.0f), a), a);
        a = Pick(_mm_cmplt_ss(vr, zero), _mm_xor_ps(a, _mm_set_ss(-0.0f)), a);
        m_fAzimuth = _mm_cvtss_f32(Pick(_mm_cmpeq_ss(a, _mm_set_ss(-180.0f)), _mm_set_ss(180.0f), a));
    }
}

// A zero orientation has no cone. Its inputs (the orientation, the direction and the distance) change only
// with the cone angle's change flag, so the angle made at a later read is the one the update would have made.
void CSource3D::UpdateConeAngle()
{
    m_ulConeAngleStale = 0;
    D3DVECTOR o = m_Applied.vConeOrientation;
    if (NearZero(o) || m_dDistance == 0.0)
    {
        m_fConeAngle = 0.0f;
    }
    else
    {
        // The unit orientation is kept until the orientation's bits change.
        if (memcmp(&o, &m_ConeFrom, sizeof(o)) != 0)
        {
            m_ConeFrom = o;
            m_ConeUnit = Unit(o);
        }
        o = m_ConeUnit;
        float s = Length(Add(o, m_Direction));
        float t = Length(Sub(o, m_Direction));
        // 0 when the source faces the listener, 360 when it faces away.
        m_fConeAngle = s < t ? s / t * 180.0f : (90.0f - t / s * 45.0f) * 4.0f;
    }
}

void CSource3D::UpdateConeAttenuation()
{
    // An inside angle of 360 holds every angle the cone can make: 0..360 whenever the distance is finite
    // (a unit direction; an infinite one may make the angle NaN, so it is made then).
    if (m_Applied.dwInsideConeAngle == 360 && m_dDistance <= FLT_MAX)
    {
        m_fConeAttenuation = 0.0f;
        return;
    }
    const float flAngle = ConeAngle();
    float flInside = static_cast<float>(m_Applied.dwInsideConeAngle);
    float flOutside = static_cast<float>(m_Applied.dwOutsideConeAngle);
    float flVolume = static_cast<float>(m_Applied.lConeOutsideVolume);
    if (flAngle <= flInside)
    {
        m_fConeAttenuation = 0.0f;
    }
    else if (flAngle >= flOutside)
    {
        m_fConeAttenuation = flVolume;
    }
    else
    {
        m_fConeAttenuation = (flAngle - flInside) / (flOutside - flInside) * flVolume;
    }
}

// 0..10.
void CSource3D::UpdateDoppler(const DS3DLISTENER& L)
{
    D3DVECTOR v = Sub(m_Applied.vVelocity, L.vVelocity);
    float flDoppler = 1.0f - Dot(v, m_Direction) * L.flDopplerFactor * L.flDistanceFactor * 0.0029239766f;
    flDoppler = flDoppler > 10.0f ? 10.0f : flDoppler;
    flDoppler = flDoppler > 0.0f ? flDoppler : 0.0f; // also NaN
    m_ulDoppler = static_cast<ULONG>(flDoppler * 65536.0f);
}

// Direction indices and front and rear factors, from the source direction or the extent box.
void CSource3D::UpdatePanning(const LISTENER3D_VIEW& view, float w)
{
    if (!m_ulBoxSet)
    {
        QuantizeDirection(m_fAzimuth, m_fElevation, &m_lAzimuthIndex, &m_lElevationIndex);
        FrontRearSplit(m_fAzimuth, m_fElevation, w, &m_ulFront, &m_ulRear);
    }
    else
    {
        DirectionFromExtent(*view.pRecord, view.right, w);
    }
}

void CSource3D::UpdateDistanceAttenuation(const DS3DLISTENER& L, float fScale)
{
    float flMin = m_Applied.flMinDistance;
    float flMax = m_Applied.flMaxDistance;
    float flDistance = static_cast<float>(m_dDistance);
    if (!(flMin < flDistance) || !(flMin < flMax) || !(flMin > 0.0f))
    {
        m_fDistanceAttenuation = 0.0f;
    }
    else
    {
        float R = fScale * L.flRolloffFactor;
        R = R > 0.0f ? R : 0.0f;
        float d = flDistance < flMax ? flDistance : flMax;
        // d / 1 is d: the usual minimum distance spares the division its latency before the logarithm.
        float flRatio = flMin == 1.0f ? d : d / flMin;
        m_fDistanceAttenuation = -2000.0f * log10f(R * (flRatio - 1.0f) + 1.0f);
    }
}

void CSource3D::UpdateLevel()
{
    float g = Pow10((m_fConeAttenuation + m_fDistanceAttenuation) * 0.0005f);
    m_fLinearGain = g > 0.0f ? g : 0.0f;
    float flGain = m_fLinearGain * 65535.0f;
    m_ul3DGain = flGain >= 65535.0f ? 0xFFFF : static_cast<ULONG>(flGain);
}

void CSource3D::UpdateNearField(float w)
{
    // Kept in the order given: NearFieldGains already orders them by side (left ear first), and
    // DirectionGainLookup gives the louder level to the left ear when the second is the smaller.
    LONG lAzimuth = static_cast<LONG>(m_fAzimuth);
    lAzimuth -= lAzimuth % 3;
    NearFieldGains(w, lAzimuth, m_lElevationIndex, m_ulNearField, &m_ulNearGain, &m_ulFarGain);
}

ULONG CSource3D::Update(const LISTENER3D_VIEW& given, float fScale)
{
    ULONG ulFlags = 0;
    if (!ApplySetRecord(*given.pRecord, &ulFlags))
    {
        return 0;
    }
    const LISTENER3D_VIEW& view = m_Applied.dwMode == DS3DMODE_HEADRELATIVE ? HeadListener() : given;
    const DS3DLISTENER& L = *view.pRecord;
    ulFlags |= view.ulChanges;
    if (!ulFlags && !m_ulExtentChanged)
    {
        return 0;
    }
    if (ulFlags & CHANGE_DISTANCE)
    {
        UpdateDirection(L);
    }
    if (ulFlags & CHANGE_ANGLES)
    {
        UpdateAngles(view);
    }
    if (ulFlags & CHANGE_CONE_ANGLE)
    {
        m_ulConeAngleStale = 1;
    }
    if (ulFlags & CHANGE_CONE_ATTENUATION)
    {
        UpdateConeAttenuation();
    }
    if (ulFlags & CHANGE_DOPPLER)
    {
        UpdateDoppler(L);
    }
    if ((ulFlags & (CHANGE_ANGLES | CHANGE_DISTANCE_ATTENUATION | CHANGE_LEVEL | CHANGE_DOPPLER)) ||
        m_ulExtentChanged)
    {
        const float w = static_cast<float>(m_dDistance) * L.flDistanceFactor;
        // Without a box the panning and the near-field gains are functions of the angles (changed only with
        // their flag), w and the near-field strength (a change of which marks the extent changed): with
        // neither changed and w of the same bits they hold their values.
        const BOOL bKept = !(ulFlags & CHANGE_ANGLES) && m_ulPanningKept && !m_ulExtentChanged &&
                           memcmp(&w, &m_fPanningDistance, sizeof(w)) == 0;
        if (!bKept)
        {
            UpdatePanning(view, w);
            m_fPanningDistance = w;
            m_ulPanningKept = !m_ulBoxSet;
        }
        if (ulFlags & CHANGE_DISTANCE_ATTENUATION)
        {
            UpdateDistanceAttenuation(L, fScale);
        }
        if (ulFlags & CHANGE_LEVEL)
        {
            UpdateLevel();
        }
        if (m_ulNearField && !bKept)
        {
            UpdateNearField(w);
        }
    }
    m_ulExtentChanged = 0;
    return ulFlags ? ulFlags : 1;
}
