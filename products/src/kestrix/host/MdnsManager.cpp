/*
 * Advertises one service over mDNS and answers questions about it. start() settles on an
 * interface, has constructBuffer() lay out the names, records and a ready-made announcement, and
 * then opens the UDP socket. From then on performHousekeeping() queues that announcement whenever
 * three quarters of its lifetime have passed. Incoming datagrams run from onPacketReceived() to
 * handleDatagram(), which drops senders outside the local subnets and lets the codec answer
 * through a SocketAnswerSink. Settings changed after start() reach the records at the next
 * constructBuffer().
 */
#include "MdnsManager.h"

#include "BlobPacket.h"
#include "Log.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"
#include "UtilsClock.h"
#include "UtilsNet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace
{
    const char* const TAG = "MdnsManager";
    const char* const MDNS_GROUP = "224.0.0.251";
    constexpr int MDNS_PORT = 5353;
    constexpr uint32_t DEFAULT_TTL = 60;
    constexpr uint64_t HELD_BACK_WARNING_INTERVAL_MS = 60000;

    // Every IPv4 address and mask of the interface (of every interface when none is named).
    void readSubnets(const std::string& interfaceName, std::vector<std::pair<uint32_t, uint32_t>>& out)
    {
        ifaddrs* list = nullptr;
        // On failure the list stays as it was; for constructBuffer() that means no subnets, so
        // isSenderOnLink() turns every question away.
        if (getifaddrs(&list) != 0)
            return;
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
        {
            // getifaddrs() also lists interfaces without an address, with a null ifa_addr, so the
            // pointers are tested before the family is read.
            if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
                continue;
            if (!interfaceName.empty() && (i->ifa_name == nullptr || interfaceName != i->ifa_name))
                continue;
            uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            out.emplace_back(addr & mask, mask);
        }
        freeifaddrs(list);
    }

    // Answers go back through the socket: unicast to the sender from the transmit descriptor (which
    // sends from port 5353), multicast as a pooled packet queued to the group.
    class SocketAnswerSink : public IMdnsAnswerSink
    {
    public:
        // Everything here is borrowed: the sink lives on the stack of handleDatagram() for one
        // datagram and must not be kept longer than its sender address.
        SocketAnswerSink(UdpSocketConnection* socket, IPooledPacket::IAllocator* allocator,
                         const sockaddr_storage* sender, size_t senderLength)
            : _socket(socket), _allocator(allocator), _sender(sender), _senderLength(senderLength)
        {
        }

        void onMdnsAnswer(bool unicast, const uint8_t* data, size_t size) override
        {
            // handleDatagram() is public and can run before start() has made a socket; the answer
            // is then dropped.
            if (_socket == nullptr)
                return;
            if (unicast)
            {
                if (_sender == nullptr || _senderLength == 0)
                    return;
                // The length follows the address family, not the stored attachment length, because
                // some systems reject a sendto() whose length is larger than the family's own
                // structure.
                socklen_t length = _sender->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                if (sendto(_socket->getTxSocket(), data, size, 0, reinterpret_cast<const sockaddr*>(_sender),
                           length) < 0)
                    LOG_D(TAG, "mdns unicast answer not sent: %s", strerror(errno));
                return;
            }
            IPooledPacket* p = _allocator != nullptr ? _allocator->allocatePooledPacket(IPooledPacket::blob) : nullptr;
            if (p == nullptr)
            {
                LOG_E(TAG, "could not allocate a packet for mdns sendto");
                return;
            }
            p->assignBuffer(data, size);
            // No address is given here: the packet goes to the group and port that start() set as
            // the socket's transmit address.
            _socket->enqueue(p);
        }

    private:
        UdpSocketConnection* _socket;
        IPooledPacket::IAllocator* _allocator;
        const sockaddr_storage* _sender;
        size_t _senderLength;
    };
}  // namespace

MdnsManager::MdnsManager() = default;

