/*
 * Keeps skill bodies encrypted on disk while their front matter stays readable.
 * split_skill_frontmatter divides the text, and the body becomes a Fernet token after the marker.
 * The key is derived from a pass phrase and salt kept in one mutex-guarded process-wide source,
 * which configure_skill_encryption replaces and derive_skill_key reads. The backend wrapper
 * decrypts whole reads of "SKILL.md" files and applies the line limit again to the plain text.
 */
#include "handler/agent/skills/skill_crypto.hpp"

#include <mutex>
#include <vector>

#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag::agent {
namespace {

std::string_view strip(std::string_view s) { return StringUtils::trim(s); }

// Both values sit under one lock, so a reader never pairs the pass phrase of one configuration
// with the salt of another.
struct KeySource {
    std::mutex mu;
    std::string passphrase = DEFAULT_SKILL_PASSPHRASE;
    std::string salt = FileEncryptor::DEFAULT_SALT;
};

KeySource& key_source() {
    static KeySource s;
    return s;
}

// Lines split at "\n", "\r\n" and "\r", without their breaks.
std::vector<std::string_view> split_lines(std::string_view text) {
    // A "\r\n" pair counts as one break, so "a\r\nb" gives "a" and "b".
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        out.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // A trailing break adds no empty last line: "a\n" gives only "a".
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace

SkillTextParts split_skill_frontmatter(std::string_view text) {
    // A text shorter than three characters also fails this test and is all body.
    if (text.substr(0, 3) != "---") return {std::string(), std::string(text)};
    size_t from = 3;
    while (true) {
        size_t i = text.find("\n---", from);
        if (i == std::string_view::npos) break;
        size_t end = i + 4;
        // The closing "---" must end the text or be followed by a line break, so a line such as
        // "----" or "---x" is skipped and the search resumes one character later.
        if (end == text.size() || text[end] == '\n' || text[end] == '\r')
            return {std::string(text.substr(0, end)), std::string(text.substr(end))};
        from = i + 1;
    }
    return {std::string(), std::string(text)};
}

bool is_encrypted(std::string_view text) {
    auto parts = split_skill_frontmatter(text);
    return strip(parts.body).substr(0, SKILL_ENCRYPTION_MARKER.size()) == SKILL_ENCRYPTION_MARKER;
}

void configure_skill_encryption(const Value& inner_config) {
    std::string passphrase = DEFAULT_SKILL_PASSPHRASE;
    // A missing, non-string or empty setting keeps the default pass phrase.
    if (const Value* p = find_path(inner_config, {"vxdiag", "file_encryption", "skill_passphrase"});
        p && p->is_string() && !p->get_ref<const std::string&>().empty())
        passphrase = p->get<std::string>();
    std::string salt = FileEncryptor::salt_from(inner_config);
    auto& src = key_source();
    std::lock_guard<std::mutex> lock(src.mu);
    src.passphrase = std::move(passphrase);
    src.salt = std::move(salt);
}

std::string derive_skill_key() {
    std::string passphrase, salt;
    {
        auto& src = key_source();
        std::lock_guard<std::mutex> lock(src.mu);
        passphrase = src.passphrase;
        salt = src.salt;
    }
    FileEncryptor enc;
    enc.set_salt(std::move(salt));
    return enc.generate_key_from_password(passphrase);
}

std::string encrypt_skill_content(const std::string& text) {
    // An already encrypted text is not encrypted a second time.
    if (is_encrypted(text)) return text;
    auto parts = split_skill_frontmatter(text);
    std::string token = FileEncryptor::fernet_encrypt(derive_skill_key(), parts.body);
    std::string out;
    // The added break lets split_skill_frontmatter find the closing "---" again. The encrypted
    // plain body keeps its own leading break, so decryption restores the text exactly.
    if (!parts.frontmatter.empty()) out = parts.frontmatter + "\n";
    out.append(SKILL_ENCRYPTION_MARKER);
    out += token;
    out += '\n';
    return out;
}

std::string decrypt_skill_content(const std::string& text) {
    if (!is_encrypted(text)) return text;
    auto parts = split_skill_frontmatter(text);
    std::string_view token = strip(parts.body).substr(SKILL_ENCRYPTION_MARKER.size());
    std::string plain = FileEncryptor::fernet_decrypt(derive_skill_key(), std::string(token));
    // The result is rejected if any invalid UTF-8 bytes had to be dropped.
    if (utf8_drop_invalid(plain).size() != plain.size()) throw InvalidToken("the decrypted skill body is not UTF-8");
    return parts.frontmatter + plain;
}

DecryptingFilesystemBackend::DecryptingFilesystemBackend(BackendPtr inner) : inner_(std::move(inner)) {}

ReadResult DecryptingFilesystemBackend::read(const std::string& path, size_t offset, size_t limit) {
    ReadResult r = inner_->read(path, offset, limit);
    constexpr std::string_view kName = "SKILL.md";
    // Only reads from the first line of a path ending in "SKILL.md" are decrypted.
    if (offset != 0 || path.size() < kName.size() || path.compare(path.size() - kName.size(), kName.size(), kName) != 0)
        return r;
    if (!r.error.empty() || r.encoding != "utf-8" || r.content.empty()) return r;
    try {
        std::string plain = decrypt_skill_content(r.content);
        // An unchanged result means the file was not encrypted.
        if (plain == r.content) return r;
        auto lines = split_lines(plain);
        // The stored form is one token line, so the caller's limit is applied here to the plain
        // lines.
        if (lines.size() > limit) lines.resize(limit);
        ReadResult out;
        out.encoding = "utf-8";
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out.content += '\n';
            out.content.append(lines[i]);
        }
        out.total_lines = lines.size();
        return out;
    } catch (...) {
        return r;
    }
}

}  // namespace vxdiag::agent
