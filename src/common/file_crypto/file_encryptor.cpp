/*
 * Encrypts and decrypts files as Fernet tokens. A token is a version byte, an 8-byte big-endian
 * time stamp and a random 16-byte IV, then AES-128-CBC ciphertext, then an HMAC-SHA256 over
 * everything before it, all written as URL-safe Base64. The key comes from a password through
 * PBKDF2-HMAC-SHA256 with a salt read from inner configuration, and its 32 bytes split into a
 * signing half and an encryption half. Whole strings go through fernet_encrypt and fernet_decrypt;
 * files go through the streaming functions in 1 MiB pieces, into pending or scratch files that
 * become visible only after success. The public file methods report failures on the console and
 * return nullopt or false, while interrupts propagate.
 */
#include "common/file_crypto/file_encryptor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/context.hpp"
#include "common/pending_file.hpp"
#include "common/signals.hpp"
#include "common/tool/file_util.hpp"

namespace vxdiag {
namespace {

// The only version accepted: both decryption paths reject a token whose first byte differs.
constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr size_t kMac = 32;

// The 32 key bytes split in two: the first 16 sign through HMAC, the last 16 encrypt through
// AES-128.
struct Keys {
    unsigned char sign[16];
    unsigned char enc[16];
};

Keys split_key(const std::string& key_b64) {
    std::string raw = FileEncryptor::urlsafe_b64decode(key_b64);
    // Example: a key from generate_key_from_password is 44 characters ending in one '=', which
    // decodes to exactly 32 bytes. Any other length is refused.
    if (raw.size() != 32) throw InvalidToken("a Fernet key must be 32 bytes of URL-safe Base64");
    Keys k;
    std::memcpy(k.sign, raw.data(), 16);
    std::memcpy(k.enc, raw.data() + 16, 16);
    // The raw decoded copy is wiped once its halves have been copied out.
    OPENSSL_cleanse(raw.data(), raw.size());
    return k;
}

std::string hmac_sha256(const unsigned char* key, const std::string& data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    // Only the first len bytes of data are signed. fernet_encrypt relies on this to sign the
    // header and ciphertext before the MAC is appended to the same string.
    if (!HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(data.data()), len, md, &md_len))
        throw VXDIAGException("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<char*>(md), md_len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Version, time stamp and a fresh IV: the first bytes of every token.
std::string token_header() {
    std::string header(kHeader, '\0');
    header[0] = static_cast<char>(kVersion);
    uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    // Seconds since the epoch, most significant byte first: header byte 1 holds bits 56-63, and
    // byte 8 holds bits 0-7.
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((now >> (56 - 8 * i)) & 0xff);
    // The IV takes bytes 9 to 24, right after the time stamp. start_encryption and both decryptors
    // read it from offset 9.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(header.data()) + 9, 16) != 1)
        throw VXDIAGException("no random bytes for the initialisation vector");
    return header;
}

CipherCtx start_encryption(const Keys& k, const std::string& header) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // CBC uses OpenSSL's default PKCS#7 padding, so ciphertext grows to the next multiple of 16.
    // Full blocks gain one whole block.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.enc,
                                   reinterpret_cast<const unsigned char*>(header.data()) + 9) != 1)
        throw VXDIAGException("cannot start AES-128-CBC");
    return ctx;
}

bool path_exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeTable {
    signed char v[256];
    DecodeTable() {
        // Every byte outside the alphabet, '=' included, maps to -1. The decoder spots any of them
        // through a negative OR of the four values.
        std::memset(v, -1, sizeof v);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
}  // namespace

std::string FileEncryptor::urlsafe_b64encode(const std::string& bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    // Output rounds up to whole groups of four, pre-filled with '='. Example: 4 bytes give 8
    // characters. The 1-byte tail writes two characters and keeps two '='. A 2-byte tail writes
    // three characters and keeps one.
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        uint32_t w = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = kAlphabet[w >> 18];
        o[1] = kAlphabet[(w >> 12) & 63];
        o[2] = kAlphabet[(w >> 6) & 63];
        o[3] = kAlphabet[w & 63];
    }
    if (i < n) {
        uint32_t w = uint32_t(in[i]) << 16;
        if (i + 1 < n) w |= uint32_t(in[i + 1]) << 8;
        o[0] = kAlphabet[w >> 18];
        o[1] = kAlphabet[(w >> 12) & 63];
        if (i + 1 < n) o[2] = kAlphabet[(w >> 6) & 63];
    }
    return out;
}

