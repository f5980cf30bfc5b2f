// A stand-in for the framework's host calls: message boxes are answered from a script and recorded,
// sleeps are recorded and return at once, and a restart is recorded instead of run.
#pragma once

#include "afxwin.h"

#include <string>
#include <vector>

struct RecordedMessageBox
{
    HWND hOwner;
    std::string text;
    std::string caption;
    UINT uType;
};

class CHostCallsFake
{
  public:
    // Installs itself for its lifetime (one at a time).
    CHostCallsFake();
    ~CHostCallsFake();
    CHostCallsFake(const CHostCallsFake&) = delete;
    CHostCallsFake& operator=(const CHostCallsFake&) = delete;

    // Answers for the next message boxes, in order; IDOK once they run out.
    void AnswerNext(int answer) { m_answers.push_back(answer); }

    std::vector<RecordedMessageBox> messageBoxes;
    std::vector<DWORD> sleeps;
    std::vector<UINT> exitWindowsFlags;

  private:
    static int WINAPI MessageBoxFake(HWND, LPCSTR, LPCSTR, UINT);
    static void WINAPI SleepFake(DWORD);
    static BOOL WINAPI ExitWindowsFake(UINT, DWORD);

    std::vector<int> m_answers;
    size_t m_nextAnswer = 0;
    const AFX_HOST_CALLS* m_pPrevious = nullptr;
    static CHostCallsFake* s_pCurrent;
};
