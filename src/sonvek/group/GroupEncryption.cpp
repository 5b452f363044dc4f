/*
 * Derives the group's AES-256-CBC cipher pair from the hexadecimal password in its configuration
 * and runs packets through it. setup makes both ciphers, or leaves none on failure, and lends them
 * one IV table when lbCrypto is on. encrypt and decrypt then reuse one work buffer each. Without a
 * password encrypt lets packets through unchanged, while decrypt needs hasKey to be true
 * beforehand.
 */
#include "GroupEncryption.h"

#include "Crypto.h"
#include "GroupContext.h"
#include "IGroupEngine.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsText.h"

namespace
{
    const char* TAG = "Group";

    // Hexadecimal digits of the longest password the group accepts.
    constexpr size_t MAX_CRYPTO_PASSWORD_BYTES = 256;

    // The IV table's length grows with these bytes of the derived key (byte 3 is not counted, so
    // every node derives the same length).
    constexpr size_t IV_TABLE_BASE_BYTES = 8192;
}

GroupEncryption::GroupEncryption(GroupContext& ctx) : _ctx(ctx)
{
}

GroupEncryption::~GroupEncryption() = default;

bool GroupEncryption::setup()
{
    clear();

    const std::string& text = _ctx.configuration().cryptoPassword;
    if (text.empty())
    {
        return true;
    }

    // Two digits make one byte; the extra byte leaves room for an odd digit and keeps the buffer
    // from being empty.
    std::vector<uint8_t> password((text.size() / 2) + 1);
    size_t passwordBytes = 0;
    if (Crypto::doesCryptoPasswordPassSniffTest(text.c_str()) && (text.size() / 2) <= MAX_CRYPTO_PASSWORD_BYTES)
    {
        passwordBytes = Utils::hexStringToBytes(text.c_str(), password.data());
    }
    // The count is still 0 when the text was refused above, so refused and unconvertible passwords
    // both end here.
    if (passwordBytes == 0)
    {
        LOG_E(TAG, "{%p} crypto password invalid", _ctx.group());
        return false;
    }

    uint8_t key[32] = {};
    if (Crypto::aesKeyFromPassword(password.data(), passwordBytes, key) != sizeof(key))
    {
        LOG_E(TAG, "{%p} PBKDF2 algorithm failed", _ctx.group());
        return false;
    }
    LOG_D(TAG, "{%p} crypto set", _ctx.group());

    _encryptor.reset(Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, key, 256));
    _decryptor.reset(Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, key, 256));
    if (_encryptor == nullptr || _decryptor == nullptr)
    {
        LOG_E(TAG, (_encryptor == nullptr) ? "{%p} newEncryptor failed" : "{%p} newDecryptor failed", _ctx.group());
        clear();
        return false;
    }

    if (!_ctx.configuration().lbCrypto)
    {
        return true;
    }
    return makeIvTable(key, sizeof(key));
}

bool GroupEncryption::makeIvTable(const uint8_t* key, size_t keySize)
{
    // Key bytes 1, 2, 3, 9, 4 give 8192 + 1 + 2 + 3 + 4 = 8202; the most is 8192 + 4 * 255 = 9212.
    const size_t tableBytes = IV_TABLE_BASE_BYTES + key[0] + key[1] + key[2] + key[4];
    const ConfigurationObjects::EnginePolicy* policy = _ctx.engine()->getEnginePolicy();
    uint8_t* made = nullptr;
    const bool ok = Crypto::createRandomBytesFromPassphrase(key, keySize, tableBytes, &made,
                                                            policy->security.certificate.certificate.c_str(),
                                                            policy->security.certificate.key.c_str());
    // Owned before the check, so the bytes are freed on the failure path too.
    std::unique_ptr<uint8_t[]> table(made);
    if (!ok || table == nullptr)
    {
        LOG_E(TAG, "{%p} createRandomBytesFromPassphrase failed", _ctx.group());
        clear();
        return false;
    }
    // assign may move the storage the ciphers borrow, so setup drops the old pair before it comes
    // here.
    _ivTable.assign(table.get(), table.get() + tableBytes);
    _encryptor->setIvTable(_ivTable.data(), _ivTable.size());
    _decryptor->setIvTable(_ivTable.data(), _ivTable.size());
    return true;
}

// Drops the ciphers only; the table keeps its bytes until makeIvTable fills it again.
void GroupEncryption::clear()
{
    _encryptor.reset();
    _decryptor.reset();
}

bool GroupEncryption::encrypt(IPooledPacket* p)
{
    if (_encryptor == nullptr)
    {
        return true;
    }
    if (!p->encrypt(_encryptor.get(), &_encryptionBuffer))
    {
        LOG_E(TAG, "encryption failure");
        return false;
    }
    return true;
}

size_t GroupEncryption::decrypt(const uint8_t* data, size_t size, const uint8_t** plain)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // The buffer only grows, and keeps at least 32 bytes beyond the input: for 100 bytes, anything
    // under 132 is resized to 133.
    if (_decryptionBuffer.size() < size + 32)
    {
        _decryptionBuffer.resize(size + 33);
    }
    const size_t n = _decryptor->transform(data, size, 0, _decryptionBuffer.data());
    *plain = _decryptionBuffer.data();
    return n;
}
