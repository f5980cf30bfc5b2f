// The DirectSound driver property-set interface and the published DirectSound 3D records and property ids.
#pragma once

#include "ksmedia.h"

// Declares the interface through which DirectSound properties are read, written and queried, with
// the identifiers and records that travel through it. A request names its property by set and
// number in a DSPROPERTY, while parameters and data go in separate buffers with their own byte
// counts. The layouts are a binary contract, so compile-time checks pin the record sizes.
DEFINE_GUID(IID_IDsDriverPropertySet, 0xF6F2E8E0, 0xD842, 0x11D0, 0x8F, 0x75, 0x00, 0xC0, 0x4F, 0xC2, 0x8A,
            0xCA);

// The DirectSound property sets (as DirectSound names them; the kernel-streaming sets differ).
DEFINE_GUID(DSPROPSETID_DirectSound3DListener, 0x6D047B40, 0x7AF9, 0x11D0, 0x92, 0x94, 0x44, 0x45, 0x53, 0x54,
            0x00, 0x00);
// Differs from the listener set only in the last digit of the first field, 41 against 40.
DEFINE_GUID(DSPROPSETID_DirectSound3DBuffer, 0x6D047B41, 0x7AF9, 0x11D0, 0x92, 0x94, 0x44, 0x45, 0x53, 0x54,
            0x00, 0x00);

typedef struct
{
    GUID Set;
    ULONG Id;
    ULONG Flags;
    ULONG InstanceId;
} DSPROPERTY, *PDSPROPERTY;
// 16 bytes of GUID and three ULONGs of 4 make 28, with no padding.
static_assert(sizeof(DSPROPERTY) == 28, "DSPROPERTY is 28 bytes");

// Bits that can be combined: 3 means both reading and writing.
#define DSPROPERTY_SUPPORT_GET 0x00000001
#define DSPROPERTY_SUPPORT_SET 0x00000002

// The order of the methods fixes their slots after the three of IUnknown; reordering or inserting
// one breaks callers already built against it.
struct IDsDriverPropertySet : public IUnknown
{
    virtual HRESULT Get(PDSPROPERTY pDsProperty, PVOID pPropertyParams, ULONG cbPropertyParams,
                        PVOID pPropertyData, ULONG cbPropertyData, PULONG pcbReturnedData) = 0;
    virtual HRESULT Set(PDSPROPERTY pDsProperty, PVOID pPropertyParams, ULONG cbPropertyParams,
                        PVOID pPropertyData, ULONG cbPropertyData) = 0;
    // Support is asked by set and number alone, without a DSPROPERTY or instance.
    virtual HRESULT QuerySupport(REFGUID PropertySetId, ULONG PropertyId, PULONG pSupport) = 0;
};
typedef IDsDriverPropertySet* PIDSDRIVERPROPERTYSET;

typedef struct
{
    float x;
    float y;
    float z;
} D3DVECTOR;

// The published 3D records: 64 bytes each, beginning with their size.
typedef struct
{
    ULONG dwSize;
    D3DVECTOR vPosition;
    D3DVECTOR vVelocity;
    ULONG dwInsideConeAngle;
    ULONG dwOutsideConeAngle;
    D3DVECTOR vConeOrientation;
    LONG lConeOutsideVolume;
    float flMinDistance;
    float flMaxDistance;
    ULONG dwMode; // 0 normal, 1 head-relative, 2 disabled
} DS3DBUFFER, *PDS3DBUFFER;
// Seven single fields before the mode, mode included as 4 bytes, and three vectors of 12 bytes
// give 28 + 36 = 64.
static_assert(sizeof(DS3DBUFFER) == 64, "DS3DBUFFER is 64 bytes");

typedef struct
{
    ULONG dwSize;
    D3DVECTOR vPosition;
    D3DVECTOR vVelocity;
    D3DVECTOR vOrientFront;
    D3DVECTOR vOrientTop;
    float flDistanceFactor;
    float flRolloffFactor;
    float flDopplerFactor;
} DS3DLISTENER, *PDS3DLISTENER;
// Four 4-byte fields and four 12-byte vectors also give 64, so size alone cannot tell this record
// from DS3DBUFFER.
static_assert(sizeof(DS3DLISTENER) == 64, "DS3DLISTENER is 64 bytes");

#define DS3DMODE_NORMAL 0
#define DS3DMODE_HEADRELATIVE 1
#define DS3DMODE_DISABLE 2

typedef enum
{
    // Numbered from 0 by position, so new entries may only go at the end.
    DSPROPERTY_DIRECTSOUND3DBUFFER_ALL,
    DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
    DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY,
    DSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES,
    DSPROPERTY_DIRECTSOUND3DBUFFER_CONEORIENTATION,
    DSPROPERTY_DIRECTSOUND3DBUFFER_CONEOUTSIDEVOLUME,
    DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
    DSPROPERTY_DIRECTSOUND3DBUFFER_MAXDISTANCE,
    DSPROPERTY_DIRECTSOUND3DBUFFER_MODE
} DSPROPERTY_DIRECTSOUND3DBUFFER;

typedef enum
{
    DSPROPERTY_DIRECTSOUND3DLISTENER_ALL,
    DSPROPERTY_DIRECTSOUND3DLISTENER_POSITION,
    DSPROPERTY_DIRECTSOUND3DLISTENER_VELOCITY,
    // The same number means something else in each set: 3 is the orientation here but the cone
    // angles for a buffer, so the set must be checked with the id.
    DSPROPERTY_DIRECTSOUND3DLISTENER_ORIENTATION,
    DSPROPERTY_DIRECTSOUND3DLISTENER_DISTANCEFACTOR,
    DSPROPERTY_DIRECTSOUND3DLISTENER_ROLLOFFFACTOR,
    DSPROPERTY_DIRECTSOUND3DLISTENER_DOPPLERFACTOR,
    DSPROPERTY_DIRECTSOUND3DLISTENER_BATCH,
    DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION
} DSPROPERTY_DIRECTSOUND3DLISTENER;
