/*
 * Turns a service description into DNS messages and answers the questions found in a received
 * datagram. mdns_service_prepare_records fills the records that both the announcement and the
 * answers are written from, so it has to run before either. mdns_datagram_handle passes over the
 * questions twice, first for their bounds and then to hand them to service_callback, which picks
 * the records, applies the limits and gives the bytes from answer_build to the sink. The writers
 * of one message share a buffer, a position and a table of label offsets, through which later
 * names point back to earlier ones. A write that fails makes the builder return 0, so a
 * half-written message never counts as a result.
 */
#include "MdnsCodec.h"

#include "Log.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

const char* const MDNS_SERVICES_ENUMERATION_NAME = "_services._dns-sd._udp.local.";

namespace
{
    const char* const TAG = "MdnsManager";

    bool put8(uint8_t* buffer, size_t capacity, size_t& pos, uint8_t v)
    {
        if (pos >= capacity)
            return false;
        buffer[pos++] = v;
        return true;
    }

    // High byte first, as DNS wants it: 0x8400 becomes 84 00. The bound is taken from capacity,
    // not added to pos, so it cannot wrap; the test for capacity below 2 keeps that subtraction
    // from going under zero.
    bool put16(uint8_t* buffer, size_t capacity, size_t& pos, uint16_t v)
    {
        if (capacity < 2 || pos > capacity - 2)
            return false;
        buffer[pos++] = static_cast<uint8_t>(v >> 8);
        buffer[pos++] = static_cast<uint8_t>(v);
        return true;
    }

    // If only the high half fits, pos has already moved by two, so a caller has to give up the
    // message on false.
    bool put32(uint8_t* buffer, size_t capacity, size_t& pos, uint32_t v)
    {
        return put16(buffer, capacity, pos, static_cast<uint16_t>(v >> 16)) &&
               put16(buffer, capacity, pos, static_cast<uint16_t>(v));
    }

    // Has no bound of its own: the caller must know that two bytes are there.
    uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

    // A pointer has both top bits set. Values 64 to 191 are neither a pointer nor a valid label
    // length, and mdns_string_extract refuses them.
    bool isPointer(uint8_t b) { return b >= 0xC0; }

    // The label of a name text starting at index start: its length up to the next '.' or the end.
    size_t labelLength(mdns_string_t name, size_t start)
    {
        // The result is 0 when start is on a dot, as between two dots in a row; mdns_string_write
        // takes that as an error.
        size_t end = start;
        while (end < name.length && name.str[end] != '.')
            ++end;
        return end - start;
    }

    // Whether the labels of name from start on equal the labels written at position pos of the
    // message (following its pointers), to the end of both.
    bool labelsEqual(const uint8_t* buffer, size_t written, size_t pos, mdns_string_t name, size_t start)
    {
        size_t pointers = 0;
        for (;;)
        {
            if (pos >= written)
                return false;
            uint8_t len = buffer[pos];
            if (isPointer(len))
            {
                // Both pointer bytes must be written already, and the count ends a chain that
                // would go round in circles.
                if (pos + 1 >= written || ++pointers > MDNS_MAX_POINTERS)
                    return false;
                // The low 14 bits are the offset from the start of the message: C0 0C leads to 12.
                pos = static_cast<size_t>(get16(buffer + pos) & 0x3FFF);
                continue;
            }
            // The name is used up, so the written one must end here too. A pointer stands for
            // everything up to the closing zero, so a match on only the first labels would be
            // wrong.
            if (start >= name.length)
                return len == 0;
            size_t ll = labelLength(name, start);
            // The lengths are compared first, so memcmp stays within both texts. Bytes must match
            // exactly, upper and lower case included.
            if (len != ll || pos + 1 + ll > written || memcmp(buffer + pos + 1, name.str + start, ll) != 0)
                return false;
            pos += 1 + ll;
            // Steps over the dot as well. After a last label without a dot, start is one past the
            // length, which is why the end test above uses >=.
            start += ll + 1;
        }
    }

