/*
 * Swaps the framework's host calls for recording ones while an object lives. The calls carry no
 * context argument, so the static functions find their object through s_pCurrent.
 */
#include "HostCallsFake.h"

CHostCallsFake* CHostCallsFake::s_pCurrent = nullptr;

namespace
{
const AFX_HOST_CALLS kFakeCalls = {nullptr, nullptr, nullptr};
}

CHostCallsFake::CHostCallsFake()
{
    // Static because the framework is given a pointer to the table.
    static AFX_HOST_CALLS calls = kFakeCalls;
    calls.MessageBox = MessageBoxFake;
    calls.Sleep = SleepFake;
    calls.ExitWindowsEx = ExitWindowsFake;
    s_pCurrent = this;
    m_pPrevious = AfxSetHostCalls(&calls);
}

CHostCallsFake::~CHostCallsFake()
{
    // The earlier table goes back first, so no fake call can meet a null s_pCurrent.
    AfxSetHostCalls(m_pPrevious);
    s_pCurrent = nullptr;
}

int WINAPI CHostCallsFake::MessageBoxFake(HWND hOwner, LPCSTR text, LPCSTR caption, UINT type)
{
    CHostCallsFake* self = s_pCurrent;
    self->messageBoxes.push_back({hOwner, text ? text : "", caption ? caption : "", type});
    // With two answers queued, the third box gets IDOK.
    if (self->m_nextAnswer < self->m_answers.size())
    {
        return self->m_answers[self->m_nextAnswer++];
    }
    return IDOK;
}

void WINAPI CHostCallsFake::SleepFake(DWORD ms)
{
    s_pCurrent->sleeps.push_back(ms);
}

BOOL WINAPI CHostCallsFake::ExitWindowsFake(UINT flags, DWORD)
{
    s_pCurrent->exitWindowsFlags.push_back(flags);
    return TRUE;
}
