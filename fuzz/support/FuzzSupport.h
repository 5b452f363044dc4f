#pragma once

// Helpers shared by the fuzz entry points.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace FuzzSupport
{
    inline std::string text(const uint8_t* data, size_t size)
    {
        return std::string(reinterpret_cast<const char*>(data), size);
    }

    // A broken property: say which, with the texts that show it, and abort so libFuzzer keeps the
    // input as a crash reproducer (and the replay test fails on it).
    [[noreturn]] inline void fail(const char* what, const std::string& first, const std::string& second)
    {
        fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, first.c_str(), second.c_str());
        abort();
    }

    // A document read from outside must survive its own writer: what is written reads back, and
    // read -> write -> read -> write yields the same text twice. read(obj, text) is the reader under
    // test (a lambda, so readers with extra arguments fit); settle(obj) applies to the first reading
    // the documented changes a written document undergoes when read back, so that everything else
    // must match exactly.
    template <class T, class Read, class Settle>
    void checkStableRoundTrip(const uint8_t* data, size_t size, Read read, Settle settle)
    {
        // The readers take NUL-terminated text, so a NUL in the input ends the document there.
        const std::string input = text(data, size);
        T first;
        if (!read(first, input.c_str()))
            return;
        settle(first);

        const std::string once = first.serialize(-1);
        T second;
        if (!read(second, once.c_str()))
            fail("the written document does not read back", input, once);
        const std::string twice = second.serialize(-1);
        if (once != twice)
            fail("read -> write -> read -> write changed the document", once, twice);
    }

    template <class T, class Read>
    void checkStableRoundTrip(const uint8_t* data, size_t size, Read read)
    {
        checkStableRoundTrip<T>(data, size, read, [](T&) {});
    }

    template <class T>
    void checkStableRoundTrip(const uint8_t* data, size_t size)
    {
        checkStableRoundTrip<T>(data, size, [](T& obj, const char* t) { return obj.deserialize(t); });
    }
}