    bool record_data_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_record_t& record,
                           mdns_string_table_t* table)
    {
        switch (record.type)
        {
        case MDNS_RECORDTYPE_A:
            if (capacity < 4 || pos > capacity - 4)
                return false;
            // The socket address already holds its bytes in network order, so they are copied
            // without swapping.
            memcpy(buffer + pos, &record.data.a.addr.sin_addr, 4);
            pos += 4;
            return true;
        case MDNS_RECORDTYPE_AAAA:
            if (capacity < 16 || pos > capacity - 16)
                return false;
            memcpy(buffer + pos, &record.data.aaaa.addr.sin6_addr, 16);
            pos += 16;
            return true;
        case MDNS_RECORDTYPE_PTR:
            return mdns_string_write(buffer, capacity, pos, record.data.ptr.name, table);
        case MDNS_RECORDTYPE_SRV:
            return put16(buffer, capacity, pos, record.data.srv.priority) &&
                   put16(buffer, capacity, pos, record.data.srv.weight) &&
                   put16(buffer, capacity, pos, record.data.srv.port) &&
                   mdns_string_write(buffer, capacity, pos, record.data.srv.name, table);
        // A type without data here succeeds with nothing written and so ends up with a data length
        // of 0.
        default:
            return true;
        }
    }

    // Type, class, TTL, then a data length filled in once the data is written.
    bool record_fields_write(uint8_t* buffer, size_t capacity, size_t& pos, uint16_t type, uint16_t rclass,
                             uint32_t ttl, size_t& lengthPos)
    {
        if (!put16(buffer, capacity, pos, type) || !put16(buffer, capacity, pos, rclass) ||
            !put32(buffer, capacity, pos, ttl))
            return false;
        // The data's size is unknown until its names are compressed, so two bytes are reserved
        // here and record_length_fill writes them later.
        lengthPos = pos;
        return put16(buffer, capacity, pos, 0);
    }

    bool record_length_fill(uint8_t* buffer, size_t lengthPos, size_t pos)
    {
        // The length field does not count itself: with the field at 40 and four address bytes
        // after it, pos is 46 and the length 4.
        size_t length = pos - lengthPos - 2;
        if (length > 0xFFFF)
            return false;
        buffer[lengthPos] = static_cast<uint8_t>(length >> 8);
        buffer[lengthPos + 1] = static_cast<uint8_t>(length);
        return true;
    }

    // An exact comparison that includes the trailing dot. Names read from a datagram end in '.',
    // so the service's names must as well to be found. The test for length 0 keeps memcmp away
    // from a text that may be null.
    bool stringEquals(mdns_string_t a, const char* text, size_t length)
    {
        return a.length == length && (length == 0 || memcmp(a.str, text, length) == 0);
    }

    // nullptr also tells service_callback that the type is not one it handles.
    const char* typeName(uint16_t type)
    {
        switch (type)
        {
        case MDNS_RECORDTYPE_A: return "A";
        case MDNS_RECORDTYPE_PTR: return "PTR";
        case MDNS_RECORDTYPE_TXT: return "TXT";
        case MDNS_RECORDTYPE_AAAA: return "AAAA";
        case MDNS_RECORDTYPE_SRV: return "SRV";
        case MDNS_RECORDTYPE_ANY: return "ANY";
        default: return nullptr;
        }
    }

    bool hasAddress(const service_t& service) { return service.address_ipv4.sin_addr.s_addr != 0; }

    // The family must be set too: a zeroed structure, or the address ::, counts as having no IPv6
    // address.
    bool hasAddress6(const service_t& service)
    {
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return service.address_ipv6.sin6_family == AF_INET6 &&
               memcmp(&service.address_ipv6.sin6_addr, &any, sizeof(any)) != 0;
    }

    // One answer record and its additional records, as a multicast or a unicast message.
    struct Answer
    {
        // Points into the service or, for an enumeration, at a local record of service_callback,
        // so an Answer must not outlive that call.
        const mdns_record_t* answer = nullptr;
        // A question for the service type fills all three places: SRV, A and AAAA. Another kind of
        // additional record needs a larger array.
        const mdns_record_t* additional[3] = {};   // A, AAAA or SRV; the TXT entries come after them
        size_t additionalCount = 0;
        bool withTxt = false;
    };

    uint16_t multicastClass(const mdns_record_t& record)
    {
        uint16_t rclass = record.rclass != 0 ? record.rclass : static_cast<uint16_t>(MDNS_CLASS_IN);
        // The mask can keep the cache-flush bit but not add it: a class of 0x8001 stays so for an
        // SRV and becomes 1 for a PTR, while an unset class gives 1 for both.
        return static_cast<uint16_t>(rclass & (record.type == MDNS_RECORDTYPE_PTR ? 1 : MDNS_CACHE_FLUSH_IN));
    }

    size_t answer_build(const service_t& service, const Answer& a, bool unicast, uint16_t queryId, mdns_string_t qname,
                        uint16_t qtype, uint8_t* buffer, size_t capacity)
    {
        mdns_string_table_t table = {};
        // Without entries mdns_txt_write succeeds and writes nothing, so the header must not count
        // a TXT record then.
        bool withTxt = a.withTxt && service.txt_record_count > 0;
        mdns_header_t header = {};
        // A unicast answer repeats the asker's id and question so that it can be matched to the
        // query; a multicast one has id 0 and no question.
        header.query_id = unicast ? queryId : 0;
        // The response bit (0x8000) and the authoritative bit (0x0400).
        header.flags = 0x8400;
        header.questions = unicast ? 1 : 0;
        header.answer_rrs = 1;
        header.additional_rrs = static_cast<uint16_t>(a.additionalCount + (withTxt ? 1 : 0));
        size_t pos = 0;
        if (!mdns_header_write(buffer, capacity, pos, header))
            return 0;
        // This also puts the question's name into the table. It starts at offset 12, right after
        // the header, so the answer's equal owner name shrinks to the two bytes C0 0C.
        if (unicast &&
            (!mdns_string_write(buffer, capacity, pos, qname, &table) || !put16(buffer, capacity, pos, qtype) ||
             !put16(buffer, capacity, pos, MDNS_CACHE_FLUSH_IN)))
            return 0;
        auto classOf = [unicast](const mdns_record_t& r) {
            return unicast ? static_cast<uint16_t>(MDNS_CLASS_IN) : multicastClass(r);
        };
        // A unicast answer always gets the short lifetime, whatever its record says. With a record
        // TTL of 120, the unicast answer has 10, while its additional records and a multicast
        // answer keep 120.
        auto ttlOf = [unicast](const mdns_record_t& r, bool isAnswer) {
            if (unicast && isAnswer)
                return MDNS_UNICAST_TTL;
            return r.ttl != 0 ? r.ttl : (unicast ? MDNS_UNICAST_TTL : MDNS_MULTICAST_TTL);
        };
        if (!mdns_record_write(buffer, capacity, pos, *a.answer, classOf(*a.answer), ttlOf(*a.answer, true), &table))
            return 0;
        for (size_t i = 0; i < a.additionalCount; ++i)
        {
            const mdns_record_t& r = *a.additional[i];
            if (!mdns_record_write(buffer, capacity, pos, r, classOf(r), ttlOf(r, false), &table))
                return 0;
        }
        if (withTxt)
        {
            const mdns_record_t& first = service.txt_record[0];
            if (!mdns_txt_write(buffer, capacity, pos, service.txt_record, service.txt_record_count, classOf(first),
                                ttlOf(first, false), &table))
                return 0;
        }
        return pos;
    }

    // The answers to one datagram so far, and the limits they are held to.
    struct AnswerContext
    {
        uint64_t nowMs;
        mdns_answer_limits_t& limits;
        IMdnsAnswerSink& sink;
        unsigned answered;          // one bit per answer kind and way
        size_t bytes;               // sent so far in answer to this datagram
    };

    // The name chooses the kind of answer and its additional records, and the type must suit that
    // kind. Then the limits apply in order: repeated in this message, multicast too recently, and,
    // once the size is known, over the datagram's budget. Each of the three has its own counter.
    void service_callback(const service_t& service, uint16_t queryId, const char* qname, size_t qlen, uint16_t rtype,
                          uint16_t rclass, AnswerContext& ctx)
    {
        const char* tname = typeName(rtype);
        if (tname == nullptr)
            return;
        LOG_D(TAG, "query %s %.*s", tname, static_cast<int>(qlen), qname);
        bool unicast = (rclass & MDNS_UNICAST_RESPONSE) != 0;
        const char* how = unicast ? "unicast" : "multicast";
        bool any = rtype == MDNS_RECORDTYPE_ANY;
        Answer a;
        size_t kind = 0;
        mdns_record_t enumeration = {};
        size_t enumLength = strlen(MDNS_SERVICES_ENUMERATION_NAME);
        if (qlen == enumLength && memcmp(qname, MDNS_SERVICES_ENUMERATION_NAME, qlen) == 0)
        {
            if (!any && rtype != MDNS_RECORDTYPE_PTR)
                return;
            // No prepared record has this name, so one is made here from the question's own text;
            // its data is the service type.
            enumeration.name = mdns_string_make(qname, qlen);
            enumeration.type = MDNS_RECORDTYPE_PTR;
            enumeration.data.ptr.name = service.service;
            enumeration.ttl = service.record_ptr.ttl;
            a.answer = &enumeration;
            kind = 0;
        }
        else if (stringEquals(service.service, qname, qlen))
        {
            if (!any && rtype != MDNS_RECORDTYPE_PTR)
                return;
            a.answer = &service.record_ptr;
            // SRV, addresses and TXT go along, so that one question yields what is needed to
            // connect.
            a.additional[a.additionalCount++] = &service.record_srv;
            if (hasAddress(service))
                a.additional[a.additionalCount++] = &service.record_a;
            if (hasAddress6(service))
                a.additional[a.additionalCount++] = &service.record_aaaa;
            a.withTxt = true;
            kind = 1;
        }
        else if (stringEquals(service.service_instance, qname, qlen))
        {
            if (!any && rtype != MDNS_RECORDTYPE_SRV)
                return;
            a.answer = &service.record_srv;
            if (hasAddress(service))
                a.additional[a.additionalCount++] = &service.record_a;
            if (hasAddress6(service))
                a.additional[a.additionalCount++] = &service.record_aaaa;
            a.withTxt = true;
            kind = 2;
        }
        else if (stringEquals(service.hostname_qualified, qname, qlen))
        {
            if ((!any && rtype != MDNS_RECORDTYPE_A) || !hasAddress(service))
                return;
            a.answer = &service.record_a;
            if (hasAddress6(service))
                a.additional[a.additionalCount++] = &service.record_aaaa;
            a.withTxt = true;
            kind = 3;
        }
        else
        {
            // A name that is not the service's gets silence, not an error reply.
            return;
        }

        // A question asked again within its message (or as ANY beside its type) gets no second answer.
        const unsigned bit = 1u << (kind * 2 + (unicast ? 1 : 0));
        // The bit number is kind times two, plus one for unicast: kind 2 has value 16 by multicast
        // and 32 by unicast, so neither way blocks the other.
        if ((ctx.answered & bit) != 0)
        {
            ++ctx.limits.repeatedQuestions;
            return;
        }
        // Set before the checks below, so an answer held back by them is not tried again for the
        // same message.
        ctx.answered |= bit;
        // multicastSent tells "never sent" from "sent at time 0". After a multicast at 5000, one
        // at 5999 is held back and one at 6000 goes out. The difference is unsigned, so nowMs must
        // not run backwards between calls.
        if (!unicast && ctx.limits.multicastSent[kind] &&
            ctx.nowMs - ctx.limits.lastMulticastMs[kind] < MDNS_MULTICAST_INTERVAL_MS)
        {
            ++ctx.limits.rateLimited;
            return;
        }

        switch (kind)
        {
        case 0:
        case 1:
            LOG_D(TAG, "  --> answer %.*s (%s)\n",
                  static_cast<int>(kind == 0 ? service.service.length : service.service_instance.length),
                  kind == 0 ? service.service.str : service.service_instance.str, how);
            break;
        case 2:
            LOG_D(TAG, "  --> answer %.*s port %d (%s)\n", static_cast<int>(service.hostname_qualified.length),
                  service.hostname_qualified.str, service.port, how);
            break;
        default:
        {
            char addr[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &service.address_ipv4.sin_addr, addr, sizeof(addr));
            // The eight extra bytes hold a colon and a port of up to five digits; snprintf cuts
            // anything longer.
            char text[INET_ADDRSTRLEN + 8] = {};
            if (service.port != 0)
                snprintf(text, sizeof(text), "%s:%d", addr, service.port);
            else
                snprintf(text, sizeof(text), "%s", addr);
            LOG_D(TAG, "  --> answer %.*s IPv4 %.*s (%s)\n", static_cast<int>(service.hostname_qualified.length),
                  service.hostname_qualified.str, static_cast<int>(strlen(text)), text, how);
            break;
        }
        }
        uint8_t buffer[MDNS_ANSWER_CAPACITY];
        size_t size = answer_build(service, a, unicast, queryId, mdns_string_make(qname, qlen), rtype, buffer,
                                   sizeof(buffer));
        // The answer did not fit its buffer: nothing is sent, and neither the budget nor the
        // multicast time changes.
        if (size == 0)
            return;
        // The budget covers all answers to one datagram. After 600 bytes, an answer of 500 is held
        // back, yet a later one of 300 still goes out.
        if (ctx.bytes + size > MDNS_ANSWER_CAPACITY)
        {
            ++ctx.limits.overBudget;
            return;
        }
        ctx.bytes += size;
        // The time is noted only for an answer that really goes out, so one held back does not
        // delay the next.
        if (!unicast)
        {
            ctx.limits.multicastSent[kind] = true;
            ctx.limits.lastMulticastMs[kind] = ctx.nowMs;
        }
        // The bytes lie on this function's stack, so the sink must send or copy them before it
        // returns.
        ctx.sink.onMdnsAnswer(unicast, buffer, size);
    }

    // Walks count records from offset; false at the first malformed one.
    bool records_skip(const uint8_t* data, size_t size, size_t& offset, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes, with the length at offset
            // 8. A successful skip leaves offset at most at size, so the subtraction cannot wrap.
            if (!mdns_string_skip(data, size, offset) || size - offset < 10)
                return false;
            size_t length = get16(data + offset + 8);
            offset += 10;
            if (size - offset < length)
                return false;
            offset += length;
        }
        return true;
    }
}  // namespace

