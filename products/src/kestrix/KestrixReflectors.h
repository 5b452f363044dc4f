#pragma once

#include <cstddef>
#include <cstdint>

class BufferPool;
class ReferencedBuffer;

// A datagram read from a reflector's group as a stream message of the reflector's stream: the
// 12-byte header (version 1, op 9, transaction 0 and payload size n + 2 in host order, the token in
// network order) and the datagram behind it. Null when the pool refuses or the datagram would not
// fit one message. The buffer carries one reference for the caller.
ReferencedBuffer* reflectorDatagramToStreamMessage(BufferPool* pool, uint16_t token, const uint8_t* data, size_t size);