std::string FileEncryptor::urlsafe_b64decode(const std::string& text) {
    static const DecodeTable table;
    // Surrounding white space (a newline added by an editor) is tolerated.
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) throw InvalidToken("not URL-safe Base64 (empty)");
    std::string_view s(text.data() + b, e - b + 1);
    if (s.size() % 4 != 0) throw InvalidToken("not URL-safe Base64 (bad length)");
    // Padding is counted only at the very end. An '=' anywhere else fails as a bad character,
    // because the table maps it to -1.
    size_t pad = s.back() == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
    // Example: 44 characters with one '=' give 44/4*3-1 = 32 bytes.
    std::string out(s.size() / 4 * 3 - pad, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    // The padded last group is left out of the main loop. It is decoded below, using only the
    // characters that carry data.
    size_t full = s.size() - (pad ? 4 : 0);
    for (size_t i = 0; i < full; i += 4, o += 3) {
        int a = table.v[in[i]], bb = table.v[in[i + 1]], c = table.v[in[i + 2]], d = table.v[in[i + 3]];
        if ((a | bb | c | d) < 0) throw InvalidToken("not URL-safe Base64 (bad character)");
        uint32_t w = (uint32_t(a) << 18) | (uint32_t(bb) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = static_cast<unsigned char>(w >> 16);
        o[1] = static_cast<unsigned char>(w >> 8);
        o[2] = static_cast<unsigned char>(w);
    }
    if (pad) {
        size_t i = full;
        int a = table.v[in[i]], bb = table.v[in[i + 1]];
        // With two '=', only two characters carry data and yield one byte. With one '=', three
        // characters yield two bytes. Leftover low bits are dropped.
        int c = pad == 1 ? table.v[in[i + 2]] : 0;
        if ((a | bb | c) < 0) throw InvalidToken("not URL-safe Base64 (bad character)");
        uint32_t w = (uint32_t(a) << 18) | (uint32_t(bb) << 12) | (uint32_t(c) << 6);
        o[0] = static_cast<unsigned char>(w >> 16);
        if (pad == 1) o[1] = static_cast<unsigned char>(w >> 8);
    }
    return out;
}

namespace {
// HMAC-SHA256 over data given in pieces.
class StreamMac {
public:
    // The EVP_MAC interface lets the MAC be fed piece by piece. The key length is fixed at 16, the
    // signing half.
    explicit StreamMac(const unsigned char* key) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!ctx_ || EVP_MAC_init(ctx_, key, 16, params) != 1) throw VXDIAGException("HMAC-SHA256 failed");
    }
    ~StreamMac() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    // Copying is deleted because both OpenSSL handles are owned and freed by this object.
    StreamMac(const StreamMac&) = delete;
    StreamMac& operator=(const StreamMac&) = delete;
    void update(std::string_view data) {
        if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
            throw VXDIAGException("HMAC-SHA256 failed");
    }
    std::string final() {
        unsigned char md[EVP_MAX_MD_SIZE];
        size_t len = 0;
        if (EVP_MAC_final(ctx_, md, &len, sizeof md) != 1) throw VXDIAGException("HMAC-SHA256 failed");
        return std::string(reinterpret_cast<char*>(md), len);
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

// Writes the token of the file at `source` into `out` piece by piece (the
// same text fernet_encrypt gives for the whole content), so memory stays
// bounded whatever the file's size. A stop ends it between pieces.
void fernet_encrypt_stream(const std::string& key, const std::string& source, PendingFile& out) {
    // The Cleanse guard wipes both key halves on every exit, including exceptions.
    Keys k = split_key(key);
    struct Cleanse {
        Keys& k;
        ~Cleanse() { OPENSSL_cleanse(&k, sizeof k); }
    } cleanse{k};
    // The Closer guard closes the source descriptor however the function ends.
    int in = FileUtil::open_regular_file(source);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};

    std::string header = token_header();
    CipherCtx ctx = start_encryption(k, header);
    StreamMac mac(k.sign);

    // Token bytes not yet encoded: Base64 takes them three at a time.
    std::string pending;
    // Only whole three-byte groups are encoded until last is set. This way the chunks join into
    // exactly the text that one encoding of the whole token would give, with no '=' mid-stream.
    // Example: the 25 header bytes encode 24 and leave 1 pending.
    auto emit = [&](std::string_view bytes, bool last) {
        pending.append(bytes);
        size_t whole = last ? pending.size() : pending.size() / 3 * 3;
        if (whole == 0) return;
        out.write(FileEncryptor::urlsafe_b64encode(pending.substr(0, whole)));
        pending.erase(0, whole);
    };
    // The MAC is fed the header, then each ciphertext piece in order. This equals the whole-token
    // HMAC over every byte before the MAC.
    mac.update(header);
    emit(header, false);

    constexpr size_t kPiece = 1 << 20;
    std::string plain(kPiece, '\0');
    // Leaves room for one extra block, since an update can release buffered input from the
    // previous call as well as the new bytes.
    std::string cipher(kPiece + 16, '\0');
    for (;;) {
        check_interrupt();
        // An interrupted read is retried. Any other read error throws, which ends the stream
        // before the output is published.
        ssize_t n = ::read(in, plain.data(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw VXDIAGException(fmt::format("cannot read '{}': {}", source, std::strerror(errno)));
        int len = 0;
        auto* c = reinterpret_cast<unsigned char*>(cipher.data());
        // At end of file, the final call emits the padding block. It is still MACed and encoded
        // before the loop breaks.
        if (n == 0) {
            if (EVP_EncryptFinal_ex(ctx.get(), c, &len) != 1) throw VXDIAGException("AES-128-CBC encryption failed");
        } else if (EVP_EncryptUpdate(ctx.get(), c, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<int>(n)) != 1) {
            throw VXDIAGException("AES-128-CBC encryption failed");
        }
        std::string_view piece(cipher.data(), static_cast<size_t>(len));
        mac.update(piece);
        emit(piece, false);
        if (n == 0) break;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    // The 32-byte MAC closes the token. last=true flushes all pending bytes, so padding appears
    // only here.
    emit(mac.final(), true);
}

// Used for a malformed token: bad Base64, a wrong version, white space inside, or a length that
// cannot hold a header, one block and a MAC.
const char* const kDamaged = "the file is not a valid encrypted token (damaged or truncated)";
// Used for a MAC mismatch or a padding failure. A wrong password and an altered file both lead
// here.
const char* const kWrongKey = "the password is wrong or the file was altered";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the token in `in` piece by piece, verifying its HMAC as it goes, and
// hands the plain bytes to `out` as they are decrypted. They are to be
// trusted only once this returns: a wrong key, an altered or a cut token
// throws InvalidToken at the end, after `out` may have had bytes, so `out`
// must be a place nobody sees before then. Memory stays bounded whatever the
// token's size; a stop ends it between pieces.
void fernet_decrypt_stream(const std::string& key, int in, const std::string& source,
                           const std::function<void(std::string_view)>& out) {
    Keys k = split_key(key);
    struct Cleanse {
        Keys& k;
        ~Cleanse() { OPENSSL_cleanse(&k, sizeof k); }
    } cleanse{k};
    StreamMac mac(k.sign);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw VXDIAGException("cannot start AES-128-CBC");

    std::string header;  // version, time stamp, IV
    std::string held;    // the last decoded bytes: the MAC once the token ends
    // Counts every decoded byte. At the end the count is checked against the token layout.
    uint64_t total = 0;
    std::string plain;
    auto decrypt = [&](const char* data, size_t n) {
        mac.update(std::string_view(data, n));
        // Sized n+16 because an update may release one buffered block beyond the n bytes just
        // given.
        plain.resize(n + 16);
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(data), static_cast<int>(n)) != 1)
            throw InvalidToken(kWrongKey);
        // Plain bytes reach out before the MAC is verified. This is why out must stay unseen until
        // the function returns.
        if (len > 0) out(std::string_view(plain.data(), static_cast<size_t>(len)));
    };
    auto decoded = [&](std::string_view bytes) {
        total += bytes.size();
        // The first 25 decoded bytes gather into header, possibly across several calls. Only then
        // is the version checked, the header MACed, and AES keyed with the IV at offset 9.
        if (header.size() < kHeader) {
            size_t take = std::min(kHeader - header.size(), bytes.size());
            header.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (header.size() < kHeader) return;
            if (static_cast<unsigned char>(header[0]) != kVersion) throw InvalidToken(kDamaged);
            mac.update(header);
            if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.enc,
                                   reinterpret_cast<const unsigned char*>(header.data()) + 9) != 1)
                throw VXDIAGException("cannot start AES-128-CBC");
        }
        // The last 32 bytes are always held back, because until the stream ends they may be the
        // MAC; everything before them is ciphertext. Example: 100 held bytes decrypt 68 and keep
        // 32.
        held.append(bytes);
        if (held.size() <= kMac) return;
        size_t n = held.size() - kMac;
        decrypt(held.data(), n);
        held.erase(0, n);
    };

    // Base64 text not yet decoded. Whole groups of four are decoded as they
    // come; the last group, which may carry padding, waits for the end.
    // White space may stand before and after the token, never inside it.
    std::string text;
    // started drops leading white space in the first non-empty data. trailing is set at the first
    // white space after the token; in pieces read after that, any non-space character throws
    // kDamaged.
    bool started = false, trailing = false;
    constexpr size_t kPiece = 1 << 20;
    std::string raw(kPiece, '\0');
    for (;;) {
        check_interrupt();
        ssize_t n = ::read(in, raw.data(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw VXDIAGException(fmt::format("cannot read '{}': {}", source, std::strerror(errno)));
        if (n == 0) break;
        std::string_view piece(raw.data(), static_cast<size_t>(n));
        if (!started) {
            while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
            started = !piece.empty();
        }
        for (size_t i = 0; i < piece.size(); ++i) {
            if (trailing ? !is_space(piece[i]) : is_space(piece[i])) {
                if (trailing) throw InvalidToken(kDamaged);
                trailing = true;
                text.append(piece.substr(0, i));
                piece = std::string_view();
                break;
            }
        }
        if (!trailing) text.append(piece);
        if (text.size() > 4) {
            // All whole groups are decoded, but at least one character is always kept back, so the
            // final group, which may carry padding, waits for the end. Example: 13 characters
            // decode 12 and keep 1; 8 decode 4 and keep 4.
            size_t whole = (text.size() - 1) / 4 * 4;
            // '=' may stand only in the final group. One in an earlier group means damage.
            if (std::string_view(text.data(), whole).find('=') != std::string_view::npos) throw InvalidToken(kDamaged);
            try {
                decoded(FileEncryptor::urlsafe_b64decode(text.substr(0, whole)));
            } catch (const InvalidToken&) {
                throw InvalidToken(kDamaged);
            }
            text.erase(0, whole);
        }
    }
    // The in-loop step leaves between 1 and 4 characters. Only exactly 4 form the last group, so
    // any other count is damage.
    if (text.size() != 4) throw InvalidToken(kDamaged);
    try {
        decoded(FileEncryptor::urlsafe_b64decode(text));
    } catch (const InvalidToken&) {
        throw InvalidToken(kDamaged);
    }
    // The smallest token is 25 header + 16 ciphertext + 32 MAC = 73 bytes. The ciphertext between
    // header and MAC must be whole 16-byte blocks.
    if (total < kHeader + 16 + kMac || (total - kHeader - kMac) % 16 != 0) throw InvalidToken(kDamaged);
    // Since at least 73 bytes arrived, held has exactly 32 bytes here. They are compared with the
    // computed MAC in constant time.
    if (CRYPTO_memcmp(mac.final().data(), held.data(), kMac) != 0) throw InvalidToken(kWrongKey);
    plain.resize(32);
    int len = 0;
    // The final call checks and strips the padding. Its last plain bytes reach out only after the
    // MAC has matched.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len) != 1)
        throw InvalidToken(kWrongKey);
    if (len > 0) out(std::string_view(plain.data(), static_cast<size_t>(len)));
    OPENSSL_cleanse(plain.data(), plain.size());
}

// Runs fernet_decrypt_stream over the file at `path`.
void decrypt_path(const std::string& key, const std::string& path, const std::function<void(std::string_view)>& out) {
    int in = FileUtil::open_regular_file(path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    fernet_decrypt_stream(key, in, path, out);
}
}  // namespace

std::string FileEncryptor::fernet_encrypt(const std::string& key, const std::string& plain) {
    Keys k = split_key(key);
    std::string token = token_header();
    CipherCtx ctx = start_encryption(k, token);
    // Sized for the worst case: ciphertext grows by at most one padding block, plus room for the
    // MAC. It is trimmed to the real body right after encryption.
    token.resize(kHeader + plain.size() + 16 + kMac);
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(token.data()) + kHeader;
    if (EVP_EncryptUpdate(ctx.get(), out, &len1, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        throw VXDIAGException("AES-128-CBC encryption failed");
    size_t body = kHeader + static_cast<size_t>(len1 + len2);
    token.resize(body);
    // The MAC covers the body bytes, meaning header and ciphertext, and is appended as the token's
    // last 32 bytes.
    token += hmac_sha256(k.sign, token, body);
    OPENSSL_cleanse(&k, sizeof k);
    return urlsafe_b64encode(token);
}

std::string FileEncryptor::fernet_decrypt(const std::string& key, const std::string& token_text) {
    Keys k = split_key(key);
    std::string token;
    try {
        token = urlsafe_b64decode(token_text);
    } catch (const InvalidToken&) {
        throw InvalidToken("the file is not a valid encrypted token (damaged or truncated)");
    }
    // Length and version are checked before any MAC work. Example: a 73-byte token holds one
    // block, and 89 bytes hold two.
    if (token.size() < kHeader + 16 + kMac || (token.size() - kHeader - kMac) % 16 != 0 ||
        static_cast<unsigned char>(token[0]) != kVersion)
        throw InvalidToken("the file is not a valid encrypted token (damaged or truncated)");
    size_t body = token.size() - kMac;
    std::string mac = hmac_sha256(k.sign, token, body);
    // The MAC is verified before anything is decrypted, so an unverified token never yields plain
    // text here.
    if (CRYPTO_memcmp(mac.data(), token.data() + body, kMac) != 0)
        throw InvalidToken("the password is wrong or the file was altered");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.enc,
                                   reinterpret_cast<const unsigned char*>(token.data()) + 9) != 1)
        throw VXDIAGException("cannot start AES-128-CBC");
    OPENSSL_cleanse(&k, sizeof k);
    // Leaves one spare block beyond the ciphertext length for the decrypt output. It is trimmed to
    // the real length below.
    std::string plain(body - kHeader + 16, '\0');
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &len1, reinterpret_cast<const unsigned char*>(token.data()) + kHeader,
                          static_cast<int>(body - kHeader)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        throw InvalidToken("the password is wrong or the file was altered");
    plain.resize(static_cast<size_t>(len1 + len2));
    return plain;
}

FileEncryptor::FileEncryptor(const HandlerContext* context, IOPtr stdio)
    : SafeStdio(context && context->stdio ? context->stdio : stdio) {
    if (context) salt_ = salt_from(context->inner_config);
}

// Walks vxdiag, then file_encryption, then salt. A missing level, a non-object, a non-string or an
// empty string falls back to DEFAULT_SALT.
std::string FileEncryptor::salt_from(const Value& inner_config) {
    if (inner_config.is_object()) {
        auto v = inner_config.find("vxdiag");
        if (v != inner_config.end() && v->is_object()) {
            auto g = v->find("file_encryption");
            if (g != v->end() && g->is_object()) {
                auto s = g->find("salt");
                if (s != g->end() && s->is_string() && !s->get_ref<const std::string&>().empty())
                    return s->get<std::string>();
            }
        }
    }
    return DEFAULT_SALT;
}

// The 32 derived bytes encode to the 44-character key that split_key expects. The same password
// and salt always give the same key, which is what lets decryption rebuild it.
std::string FileEncryptor::generate_key_from_password(const std::string& password) const {
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt_.data()), static_cast<int>(salt_.size()),
                          PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key) != 1)
        throw VXDIAGException("PBKDF2 failed");
    std::string out = urlsafe_b64encode(std::string(reinterpret_cast<char*>(key), sizeof key));
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