// Before each label, looks for the whole rest of the name among the labels already written and, if
// it is there, ends with a pointer to it. With "_http._tcp.local." at offset 12,
// "box._http._tcp.local." takes six bytes: 3, "box" and C0 0C. A null table turns compression off.
bool mdns_string_write(uint8_t* buffer, size_t capacity, size_t& pos, mdns_string_t name, mdns_string_table_t* table)
{
    // The name is a copy, so the caller's length stays as it was. A lone "." becomes empty and is
    // written as the single zero byte.
    if (name.length > 0 && name.str[name.length - 1] == '.')
        --name.length;
    size_t start = 0;
    while (start < name.length)
    {
        if (table != nullptr)
        {
            for (size_t slot = 0; slot < table->count; ++slot)
            {
                // pos is the end of what is written, so an entry from the unfinished current name
                // runs into it and does not match.
                if (labelsEqual(buffer, pos, table->offset[slot], name, start))
                    return put16(buffer, capacity, pos, static_cast<uint16_t>(0xC000 | table->offset[slot]));
            }
        }
        size_t ll = labelLength(name, start);
        // A label needs room for its length byte, its bytes and at least the byte that follows.
        if (ll == 0 || ll > 63 || pos >= capacity || capacity - pos <= ll + 1)
            return false;
        // A pointer has only 14 bits for its offset, so labels further on are written but not
        // remembered.
        if (table != nullptr && pos <= 0x3FFF)
        {
            // The slots form a ring: the 17th label replaces the oldest entry, which costs some
            // compression but leaves the other offsets valid.
            table->offset[table->next] = pos;
            table->next = (table->next + 1) % MDNS_STRING_TABLE_SLOTS;
            if (table->count < MDNS_STRING_TABLE_SLOTS)
                ++table->count;
        }
        buffer[pos++] = static_cast<uint8_t>(ll);
        memcpy(buffer + pos, name.str + start, ll);
        pos += ll;
        start += ll + 1;
    }
    return put8(buffer, capacity, pos, 0);
}

