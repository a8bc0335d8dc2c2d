#pragma once
// A named-text registry shared by every instance of its owner class: the SQL
// templates and the HTML report fragments are both kept this way.
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class MetaRegistry {
public:
    using Loader = void (*)(MetaRegistry&);
    explicit MetaRegistry(Loader loader) { loader(*this); }

    void set_value(std::string_view key, std::string value) {
        std::unique_lock lock(mutex_);
        map_[std::string(key)] = std::move(value);
    }

    // A missing key is reported on standard output itself, not through the
    // console, so the line also appears in silent mode.
    std::optional<std::string> get_value(std::string_view key) const {
        {
            std::shared_lock lock(mutex_);
            auto it = map_.find(key);
            if (it != map_.end()) return it->second;
        }
        report_missing("get", key);
        return std::nullopt;
    }

    std::optional<std::string> rm_value(std::string_view key) {
        {
            std::unique_lock lock(mutex_);
            auto it = map_.find(key);
            if (it != map_.end()) {
                std::string text = std::move(it->second);
                map_.erase(it);
                return text;
            }
        }
        report_missing("delete", key);
        return std::nullopt;
    }

    bool contains(std::string_view key) const {
        std::shared_lock lock(mutex_);
        return map_.find(key) != map_.end();
    }

    std::vector<std::string> keys() const {
        std::shared_lock lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [key, text] : map_) out.push_back(key);
        return out;
    }

private:
    static void report_missing(std::string_view what, std::string_view key) {
        std::string line = std::string(what) + std::string(key) + "failed\r\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string, std::less<>> map_;
};

}  // namespace vxdiag