// Defined here and not in the header, because destroying the unique_ptr needs the complete
// UdpSocketConnection, which the header only forward-declares.
MdnsManager::~MdnsManager()
{
    _started = false;
    _connected = false;
    // The socket has to go before the members do. They are destroyed in reverse order of
    // declaration, so the inbound buffer pool would otherwise disappear while the socket that
    // calls back for its buffers still existed.
    releaseSocket();
}

void MdnsManager::addTxtRecord(const char* k, const char* v)
{
    // Order and duplicates are kept. Several entries may share one key, and constructBuffer()
    // drops from the end when there are too many, so entries added first last longest.
    _txtRecordsList.push_back(txtEntry_t{k != nullptr ? k : "", v != nullptr ? v : ""});
}

void MdnsManager::releaseSocket()
{
    if (_pSocketConnection)
    {
        _pSocketConnection->stop();
        _pSocketConnection.reset();
    }
}

bool MdnsManager::start()
{
    // A second start() changes nothing: new settings need a stop() first.
    if (_started)
        return true;
    // Without an interface the socket could join the group nowhere: take the first that can carry
    // multicast, as the relay's multicast reflectors do.
    if (_serviceIntfName.empty())
    {
        Utils::NetworkInterfaceInfo ni;
        if (!Utils::getFirstViableNic(ni, AF_INET))
        {
            LOG_E(TAG, "advertising.interfaceName is empty and no interface here carries IPv4 multicast - mdns "
                       "advertising is off");
            return false;
        }
        // The choice is stored, so a later start() stays on this interface instead of searching
        // again.
        _serviceIntfName = ni._name;
        LOG_I(TAG, "advertising.interfaceName is empty - advertising on '%s'", _serviceIntfName.c_str());
    }
    // Must come before the socket opens, since the receive path reads the records and subnets
    // without a lock.
    constructBuffer();
    _pSocketConnection.reset(new UdpSocketConnection("MDNS", IDatagramSocketConnection::pktPacket, this, 0));
    // The driver is moved out, so it serves this start only. After a stop(), setEventBase() has to
    // be called again or the next socket runs on its own threads.
    if (_eventDriver)
        _pSocketConnection->setEventBase(std::move(_eventDriver));
    _pSocketConnection->setMulticastRejoinSecs(_multicastRejoinSecs);
    _pSocketConnection->setInterfaceName(_serviceIntfName.c_str());
    _pSocketConnection->setTxAddress(MDNS_GROUP);
    _pSocketConnection->setTxPort(MDNS_PORT);
    _pSocketConnection->setRxAddress(MDNS_GROUP);
    _pSocketConnection->setRxPort(MDNS_PORT);
    // mDNS listeners ignore responses that do not come from the mDNS port.
    _pSocketConnection->setTxFromRxPort(true);
    if (!_pSocketConnection->start())
    {
        LOG_E(TAG, "failed to start udp socket connection for sap");
        _started = false;
        _connected = false;
        releaseSocket();
        return false;
    }
    // 0 stands for "nothing announced yet" and makes the next housekeeping pass announce at once,
    // also after a restart.
    _lastAnnouncementTs = 0;
    _started = true;
    return true;
}

bool MdnsManager::stop()
{
    _started = false;
    _connected = false;
    releaseSocket();
    return true;
}

void MdnsManager::performHousekeeping()
{
    if (_started)
        sendAdvertisement(false);
}