bool mdns_header_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_header_t& h)
{
    return put16(buffer, capacity, pos, h.query_id) && put16(buffer, capacity, pos, h.flags) &&
           put16(buffer, capacity, pos, h.questions) && put16(buffer, capacity, pos, h.answer_rrs) &&
           put16(buffer, capacity, pos, h.authority_rrs) && put16(buffer, capacity, pos, h.additional_rrs);
}

bool mdns_record_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_record_t& record, uint16_t rclass,
                       uint32_t ttl, mdns_string_table_t* table)
{
    // record_data_write has no case for TXT and would leave the data empty; mdns_txt_write writes
    // those records.
    if (record.type == MDNS_RECORDTYPE_TXT)
        return false;
    size_t lengthPos = 0;
    // The order is that of the wire, and the length comes last because it needs the final
    // position.
    return mdns_string_write(buffer, capacity, pos, record.name, table) &&
           record_fields_write(buffer, capacity, pos, static_cast<uint16_t>(record.type), rclass, ttl, lengthPos) &&
           record_data_write(buffer, capacity, pos, record, table) && record_length_fill(buffer, lengthPos, pos);
}

bool mdns_txt_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_record_t* records, size_t count,
                    uint16_t rclass, uint32_t ttl, mdns_string_table_t* table)
{
    if (count == 0)
        return true;
    const mdns_record_t& first = records[0];
    // Owner, class and TTL come from the first entry alone; those of later entries are not looked
    // at. The mask leaves only the IN bit and the cache-flush bit.
    uint16_t cls = static_cast<uint16_t>((first.rclass != 0 ? first.rclass : rclass) & MDNS_CACHE_FLUSH_IN);
    uint32_t t = first.ttl != 0 ? first.ttl : ttl;
    size_t lengthPos = 0;
    if (!mdns_string_write(buffer, capacity, pos, first.name, table) ||
        !record_fields_write(buffer, capacity, pos, MDNS_RECORDTYPE_TXT, cls, t, lengthPos))
        return false;
    for (size_t i = 0; i < count; ++i)
    {
        const mdns_string_t& k = records[i].data.txt.key;
        const mdns_string_t& v = records[i].data.txt.value;
        // The extra one is for '='. Key "path" with value "/" gives length 6 and takes seven bytes
        // with its length byte.
        size_t length = k.length + v.length + 1;
        if (length > MDNS_MAX_TXT_STRING || pos >= capacity || capacity - pos < length + 1)
            return false;
        buffer[pos++] = static_cast<uint8_t>(length);
        memcpy(buffer + pos, k.str, k.length);
        pos += k.length;
        buffer[pos++] = '=';
        // An empty value may have a null pointer; the entry is then written as "key=".
        if (v.length > 0)
            memcpy(buffer + pos, v.str, v.length);
        pos += v.length;
    }
    return record_length_fill(buffer, lengthPos, pos);
}

