// The floating-point state saved for the life of a scope with the driver's save pair (the kernel's routine,
// or the driver's own on the systems that need it): the render pass around each block, and the engine paths
// outside it (graph configuration, voice, property and effect setters at PASSIVE_LEVEL) that run float
// arithmetic.
#pragma once

#include <ntddk.h>

#include "FloatingPointSave.h"

class CFloatSaveScope
{
  public:
    CFloatSaveScope() : m_bSaved(NT_SUCCESS(SaveFloatingPointState(&m_Save))) {}
    ~CFloatSaveScope()
    {
        if (m_bSaved)
        {
            // Restoring a save that succeeded cannot fail (out of order is the kernel's fault report).
            RestoreFloatingPointState(&m_Save);
        }
    }
    CFloatSaveScope(const CFloatSaveScope&) = delete;
    CFloatSaveScope& operator=(const CFloatSaveScope&) = delete;
    BOOL Saved() const { return m_bSaved; }

  private:
    FLOATING_POINT_SAVE_AREA m_Save;
    BOOL m_bSaved;
};
