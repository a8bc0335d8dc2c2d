/*
 * Runs the crypto_config tool: reads the file, encrypted_file and key options and picks one
 * operation from which of them are set. A file with a key and no encrypted file is encrypted; a
 * file with an encrypted file is checked against it; an encrypted file alone is decrypted and
 * printed. A missing key is read from the terminal without echo: twice before encrypting, once
 * otherwise. With no terminal the run stops after an error. Each operation builds a fresh
 * FileEncryptor over the context and stdio for that one call.
 */
#include "handler/tools/crypto_config_handler.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/util.hpp"
#include "common/value.hpp"

namespace vxdiag {

namespace {

constexpr const char* kNeedKey = "file path is empty or key is empty. need input key";

// Absent and boolean options both read as empty text, so a flag given without a value counts as
// not given.
std::string option_text(const Value& options, const char* name) {
    Value v = Util::get_option(options, name);
    if (v.is_null() || v.is_boolean()) return "";
    return value_text(v);
}

// The bytes at the end of `s` that begin a character not yet complete.
size_t incomplete_utf8_tail(std::string_view s) {
    // Looks at most three bytes back. The first byte that is not a continuation byte is a lead
    // byte, and its high bits give the sequence length; if that length is more than the bytes from
    // it to the end, those bytes are held back. Example: a string ending in E2 82 stops at back=2
    // with need=3 and returns 2, while one ending in E2 82 AC has need=3 and back=3 and returns 0.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

CryptoConfigHandler::CryptoConfigHandler(std::shared_ptr<HandlerContext> context)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)) {}

std::optional<std::string> CryptoConfigHandler::encrypt_file(const std::string& path, const std::string& key) {
    // handle() ignores the returned value; the outcome is only what the encryptor printed.
    return FileEncryptor(context_.get(), stdio).encrypt_file(path, key);
}

std::optional<std::string> CryptoConfigHandler::decrypt_file(const std::string& path, const std::string& key) {
    return FileEncryptor(context_.get(), stdio).decrypt_file(path, key, false);
}

bool CryptoConfigHandler::check_encrypt_file(const std::string& plain_path, const std::string& encrypted_path,
                                             const std::string& key) {
    return FileEncryptor(context_.get(), stdio).check_encrypt_file(plain_path, encrypted_path, key);
}

bool CryptoConfigHandler::terminal_available() {
    // Only standard input is tested. On false the error is already printed, so callers just stop.
    if (::isatty(STDIN_FILENO)) return true;
    stdio->error("the key is needed and there is no terminal to type it on: give it with --key");
    return false;
}

std::optional<std::string> CryptoConfigHandler::ask_key(const char* prompt) {
    if (!terminal_available()) return std::nullopt;
    return stdio->read_password(prompt);
}

void CryptoConfigHandler::handle() {
    stdio->verbose("CryptoConfigHandler execute");
    const Value& options = context_->options;
    std::string file = option_text(options, "file");
    // Only the plain file path is expanded, made absolute against the working directory and
    // normalised; the encrypted path is used as given.
    if (!file.empty()) file = std::filesystem::absolute(FileUtil::expand_user(file)).lexically_normal().string();
    std::string encrypted = option_text(options, "encrypted_file");
    std::string key = option_text(options, "key");

    // Before encrypting, the key is typed twice and the run stops on a mismatch, so a typo cannot
    // encrypt the file under a key nobody knows.
    if (!file.empty() && key.empty() && encrypted.empty()) {
        stdio->warn(kNeedKey);
        if (!terminal_available()) return;
        std::string first = stdio->read_password("please input key: ");
        std::string second = stdio->read_password("please input key again: ");
        if (first != second) {
            stdio->error("key is not same");
            return;
        }
        key = first;
    }

    // The order of the branches decides the operation. Encryption runs only when no encrypted file
    // is named; a file together with an encrypted file always goes to the check.
    if (!file.empty() && !key.empty() && encrypted.empty()) {
        stdio->verbose(fmt::format("encrypt file {} ", file));
        encrypt_file(file, key);
    } else if (!file.empty() && !encrypted.empty()) {
        if (key.empty()) {
            stdio->warn(kNeedKey);
            auto typed = ask_key("please input key: ");
            if (!typed) return;
            key = *typed;
        }
        stdio->verbose(fmt::format("check encrypt file {} and {}", file, encrypted));
        check_encrypt_file(file, encrypted, key);
    } else if (file.empty() && !encrypted.empty()) {
        // Without --key the key is asked for once, as for a check.
        if (key.empty()) {
            stdio->warn(kNeedKey);
            auto typed = ask_key("please input key: ");
            if (!typed) return;
            key = *typed;
        }
        stdio->verbose(fmt::format("decrypt file {} ", encrypted));
        // The plain configuration holds passwords: shown, never logged. It is
        // shown in pieces once the whole file verified; a character cut at a
        // piece's end waits for the next piece.
        std::string carry;
        // Each decrypted chunk is appended to carry. Everything but an incomplete trailing
        // character is printed with no line end and no logging, and only that tail stays in carry.
        // Example: a chunk ending in the first two bytes of a three-byte character prints all but
        // those two, which are joined with the next chunk.
        bool shown = FileEncryptor(context_.get(), stdio).decrypt_file_to(encrypted, key, [&](std::string_view b) {
            carry.append(b);
            size_t keep = incomplete_utf8_tail(carry);
            stdio->print(utf8_drop_invalid(std::string_view(carry).substr(0, carry.size() - keep)),
                         MsgOptions{.end = "", .disable_log = true});
            carry.erase(0, carry.size() - keep);
        });
        // The leftover gets the default line end only when decryption reported success; a tail
        // still incomplete at the end goes through utf8_drop_invalid.
        if (shown) stdio->print(utf8_drop_invalid(carry), MsgOptions{.disable_log = true});
    } else if (file.empty() && encrypted.empty()) {
        stdio->error("file path is empty or encrypted_file_path is empty");
    }
}

}  // namespace vxdiag
