// The launcher's work step: reads its own program file, walks the payload chain, checks the device,
// writes and extracts the entries, copies the driver's settings file and runs the driver setup program.
#include <vector>

#include "PackageInstall.h"
#include "SetupLauncherApp.h"
#include "SetupProgressDlg.h"
#include "Win32Payload.h"

// Adapts ExtractZipArchive to MFC strings and shows its error text in a message box. Null
// arguments become empty strings, and an empty folder yields 0. Paths are appended to pWritten
// even when the result is 0, so files from a partly extracted archive can be found again.
UINT CSetupProgressDlg::ExtractZipToFolder(LPCSTR pszZipPath, LPCSTR pszFolder,
                                           std::vector<CString>* pWritten)
{
    std::vector<std::string> written;
    unsigned uCount = ExtractZipArchive(
        pszZipPath ? pszZipPath : "", pszFolder ? pszFolder : "",
        [](const std::string& strError) { AfxMessageBox(strError.c_str(), MB_OK); }, &written);
    if (pWritten)
    {
        for (const std::string& strPath : written)
            pWritten->push_back(CString(strPath));
    }
    return uCount;
}

// Runs the whole job in one call: prepare the work folder, load the program's own image, let
// InstallPayload process it through host callbacks, then run the driver setup and hand the main
// setup's path to the application. If the image cannot be read, the payload block is skipped and
// both setup paths stay empty, so no driver setup starts.
void CSetupProgressDlg::UnpackAndInstall()
{
    CSetupLauncherApp* pApp = GetSetupLauncherApp();
    CString strProductWord;
    strProductWord.LoadString(IDS_PRODUCT_NAME);
    CString strDeviceKind;
    strDeviceKind.LoadString(IDS_DEVICE_KIND);

    // Without a temporary folder the work folder would be relative: handled like an unreadable own file.
    const CString strTempFolder = GetTempFolder();
    const std::string strWorkFolder =
        strTempFolder.IsEmpty() ? std::string() : MakeWorkFolder(strTempFolder.Str());
    if (!strWorkFolder.empty() && GetFileAttributesA(strWorkFolder.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryA(strWorkFolder.c_str(), nullptr);

    SetWindowText("Setup");
    SetStatusString(IDS_INSTALL_BEGIN);

    char szWindowsFolder[MAX_PATH] = {};
    UINT uWindowsLength = GetWindowsDirectoryA(szWindowsFolder, sizeof(szWindowsFolder));
    // With too small a buffer the call returns the size it needs, not 0, so both cases must lead
    // to the fallback folder.
    if (uWindowsLength == 0 || uWindowsLength >= sizeof(szWindowsFolder))
        lstrcpyA(szWindowsFolder, "c:\\Windows");
    char szProgram[256] = {};
    DWORD dwProgramLength = GetModuleFileNameA(nullptr, szProgram, sizeof(szProgram));
    // A truncated path is reported as the full buffer size, 256, so only lengths 1 to 255 count as
    // a complete name.
    const bool bProgramKnown = dwProgramLength > 0 && dwProgramLength < sizeof(szProgram);

    SetStatusString(IDS_PICKUP_FILES);

    const std::string strCopy =
        strWorkFolder.empty() ? std::string() : JoinPath(strWorkFolder, "~HvInstall158");
    std::vector<uint8_t> image;
    bool bCopyMade = false;
    // The tests run left to right, so ReadOwnImage is not called without a work folder and a
    // complete program path.
    const bool bRead =
        !strWorkFolder.empty() && bProgramKnown && ReadOwnImage(szProgram, strCopy, image, bCopyMade);
    // Captures by reference, so it sees the value bCopyMade has when called. Both ways out of this
    // method must call it, or a copy would stay in the work folder.
    auto deleteCopy = [&]() {
        if (bCopyMade)
            DeleteFileA(strCopy.c_str());
    };

    CString strDriverSetup;
    CString strMainSetup;
    if (bRead)
    {
        // The callbacks capture this and pApp and are used only during InstallPayload, within the
        // lifetime of both the host and the dialog.
        CWin32InstallHost host;
        host.showEntryName = [this](const std::string& strName) { SetEntryName(strName.c_str()); };
        // InstallPayload asks for the settings after writing the INI file, so the values come from
        // this run's package.
        host.readSettings = [](IPackageIni& ini) {
            CString strDefaultName;
            strDefaultName.LoadString(IDS_PRODUCT_NAME);
            return ReadPackageSettings(ini, GetProgramFilesFolder().Str(), GetSystemLanguageId(),
                                       strDefaultName.Str());
        };
        host.isDevicePresent = [](int iProductId, int iVendorId) {
            return IsDevicePresent(static_cast<ULONG>(iProductId), static_cast<ULONG>(iVendorId)) != FALSE;
        };
        host.reportDeviceMissing = [this](const std::string& strProductName) {
            m_strProductName = CString(strProductName);
            CString strFormat;
            strFormat.LoadString(IDS_DEVICE_MISSING);
            CString strText;
            strText.Format(strFormat, m_strProductName.GetString());
            MessageBox(strText, m_strProductName, MB_OK);
        };
        host.extractZip = [this, pApp](const std::string& strZipPath, const std::string& strFolder,
                                       bool bDriverPackage) {
            // Ordinary archives keep no list of written files. The driver package does, because it
            // is extracted outside the work folder, into the install folder.
            if (!bDriverPackage || !pApp)
                return ExtractZipToFolder(strZipPath.c_str(), strFolder.c_str());
            // Known before the extraction, so the clean-up finds what a failing archive wrote too.
            pApp->m_strDriverFolder = CString(strFolder);
            return ExtractZipToFolder(strZipPath.c_str(), strFolder.c_str(), &pApp->m_astrDriverFiles);
        };
        // The image must not be changed or released before this returns, since the entries point
        // into it.
        INSTALL_RESULT result =
            InstallPayload(image.data(), image.size(), strWorkFolder, szWindowsFolder, host);
        m_strProductName = CString(result.strProductName);
        // The early return skips the assignment to m_strMainSetup below, so the application keeps
        // whatever value it had.
        if (result.outcome != InstallOutcome::Completed)
        {
            // Not recognised, device missing, or a damaged chain: nothing more is written or started.
            deleteCopy();
            return;
        }
        strDriverSetup = CString(result.strDriverSetup);
        strMainSetup = CString(result.strMainSetup);
    }
    // Swapping with an empty vector releases the memory, which clear() need not do, before the
    // wait for the driver setup.
    std::vector<uint8_t>().swap(image);

    SetEntryName("");
    deleteCopy();

    // The driver setup is waited for before the main setup's path is handed over, so the two are
    // not started side by side from here.
    if (!strDriverSetup.IsEmpty())
    {
        SetStatusString(IDS_INSTALL_DRIVER, strDeviceKind);
        StartAndWaitServingSentMessages(MakeDriverSetupCommandLine(strDriverSetup.Str()));
    }
    // Also assigned when empty, which tells the application that no main setup was unpacked.
    if (pApp)
        pApp->m_strMainSetup = strMainSetup;

    SetStatusString(IDS_INSTALL_PRODUCT, strProductWord);
    RepaintNow();
}
