#pragma once

#include "SonvekTypes.h"
#include "Stopwatch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Utils
{
    // Text ------------------------------------------------------------------------------------

    // Splits at every character of seps; runs of separators count as one and give no empty tokens.
    std::vector<std::string> tokenize(const std::string& s, const char* seps, bool reverse = false);

    std::string& rtrim(std::string& s, const char* t = " \t\n\r\f\v");
    std::string& ltrim(std::string& s, const char* t = " \t\n\r\f\v");
    std::string& trim(std::string& s, const char* t = " \t\n\r\f\v");

    // The value of one hexadecimal digit of either case, or -1.
    int hexDigitValue(char c);

    // Replacements are never scanned again, so a replacement that contains search cannot loop.
    std::string replaceString(std::string subject, const std::string& search, const std::string& replace);

    // Case-insensitive (ASCII) search; an empty str2 matches at str1.
    const char* stristr(const char* str1, const char* str2);

    // Comma-separated tags, blanks (0x20) around each trimmed, empty ones dropped.
    std::vector<std::string> splitTagList(const char* tagList);
    bool isTagFromOneListInAnother(const std::vector<std::string>& l1, const std::vector<std::string>& l2);

    // Copies fewer than sizeDest bytes (terminator included when asked for) and never cuts a
    // multi-byte character.
    char* utf8cpy(char* dst, const char* src, size_t sizeDest, bool nullTerminate);

    // Finds nm=value in a header text (name matched without case); copies at most maxValSize bytes
    // of the value without a terminator and returns their number.
    size_t extractTaggedHeaderValue(const char* hdr, const char* nm, char* val, size_t maxValSize, bool* found);

    void convertDosToUnix(std::string& str);

    // "1 day, 1 hour, 1 minute, 1 second"; empty for 0.
    std::string secsToHumanString(uint64_t secs);

    // Hex and bits ------------------------------------------------------------------------------

    bool isValidHexString(const char* str, size_t len);
    size_t hexToBytesConstrained(const char* str, size_t len, uint8_t* output);
    // output holds strlen(str) / 2 bytes; 0 and nothing written for null, empty, odd or non-hex text.
    size_t hexStringToBytes(const char* str, uint8_t* output);
    std::string bytesToHexStringWithSep(const uint8_t* bytes, size_t sz, char sep);
    std::string bytesToHexString(const uint8_t* bytes, size_t sz);

    // Eight '0'/'1' characters, most significant bit first. The text lives in a buffer of the
    // calling thread and is overwritten by that thread's next call.
    const char* byteBitsString(uint8_t byte);
    std::string bufferBitsString(const uint8_t* buffer, size_t numBytes);

    // CRC-16/CCITT-FALSE.
    uint16_t crc16(const uint8_t* p, size_t length);

    // Identifiers -------------------------------------------------------------------------------

    // 36-character GUID text or its 38-character braced form into 16 bytes; on failure dst gets
    // 16 zero bytes.
    bool guidFromString(const char* str, uint8_t* dst);
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case, bytes in order.
    bool stringFromGuid(const uint8_t* guid, std::string* str);
    // The kernel's random UUID, else makeRandomUuidString().
    std::string makeUuidString();
    // A version-4 UUID text from the system's random source.
    std::string makeRandomUuidString();

    bool nodeIdFromString(const char* str, _SonvekNodeId_t* nodeId);
    bool stringFromNodeId(const _SonvekNodeId_t* nodeId, std::string* str);
    bool isNullNodeId(const _SonvekNodeId_t* nodeId);
    int compareNodeId(const _SonvekNodeId_t* a, const _SonvekNodeId_t* b);
    // Node ids travel in memory order, so these leave the id as it is.
    void nodeIdToNetwork(_SonvekNodeId_t* nodeId);
    void nodeIdToHost(_SonvekNodeId_t* nodeId);

    // Exactly 16 characters, zero bytes included.
    std::string stringFromSonvekAlias(const _SonvekAlias_t* pId);

    // Same length; bytes outside 0x21-0x7E and , / ; \ become '_'.
    std::string makeValidSonvekId(const char* str);

    // From the system's random source.
    void randomBytes(uint8_t* buf, size_t sz);

    // Time --------------------------------------------------------------------------------------

    // UTC, microseconds since the Unix epoch.
    typedef std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> Timepoint_t;

    // Reads "YYYY-MM-DDTHH:MM:SS" as UTC, ignoring whatever follows the seconds. False (and tp
    // untouched) for text that is not such a time or names no real calendar time.
    bool timepointFromIso8601(const std::string& s, Timepoint_t* tp);
    Timepoint_t makeTimepoint(int year, int month, int day, int hour, int minute, int sec);
    // "YYYY-MM-DDTHH:MM:SS.000Z".
    std::string timepointStringIso8601(const Timepoint_t& tp);
}