std::optional<std::string> FileEncryptor::encrypt_file(const std::string& path_in, const std::string& password,
                                                       bool save) {
    try {
        std::string path = FileUtil::expand_user(path_in);
        if (!path_exists(path)) {
            stdio->error(fmt::format("Error: File '{}' does not exist", path));
            throw VXDIAGException(fmt::format("File '{}' does not exist", path));
        }
        // Without save, the whole file is read and its token returned in memory. With save, an
        // empty string signals success and the token goes to disk.
        if (!save) return fernet_encrypt(generate_key_from_password(password), FileUtil::read_file(path));
        std::string target = path + SUFFIX;
        auto exists_failure = [&] {
            std::string msg = fmt::format("Encrypted file '{}' already exists. Please backup it first", target);
            stdio->error("Error: " + msg);
            throw VXDIAGException(msg);
        };
        // Checked up front for an early message. publish checks again, because the target may
        // appear during encryption.
        if (path_exists(target)) exists_failure();
        // Streamed into a file that gets its name only once complete: a stop
        // leaves no file, and the token is never held whole.
        PendingFile out(target);
        fernet_encrypt_stream(generate_key_from_password(password), path, out);
        if (!out.publish()) exists_failure();  // appeared meanwhile
        stdio->print(fmt::format("File encrypted successfully: {}. Please remember your password", target));
        return std::string();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Encryption failed: {}", e.what()));
        return std::nullopt;
    }
}

