/*
 * Gives the relay tests a queue that stores frames, and helpers for hex text and shell commands.
 * The queue owns one reference for each stored entry, taken on enqueue and released on clear or
 * destruction, and its mutex guards the list so that frames can arrive from another thread.
 */
#pragma once

#include "BufferPool.h"
#include "IReferencedBufferQueue.h"
#include "NetTestSupport.h"
#include "ReferencedBuffer.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace RelayTest
{
    // Keeps a reference on every frame it is given, in order.
    class CollectingQueue : public IReferencedBufferQueue
    {
    public:
        ~CollectingQueue() override { clear(); }

        void enqueue(ReferencedBuffer* rb) override
        {
            // Taken before the frame enters the list, so a clear on another thread cannot release
            // a reference that is not yet held.
            rb->__add_a_reference();
            std::lock_guard<std::mutex> g(_lock);
            _frames.push_back(rb);
        }

        bool isQueueEmpty() override
        {
            std::lock_guard<std::mutex> g(_lock);
            return _frames.empty();
        }

        // Copies the frame out, so the result stays valid after clear; an index out of range
        // throws from at.
        std::vector<uint8_t> bytes(size_t i)
        {
            std::lock_guard<std::mutex> g(_lock);
            ReferencedBuffer* rb = _frames.at(i);
            return std::vector<uint8_t>(rb->getBuffer(), rb->getBuffer() + rb->getSize());
        }

        size_t size()
        {
            std::lock_guard<std::mutex> g(_lock);
            return _frames.size();
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_lock);
            for (ReferencedBuffer* rb : _frames)
                rb->__release_a_reference();
            _frames.clear();
        }

    private:
        std::mutex _lock;
        std::deque<ReferencedBuffer*> _frames;
    };

    inline std::string hex(const std::vector<uint8_t>& v)
    {
        std::string s;
        // Room for two hex digits and the terminator.
        char b[3];
        for (uint8_t c : v)
        {
            snprintf(b, sizeof(b), "%02x", c);
            s += b;
        }
        return s;
    }

    inline std::vector<uint8_t> unhex(const std::string& h)
    {
        std::vector<uint8_t> v;
        std::string digits;
        for (char c : h)
        {
            if (c != ' ')
                digits += c;
        }
        // A lone last digit is dropped: "01 2" gives the single byte 01.
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            v.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        return v;
    }

    // Runs a shell command; returns its exit status and, when out is given, its standard output.
    inline int run(const std::string& cmd, std::string* out = nullptr)
    {
        int status = -1;
        const std::string text = commandOutputStatus(cmd, &status);
        // Appends, so what the string already held stays in front.
        if (out != nullptr)
            out->append(text);
        return status;
    }
}