// Follows pointers to collect the text, but moves offset only on success, and only past the bytes
// at the starting place. For 3, "box", C0 0C at offset 40, the text goes on from offset 12 while
// offset becomes 46.
bool mdns_string_extract(const uint8_t* data, size_t size, size_t& offset, char* text, size_t capacity,
                         size_t& length)
{
    length = 0;
    if (capacity > 0)
        text[0] = '\0';
    size_t pos = offset;
    size_t end = 0;             // where the name ends at its first position; 0 until a pointer is met
    size_t pointers = 0;
    size_t labels = 0;
    for (;;)
    {
        if (pos >= size)
            return false;
        uint8_t len = data[pos];
        if (isPointer(len))
        {
            // A pointer may lead forward or to itself, so the number of jumps is what ends a loop:
            // the 17th fails.
            if (size - pos < 2 || ++pointers > MDNS_MAX_POINTERS)
                return false;
            // Only the first pointer fixes the end, since later ones lie elsewhere in the message.
            // A real end is at least 2, so 0 can mean unset.
            if (end == 0)
                end = pos + 2;
            pos = static_cast<size_t>(get16(data + pos) & 0x3FFF);
            continue;
        }
        if (len > 63)
            return false;
        if (len == 0)
        {
            offset = end != 0 ? end : pos + 1;
            return true;
        }
        if (++labels > MDNS_MAX_LABELS || size - pos - 1 < len)
            return false;
        // Runs one step past the label to add its dot. When the text is full, characters are
        // dropped but the walk goes on, so offset still comes out right. The root name gives an
        // empty text.
        for (size_t i = 0; i <= len; ++i)
        {
            char c = i < len ? static_cast<char>(data[pos + 1 + i]) : '.';
            if (length + 1 < capacity)
            {
                text[length++] = c;
                text[length] = '\0';
            }
        }
        pos += 1 + len;
    }
}

