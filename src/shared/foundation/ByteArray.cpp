/*
 * Manages one heap block with its capacity and fill level; assign reuses the block, clear frees
 * it.
 */
#include "ByteArray.h"

#include <cstring>

ByteArray::ByteArray()
{
    init();
}

ByteArray::ByteArray(const uint8_t* src, size_t n)
{
    init();
    assign(src, n);
}

ByteArray::ByteArray(const ByteArray& other)
{
    // Must come first: append reads all three members.
    init();
    assign(other._buff, other._used);
}

ByteArray::~ByteArray()
{
    clear();
}

void ByteArray::init()
{
    _buff = nullptr;
    _allocated = 0;
    _used = 0;
}

void ByteArray::assign(const uint8_t* src, size_t n)
{
    _used = 0;
    append(src, n);
}

void ByteArray::append(const uint8_t* src, size_t n)
{
    if (src == nullptr || n == 0)
    {
        return;
    }

    if (_allocated < _used + n)
    {
        // With 10 bytes held in a full block, appending 5 allocates exactly 15. src must lie
        // outside this array, as the old block is freed before src is read.
        uint8_t* fresh = new uint8_t[_used + n];
        if (_used > 0)
        {
            std::memcpy(fresh, _buff, _used);
        }
        delete[] _buff;
        _buff = fresh;
        _allocated = _used + n;
    }

    std::memcpy(_buff + _used, src, n);
    _used += n;
}

size_t ByteArray::getSize() const
{
    return _used;
}

uint8_t* ByteArray::getBuffer() const
{
    return _buff;
}

void ByteArray::clear()
{
    delete[] _buff;
    init();
}
