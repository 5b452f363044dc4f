/*
 * Converts between UTF-8 and the UTF-16 units of Java strings with its own decoder and encoder, so
 * JNI is only handed UTF-16. Outgoing text runs through utf8ToUtf16 into NewString; incoming text
 * is copied out with GetStringRegion and runs through utf16ToUtf8. Ill-formed input never fails a
 * conversion, it is replaced and the scan goes on. No state is kept between calls.
 */
#include "JniText.h"

#include <cstdint>
#include <cstring>

namespace
{
    constexpr char16_t REPLACEMENT = 0xFFFD;

    bool isContinuation(uint8_t b)
    {
        return (b & 0xC0) == 0x80;
    }

    // Appends cp in one to four bytes according to its size, so U+20AC becomes E2 82 AC. It checks
    // nothing: callers must pass neither a surrogate nor a value past U+10FFFF.
    void appendUtf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x80)
        {
            out += static_cast<char>(cp);
        }
        else if (cp < 0x800)
        {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
}

namespace Jni
{
    // Both text forms meet here; a string the VM cannot make leaves no exception behind.
    static jstring newJavaStringOfBytes(JNIEnv* env, const char* bytes, size_t len)
    {
        std::u16string u = utf8ToUtf16(bytes, len);
        // The length is passed along, so a zero byte inside the text becomes U+0000 instead of
        // ending the string.
        jstring s = env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
        if (s == nullptr && env->ExceptionCheck())
        {
            env->ExceptionClear();
        }
        return s;
    }

    std::u16string utf8ToUtf16(const char* text, size_t len)
    {
        std::u16string out;
        if (text == nullptr)
        {
            return out;
        }
        // No byte yields more than one UTF-16 unit (four bytes give at most two), so this
        // reservation is always enough.
        out.reserve(len);
        const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
        size_t i = 0;
        while (i < len)
        {
            const uint8_t b = s[i];
            if (b < 0x80)
            {
                out += static_cast<char16_t>(b);
                i++;
                continue;
            }

            // The lead byte fixes the length and the range of the second byte, which is what rules
            // out overlong forms, UTF-8-encoded surrogates and code points past U+10FFFF.
            size_t need = 0;
            uint8_t lo = 0x80, hi = 0xBF;
            uint32_t cp = 0;
            // C0 and C1 are left out because they could only begin overlong forms; they end in the
            // last branch, as stray continuation bytes do.
            if (b >= 0xC2 && b <= 0xDF)
            {
                need = 1;
                cp = b & 0x1F;
            }
            else if (b >= 0xE0 && b <= 0xEF)
            {
                need = 2;
                cp = b & 0x0F;
                // With the narrowed limits E0 80 80 (an overlong U+0000) and ED A0 80 (the
                // surrogate U+D800) already fail at their second byte.
                if (b == 0xE0) lo = 0xA0;
                if (b == 0xED) hi = 0x9F;
            }
            else if (b >= 0xF0 && b <= 0xF4)
            {
                need = 3;
                cp = b & 0x07;
                if (b == 0xF0) lo = 0x90;
                if (b == 0xF4) hi = 0x8F;
            }
            else
            {
                out += REPLACEMENT;
                i++;
                continue;
            }

            size_t k = 1;
            bool ok = true;
            for (; k <= need; k++)
            {
                // Tested before the read, so a sequence cut off by the end of the text is never
                // followed past len.
                if (i + k >= len)
                {
                    ok = false;
                    break;
                }
                const uint8_t c = s[i + k];
                const bool inRange = (k == 1) ? (c >= lo && c <= hi) : isContinuation(c);
                if (!inRange)
                {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
            }
            if (!ok)
            {
                // The bytes accepted so far are one ill-formed subsequence; the byte that broke it
                // starts afresh.
                out += REPLACEMENT;
                // k counts the lead byte and the continuations accepted, so it is at least 1 and
                // the loop always advances. For E2 82 41 it is 2: one U+FFFD replaces E2 82 and
                // the scan resumes at 41, which is "A".
                i += k;
                continue;
            }
            if (cp >= 0x10000)
            {
                // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, whose
                // upper ten bits give D83D and lower ten DE00.
                cp -= 0x10000;
                out += static_cast<char16_t>(0xD800 | (cp >> 10));
                out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
            }
            else
            {
                out += static_cast<char16_t>(cp);
            }
            i += need + 1;
        }
        return out;
    }

    std::string utf16ToUtf8(const char16_t* text, size_t len)
    {
        std::string out;
        if (text == nullptr)
        {
            return out;
        }
        out.reserve(len);
        for (size_t i = 0; i < len; i++)
        {
            const uint32_t u = text[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            {
                // Reverses the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra i++ then skips the low half.
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
                i++;
            }
            else if (u >= 0xD800 && u <= 0xDFFF)
            {
                // Only this unit is consumed; whatever follows a lone high surrogate is read on
                // its own in the next round.
                appendUtf8(out, REPLACEMENT);
            }
            else
            {
                appendUtf8(out, u);
            }
        }
        return out;
    }

    jstring newJavaString(JNIEnv* env, const char* utf8)
    {
        const char* t = (utf8 != nullptr) ? utf8 : "";
        return newJavaStringOfBytes(env, t, strlen(t));
    }

    jstring newJavaString(JNIEnv* env, const std::string& utf8)
    {
        return newJavaStringOfBytes(env, utf8.data(), utf8.size());
    }

    std::string stringOf(JNIEnv* env, jstring s)
    {
        if (s == nullptr)
        {
            return std::string();
        }
        // Counts UTF-16 units, not characters, which is what both the buffer size and
        // GetStringRegion need.
        const jsize n = env->GetStringLength(s);
        std::u16string u(static_cast<size_t>(n), u'\0');
        if (n > 0)
        {
            env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(&u[0]));
        }
        return utf16ToUtf8(u.data(), u.size());
    }
}