void MdnsManager::constructBuffer()
{
    // A lifetime of 0 announces "forget this service" at every pass while answers say 60 s.
    if (_serviceTtl == 0)
    {
        LOG_W(TAG, "advertising.ttl of 0 or less would have listeners forget the service at each announcement - "
                   "using %u seconds",
              DEFAULT_TTL);
        _serviceTtl = DEFAULT_TTL;
    }
    // Names read from questions always end in '.': without it the service would never be answered.
    if (!_serviceName.empty() && _serviceName.back() != '.')
        _serviceName += '.';
    // A host name with dots ("relay1.example.org") is announced by its first label.
    std::string label = _hostName.substr(0, _hostName.find('.'));
    // Without a dot, find() gives npos and the whole name is kept. Both name edits leave an
    // already edited name alone, so running this again is harmless to them.
    _hostName = label;
    // Taken after the edits above, so that pointer and length describe the final text.
    _svcString = mdns_string_make(_serviceName.c_str(), _serviceName.size());
    _hostnameString = mdns_string_make(_hostName.c_str(), _hostName.size());
    // The joined names go into member buffers so that they outlive this call. Host "relay1" and
    // the default service give "relay1._kestrix._tcp.local.", and the qualified host name below
    // becomes "relay1.local.".
    int n = snprintf(_svcInstanceBuffer, sizeof(_svcInstanceBuffer), "%.*s.%.*s", static_cast<int>(_hostnameString.length),
                     _hostnameString.str, static_cast<int>(_svcString.length), _svcString.str);
    // snprintf() returns the length the full text would have had, which can exceed the buffer;
    // strnlen() measures what was really written, and a negative result counts as empty.
    _svcInstanceString = mdns_string_make(_svcInstanceBuffer, n < 0 ? 0 : strnlen(_svcInstanceBuffer, sizeof(_svcInstanceBuffer)));
    n = snprintf(_qualifiedHostnameBuffer, sizeof(_qualifiedHostnameBuffer), "%.*s.local.",
                 static_cast<int>(_hostnameString.length), _hostnameString.str);
    _hostnameQualifiedString = mdns_string_make(
        _qualifiedHostnameBuffer, n < 0 ? 0 : strnlen(_qualifiedHostnameBuffer, sizeof(_qualifiedHostnameBuffer)));

    _myService = service_t{};
    _myService.service = _svcString;
    _myService.hostname = _hostnameString;
    _myService.service_instance = _svcInstanceString;
    _myService.hostname_qualified = _hostnameQualifiedString;
    _myService.port = _servicePort;
    _myService.address_ipv4.sin_family = AF_INET;
    _myService.address_ipv4.sin_port = htons(static_cast<uint16_t>(_servicePort));
    std::string ip;
    if (!_serviceIntfName.empty() && Utils::getFirstIpForNicByName(_serviceIntfName.c_str(), AF_INET, ip))
        inet_pton(AF_INET, ip.c_str(), &_myService.address_ipv4.sin_addr);

    // Rebuilt from scratch so that subnets of an earlier interface do not stay answerable.
    _localSubnets.clear();
    std::vector<std::pair<uint32_t, uint32_t>> subnets;
    readSubnets(_serviceIntfName, subnets);
    for (const auto& s : subnets)
        _localSubnets.push_back(Subnet{s.first, s.second});

    // An entry longer than one TXT string can hold is left out alone, named, so that it costs no other.
    std::vector<const txtEntry_t*> chosen;
    for (const txtEntry_t& e : _txtRecordsList)
    {
        // The 1 is for the '=' between key and value: key "cfsha1" with a value of 40 characters
        // needs 6 + 1 + 40 = 47 bytes.
        size_t length = e.k.size() + 1 + e.v.size();
        if (length > MDNS_MAX_TXT_STRING)
        {
            LOG_W(TAG, "TXT entry %s=%.24s... of %zu bytes left out of the mdns announcement: an entry holds at most "
                       "%zu bytes",
                  e.k.c_str(), e.v.c_str(), length, MDNS_MAX_TXT_STRING);
            continue;
        }
        // Pointers are enough, because elements of a std::list do not move and the list is not
        // changed here.
        chosen.push_back(&e);
    }
    // Counted after the over-long entries are gone: they had their own warning and must not show
    // up again in the total below.
    const size_t fitting = chosen.size();
    // Past 16 entries or 2048 bytes, the trailing fingerprints go first: the version and the domains
    // say more to a listener than the last CA of a long list.
    auto dropOne = [&chosen]() {
        // Searches from the back for the last "cfsha1" entry and removes only that one; without
        // any, the last entry goes. The list must not be empty, which both callers check first.
        // The index runs one ahead because an unsigned i could not count below zero.
        for (size_t i = chosen.size(); i > 0; --i)
        {
            if (chosen[i - 1]->k == "cfsha1")
            {
                chosen.erase(chosen.begin() + static_cast<std::ptrdiff_t>(i - 1));
                return;
            }
        }
        chosen.pop_back();
    };
    // The count is cut before the fill loop, which would otherwise write past MAX_TXT_RECORDS
    // entries. With 18 entries, five of them "cfsha1", the last two fingerprints go and 16 remain.
    while (chosen.size() > MAX_TXT_RECORDS)
        dropOne();
    for (;;)
    {
        // Set anew on each pass, because records of a longer earlier attempt are still in the
        // array behind the new count.
        _myService.txt_record_count = chosen.size();
        for (size_t i = 0; i < chosen.size(); ++i)
        {
            _myService.txt_record[i] = mdns_record_t{};
            _myService.txt_record[i].data.txt.key = mdns_string_make(chosen[i]->k.c_str(), chosen[i]->k.size());
            _myService.txt_record[i].data.txt.value = mdns_string_make(chosen[i]->v.c_str(), chosen[i]->v.size());
        }
        mdns_service_prepare_records(_myService, _serviceTtl);
        _svcMainBufferUsedSize = mdns_announcement_build(_myService, _svcMainBuffer, sizeof(_svcMainBuffer));
        // A size of 0 means the announcement did not fit, so one entry is dropped and it is built
        // again. Each round shortens the list, and an empty list ends the loop even if the build
        // still fails.
        if (_svcMainBufferUsedSize > 0 || chosen.empty())
            break;
        dropOne();
    }
    size_t left = fitting - chosen.size();
    if (left > 0)
        LOG_W(TAG, "%zu TXT entries left out of the mdns announcement: at most %zu entries in %zu bytes", left,
              MAX_TXT_RECORDS, MDNS_ANNOUNCEMENT_CAPACITY);
    if (_svcMainBufferUsedSize == 0)
        LOG_E(TAG, "the mdns announcement of %s does not fit in %zu bytes and is not sent", _svcInstanceBuffer,
              MDNS_ANNOUNCEMENT_CAPACITY);
}