bool mdns_string_skip(const uint8_t* data, size_t size, size_t& offset)
{
    // Room for the terminator alone: the name gets the full checks of mdns_string_extract and its
    // text is dropped.
    char ignored[1];
    size_t length = 0;
    return mdns_string_extract(data, size, offset, ignored, sizeof(ignored), length);
}

bool mdns_header_read(const uint8_t* data, size_t size, mdns_header_t& h)
{
    if (data == nullptr || size < MDNS_HEADER_SIZE)
        return false;
    h.query_id = get16(data);
    h.flags = get16(data + 2);
    h.questions = get16(data + 4);
    h.answer_rrs = get16(data + 6);
    h.authority_rrs = get16(data + 8);
    h.additional_rrs = get16(data + 10);
    return true;
}

// Names, port and addresses are copied into the records, so this has to run again after any of
// them changes.
void mdns_service_prepare_records(service_t& service, uint32_t ttl)
{
    // Clearing the record leaves its class at 0, so the message being built decides it.
    service.record_ptr = mdns_record_t{};
    service.record_ptr.name = service.service;
    service.record_ptr.type = MDNS_RECORDTYPE_PTR;
    service.record_ptr.data.ptr.name = service.service_instance;
    service.record_ptr.ttl = ttl;

    service.record_srv = mdns_record_t{};
    service.record_srv.name = service.service_instance;
    service.record_srv.type = MDNS_RECORDTYPE_SRV;
    service.record_srv.data.srv.port = static_cast<uint16_t>(service.port);
    service.record_srv.data.srv.name = service.hostname_qualified;
    service.record_srv.ttl = ttl;

    // Prepared even without an address; hasAddress decides at writing time whether the record goes
    // out, and hasAddress6 does so for the AAAA.
    service.record_a = mdns_record_t{};
    service.record_a.name = service.hostname_qualified;
    service.record_a.type = MDNS_RECORDTYPE_A;
    service.record_a.data.a.addr = service.address_ipv4;
    service.record_a.ttl = ttl;

    service.record_aaaa = mdns_record_t{};
    service.record_aaaa.name = service.hostname_qualified;
    service.record_aaaa.type = MDNS_RECORDTYPE_AAAA;
    service.record_aaaa.data.aaaa.addr = service.address_ipv6;
    service.record_aaaa.ttl = ttl;

    for (size_t i = 0; i < service.txt_record_count && i < MAX_TXT_RECORDS; ++i)
    {
        // Only the owner and the common fields are set; each entry keeps the key and value it was
        // given.
        service.txt_record[i].name = service.service_instance;
        service.txt_record[i].type = MDNS_RECORDTYPE_TXT;
        service.txt_record[i].rclass = 0;
        service.txt_record[i].ttl = ttl;
    }
}

