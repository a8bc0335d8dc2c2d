#pragma once
// Which link targets may be live: written to the terminal as an OSC 8
// hyperlink, or opened in a browser by a click. Every cell of a Screen passes
// this check (a link it refuses is dropped from the cell, so neither the
// renderer nor a click can reach it), and Markdown draws a refused link as
// plain text with its target in the form the policy shows.
//
// The toolkit's own rule: a target is live only when it is an http or https
// address with a host. An application narrows it further (look-alike hosts,
// hidden characters) with set_link_policy.
#include <functional>
#include <string>
#include <string_view>

namespace vxdiag::termui {

struct LinkView {
    bool live = false;
    // The target as it may be printed for the user to read: for a refused
    // link, its real form (what it would open), never a disguise.
    std::string shown;
};

using LinkPolicy = std::function<LinkView(std::string_view target)>;

// http:// or https:// (any case) followed by a non-empty host.
LinkView basic_link_view(std::string_view target);

// The view of `target` under the policy in force (basic_link_view until an
// application sets its own). Safe from any thread.
LinkView link_view(std::string_view target);
// Installs `policy` process-wide (empty: back to basic_link_view) and returns
// the one in force before.
LinkPolicy set_link_policy(LinkPolicy policy);
// Changes whenever the policy does, so a cache of decisions knows when to forget.
unsigned link_policy_generation();

// Installs a policy for its lifetime.
class ScopedLinkPolicy {
public:
    explicit ScopedLinkPolicy(LinkPolicy policy) : previous_(set_link_policy(std::move(policy))) {}
    ~ScopedLinkPolicy() { set_link_policy(std::move(previous_)); }
    ScopedLinkPolicy(const ScopedLinkPolicy&) = delete;
    ScopedLinkPolicy& operator=(const ScopedLinkPolicy&) = delete;

private:
    LinkPolicy previous_;
};

}  // namespace vxdiag::termui
