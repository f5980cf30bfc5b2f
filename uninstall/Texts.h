// The uninstaller's texts: string table, built-in Japanese texts and brand.
#pragma once

#include <windows.h>

#include <string>

// Converts UTF-16 text to the ANSI code page into a buffer of nSize bytes whose last byte is always 0.
// E_INVALIDARG for a null buffer or text or a size below 1; E_FAIL when the conversion fails.
HRESULT WideToAnsi(char* pszBuffer, const wchar_t* pszText, int nSize);

// The built-in Japanese text of a string id, or null when it has none.
const wchar_t* BuiltInJapaneseText(UINT nId);

// On a system whose default language is Japanese, replaces the text by the built-in Japanese one, if any.
void ApplyJapaneseText(UINT nId, std::string& strText);

// Loads a string of the table (the user-interface language's), applies the Japanese replacement and, for
// the texts that carry it, the brand.
std::string LoadText(UINT nId, bool bBranded, const std::string& strBrand, HINSTANCE hInstance = nullptr);