void MdnsManager::sendAdvertisement(bool /*force*/)
{
    uint64_t now = Utils::getTickMs();
    // Renewing after three quarters of the lifetime keeps listeners from forgetting the service:
    // 60 seconds give 60 - 15 = 45, or 45000 ms. A lifetime of 1 gives 1000 ms, as 1 / 4 is 0. The
    // cast comes before the multiplication so that long lifetimes do not overflow 32 bits.
    uint64_t interval = static_cast<uint64_t>(_serviceTtl - _serviceTtl / 4) * 1000;
    if (_lastAnnouncementTs != 0 && now - _lastAnnouncementTs < interval)
        return;
    if (_svcMainBufferUsedSize == 0 || !_pSocketConnection)
        return;
    IPooledPacket* p = _pPooledPacketAllocator != nullptr
                           ? _pPooledPacketAllocator->allocatePooledPacket(IPooledPacket::blob)
                           : nullptr;
    if (p == nullptr)
    {
        LOG_E(TAG, "could not allocate a packet for mdns announcement");
        return;
    }
    p->assignBuffer(_svcMainBuffer, _svcMainBufferUsedSize);
    // Set only once a packet is in hand, so a failed allocation is tried again at the next pass
    // and not a whole interval later.
    _lastAnnouncementTs = now;
    _pSocketConnection->enqueue(p);
    LOG_D(TAG, "sending mdns announcement");
}

