// The settings file: seeds the registry settings of a device at start.
#pragma once

#include <ntddk.h>

#include "HardwareId.h"
#include "SettingsFileFormat.h"

// Applies the device's sections of the newest settings source when its version is above "IniVersion".
void LoadSettingsFile(PDEVICE_OBJECT DeviceObject, const HARDWARE_ID& HardwareId);

// What a value line holds.
struct SETTINGS_VALUE
{
    WCHAR wszName[SETTINGS_FILE_MAX_VALUE_NAME + 1];
    UCHAR abData[SETTINGS_FILE_MAX_DATA];
    ULONG ulSize;
    ULONG ulType; // REG_BINARY or REG_SZ
};

// The reader of the two sources (the plain file and the scrambled copy inside the driver's image file).
class CSettingsFile
{
  public:
    explicit CSettingsFile(PDEVICE_OBJECT DeviceObject);
    ~CSettingsFile();

    NTSTATUS AllocateLineBuffer();
    ULONG SelectSource();
    NTSTATUS OpenForDevice(const HARDWARE_ID& HardwareId);
    NTSTATUS ApplyAllSections();
    void Release();

    // Text helpers, also used on their own.
    static ULONG ParseNumber(const char* pszText, ULONG cchText);
    static bool ParseValueLine(const char* pLine, LONG lLength, SETTINGS_VALUE* pValue);
    static bool ParseVersionLine(const char* pLine, LONG lLength, ULONG* pulVersion);
    static void BuildDeviceKey(const HARDWARE_ID& HardwareId, char (&szKey)[40]);
    // Section name of a [HALVORA] line for the device key, or false.
    static bool MatchDeviceLine(const char* pLine, LONG lLength, const char* pszKey, char (&szSection)[52]);
    // "[name]" (no subkey) or "[name:subkey]" at the start of the line.
    static bool MatchSectionHeader(const char* pLine, LONG lLength, const char* pszName, bool bAllowSubkey,
                                   char (&szSubkey)[SETTINGS_FILE_MAX_SUBKEY + 1], bool* pbHasSubkey);

  private:
    NTSTATUS Open(bool bPlain);
    void Close();
    NTSTATUS LocateEmbeddedText();
    LONG ReadLine();
    NTSTATUS FindSection(const char* pszName);
    NTSTATUS FindDeviceSection(const char* pszKey);
    NTSTATUS FindSectionWithSubkey(WCHAR* pwszSubkey, ULONG cbSubkey, bool* pbHasSubkey, LONG* plLength);
    NTSTATUS ApplySection(LONG* plLength);
    ULONG ReadVersion();
    // Reads up to cb bytes at an offset through a block cache; the bytes as stored in the file.
    ULONG ReadAt(LONGLONG llOffset, UCHAR* pBuffer, ULONG cb);

    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    char* m_pLine;
    char m_szSection[SETTINGS_FILE_MAX_SECTION + 1];
    LONG m_lCurrent;
    LONG m_lStart;
    LONG m_lEnd;
    PDEVICE_OBJECT m_pDeviceObject;
    ULONG m_bPlain;

    // Read cache: one block of the file.
    enum
    {
        CACHE_BYTES = 4096
    };
    UCHAR* m_pCache;
    LONGLONG m_llCacheOffset;
    ULONG m_ulCacheBytes;
    SETTINGS_VALUE* m_pValue;
};
