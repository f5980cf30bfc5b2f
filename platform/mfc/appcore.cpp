// CWinApp and the framework's entry.
#include "afxwin.h"

namespace
{
// Starts the program and pumps its messages around one application object. The first CWinApp
// constructed registers itself in this pointer, so it must exist before AfxWinMain runs.
// AfxWinMain stores the start parameters in it, calls InitInstance and, if that succeeds, enters
// Run. The accessor functions read the same pointer and cope with null.
CWinApp* g_pApp = nullptr;
}

CWinApp* AFXAPI AfxGetApp()
{
    return g_pApp;
}

HINSTANCE AFXAPI AfxGetInstanceHandle()
{
    return (g_pApp && g_pApp->m_hInstance) ? g_pApp->m_hInstance : GetModuleHandleA(nullptr);
}

HINSTANCE AFXAPI AfxGetResourceHandle()
{
    return AfxGetInstanceHandle();
}

CWnd* AFXAPI AfxGetMainWnd()
{
    return g_pApp ? g_pApp->m_pMainWnd : nullptr;
}

CWinApp::CWinApp(LPCSTR pszAppName)
{
    if (pszAppName)
    {
        m_strAppName = pszAppName;
    }
    else
    {
        // The program file's base name, as the framework names an application by default.
        char path[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        // A result equal to the buffer size means the path was cut off; the name then stays empty.
        std::string name(path, n < sizeof path ? n : 0);
        const size_t slash = name.find_last_of("\\/");
        if (slash != std::string::npos)
        {
            name.erase(0, slash + 1);
        }
        // The folder is already gone, so a dot in it cannot match: C:\v1.2\tool.exe gives tool.
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos)
        {
            name.erase(dot);
        }
        m_strAppName = name;
    }
    // Points into m_strAppName, so changing that string later can leave this pointer dangling.
    m_pszAppName = m_strAppName.c_str();
    if (!g_pApp)
    {
        g_pApp = this;
    }
}

CWinApp::~CWinApp()
{
    if (g_pApp == this)
    {
        g_pApp = nullptr;
    }
}

int CWinApp::Run()
{
    MSG msg;
    for (;;)
    {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)
        {
            break;
        }
        // Dialog keys such as Tab are handled here; a message consumed this way must not be
        // dispatched again.
        if (m_pMainWnd && m_pMainWnd->m_hWnd && IsDialogMessageA(m_pMainWnd->m_hWnd, &msg))
        {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (msg.message == WM_QUIT)
    {
        m_nExitCode = int(msg.wParam);
    }
    return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return ::LoadIconA(m_hInstance ? m_hInstance : GetModuleHandleA(nullptr), MAKEINTRESOURCEA(nIDResource));
}

int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpCmdLine, int nCmdShow)
{
    CWinApp* app = AfxGetApp();
    if (!app)
    {
        return -1;
    }
    app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    if (!app->InitInstance())
    {
        return app->ExitInstance();
    }
    return app->Run();
}