bool MdnsManager::isSenderOnLink(const sockaddr_storage& sender, size_t length) const
{
    // Only IPv4 can match, as _localSubnets holds nothing else. The length is tested first so that
    // a cut-off address is not read as a full one.
    if (length < sizeof(sockaddr_in) || sender.ss_family != AF_INET)
        return false;
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(&sender)->sin_addr.s_addr);
    for (const Subnet& s : _localSubnets)
    {
        if ((addr & s.mask) == s.network)
            return true;
    }
    return false;
}

void MdnsManager::handleDatagram(const uint8_t* data, size_t size, const sockaddr_storage* sender, size_t senderLength)
{
    // Answering off-link senders would make the relay a reflector towards any address.
    if (sender == nullptr || !isSenderOnLink(*sender, senderLength))
        return;
    SocketAnswerSink sink(_pSocketConnection.get(), _pPooledPacketAllocator, sender, senderLength);
    uint64_t now = Utils::getTickMs();
    mdns_datagram_handle(_myService, data, size, now, _answerLimits, sink);
    warnOfHeldBackAnswers(now);
}

void MdnsManager::warnOfHeldBackAnswers(uint64_t now)
{
    const mdns_answer_limits_t& l = _answerLimits;
    // The counters are running totals, so a sum equal to the last one reported means nothing new
    // was held back.
    uint64_t total = l.repeatedQuestions + l.rateLimited + l.overBudget;
    if (total == _heldBackWarned)
        return;
    // Returns without noting the new total, so it is not lost: a later datagram reports it once
    // the interval is over. If 3 were reported and the sum reaches 5 ten seconds later, the 5 is
    // logged with the first datagram after the full minute.
    if (_lastHeldBackWarningMs != 0 && now - _lastHeldBackWarningMs < HELD_BACK_WARNING_INTERVAL_MS)
        return;
    _heldBackWarned = total;
    _lastHeldBackWarningMs = now;
    LOG_W(TAG, "mdns answers held back so far: %llu to repeated questions, %llu multicast within a second of the "
               "last, %llu past one response datagram",
          static_cast<unsigned long long>(l.repeatedQuestions), static_cast<unsigned long long>(l.rateLimited),
          static_cast<unsigned long long>(l.overBudget));
}

bool MdnsManager::onPacketReceiverConnected(uintptr_t /*ctx*/)
{
    LOG_D(TAG, "onPacketReceiverConnected");
    return true;
}

bool MdnsManager::onPacketReceiverConnectFailed(uintptr_t /*ctx*/)
{
    LOG_E(TAG, "onPacketReceiverConnectFailed");
    return true;
}

bool MdnsManager::onPacketReceiverDisconnected(uintptr_t /*ctx*/)
{
    LOG_D(TAG, "onPacketReceiverDisconnected");
    return true;
}

bool MdnsManager::onPacketReceived(uintptr_t /*ctx*/, ReferencedBuffer* pRb)
{
    if (pRb == nullptr)
        return true;
    // Takes over the reference that came with the buffer, so it is given back on every return
    // below.
    const RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(pRb);
    sockaddr_storage sender = {};
    size_t senderLength = 0;
    if (pRb->getAttachmentBuffer() != nullptr && pRb->getAttachmentSize() > 0)
    {
        // The attachment carries the sender's address. It is capped to the structure and copied,
        // which also gives it the alignment that the sockaddr casts need.
        senderLength = pRb->getAttachmentSize() < sizeof(sender) ? pRb->getAttachmentSize() : sizeof(sender);
        memcpy(&sender, pRb->getAttachmentBuffer(), senderLength);
    }
    // Without an address the sender is passed as null, and handleDatagram() then answers nothing.
    if (pRb->getBuffer() != nullptr && pRb->getSize() > 0)
        handleDatagram(pRb->getBuffer(), pRb->getSize(), senderLength > 0 ? &sender : nullptr, senderLength);
    return true;
}

ReferencedBuffer* MdnsManager::onPacketReceiverAllocateReferencedBuffer(uintptr_t /*ctx*/, const uint8_t* bytes,
                                                                        size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}
