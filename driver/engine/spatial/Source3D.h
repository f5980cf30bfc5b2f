// DirectSound 3D state: the listener records (with their deferred mode) and the per-source record with the
// update that turns source and listener into direction indices, gains and a Doppler factor.
#pragma once

#include <math.h>

#include <dsdriver.h>

#include "EngineCom.h"

class CSoundEngine;

// Change groups of the listener and source records, consumed by CSource3D::Update.
enum : ULONG
{
    CHANGE_RIGHT_VECTOR = 0x1,
    CHANGE_DISTANCE = 0x2,
    CHANGE_ANGLES = 0x4,
    CHANGE_DISTANCE_ATTENUATION = 0x8,
    CHANGE_CONE_ANGLE = 0x20,
    CHANGE_CONE_ATTENUATION = 0x40,
    CHANGE_LEVEL = 0x80,
    CHANGE_DOPPLER = 0x100,
    CHANGE_LISTENER_POSITION = 0x1EE,
    CHANGE_LISTENER_ORIENTATION = 0x8D,
    CHANGE_LISTENER_ROLLOFF = 0x88,
    CHANGE_LISTENER_NEW = 0x1EF,
    CHANGE_SOURCE_POSITION = 0x1EE,
    CHANGE_SOURCE_CONE = 0xC0,
    CHANGE_SOURCE_CONE_ORIENTATION = 0xE0,
    CHANGE_SOURCE_DISTANCES = 0x88,
    CHANGE_SOURCE_MODE_NORMAL = 0x1EF,
    CHANGE_SOURCE_MODE_OTHER = 0x1EE,
};

inline constexpr ULONG kMaxListeners = 64;

// The DirectSound 3D listener defaults (both records of a new listener, and the head listener).
void DefaultListenerRecord(DS3DLISTENER* pRecord);
void DefaultBufferRecord(DS3DBUFFER* pRecord);

class CListener3D
{
  public:
    static CListener3D* Create(ULONG ulId, CSoundEngine* pEngine);
    static void Destroy(CListener3D* pListener);

    // Each setter stores into the set record and commits.
    void SetAll(const DS3DLISTENER& record);
    void SetPosition(const D3DVECTOR& v);
    void SetVelocity(const D3DVECTOR& v);
    void SetOrientation(const D3DVECTOR& front, const D3DVECTOR& top);
    void SetDistanceFactor(float f);
    void SetRolloffFactor(float f);
    void SetDopplerFactor(float f);
    // From set to clear: the apply step and the 3D update of the bound buffers.
    void SetDeferred(ULONG ulDeferred);
    // Nothing while deferred; else apply, update the bound buffers, clear the change flags.
    void Commit();
    // Copies each group that differs from the set record into the applied record and collects its bits.
    void Apply();

    const DS3DLISTENER& Applied() const { return m_Applied; }
    const DS3DLISTENER& SetRecord() const { return m_Set; }
    // Front, then top (as set).
    void GetOrientation(D3DVECTOR* pFront, D3DVECTOR* pTop) const
    {
        *pFront = m_Set.vOrientFront;
        *pTop = m_Set.vOrientTop;
    }
    const D3DVECTOR& Right() const { return m_Right; }
    ULONG Changes() const { return m_ulChanges; }
    ULONG Deferred() const { return m_ulDeferred; }

    CListener3D* m_pPrev;
    CListener3D* m_pNext;
    DS3DLISTENER m_Set;
    DS3DLISTENER m_Applied;
    ULONG m_ulDeferred;
    ULONG m_ulPrevDeferred;
    D3DVECTOR m_Right;
    ULONG m_ulSpare;
    ULONG m_ulId;
    CSoundEngine* m_pEngine;
    ULONG m_ulChanges;
};

// What the per-source update reads of a listener: its applied record, right vector and change flags.
struct LISTENER3D_VIEW
{
    const DS3DLISTENER* pRecord;
    D3DVECTOR right;
    ULONG ulChanges;
};

// The extent block of the source-extent property set.
#pragma pack(push, 4)
struct SOURCE_EXTENT
{
    D3DVECTOR box[2];
    D3DVECTOR front;
    D3DVECTOR top;
    ULONG ulNearField;
};
#pragma pack(pop)
static_assert(sizeof(SOURCE_EXTENT) == 52, "the extent block is 52 bytes");

