/*
 * Keeps one process-wide link policy as a shared pointer guarded by a mutex, with a counter of how
 * many times it has been replaced. link_view copies the pointer under the lock, then calls the
 * policy. With no policy installed, basic_link_view decides. set_link_policy swaps the pointer,
 * bumps the counter and returns the policy it replaced.
 */
#include "common/termui/link_policy.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vxdiag::termui {

namespace {

std::mutex g_mu;
std::shared_ptr<const LinkPolicy> g_policy;
std::atomic<unsigned> g_generation{0};

// Only `text` is lowercased, so `prefix` must already be lowercase.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

LinkView basic_link_view(std::string_view target) {
    LinkView view{false, std::string(target)};
    size_t rest = 0;
    if (starts_with_nocase(target, "https://")) rest = 8;
    else if (starts_with_nocase(target, "http://")) rest = 7;
    if (rest == 0) return view;
    // The host: what comes before the path, query or fragment, after any
    // user information, before any port.
    std::string_view authority = target.substr(rest);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host keeps its colons; the check below refuses an empty "[]".
    if (!authority.empty() && authority.front() != '[') authority = authority.substr(0, authority.find(':'));
    for (unsigned char c : authority)
        if (c <= 0x20 || c == 0x7f) return view;  // a blank or a control in the host: no address
    view.live = !authority.empty() && authority != "[]";
    return view;
}

LinkView link_view(std::string_view target) {
    std::shared_ptr<const LinkPolicy> policy;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        policy = g_policy;
    }
    // The policy runs after the lock is released, and the copied pointer keeps it alive even if
    // another thread replaces it meanwhile.
    return policy && *policy ? (*policy)(target) : basic_link_view(target);
}

LinkPolicy set_link_policy(LinkPolicy policy) {
    std::shared_ptr<const LinkPolicy> next = policy ? std::make_shared<const LinkPolicy>(std::move(policy)) : nullptr;
    std::shared_ptr<const LinkPolicy> previous;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        previous = std::exchange(g_policy, std::move(next));
        g_generation.fetch_add(1, std::memory_order_relaxed);
    }
    // An empty LinkPolicy means none was set, so passing it back restores basic_link_view.
    return previous ? *previous : LinkPolicy{};
}

unsigned link_policy_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace vxdiag::termui
