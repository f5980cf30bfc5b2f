/*
 * Loads the uninstaller's texts in three steps: string table, Japanese replacement, brand.
 * LoadText drives them, and a step that has nothing to offer leaves the text of the step before
 * it.
 */
#include "Texts.h"

#include "BrandText.h"
#include "resource.h"

#include <vector>

HRESULT WideToAnsi(char* pszBuffer, const wchar_t* pszText, int nSize)
{
    if (pszBuffer == nullptr || pszText == nullptr || nSize < 1)
        return E_INVALIDARG;
    const int nWritten = WideCharToMultiByte(CP_ACP, 0, pszText, -1, pszBuffer, nSize, nullptr, nullptr);
    // When the buffer is too small the conversion fails without writing a terminator, so the last
    // byte is cleared in either case.
    pszBuffer[nSize - 1] = '\0';
    return nWritten > 0 ? S_OK : E_FAIL;
}

const wchar_t* BuiltInJapaneseText(UINT nId)
{
    switch (nId)
    {
    case IDS_UNINSTALL_TITLE:
        return L"Halvora  オーディオのアンインストール";
    case IDS_UNINSTALL_START:
        return L"ドライバのアンインストールを開始します...";
    case IDS_UNINSTALL_SUCCESS:
        return L"Halvora オーディオドライバのアンインストールに成功しました。";
    case IDS_NEED_RESTART:
        return L"ドライバを削除するために、ここで Windows を再起動します..";
    case IDS_RESTART_NOW:
        return L"はい、今すぐコンピューター再起動します。";
    case IDS_RESTART_LATER:
        return L"いいえ、後でコンピューター再起動します。";
    case IDS_FINISH:
        return L"完了";
    default:
        return nullptr;
    }
}

void ApplyJapaneseText(UINT nId, std::string& strText)
{
    if (PRIMARYLANGID(LANGIDFROMLCID(GetSystemDefaultLCID())) != LANG_JAPANESE)
        return;
    const wchar_t* pszJapanese = BuiltInJapaneseText(nId);
    if (pszJapanese == nullptr)
        return;
    char szText[MAX_PATH] = {};
    // A text that does not fit in MAX_PATH bytes fails to convert, and strText keeps the table's
    // text.
    if (WideToAnsi(szText, pszJapanese, MAX_PATH) == S_OK && szText[0] != '\0')
        strText = szText;
}

std::string LoadText(UINT nId, bool bBranded, const std::string& strBrand, HINSTANCE hInstance)
{
    std::vector<char> buffer(1024, '\0');
    const int nLength = LoadStringA(hInstance ? hInstance : GetModuleHandleA(nullptr), nId, buffer.data(),
                                    static_cast<int>(buffer.size()));
    // A missing id gives length 0 and so an empty text, which the Japanese replacement may still
    // fill.
    std::string strText(buffer.data(), nLength > 0 ? static_cast<size_t>(nLength) : 0);
    ApplyJapaneseText(nId, strText);
    // The brand comes last so that it also reaches a Japanese text.
    return bBranded ? ReplaceBrand(strText, strBrand) : strText;
}