size_t mdns_announcement_build(const service_t& service, uint8_t* buffer, size_t capacity)
{
    mdns_string_table_t table = {};
    bool withA = hasAddress(service);
    bool withAaaa = hasAddress6(service);
    bool withTxt = service.txt_record_count > 0;
    mdns_header_t header = {};
    header.flags = 0x8400;
    header.answer_rrs = 1;
    // The count goes out before the records, so its conditions must stay the same as those of the
    // writes below. The first 1 is the SRV; with an A record and TXT entries but no AAAA the sum
    // is 3.
    header.additional_rrs = static_cast<uint16_t>(1 + (withA ? 1 : 0) + (withAaaa ? 1 : 0) + (withTxt ? 1 : 0));
    uint32_t ttl = service.record_ptr.ttl;
    size_t pos = 0;
    // The PTR goes without the cache-flush bit: listeners keep the PTRs of other relays of the type.
    if (!mdns_header_write(buffer, capacity, pos, header) ||
        !mdns_record_write(buffer, capacity, pos, service.record_ptr, MDNS_CLASS_IN, ttl, &table) ||
        !mdns_record_write(buffer, capacity, pos, service.record_srv, MDNS_CACHE_FLUSH_IN, ttl, &table))
        return 0;
    if (withA && !mdns_record_write(buffer, capacity, pos, service.record_a, MDNS_CACHE_FLUSH_IN, ttl, &table))
        return 0;
    if (withAaaa && !mdns_record_write(buffer, capacity, pos, service.record_aaaa, MDNS_CACHE_FLUSH_IN, ttl, &table))
        return 0;
    if (withTxt && !mdns_txt_write(buffer, capacity, pos, service.txt_record, service.txt_record_count,
                                   MDNS_CACHE_FLUSH_IN, ttl, &table))
        return 0;
    return pos;
}

