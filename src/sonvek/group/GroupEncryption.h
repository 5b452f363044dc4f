#pragma once

#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class GroupContext;
class IPooledPacket;

namespace Crypto
{
    class Transformer;
}

// Runs on: engineMainQ. The group's cipher pair, made from the configuration's password (with the IV
// table both share with lbCrypto groups), and the work areas every packet of the group is encrypted
// and decrypted in.
class GroupEncryption
{
public:
    explicit GroupEncryption(GroupContext& ctx);
    ~GroupEncryption();

    GroupEncryption(const GroupEncryption&) = delete;
    GroupEncryption& operator=(const GroupEncryption&) = delete;

    // From the configuration's password; true without one (nothing to do). A failure logs its cause
    // and leaves no cipher.
    bool setup();
    void clear();

    bool hasKey() const { return _encryptor != nullptr; }
    // True when the packet is now ciphertext or there is no key; false (logged) when encryption failed.
    bool encrypt(IPooledPacket* p);
    // The plaintext in the part's work area: its size, 0 when decryption failed. Valid until the next
    // call.
    size_t decrypt(const uint8_t* data, size_t size, const uint8_t** plain);

    Crypto::Transformer* decryptor() const { return _decryptor.get(); }
    const std::vector<uint8_t>& ivTable() const { return _ivTable; }

private:
    bool makeIvTable(const uint8_t* key, size_t keySize);

    GroupContext& _ctx;
    std::unique_ptr<Crypto::Transformer> _encryptor;    // owned
    std::unique_ptr<Crypto::Transformer> _decryptor;    // owned
    std::vector<uint8_t> _ivTable;                      // lent to both ciphers
    SmartBuffer<unsigned char> _encryptionBuffer;
    std::vector<uint8_t> _decryptionBuffer;
};
