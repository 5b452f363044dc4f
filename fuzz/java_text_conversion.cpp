// The text conversions of the Java binding on any bytes, without a VM: engine text (claimed UTF-8)
// to the VM's UTF-16 and back, and any UTF-16 (what a Java string can hold, lone surrogates
// included) to UTF-8. Whatever goes in, each side gets well-formed text, valid input passes
// unchanged, and nothing is read past the input.

#include "FuzzSupport.h"
#include "JniText.h"

#include <cstring>
#include <string>

namespace
{
    // Well-formed UTF-8 by the table of well-formed byte sequences, kept apart from the decoder.
    bool isWellFormedUtf8(const std::string& s)
    {
        const auto* b = reinterpret_cast<const uint8_t*>(s.data());
        const size_t n = s.size();
        size_t i = 0;
        auto in = [&](size_t k, uint8_t lo, uint8_t hi) { return i + k < n && b[i + k] >= lo && b[i + k] <= hi; };
        while (i < n)
        {
            const uint8_t c = b[i];
            if (c <= 0x7F) { i += 1; continue; }
            if (c >= 0xC2 && c <= 0xDF && in(1, 0x80, 0xBF)) { i += 2; continue; }
            if (c == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) { i += 3; continue; }
            if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) { i += 3; continue; }
            if (c == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) { i += 3; continue; }
            if (c == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) { i += 4; continue; }
            if (c >= 0xF1 && c <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) { i += 4; continue; }
            if (c == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) { i += 4; continue; }
            return false;
        }
        return true;
    }

    // No lone surrogate: every high one is followed by a low one and every low one follows a high one.
    bool isWellFormedUtf16(const std::u16string& u)
    {
        for (size_t i = 0; i < u.size(); i++)
        {
            if (u[i] >= 0xD800 && u[i] <= 0xDBFF)
            {
                if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF)
                    return false;
                i++;
            }
            else if (u[i] >= 0xDC00 && u[i] <= 0xDFFF)
            {
                return false;
            }
        }
        return true;
    }

    std::string hex(const std::u16string& u)
    {
        std::string s;
        char buf[8];
        for (char16_t c : u)
        {
            snprintf(buf, sizeof(buf), "%04x ", static_cast<unsigned>(c));
            s += buf;
        }
        return s;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Engine text to the VM and back. The input lives in a buffer of exactly its size, so a read
    // past it is caught.
    const std::string input = FuzzSupport::text(data, size);
    const std::u16string toJava = Jni::utf8ToUtf16(input.data(), input.size());
    if (!isWellFormedUtf16(toJava))
        FuzzSupport::fail("UTF-8 -> UTF-16 left a lone surrogate", input, hex(toJava));
    const std::string back = Jni::utf16ToUtf8(toJava.data(), toJava.size());
    if (!isWellFormedUtf8(back))
        FuzzSupport::fail("UTF-16 -> UTF-8 is not well-formed", input, back);
    if (isWellFormedUtf8(input) && back != input)
        FuzzSupport::fail("well-formed UTF-8 did not survive the trip", input, back);
    if (Jni::utf8ToUtf16(back.data(), back.size()) != toJava)
        FuzzSupport::fail("the repaired text does not read back the same", hex(toJava), back);

    // Any UTF-16 (the input's bytes as code units) to engine text: lone surrogates become U+FFFD,
    // everything else survives.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); i++)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const std::string fromJava = Jni::utf16ToUtf8(units.data(), units.size());
    if (!isWellFormedUtf8(fromJava))
        FuzzSupport::fail("UTF-16 -> UTF-8 is not well-formed", hex(units), fromJava);
    std::u16string expected;
    for (size_t i = 0; i < units.size(); i++)
    {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        {
            expected += units[i];
            expected += units[++i];
        }
        else
        {
            expected += (units[i] >= 0xD800 && units[i] <= 0xDFFF) ? char16_t(0xFFFD) : units[i];
        }
    }
    const std::u16string again = Jni::utf8ToUtf16(fromJava.data(), fromJava.size());
    if (again != expected)
        FuzzSupport::fail("UTF-16 did not survive the trip (lone surrogates aside)", hex(expected), hex(again));
    return 0;
}
