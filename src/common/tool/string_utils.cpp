#include "common/tool/string_utils.hpp"

#include <algorithm>
#include <cctype>

namespace vxdiag::StringUtils {

namespace {

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "k=v" with a secret key: the same word with its value masked.
bool mask_item(std::string& word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    if (!is_secret_key(std::string_view(word).substr(0, eq))) return false;
    word = word.substr(0, eq + 1) + mask_value(std::string_view(word).substr(eq + 1));
    return true;
}

bool is_password_option(std::string_view name) {
    std::string n = lower_copy(name);
    return contains(n, "pass") || contains(n, "pwd");
}

}  // namespace

std::string mask_value(std::string_view value) {
    size_t chars = 0;
    for (unsigned char c : value) {
        if ((c & 0xC0) != 0x80) ++chars;
    }
    return std::string(std::max<size_t>(chars, 1), '*');
}

bool is_secret_key(std::string_view key) {
    std::string k = lower_copy(key);
    std::replace(k.begin(), k.end(), '-', '_');
    static constexpr std::string_view parts[] = {"password", "passwd",      "pwd",       "secret",
                                                 "apikey",   "private_key", "access_key", "api_key"};
    for (auto p : parts) {
        if (contains(k, p)) return true;
    }
    return k.size() >= 5 && k.compare(k.size() - 5, 5, "token") == 0;
}

Value mask_secret_map(const Value& value) {
    if (value.is_object()) {
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key())) out[it.key()] = mask_value(value_text(it.value()));
            else out[it.key()] = mask_secret_map(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& item : value) out.push_back(mask_secret_map(item));
        return out;
    }
    return value;
}

std::vector<std::string> mask_argv(const std::vector<std::string>& words) {
    bool config_leaf = false, crypto_leaf = false;
    for (const auto& w : words) {
        if (starts_with(w, "-")) break;
        if (w == "config") config_leaf = true;
        if (w == "crypto_config") crypto_leaf = true;
    }
    std::vector<std::string> out(words);
    for (size_t i = 0; i < out.size(); ++i) {
        std::string& w = out[i];
        if (starts_with(w, "--") && w.size() > 2) {
            size_t eq = w.find('=');
            std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool secret = is_password_option(name) ||
                          (crypto_leaf && !name.empty() && starts_with("key", name));
            if (eq != std::string::npos) {
                std::string value = w.substr(eq + 1);
                if (secret) value = mask_value(value);
                else mask_item(value);
                w = w.substr(0, eq + 1) + value;
            } else if (secret && i + 1 < out.size()) {
                out[i + 1] = mask_value(out[i + 1]);
                ++i;
            }
        } else if (config_leaf && starts_with(w, "-p") && !starts_with(w, "--")) {
            if (w == "-p") {
                if (i + 1 < out.size()) out[i + 1] = mask_value(out[i + 1]);
                ++i;
            } else {
                size_t start = w[2] == '=' ? 3 : 2;
                w = w.substr(0, start) + mask_value(std::string_view(w).substr(start));
            }
        } else if (!starts_with(w, "-")) {
            mask_item(w);
        }
    }
    return out;
}

}  // namespace vxdiag::StringUtils
