// CString.
#include "afx.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
// Implements CString over the single std::string member m_str, so length, copying and storage
// follow that string. Null text pointers are taken as empty text, and indexes outside the text
// give a neutral result. The slicing calls all end in the two-argument Mid. Formatting and
// replacing build their result aside and swap it in at the end. GetBuffer hands out the string's
// own storage, and ReleaseBuffer must follow to set the length again.
char AsciiLower(char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
}
// A fixed ASCII set, independent of the locale. Bytes above 0x7F never match, so trimming cannot
// remove them.
bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}
} // namespace

CString& CString::operator=(LPCSTR psz)
{
    m_str = psz ? psz : "";
    return *this;
}

CString& CString::operator=(char ch)
{
    m_str.assign(1, ch);
    return *this;
}

char CString::GetAt(int nIndex) const
{
    // Out of range gives '\0', which a caller cannot tell from a zero character stored in the
    // text.
    return (nIndex >= 0 && size_t(nIndex) < m_str.size()) ? m_str[size_t(nIndex)] : '\0';
}

void CString::SetAt(int nIndex, char ch)
{
    // Only existing characters can be replaced; an index equal to the length is ignored and does
    // not append.
    if (nIndex >= 0 && size_t(nIndex) < m_str.size())
    {
        m_str[size_t(nIndex)] = ch;
    }
}

CString& CString::operator+=(const CString& str)
{
    m_str += str.m_str;
    return *this;
}

CString& CString::operator+=(LPCSTR psz)
{
    if (psz)
    {
        m_str += psz;
    }
    return *this;
}

CString& CString::operator+=(char ch)
{
    m_str += ch;
    return *this;
}

