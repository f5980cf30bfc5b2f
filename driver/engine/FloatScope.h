// The floating-point state saved for the life of a scope, for engine paths outside the render pass (graph
// configuration, voice and property setters at PASSIVE_LEVEL) that run float arithmetic.
#pragma once

#include <ntddk.h>

class CFloatSaveScope
{
  public:
    CFloatSaveScope() : m_bSaved(NT_SUCCESS(KeSaveFloatingPointState(&m_Save))) {}
    ~CFloatSaveScope()
    {
        if (m_bSaved)
        {
            KeRestoreFloatingPointState(&m_Save);
        }
    }
    CFloatSaveScope(const CFloatSaveScope&) = delete;
    CFloatSaveScope& operator=(const CFloatSaveScope&) = delete;
    BOOL Saved() const { return m_bSaved; }

  private:
    KFLOATING_SAVE m_Save;
    BOOL m_bSaved;
};