std::optional<std::string> FileEncryptor::encrypted_path(const std::string& path_in) {
    std::string path = FileUtil::expand_user(path_in);
    if (!path_exists(path)) {
        // A missing file is logged only verbosely, then thrown. The calling method's catch prints
        // the error.
        stdio->verbose(fmt::format("Error: Encrypted file '{}' does not exist", path));
        throw VXDIAGException(fmt::format("Encrypted file '{}' does not exist", path));
    }
    // Only names ending in SUFFIX are accepted. decrypt_file derives its target by cutting that
    // suffix off.
    if (!ends_with(path, SUFFIX)) {
        stdio->error(fmt::format("Error: File '{}' is not an encrypted file", path));
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> FileEncryptor::decrypt_file(const std::string& path_in, const std::string& password,
                                                       bool save) {
    try {
        std::optional<std::string> path = encrypted_path(path_in);
        if (!path) return std::nullopt;
        if (!save) {
            std::string plain;
            // The plain text gathers in memory. It is returned only if decrypt_path ends without
            // throwing, which means the MAC and padding checks passed.
            decrypt_path(generate_key_from_password(password), *path, [&](std::string_view b) { plain.append(b); });
            return plain;
        }
        std::string target = path->substr(0, path->size() - std::string(SUFFIX).size());
        auto exists_failure = [&] {
            std::string msg = fmt::format("Decrypted file '{}' already exists. Please backup it first", target);
            stdio->error("Error: " + msg);
            throw VXDIAGException(msg);
        };
        if (path_exists(target)) exists_failure();
        // The plain bytes get the target's name only once the whole token
        // verified: a wrong key, a cut token or a stop leaves no file.
        PendingFile out(target);
        decrypt_path(generate_key_from_password(password), *path, [&](std::string_view b) { out.write(b); });
        if (!out.publish()) exists_failure();  // appeared meanwhile
        stdio->verbose(fmt::format("File decrypted successfully: {}", target));
        return std::string();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Decryption failed: {}", e.what()));
        return std::nullopt;
    }
}

bool FileEncryptor::decrypt_file_to(const std::string& path_in, const std::string& password,
                                    const std::function<void(std::string_view)>& show) {
    std::optional<ScratchFile> scratch;
    try {
        std::optional<std::string> path = encrypted_path(path_in);
        if (!path) return false;
        // Held unnamed beside the encrypted file (else in the temporary
        // directory) until the token verified; nothing is shown before.
        try {
            size_t slash = path->rfind('/');
            // Uses the directory of the encrypted file: '.' for a bare name and '/' for a file in
            // the root. Example: '/a/b.enc' gives '/a'.
            scratch.emplace(slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash));
        } catch (const VXDIAGException&) {
            // When that directory cannot host the scratch file, the default location is used.
            scratch.emplace();
        }
        decrypt_path(generate_key_from_password(password), *path, [&](std::string_view b) { scratch->write(b); });
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Decryption failed: {}", e.what()));
        return false;
    }
    // Reached only after decryption fully verified. The held bytes are then replayed to show in 1
    // MiB pieces, each piece preceded by an interrupt check.
    scratch->rewind();
    std::string buf(1 << 20, '\0');
    for (size_t n; (n = scratch->read(buf.data(), buf.size())) > 0;) {
        check_interrupt();
        show(std::string_view(buf.data(), n));
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    return true;
}

bool FileEncryptor::check_encrypt_file(const std::string& plain_path, const std::string& encrypted_path_in,
                                       const std::string& password) {
    try {
        // The plain file is compared piece by piece as the token decrypts.
        int plain_fd = -1;
        std::string plain_error;
        try {
            plain_fd = FileUtil::open_regular_file(plain_path);
        } catch (const VXDIAGException& e) {
            plain_error = e.what();
        }
        struct Closer {
            int fd;
            ~Closer() {
                if (fd >= 0) ::close(fd);
            }
        } closer{plain_fd};
        // same starts false when the plain file could not be opened. compare then does nothing,
        // yet decryption still runs so its own errors are reported first.
        bool same = plain_fd >= 0;
        std::string expected;
        auto compare = [&](std::string_view b) {
            if (!same) return;
            expected.resize(b.size());
            size_t got = 0;
            while (got < b.size()) {
                ssize_t n = ::read(plain_fd, expected.data() + got, b.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0)
                    throw VXDIAGException(fmt::format("cannot read {}: {}", plain_path, std::strerror(errno)));
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            // A short read, meaning the plain file ended early, or differing bytes sets same to
            // false. From then on compare returns at once.
            same = got == b.size() && std::memcmp(expected.data(), b.data(), got) == 0;
        };
        bool decrypted = false;
        try {
            std::optional<std::string> path = encrypted_path(encrypted_path_in);
            if (path) {
                decrypt_path(generate_key_from_password(password), *path, compare);
                decrypted = true;
            }
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio->error(fmt::format("Decryption failed: {}", e.what()));
        }
        // A failure to open the plain file is raised only after the decryption outcome, and is
        // reported through the outer catch.
        if (plain_fd < 0) throw VXDIAGException(plain_error);
        if (decrypted && same) {
            char extra = 0;
            ssize_t n;
            while ((n = ::read(plain_fd, &extra, 1)) < 0 && errno == EINTR) {
            }
            // A plain file longer than the decrypted content counts as a mismatch.
            same = n == 0;  // nothing of the plain file is left over
        }
        if (decrypted && same) {
            stdio->print("The file, password, and encrypted file maintain consistency.");
            return true;
        }
        stdio->error(fmt::format("{} and {} is not same", plain_path, encrypted_path_in));
        return false;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Check encrypt file failed: {}", e.what()));
        return false;
    }
}

}  // namespace vxdiag
