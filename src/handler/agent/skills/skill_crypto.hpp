#pragma once
// Skill files whose body is stored encrypted: the front matter stays plain
// (so listing needs no key) and the body becomes one Fernet token after a
// marker. The key is derived with PBKDF2-HMAC-SHA256 from a pass phrase and
// the salt of the configuration-file encryptor, both settings of the inner
// configuration. DecryptingFilesystemBackend hands readers of "SKILL.md"
// files the plain text.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"

namespace vxdiag::agent {

// Opens an encrypted body.
inline constexpr std::string_view SKILL_ENCRYPTION_MARKER = "VXDIAG_SKILL_ENCRYPTED:";
// Default pass phrase of the skill key (inner configuration
// vxdiag.file_encryption.skill_passphrase).
inline constexpr const char* DEFAULT_SKILL_PASSPHRASE = "iwtdfpvp";

// A file's text cut into its front-matter block (from the opening "---" up to
// and including the closing "---"; empty when there is none) and the body
// (the rest, starting with the line break after the closing "---").
struct SkillTextParts {
    std::string frontmatter;
    std::string body;
};
SkillTextParts split_skill_frontmatter(std::string_view text);

// True when the body, without surrounding white space, starts with the marker.
bool is_encrypted(std::string_view text);
// The text with its body encrypted; an encrypted text is returned unchanged.
std::string encrypt_skill_content(const std::string& text);
// The plain text; a plain text is returned unchanged. Throws InvalidToken when
// the token is not Base64, fails its check or is not UTF-8. Tokens of any age
// are accepted.
std::string decrypt_skill_content(const std::string& text);

// Takes the pass phrase and the salt from an inner configuration
// (vxdiag.file_encryption.skill_passphrase and .salt; defaults where unset).
// Until called, the defaults are used.
void configure_skill_encryption(const Value& inner_config);
// The Fernet key (URL-safe Base64 of 32 bytes) of the configured pass phrase
// and salt, derived anew on each call.
std::string derive_skill_key();

// Wraps a backend: reading a path that ends in "SKILL.md" from its first line
// gives the decrypted text (at most `limit` lines); everything else,
// including other reads and command execution, is the wrapped backend's.
// A token that does not decrypt reaches the reader as stored.
class DecryptingFilesystemBackend : public Backend {
public:
    explicit DecryptingFilesystemBackend(BackendPtr inner);

    const BackendPtr& inner() const { return inner_; }

    ReadResult read(const std::string& path, size_t offset = 0, size_t limit = 2000) override;

    LsResult ls(const std::string& path) override { return inner_->ls(path); }
    WriteResult write(const std::string& path, const std::string& content) override {
        return inner_->write(path, content);
    }
    EditResult edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                    bool replace_all) override {
        return inner_->edit(path, old_text, new_text, replace_all);
    }
    GlobResult glob(const std::string& pattern, const std::string& path) override {
        return inner_->glob(pattern, path);
    }
    GrepResult grep(const std::string& pattern, const std::string& path, const std::string& glob) override {
        return inner_->grep(pattern, path, glob);
    }
    std::vector<FileDownload> download(const std::vector<std::string>& paths) override {
        return inner_->download(paths);
    }
    std::vector<FileUpload> upload(const std::vector<std::pair<std::string, std::string>>& files) override {
        return inner_->upload(files);
    }
    bool can_execute() const override { return inner_->can_execute(); }
    ExecuteResponse execute(const std::string& command, std::optional<double> timeout_seconds,
                            std::stop_token stop = {}) override {
        return inner_->execute(command, timeout_seconds, stop);
    }

private:
    BackendPtr inner_;
};

}  // namespace vxdiag::agent