CString operator+(const CString& a, const CString& b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(const CString& a, LPCSTR b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(LPCSTR a, const CString& b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(const CString& a, char b)
{
    CString r(a);
    r += b;
    return r;
}

int CString::Compare(LPCSTR psz) const
{
    return m_str.compare(psz ? psz : "");
}

int CString::CompareNoCase(LPCSTR psz) const
{
    const char* a = m_str.c_str();
    const char* b = psz ? psz : "";
    for (;; ++a, ++b)
    {
        // Compared as unsigned, so bytes above 0x7F sort after ASCII. Only A to Z are folded,
        // unlike MakeUpper, which follows the code page. "abc" against "ABD" gives 'c' - 'd' = -1.
        const unsigned char ca = static_cast<unsigned char>(AsciiLower(*a));
        const unsigned char cb = static_cast<unsigned char>(AsciiLower(*b));
        if (ca != cb || ca == 0)
        {
            return int(ca) - int(cb);
        }
    }
}

CString CString::Mid(int nFirst) const
{
    // The full length is more than can remain after nFirst; substr cuts the count at the end of
    // the text.
    return Mid(nFirst, GetLength());
}

CString CString::Mid(int nFirst, int nCount) const
{
    // A negative start moves to 0 without shortening nCount: Mid(-2, 3) of "abcdef" is "abc". The
    // range check below also keeps substr from throwing.
    nFirst = std::max(nFirst, 0);
    if (size_t(nFirst) >= m_str.size() || nCount <= 0)
    {
        return CString();
    }
    return CString(m_str.substr(size_t(nFirst), size_t(nCount)));
}

CString CString::Left(int nCount) const
{
    return Mid(0, nCount);
}

CString CString::Right(int nCount) const
{
    // Clamping keeps the start from going negative. Right(2) of "abcdef" becomes Mid(4, 2), "ef";
    // Right(10) returns the whole text.
    nCount = std::clamp(nCount, 0, GetLength());
    return Mid(GetLength() - nCount, nCount);
}

int CString::Find(char ch, int nStart) const
{
    if (nStart < 0)
    {
        nStart = 0;
    }
    const size_t pos = m_str.find(ch, size_t(nStart));
    return pos == std::string::npos ? -1 : int(pos);
}

int CString::Find(LPCSTR pszSub, int nStart) const
{
    // Unlike the character search, a negative start fails here instead of counting as 0. A start
    // equal to the length is allowed, and an empty pszSub is found there.
    if (!pszSub || nStart < 0 || size_t(nStart) > m_str.size())
    {
        return -1;
    }
    const size_t pos = m_str.find(pszSub, size_t(nStart));
    return pos == std::string::npos ? -1 : int(pos);
}

int CString::ReverseFind(char ch) const
{
    const size_t pos = m_str.rfind(ch);
    return pos == std::string::npos ? -1 : int(pos);
}

CString& CString::MakeUpper()
{
    // CharUpperBuff knows the ANSI code page (lead bytes of double-byte characters stay as they are).
    if (!m_str.empty())
    {
        CharUpperBuffA(m_str.data(), DWORD(m_str.size()));
    }
    return *this;
}

CString& CString::MakeLower()
{
    if (!m_str.empty())
    {
        CharLowerBuffA(m_str.data(), DWORD(m_str.size()));
    }
    return *this;
}

CString& CString::Trim()
{
    // The right side goes first, so the erase at the front has fewer characters to move.
    return TrimRight().TrimLeft();
}

CString& CString::TrimLeft()
{
    size_t n = 0;
    while (n < m_str.size() && IsBlank(m_str[n]))
    {
        ++n;
    }
    m_str.erase(0, n);
    return *this;
}

CString& CString::TrimRight()
{
    while (!m_str.empty() && IsBlank(m_str.back()))
    {
        m_str.pop_back();
    }
    return *this;
}

int CString::Replace(LPCSTR pszOld, LPCSTR pszNew)
{
    if (!pszOld || !*pszOld)
    {
        return 0;
    }
    // Copies, so either argument may point into this string.
    const std::string from(pszOld);
    const std::string to(pszNew ? pszNew : "");
    std::string out;
    int count = 0;
    size_t pos = 0;
    for (;;)
    {
        const size_t hit = m_str.find(from, pos);
        if (hit == std::string::npos)
        {
            break;
        }
        out.append(m_str, pos, hit - pos);
        out += to;
        // The search resumes after the match in the old text, so inserted text is never searched
        // again. Replacing "aa" by "b" in "aaa" gives "ba" and a count of 1.
        pos = hit + from.size();
        ++count;
    }
    if (count)
    {
        out.append(m_str, pos, std::string::npos);
        m_str.swap(out);
    }
    return count;
}

int CString::Replace(char chOld, char chNew)
{
    int count = 0;
    for (char& ch : m_str)
    {
        if (ch == chOld)
        {
            ch = chNew;
            ++count;
        }
    }
    return count;
}

void CString::Format(LPCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    FormatV(pszFormat, args);
    va_end(args);
}

void CString::FormatV(LPCSTR pszFormat, va_list args)
{
    va_list copy;
    // Measuring uses up a va_list, so it runs on a copy and leaves args for the real pass.
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    if (n < 0)
    {
        m_str.clear();
        return;
    }
    // The measured length leaves out the terminator: "%d" with 42 gives 2, so 3 bytes are written
    // and then cut to 2. m_str changes only in the final swap, so an argument may point to this
    // string's own text.
    std::string out(size_t(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), pszFormat, args);
    out.resize(size_t(n));
    m_str.swap(out);
}

BOOL CString::LoadString(UINT nID)
{
    return LoadString(GetModuleHandleA(nullptr), nID);
}

BOOL CString::LoadString(HINSTANCE hInstance, UINT nID)
{
    // LoadStringA reports only what fits: grow until the text is shorter than the buffer.
    std::vector<char> buf(256);
    for (;;)
    {
        const int n = ::LoadStringA(hInstance, nID, buf.data(), int(buf.size()));
        if (n <= 0)
        {
            m_str.clear();
            return FALSE;
        }
        // A result that fills the buffer may have been cut, so 255 characters in 256 bytes leads
        // to another try with 512. At 65536 bytes the text is taken as it is.
        if (size_t(n) < buf.size() - 1 || buf.size() >= 65536)
        {
            m_str.assign(buf.data(), size_t(n));
            return TRUE;
        }
        buf.resize(buf.size() * 2);
    }
}

LPSTR CString::GetBuffer(int nMinBufLength)
{
    if (nMinBufLength > 0 && m_str.size() < size_t(nMinBufLength))
    {
        // The length itself grows, with zero characters, so until ReleaseBuffer the string counts
        // the padding as text.
        m_str.resize(size_t(nMinBufLength));
    }
    return m_str.data();
}

void CString::ReleaseBuffer(int nNewLength)
{
    if (nNewLength < 0)
    {
        // A negative length means the text ends at the first zero character; the search is bounded
        // by the current size.
        m_str.resize(strnlen(m_str.c_str(), m_str.size()));
    }
    else
    {
        m_str.resize(std::min(size_t(nNewLength), m_str.size()));
    }
}

LPSTR CString::GetBufferSetLength(int nNewLength)
{
    m_str.resize(nNewLength > 0 ? size_t(nNewLength) : 0);
    return m_str.data();
}
