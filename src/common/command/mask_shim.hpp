/*
 * Hides secrets before command words or settings are shown. Every path ends in mask_value, which
 * writes one '*' per UTF-8 character. secret_key decides which names count as secret: any whose
 * lower-cased form contains "password" or "pwd". mask_secret_map walks a settings tree and masks
 * the values under secret keys. mask_argv masks option values and key=value words.
 */
#pragma once
// Stand-in for the toolbox's secret masking until it is part of the build.
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::mask_shim {

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "pässword" (9 bytes)
// gives 8 stars; an empty value still gives one star, so its length is not shown as zero.
inline std::string mask_value(std::string_view v) {
    size_t n = 0;
    for (unsigned char c : v)
        if ((c & 0xC0) != 0x80) ++n;
    return std::string(n ? n : 1, '*');
}

inline bool secret_key(std::string_view k) {
    std::string l = lower(k);
    return l.find("password") != std::string::npos || l.find("pwd") != std::string::npos;
}

// The whole value under a secret key becomes one masked string, even if it is an object or array;
// values under other keys are searched recursively, and non-container values are returned
// unchanged.
inline Value mask_secret_map(const Value& v) {
    if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[it.key()] = secret_key(it.key()) ? Value(mask_value(value_text(it.value()))) : mask_secret_map(it.value());
        return out;
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& i : v) out.push_back(mask_secret_map(i));
        return out;
    }
    return v;
}

inline std::vector<std::string> mask_argv(const std::vector<std::string>& words) {
    std::vector<std::string> out = words;
    // Leaf words are the ones before the first word starting with '-'; only those decide whether
    // the config or crypto_config masking rules apply.
    bool config_leaf = false, crypto_leaf = false;
    for (const auto& w : words) {
        if (!w.empty() && w[0] == '-') break;
        config_leaf = config_leaf || w == "config";
        crypto_leaf = crypto_leaf || w == "crypto_config";
    }
    // Masks the right side of a "key=value" word when the key is secret, e.g. "db_pwd=abc" becomes
    // "db_pwd=***"; a word starting with '=' is left alone.
    auto mask_item = [](std::string& w) {
        size_t eq = w.find('=');
        if (eq != std::string::npos && eq > 0 && secret_key(std::string_view(w).substr(0, eq)))
            w = w.substr(0, eq + 1) + mask_value(std::string_view(w).substr(eq + 1));
    };
    for (size_t i = 0; i < out.size(); ++i) {
        std::string& w = out[i];
        if (w.rfind("--", 0) == 0) {
            size_t eq = w.find('=');
            std::string name = lower(w.substr(0, eq));
            // Option names are matched lower-cased and without their "=value". Under
            // crypto_config, any prefix of "--key" longer than "--" counts as secret ("--k",
            // "--ke", "--key"), so abbreviated forms are masked too.
            bool secret = name.find("pass") != std::string::npos || name.find("pwd") != std::string::npos ||
                          (crypto_leaf && std::string("--key").rfind(name, 0) == 0 && name.size() > 2);
            if (eq != std::string::npos) {
                std::string value = w.substr(eq + 1);
                if (secret) value = mask_value(value);
                else mask_item(value);
                w = w.substr(0, eq + 1) + value;
            } else if (secret && i + 1 < out.size()) {
                out[i + 1] = mask_value(out[i + 1]);
                ++i;
            }
        } else if (config_leaf && w.rfind("-p", 0) == 0) {
            if (w.size() == 2) {
                if (i + 1 < out.size()) out[i + 1] = mask_value(out[i + 1]);
                ++i;
            } else {
                size_t start = w[2] == '=' ? 3 : 2;
                w = w.substr(0, start) + mask_value(std::string_view(w).substr(start));
            }
        } else if (w.empty() || w[0] != '-') {
            mask_item(w);
        }
    }
    return out;
}

}  // namespace vxdiag::mask_shim

namespace vxdiag {
namespace masking = mask_shim;
}