void mdns_datagram_handle(const service_t& service, const uint8_t* data, size_t size, IMdnsAnswerSink& sink)
{
    // Fresh limits have no multicast noted, so the clock value of 0 is never compared; the
    // counters are dropped with them.
    mdns_answer_limits_t limits = {};
    mdns_datagram_handle(service, data, size, 0, limits, sink);
}

void mdns_datagram_handle(const service_t& service, const uint8_t* data, size_t size, uint64_t nowMs,
                          mdns_answer_limits_t& limits, IMdnsAnswerSink& sink)
{
    mdns_header_t header = {};
    if (!mdns_header_read(data, size, header))
        return;
    // A question section that runs past the datagram drops the whole datagram, so that a truncated
    // or forged message gets no answer at all.
    size_t offset = MDNS_HEADER_SIZE;
    for (size_t i = 0; i < header.questions; ++i)
    {
        // Each name is followed by two bytes of type and two of class.
        if (!mdns_string_skip(data, size, offset) || size - offset < 4)
            return;
        uint16_t bare = static_cast<uint16_t>(get16(data + offset + 2) & ~MDNS_UNICAST_RESPONSE);
        offset += 4;
        // Stopping is enough here, because the second pass ends at this same question and reads
        // nothing after it. The questions before it are still answered.
        if (bare != MDNS_CLASS_IN && bare != MDNS_CLASS_ANY)
            break;
    }
    offset = MDNS_HEADER_SIZE;
    size_t enumLength = strlen(MDNS_SERVICES_ENUMERATION_NAME);
    // The answered bits and the byte count start anew for each datagram, while limits carries over
    // from one to the next.
    AnswerContext ctx{nowMs, limits, sink, 0, 0};
    for (size_t i = 0; i < header.questions; ++i)
    {
        char name[MDNS_MAX_NAME_TEXT + 1];
        size_t length = 0;
        if (!mdns_string_extract(data, size, offset, name, sizeof(name), length) || size - offset < 4)
            return;
        bool isEnumeration = length == enumLength && memcmp(name, MDNS_SERVICES_ENUMERATION_NAME, length) == 0;
        uint16_t rtype = get16(data + offset);
        uint16_t rclass = get16(data + offset + 2);
        offset += 4;
        uint16_t bare = static_cast<uint16_t>(rclass & ~MDNS_UNICAST_RESPONSE);
        // Leaves the records unwalked as well, since offset is not yet at the end of the
        // questions.
        if (bare != MDNS_CLASS_IN && bare != MDNS_CLASS_ANY)
            return;
        // A response has the top flag bit set, so an enumeration name in another host's response
        // draws no answer.
        if (isEnumeration && header.flags != 0)
            continue;
        service_callback(service, header.query_id, name, length, rtype, rclass, ctx);
    }
    // The records are walked for their bounds only: the advertiser answers questions alone.
    if (!records_skip(data, size, offset, header.answer_rrs))
        return;
    // Each section begins where the one before ended, so the three walks must keep this order and
    // stop at the first failure.
    if (!records_skip(data, size, offset, header.authority_rrs))
        return;
    records_skip(data, size, offset, header.additional_rrs);
}
