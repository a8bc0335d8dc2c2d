#pragma once
// `tool crypto_config`: keeps the cluster configuration encrypted under a
// key of the operator's (encrypt a file into "<file>.encrypted", print the
// plain text of one, or check that a file, a key and an encrypted file
// belong together) through the file encryptor. The key is asked for without
// echo when it is missing and never logged, shown or written.
#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/io/io.hpp"

namespace vxdiag {

class CryptoConfigHandler : public SafeStdio {
public:
    explicit CryptoConfigHandler(std::shared_ptr<HandlerContext> context);

    // Performs one operation; the outcome is what it printed (no result record).
    void handle();

    std::optional<std::string> encrypt_file(const std::string& path, const std::string& key);
    std::optional<std::string> decrypt_file(const std::string& path, const std::string& key);
    bool check_encrypt_file(const std::string& plain_path, const std::string& encrypted_path, const std::string& key);

private:
    // The key typed at the terminal (hidden); nullopt after an error when
    // there is no terminal to ask on.
    std::optional<std::string> ask_key(const char* prompt);
    bool terminal_available();

    std::shared_ptr<HandlerContext> context_;
};

}  // namespace vxdiag
