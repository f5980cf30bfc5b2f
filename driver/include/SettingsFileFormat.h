// Constants of the settings file format, shared by the driver and the tool that writes the scrambled copy.
#pragma once

// The plain file and the file that carries the scrambled copy.
#define SETTINGS_FILE_PLAIN_PATH "\\SystemRoot\\hvphone.ini"
#define SETTINGS_FILE_EMBEDDED_PATH "\\SystemRoot\\system32\\hvphone.dll"

// Every byte of the embedded copy is XOR-ed with this constant of the format (obfuscation, not a secret).
#define SETTINGS_FILE_SCRAMBLE_KEY 0xA5

// The embedded text follows the marker, ten characters of length and a line end.
#define SETTINGS_FILE_LENGTH_MARKER "IniLength="
#define SETTINGS_FILE_LENGTH_MARKER_SIZE 10
#define SETTINGS_FILE_LENGTH_DIGITS 10
#define SETTINGS_FILE_TEXT_OFFSET 22

// Limits of the text.
#define SETTINGS_FILE_MAX_LINE 4096
#define SETTINGS_FILE_LINE_BUFFER (SETTINGS_FILE_MAX_LINE + 2)
#define SETTINGS_FILE_MAX_SECTION 51
#define SETTINGS_FILE_MAX_SUBKEY 79
#define SETTINGS_FILE_MAX_VALUE_NAME 255
#define SETTINGS_FILE_MAX_DATA 1024