class CSource3D
{
  public:
    void Init(ULONG ulNearField);
    // Recomputes what the change flags ask for; the flags handled (0: nothing changed). fScale is the
    // engine's source scale.
    ULONG Update(const LISTENER3D_VIEW& listener, float fScale);
    // Normalises and orthogonalises the extent orientation.
    void SetOrientation(const D3DVECTOR& front, const D3DVECTOR& top);
    void SetExtent(const SOURCE_EXTENT& extent);
    void SetExtentBox(const D3DVECTOR* pBox);
    void SetNearField(ULONG ulStrength)
    {
        m_ulNearField = ulStrength;
        m_ulExtentChanged = 1;
    }
    // The two corners; front then top.
    void GetExtentBox(D3DVECTOR* pBox) const;
    void GetExtentOrientation(D3DVECTOR* pFront, D3DVECTOR* pTop) const;
    void GetExtent(SOURCE_EXTENT* pExtent) const;
    // The angle between the cone orientation and the direction to the listener (0..360), made when first
    // read after the update that changed it (an omni cone's attenuation does not need it).
    float ConeAngle()
    {
        if (m_ulConeAngleStale)
        {
            UpdateConeAngle();
        }
        return m_fConeAngle;
    }

    DS3DBUFFER m_Applied;
    DS3DBUFFER m_Set;
    D3DVECTOR m_Direction;
    D3DVECTOR m_Components; // right component, 0, front component
    double m_dDistance;
    float m_fAzimuth;
    float m_fElevation;
    float m_fDistanceAttenuation; // mB
    float m_fConeAttenuation;     // mB
    float m_fLinearGain;
    float m_fConeAngle; // read through ConeAngle()
    LONG m_lAzimuthIndex;
    LONG m_lElevationIndex;
    ULONG m_ul3DGain;
    ULONG m_ulNearGain;
    ULONG m_ulFarGain;
    ULONG m_ulDoppler;
    ULONG m_ulFront;
    ULONG m_ulRear;
    D3DVECTOR m_aBox[2];
    D3DVECTOR m_ExtentFront;
    D3DVECTOR m_ExtentTop;
    ULONG m_ulNearField;
    D3DVECTOR m_ExtentRight;
    ULONG m_ulExtentChanged;
    ULONG m_ulBoxSet;     // a box coordinate is non-zero (kept by the box's writers)
    D3DVECTOR m_ConeFrom; // the cone orientation m_ConeUnit was made from
    D3DVECTOR m_ConeUnit;
    float m_fPanningDistance; // the scaled distance of the last panning
    ULONG m_ulPanningKept;    // the panning values hold for it and the angles (no box)
    ULONG m_ulConeAngleStale; // m_fConeAngle is to be made from the cone orientation and the direction

  private:
    void NoteBox();
    // The steps of Update, in order; each after the first runs when its change flag is set.
    BOOL ApplySetRecord(const DS3DLISTENER& listener, PULONG pulFlags);
    void UpdateDirection(const DS3DLISTENER& L);
    void UpdateAngles(const LISTENER3D_VIEW& view);
    void UpdateConeAngle();
    void UpdateConeAttenuation();
    void UpdateDoppler(const DS3DLISTENER& L);
    // With w the scaled distance: the panning, then the attenuation, level and near-field gains.
    void UpdatePanning(const LISTENER3D_VIEW& view, float w);
    void UpdateDistanceAttenuation(const DS3DLISTENER& L, float fScale);
    void UpdateLevel();
    void UpdateNearField(float w);
    void DirectionFromExtent(const DS3DLISTENER& L, const D3DVECTOR& right, float w);
};

// The head listener: at the origin facing +z with top +y (head-relative sources).
const LISTENER3D_VIEW& HeadListener();

inline BOOL FiniteFloat(float f)
{
    return isfinite(f) ? TRUE : FALSE;
}

// Checks of values that come from user mode: finite floats, and the 3D records' distances and factors.
BOOL FiniteVector(const D3DVECTOR& v);
BOOL ValidListenerRecord(const DS3DLISTENER& r);
BOOL ValidBufferRecord(const DS3DBUFFER& r);
// One DirectSound 3D buffer item (its bytes, as its Id lays them out): the record check of its fields. A
// record that holds only checked items stays valid when one of them is replaced.
BOOL ValidBufferItem(ULONG ulId, const void* pItem);
BOOL ValidDistance(float f); // finite and > 0
BOOL ValidFactor(float f);   // finite and >= 0
