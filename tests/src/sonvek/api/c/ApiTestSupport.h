/*
 * Collects what event callbacks receive and works out what they should have received. A
 * SubscriberOp raises an event from a Seed, a callback template turns the arguments into JSON for
 * the one Recorder, and expectedArgs builds the matching list from the same seed. Callbacks may
 * come on other threads, so a test waits with waitFor before it reads calls(). Records stay until
 * clear() is called.
 */
#pragma once

#include "SonvekInterface.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the application's callbacks saw: one record per call with the field number (1-based, in the
// table's order), the arguments as JSON (texts as strings, a NULL text as null, bytes as hex), the
// thread and whether another callback was running at the same time.
namespace ApiTest
{
    struct Call
    {
        int field;
        nlohmann::json args;
        std::thread::id thread;
        bool overlapped;
    };

    class Recorder
    {
    public:
        // Plain function callbacks carry no object to write to, so they share this one, which is
        // created once even when several threads ask first.
        static Recorder& get()
        {
            static Recorder r;
            return r;
        }

        void record(int field, nlohmann::json args)
        {
            // Only the later arrival is marked: the first sees 0 and records false, a second one
            // coming before the first leaves sees 1 and records true.
            bool overlapped = _inside.fetch_add(1) != 0;
            // Widen the window a little so an overlap would be seen.
            std::this_thread::yield();
            {
                std::lock_guard<std::mutex> g(_m);
                _calls.push_back(Call{field, std::move(args), std::this_thread::get_id(), overlapped});
            }
            _inside.fetch_sub(1);
            _cv.notify_all();
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_m);
            _calls.clear();
        }

        std::vector<Call> calls()
        {
            std::lock_guard<std::mutex> g(_m);
            // A copy, so the caller can read it without the lock while callbacks go on recording.
            return _calls;
        }

        // Waits (bounded only to catch a hang) until at least n calls are recorded.
        bool waitFor(size_t n, int timeoutMs = 30000)
        {
            std::unique_lock<std::mutex> g(_m);
            // The size is tested before the first wait too, so calls recorded earlier count; false
            // means the time ran out.
            return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _calls.size() >= n; });
        }

    private:
        std::mutex _m;
        std::condition_variable _cv;
        std::vector<Call> _calls;
        std::atomic<int> _inside{0};
    };

    inline nlohmann::json txt(const char* s)
    {
        return s ? nlohmann::json(s) : nlohmann::json(nullptr);
    }

    inline std::string hex(const uint8_t* pb, size_t cb)
    {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < cb; i++)
        {
            s += digits[pb[i] >> 4];
            s += digits[pb[i] & 15];
        }
        return s;
    }

    // F is fixed at compile time, so every instantiation is a separate function that knows its
    // field number.
    template <int F> void cbA(const char* x) { Recorder::get().record(F, {txt(x)}); }
    template <int F> void cbB(const char* id, const char* x) { Recorder::get().record(F, {txt(id), txt(x)}); }
    template <int F> void cbC(const char* id, const char* j, const char* x)
    {
        Recorder::get().record(F, {txt(id), txt(j), txt(x)});
    }
    template <int F> void cbD(const char* id, size_t n, const char* x) { Recorder::get().record(F, {txt(id), n, txt(x)}); }
    template <int F> void cbE(const char* id, const char* j, const uint8_t* pb, size_t cb, const char* x)
    {
        Recorder::get().record(F, {txt(id), txt(j), hex(pb, cb), cb, txt(x)});
    }
    template <int F> void cbF(const char* id, const uint8_t* pb, size_t cb, const char* x)
    {
        Recorder::get().record(F, {txt(id), hex(pb, cb), cb, txt(x)});
    }
    template <int F> void cbG(const char* id, uint32_t a, uint32_t b, const char* x)
    {
        Recorder::get().record(F, {txt(id), a, b, txt(x)});
    }
    template <int F> void cbH(const char* id, int16_t a, int16_t b, const char* x)
    {
        Recorder::get().record(F, {txt(id), a, b, txt(x)});
    }

    // The values one raised event carries; everything names its raising thread and sequence.
    struct Seed
    {
        // The count of 2^40 + k needs more than 32 bits, so a value cut short on the way shows.
        Seed(int thread, int k)
            : id("t" + std::to_string(thread) + "-" + std::to_string(k)),
              json(R"({"from":")" + id + R"(","list":[1,2,{"q":"a\"b"}]})"),
              extra(R"({"x":")" + id + R"("})"),
              extraIsNull(k % 3 == 1),
              count((size_t(1) << 40) + static_cast<size_t>(k)),
              number(static_cast<uint32_t>(k))
        {
            // For k = 4, 1 and 2 this gives 0, 160 and 1024 bytes, so empty payloads are covered
            // too.
            size_t n = (k % 4 == 0) ? 0 : ((k % 2) ? 160 : 1024);
            for (size_t i = 0; i < n; i++)
            {
                bytes.push_back(static_cast<uint8_t>(i * 7 + static_cast<size_t>(k)));
            }
        }

        const char* extraOrNull() const { return extraIsNull ? nullptr : extra.c_str(); }
        // A null extra is expected to arrive as an empty text; a null pointer would be recorded as
        // JSON null and not match.
        std::string extraSeen() const { return extraIsNull ? std::string() : extra; }

        // Must stay declared before json and extra: members are initialised in declaration order
        // and both are built from id.
        std::string id;
        std::string json;
        std::string extra;
        bool extraIsNull;
        size_t count;
        uint32_t number;
        std::vector<uint8_t> bytes;
    };

    // The field number and the shape letter must both describe the callback that raise leads to,
    // or the comparison uses the wrong list.
    struct SubscriberOp
    {
        const char* name;
        int field;
        char shape;
        std::function<void(const Seed&)> raise;
    };

    // What the callback of an operation must receive for a seed.
    inline nlohmann::json expectedArgs(char shape, const Seed& s)
    {
        switch (shape)
        {
            case 'A': return {s.extraSeen()};
            case 'B': return {s.id, s.extraSeen()};
            case 'C': return {s.id, s.json, s.extraSeen()};
            case 'D': return {s.id, s.count, s.extraSeen()};
            case 'E': return {s.id, s.json, hex(s.bytes.data(), s.bytes.size()), s.bytes.size(), s.extraSeen()};
            case 'F': return {s.id, hex(s.bytes.data(), s.bytes.size()), s.bytes.size(), s.extraSeen()};
            case 'G': return {s.id, 4294967295u, s.number, s.extraSeen()};
            case 'H':
            {
                // The right value is held at the 16-bit minimum: number 0 gives -40000 and so
                // -32768, while 7233 gives -32767 unchanged.
                int right = -40000 + static_cast<int>(s.number);
                return {s.id, 32767, right < -32768 ? -32768 : right, s.extraSeen()};
            }
        }
        return nullptr;
    }
}
