#pragma once
// General helpers of handlers: options, retries, node filters, scene tables
// and generated passwords.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class Util {
public:
    static constexpr std::string_view ALPHANUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

    // The option's value; `def` when the options map lacks it or holds null.
    static Value get_option(const Value& options, const std::string& name, Value def = nullptr);
    static void set_option(Value& options, const std::string& name, Value value);

    // `nodes` restricted to the context variable "filter_nodes_list":
    // nullopt without a filter; nullopt with the warning "Warn: no nodes
    // found in context." when the filter matches nothing or only in part.
    static std::optional<Value> get_nodes_list(const HandlerContext& context, const Value& nodes,
                                               const IOPtr& io = nullptr);

    // Calls `op` up to `attempts` times, waiting `interval` after every
    // failure (also after the last, before its failure is passed on).
    // Interrupts and exit requests are never retried.
    template <class F>
    static auto retry(F&& op, int attempts = 3, std::chrono::milliseconds interval = std::chrono::seconds(2))
        -> decltype(op()) {
        for (int attempt = 1;; ++attempt) {
            try {
                return op();
            } catch (const InterruptedError&) {
                throw;
            } catch (const ExitRequest&) {
                throw;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(interval);
                if (attempt >= attempts) throw;
            }
        }
    }

    // Table of scene records (command, info_en, info_cn) in green.
    static void print_scene(const Value& scenes, const IOPtr& io);
    static void print_line(char c = '-', size_t length = 50, const IOPtr& io = nullptr);
    // "\n[name]:"
    static void print_title(std::string_view name, const IOPtr& io);

    // A password of `length` characters from the cryptographic random source.
    static std::string gen_password(size_t length = 8, std::string_view alphabet = ALPHANUM);
};

}  // namespace vxdiag
