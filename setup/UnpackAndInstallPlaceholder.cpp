// Stands in for the work step until setup/payload/UnpackAndInstall.cpp exists: shows the first status line
// under the caption the work sets, then the last one, and unpacks nothing.
#include "SetupProgressDlg.h"

void CSetupProgressDlg::UnpackAndInstall()
{
    SetWindowText("Setup");
    SetStatusString(IDS_INSTALL_BEGIN);
    CString product;
    product.LoadString(IDS_PRODUCT_NAME);
    SetEntryName("");
    SetStatusString(IDS_INSTALL_PRODUCT, product);
    RepaintNow();
}

UINT CSetupProgressDlg::ExtractZipToFolder(LPCSTR, LPCSTR, std::vector<CString>*)
{
    return 0;
}
