#include "common/file_crypto/file_encryptor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/context.hpp"
#include "common/tool/file_util.hpp"

namespace vxdiag {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr size_t kMac = 32;

struct Keys {
    unsigned char sign[16];
    unsigned char enc[16];
};

Keys split_key(const std::string& key_b64) {
    std::string raw = FileEncryptor::urlsafe_b64decode(key_b64);
    if (raw.size() != 32) throw InvalidToken("a Fernet key must be 32 bytes of URL-safe Base64");
    Keys k;
    std::memcpy(k.sign, raw.data(), 16);
    std::memcpy(k.enc, raw.data() + 16, 16);
    OPENSSL_cleanse(raw.data(), raw.size());
    return k;
}

std::string hmac_sha256(const unsigned char* key, const std::string& data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    if (!HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(data.data()), len, md, &md_len))
        throw VXDIAGException("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<char*>(md), md_len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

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
        std::memset(v, -1, sizeof v);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
}  // namespace

std::string FileEncryptor::urlsafe_b64encode(const std::string& bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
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
    size_t pad = s.back() == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
    std::string out(s.size() / 4 * 3 - pad, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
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
        int c = pad == 1 ? table.v[in[i + 2]] : 0;
        if ((a | bb | c) < 0) throw InvalidToken("not URL-safe Base64 (bad character)");
        uint32_t w = (uint32_t(a) << 18) | (uint32_t(bb) << 12) | (uint32_t(c) << 6);
        o[0] = static_cast<unsigned char>(w >> 16);
        if (pad == 1) o[1] = static_cast<unsigned char>(w >> 8);
    }
    return out;
}

std::string FileEncryptor::fernet_encrypt(const std::string& key, const std::string& plain) {
    Keys k = split_key(key);
    std::string token(kHeader, '\0');
    token[0] = static_cast<char>(kVersion);
    uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    for (int i = 0; i < 8; ++i) token[1 + i] = static_cast<char>((now >> (56 - 8 * i)) & 0xff);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()) + 9, 16) != 1)
        throw VXDIAGException("no random bytes for the initialisation vector");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.enc,
                                   reinterpret_cast<const unsigned char*>(token.data()) + 9) != 1)
        throw VXDIAGException("cannot start AES-128-CBC");
    token.resize(kHeader + plain.size() + 16 + kMac);
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(token.data()) + kHeader;
    if (EVP_EncryptUpdate(ctx.get(), out, &len1, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        throw VXDIAGException("AES-128-CBC encryption failed");
    size_t body = kHeader + static_cast<size_t>(len1 + len2);
    token.resize(body);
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
    if (token.size() < kHeader + 16 + kMac || (token.size() - kHeader - kMac) % 16 != 0 ||
        static_cast<unsigned char>(token[0]) != kVersion)
        throw InvalidToken("the file is not a valid encrypted token (damaged or truncated)");
    size_t body = token.size() - kMac;
    std::string mac = hmac_sha256(k.sign, token, body);
    if (CRYPTO_memcmp(mac.data(), token.data() + body, kMac) != 0)
        throw InvalidToken("the password is wrong or the file was altered");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.enc,
                                   reinterpret_cast<const unsigned char*>(token.data()) + 9) != 1)
        throw VXDIAGException("cannot start AES-128-CBC");
    OPENSSL_cleanse(&k, sizeof k);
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
        std::string token = fernet_encrypt(generate_key_from_password(password), FileUtil::read_file(path));
        if (!save) return token;
        std::string target = path + SUFFIX;
        auto exists_failure = [&] {
            std::string msg = fmt::format("Encrypted file '{}' already exists. Please backup it first", target);
            stdio->error("Error: " + msg);
            throw VXDIAGException(msg);
        };
        if (path_exists(target)) exists_failure();
        try {
            FileUtil::write_file_exclusive(target, token, 0600);
        } catch (const VXDIAGException&) {
            if (path_exists(target)) exists_failure();  // appeared meanwhile
            throw;
        }
        stdio->print(fmt::format("File encrypted successfully: {}. Please remember your password", target));
        return token;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Encryption failed: {}", e.what()));
        return std::nullopt;
    }
}

std::optional<std::string> FileEncryptor::decrypt_file(const std::string& path_in, const std::string& password,
                                                       bool save) {
    try {
        std::string path = FileUtil::expand_user(path_in);
        if (!path_exists(path)) {
            stdio->verbose(fmt::format("Error: Encrypted file '{}' does not exist", path));
            throw VXDIAGException(fmt::format("Encrypted file '{}' does not exist", path));
        }
        if (!ends_with(path, SUFFIX)) {
            stdio->error(fmt::format("Error: File '{}' is not an encrypted file", path));
            return std::nullopt;
        }
        std::string plain = fernet_decrypt(generate_key_from_password(password), FileUtil::read_file(path));
        if (save) {
            std::string target = path.substr(0, path.size() - std::string(SUFFIX).size());
            auto exists_failure = [&] {
                std::string msg = fmt::format("Decrypted file '{}' already exists. Please backup it first", target);
                stdio->error("Error: " + msg);
                throw VXDIAGException(msg);
            };
            if (path_exists(target)) exists_failure();
            try {
                FileUtil::write_file_exclusive(target, plain, 0600);
            } catch (const VXDIAGException&) {
                if (path_exists(target)) exists_failure();
                throw;
            }
            stdio->verbose(fmt::format("File decrypted successfully: {}", target));
        }
        return plain;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Decryption failed: {}", e.what()));
        return std::nullopt;
    }
}

bool FileEncryptor::check_encrypt_file(const std::string& plain_path, const std::string& encrypted_path,
                                       const std::string& password) {
    try {
        auto decrypted = decrypt_file(encrypted_path, password, false);
        std::string plain = FileUtil::read_file(plain_path);
        if (decrypted && *decrypted == plain) {
            stdio->print("The file, password, and encrypted file maintain consistency.");
            return true;
        }
        stdio->error(fmt::format("{} and {} is not same", plain_path, encrypted_path));
        return false;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Check encrypt file failed: {}", e.what()));
        return false;
    }
}

}  // namespace vxdiag
