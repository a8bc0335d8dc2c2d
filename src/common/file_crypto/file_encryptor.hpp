#pragma once
// Files encrypted under a password of the user's: PBKDF2-HMAC-SHA256 derives a
// Fernet key; the encrypted file "<name>.encrypted" holds one Fernet token.
// Every operation reports its own failures on the console and answers
// nothing/false; no failure reaches the caller.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class HandlerContext;

// A token that is malformed or does not verify under the key.
class InvalidToken : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "InvalidToken"; }
};

class FileEncryptor : public SafeStdio {
public:
    static constexpr const char* DEFAULT_SALT = "kelmar";
    static constexpr int PBKDF2_ITERATIONS = 100000;
    static constexpr const char* SUFFIX = ".encrypted";

    // The context's console and salt (inner configuration
    // vxdiag.file_encryption.salt) are used; without a context, `stdio`.
    explicit FileEncryptor(const HandlerContext* context = nullptr, IOPtr stdio = nullptr);

    // The salt setting of an inner configuration, or the default.
    static std::string salt_from(const Value& inner_config);
    void set_salt(std::string salt) { salt_ = std::move(salt); }
    const std::string& salt() const { return salt_; }

    // The 32-byte derived key in URL-safe Base64 (the Fernet key).
    std::string generate_key_from_password(const std::string& password) const;

    // The token text, or nothing. With `save`, streams it into
    // "<path>.encrypted" (0600), which appears only once complete and never
    // replaces an existing file, and answers empty text on success. A stop
    // (InterruptedError) leaves no file and passes on to the caller.
    std::optional<std::string> encrypt_file(const std::string& path, const std::string& password, bool save = true);
    // The plain bytes, or nothing. With `save`, streams them into the path
    // without its ".encrypted" (0600), which appears only once the whole
    // token verified and never replaces an existing file, and answers empty
    // text on success. The token is read in pieces and verified as it is
    // read; a stop (InterruptedError) leaves no file and passes on.
    std::optional<std::string> decrypt_file(const std::string& path, const std::string& password, bool save = false);
    // The plain bytes handed to `show` in pieces, only once the whole token
    // verified; memory stays bounded. False on a failure, reported as
    // decrypt_file reports it. A stop passes on to the caller.
    bool decrypt_file_to(const std::string& path, const std::string& password,
                         const std::function<void(std::string_view)>& show);
    // True when the plain file, the password and the encrypted file belong
    // together; both are read in pieces. A stop passes on to the caller.
    bool check_encrypt_file(const std::string& plain_path, const std::string& encrypted_path,
                            const std::string& password);

    // Fernet primitives (key: URL-safe Base64 of 32 bytes).
    static std::string fernet_encrypt(const std::string& key, const std::string& plain);
    // Throws InvalidToken. Tokens of any age are accepted.
    static std::string fernet_decrypt(const std::string& key, const std::string& token);

    static std::string urlsafe_b64encode(const std::string& bytes);
    // Throws InvalidToken on characters outside the alphabet or bad length.
    static std::string urlsafe_b64decode(const std::string& text);

private:
    // The expanded path of an existing file named "*.encrypted"; nothing
    // (reported) for another name; throws for a missing file.
    std::optional<std::string> encrypted_path(const std::string& path);

    std::string salt_ = DEFAULT_SALT;
};

}  // namespace vxdiag
