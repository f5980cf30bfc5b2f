// CRaisedIrql: raises to DISPATCH_LEVEL for its scope when the caller runs below it, as for a call that the
// timer otherwise makes at DISPATCH_LEVEL.
#pragma once

#include <ntddk.h>

class CRaisedIrql
{
  public:
    CRaisedIrql()
    {
        m_Old = KeGetCurrentIrql();
        m_bRaised = m_Old < DISPATCH_LEVEL;
        if (m_bRaised)
        {
            KeRaiseIrql(DISPATCH_LEVEL, &m_Old);
        }
    }
    ~CRaisedIrql()
    {
        if (m_bRaised)
        {
            KeLowerIrql(m_Old);
        }
    }
    CRaisedIrql(const CRaisedIrql&) = delete;
    CRaisedIrql& operator=(const CRaisedIrql&) = delete;

  private:
    KIRQL m_Old;
    BOOLEAN m_bRaised;
};
