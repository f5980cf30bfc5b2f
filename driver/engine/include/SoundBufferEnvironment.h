// What a sound buffer drives of the environment chain: its per-source environment block (levels and the
// send link) and its environment send (the reverb feed of one buffer). The environment model and the
// reverb provide the objects; until they exist a buffer has neither and plays dry.
#pragma once

#include "EngineCom.h"

// The environment models of the per-source block.
enum : ULONG
{
    SOURCE_ENV_EAX1 = 1,
    SOURCE_ENV_I3DL2 = 2,
    SOURCE_ENV_EAX2 = 8,
};

struct IAudioNode;

// One buffer's feed of the reverb. The creator gets the reference that Reset gives.
struct IEnvironmentSend
{
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // Rate, block frames and input channels; FALSE when the send's blocks cannot be allocated.
    virtual BOOL Init(ULONG ulRate, ULONG ulBlockFrames, ULONG ulChannels) = 0;
    virtual void Enable() = 0;
    virtual void Disable() = 0;
    // The node the environment bus reads (its link becomes the node's sink).
    virtual IAudioNode* Node() = 0;
    // 1 when the node writes 32-bit integer samples (the fixed-point variant).
    virtual ULONG IntegerOutput() const = 0;
    // One block of the source: the direct path filtered in place in pDry, the room path into the send.
    virtual void SetSourceParameters(void* pDry, const void* pInput, ULONG ulFrames) = 0;
    // What the source environment's commit hands over: the room gain (0..1) with the source direction
    // {x, y, z}, the per-side levels (0x7FFF = half), and the direct and room HF damping (mB at a
    // reference frequency).
    virtual void SetLevelAndDirection(float flLevel, const float* pDirection) = 0;
    virtual void SetLevelPair(ULONG ulLeft, ULONG ulRight) = 0;
    virtual void SetDirectFilter(LONG lLevel, LONG lHfLevel, float flReferenceHz) = 0;
    virtual void SetRoomFilter(LONG lLevel, LONG lHfLevel, float flReferenceHz) = 0;
};

class CSourceEnvironment;

// The per-source environment record of a buffer (direct, room, obstruction and occlusion levels).
struct CSourceEnvironmentBase
{
    // The engine's own record (the property sets reach its values), or null.
    virtual CSourceEnvironment* Record() { return nullptr; }
    // What the per-source 3D update hands over: the distance (0 for a negative one, nothing stored), the
    // send direction (3 floats), the cone factor (0..1).
    virtual ULONG SetDistance(float) { return 1; }
    virtual void SetDirection(const float*) {}
    virtual void SetConeFactor(float) {}
    // Changes not yet handed to the send.
    virtual ULONG HasChanges() const { return 0; }
    // Evaluates and hands the levels to the send.
    virtual void Commit() {}
    // The evaluated direct-path level (mB).
    virtual LONG DirectLevel() const { return 0; }
    // 1 EAX 1.0, 2 I3DL2, 8 EAX 2.0.
    virtual ULONG Model() const = 0;
    // The defaults of a model.
    virtual void ResetToModel(ULONG ulModel) = 0;
    // The buffer's two levels (0xFFFF = unity) as the send levels.
    virtual void SetSendLevels(ULONG ulLeft, ULONG ulRight) = 0;
    // The send that the record's evaluation feeds, or null.
    virtual void LinkSend(IEnvironmentSend* pSend) = 0;
    virtual void Destroy() = 0;
};
