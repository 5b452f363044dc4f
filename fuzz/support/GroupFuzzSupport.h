#pragma once
// What the group fuzz targets share: their entry's first steps, a group held by the target, and the
// datagram records their inputs are cut into.

#include "Group.h"
#include "IGroupEngine.h"
#include "RefPtr.h"
#include "TaskExecutor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace GroupFuzz
{
    // Initialises when no driver has done so yet, then takes the settings byte that starts every
    // input; false for an empty input, which has nothing to run.
    inline bool enter(bool initialised, const uint8_t* data, size_t size, uint8_t* settings)
    {
        if (!initialised)
        {
            LLVMFuzzerInitialize(nullptr, nullptr);
        }
        if (size < 1)
        {
            return false;
        }
        *settings = data[0];
        return true;
    }

    // The engine queue a group's steps run on, started once for the whole run.
    inline TaskExecutor* queue()
    {
        static TaskExecutor* te = [] {
            TaskExecutor* t = new TaskExecutor();
            t->setName("fuzzGroupQ");
            t->start(TaskExecutor::DT_NORMAL);
            return t;
        }();
        return te;
    }

    // Runs fn on the group queue and waits for it.
    inline void onQueue(const std::function<void()>& fn)
    {
        queue()->submitAndWait("fuzz", fn);
    }

    // A group of the engine under the id, on the group queue.
    inline RefPtr<Group> newGroup(IGroupEngine* engine, const char* id)
    {
        RefPtr<Group> g(new Group());
        g->setTaskExecutor(queue());
        g->setEngine(engine);
        g->setId(id);
        return g;
    }

    // Records of a 2-byte big-endian length, one control byte and the datagram's bytes, the last cut
    // short at the end of the input.
    class DatagramRecords
    {
    public:
        DatagramRecords(const uint8_t* data, size_t size, size_t at) : _data(data), _size(size), _at(at) {}

        // The next record. Each datagram gets a fresh allocation of exactly its size (never the
        // spare capacity of the last one), so a read past its end is caught.
        bool next(uint8_t* control, std::vector<uint8_t>* datagram)
        {
            if (_at + 3 > _size)
            {
                return false;
            }
            size_t len = (static_cast<size_t>(_data[_at]) << 8) | _data[_at + 1];
            *control = _data[_at + 2];
            _at += 3;
            len = std::min(len, _size - _at);
            *datagram = std::vector<uint8_t>(_data + _at, _data + _at + len);
            _at += len;
            return true;
        }

    private:
        const uint8_t* _data;
        size_t _size;
        size_t _at;
    };
}
