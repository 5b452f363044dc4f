#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

// Text across the VM boundary. The engine's texts are UTF-8 (or bytes that only claim to be); the
// VM's own "UTF" calls speak modified UTF-8, which differs for U+0000 and for characters outside the
// basic plane and is undefined for malformed bytes. Both directions therefore go through UTF-16, and
// whatever is malformed on either side becomes U+FFFD, so the other side always gets valid text.
namespace Jni
{
    // Standard UTF-8 to UTF-16: overlong forms, surrogates encoded in UTF-8, code points past
    // U+10FFFF, stray continuation bytes and cut sequences each become one U+FFFD per maximal ill-formed
    // subsequence. Never reads past len.
    std::u16string utf8ToUtf16(const char* text, size_t len);

    // UTF-16 to standard UTF-8: a surrogate pair becomes one 4-byte character, a lone surrogate U+FFFD.
    std::string utf16ToUtf8(const char16_t* text, size_t len);

    // A new local reference to a Java string of the text (null reads as empty). Null only when the VM
    // could not make it; the VM's exception is then cleared.
    jstring newJavaString(JNIEnv* env, const char* utf8);
    jstring newJavaString(JNIEnv* env, const std::string& utf8);

    // The characters of a Java string as UTF-8; a null reference gives the empty text.
    std::string stringOf(JNIEnv* env, jstring s);
}
