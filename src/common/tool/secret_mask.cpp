#include "common/tool/secret_mask.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vxdiag {

namespace {

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A character of the name of a "name=value" item: letters, digits and the
// punctuation of dotted paths and option names.
bool key_char(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c >= 0x80;
}

// Where the user name and password of a URL at the start of `text` lie:
// [scheme "://", "@"), or npos when the text starts with no URL holding
// them. Only the scheme and the authority are read, so a long text costs
// no more than a short one.
std::pair<size_t, size_t> url_userinfo(std::string_view text) {
    constexpr auto npos = std::string_view::npos;
    size_t i = 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == 0 || text.substr(i, 3) != "://") return {npos, npos};
    const size_t start = i + 3;
    size_t at = npos;
    for (size_t j = start; j < text.size(); ++j) {
        char c = text[j];
        if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c))) break;
        if (c == '@') at = j;
    }
    if (at == npos) return {npos, npos};
    return {start, at};
}

// A text holding a JSON object: its secret members masked, rewritten only
// when something was masked. Broken JSON that names a secret is hidden whole.
bool mask_json_text(std::string_view text, std::string& out) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '{') return false;
    Value parsed = Value::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        if (!is_secret_key(text)) return false;
        out = std::string(SECRET_MASK);
        return true;
    }
    if (!parsed.is_object()) return false;
    Value masked = mask_secrets(parsed);
    out = masked == parsed ? std::string(text) : json_dumps(masked);
    return true;
}

bool is_password_option(std::string_view name) {
    std::string n = lower_copy(name);
    if (contains(n, "pass") || contains(n, "pwd")) return true;
    // The parser takes a unique start of a long name, so "--pa" may be --password
    // and "--config_p" --config_password.
    return (!n.empty() && starts_with("password", n)) || (n.size() >= 7 && starts_with("config_password", n));
}

}  // namespace

bool is_secret_key(std::string_view key) {
    std::string k = lower_copy(key);
    std::replace(k.begin(), k.end(), '-', '_');
    static constexpr std::string_view parts[] = {"password",    "passwd",     "pwd",        "secret",
                                                 "apikey",      "api_key",    "private_key", "access_key",
                                                 "credential", "authorization", "cookie"};
    for (auto p : parts)
        if (contains(k, p)) return true;
    // "max_tokens", "total_tokens": counts, not secrets.
    return contains(k, "token") && !ends_with(k, "tokens");
}

std::string mask_url_credentials(std::string_view url) {
    auto [start, at] = url_userinfo(url);
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(SECRET_MASK) + std::string(url.substr(at));
}

std::string mask_secret_text(std::string_view text) {
    std::string out;
    if (mask_json_text(text, out)) return out;
    size_t eq = 0;
    while (eq < text.size() && key_char(text[eq])) ++eq;
    if (eq > 0 && eq < text.size() && text[eq] == '=' && is_secret_key(text.substr(0, eq)))
        return std::string(text.substr(0, eq + 1)) + std::string(SECRET_MASK);
    return mask_url_credentials(text);
}

Value mask_secrets(const Value& value) {
    if (value.is_object()) {
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key())) append_member(out, it.key(), std::string(SECRET_MASK));
            else append_member(out, it.key(), mask_secrets(it.value()));
        }
        return out;
    }
    if (value.is_array()) {
        bool words = !value.empty() && std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_string(); });
        Value out = Value::array();
        if (words) {
            std::vector<std::string> list;
            list.reserve(value.size());
            for (const auto& v : value) list.push_back(v.get<std::string>());
            for (auto& w : mask_argv(list)) out.push_back(std::move(w));
            return out;
        }
        for (const auto& item : value) out.push_back(mask_secrets(item));
        return out;
    }
    if (value.is_string()) return mask_secret_text(value.get_ref<const std::string&>());
    return value;
}

std::vector<std::string> mask_argv(const std::vector<std::string>& words) {
    bool config_leaf = false, crypto_leaf = false;
    for (const auto& w : words) {
        if (starts_with(w, "-")) break;
        if (w == "config") config_leaf = true;
        if (w == "crypto_config") crypto_leaf = true;
    }
    const std::string mask(SECRET_MASK);
    std::vector<std::string> out(words);
    for (size_t i = 0; i < out.size(); ++i) {
        std::string& w = out[i];
        if (starts_with(w, "--") && w.size() > 2) {
            size_t eq = w.find('=');
            std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool secret = is_password_option(name) || (crypto_leaf && !name.empty() && starts_with("key", name)) ||
                          is_secret_key(name);
            if (eq != std::string::npos) {
                w = w.substr(0, eq + 1) + (secret ? mask : mask_secret_text(std::string_view(w).substr(eq + 1)));
            } else if (secret && i + 1 < out.size()) {
                out[i + 1] = mask;
                ++i;
            }
        } else if (config_leaf && starts_with(w, "-p") && !starts_with(w, "--")) {
            if (w == "-p") {
                if (i + 1 < out.size()) out[i + 1] = mask;
                ++i;
            } else {
                size_t start = w[2] == '=' ? 3 : 2;
                w = w.substr(0, start) + mask;
            }
        } else if (!starts_with(w, "-")) {
            w = mask_secret_text(w);
        }
    }
    return out;
}

}  // namespace vxdiag
