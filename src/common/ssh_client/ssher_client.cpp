#include "common/ssh_client/ssher_client.hpp"

#include "common/errors.hpp"

namespace vxdiag {

std::string stderr_or_stdout(const ExecResult& r) { return r.err.empty() ? r.out : r.err; }

namespace {
std::string utf8_clean(std::string_view s, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            out.append(replacement);  // stray continuation byte or invalid lead byte
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool ok = k == len;
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                   cp > 0x10FFFF))
            ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement for the lead byte and the continuation bytes after it.
            out.append(replacement);
            i += (k > 0 ? k : 1);
        }
    }
    return out;
}
}  // namespace

std::string utf8_drop_invalid(std::string_view s) { return utf8_clean(s, ""); }
std::string utf8_replace_invalid(std::string_view s) { return utf8_clean(s, "\xEF\xBF\xBD"); }

Value vxdiag_inner_key(const Value& inner, std::string_view group, std::string_view key) {
    if (!inner.is_object()) return nullptr;
    auto s = inner.find("vxdiag");
    if (s == inner.end() || !s->is_object()) return nullptr;
    auto g = s->find(std::string(group));
    if (g == s->end() || !g->is_object()) return nullptr;
    auto k = g->find(std::string(key));
    if (k == g->end()) return nullptr;
    return *k;
}

std::string node_text(const Value& node, std::string_view key) {
    if (!node.is_object()) return "";
    auto it = node.find(std::string(key));
    if (it == node.end() || it->is_null()) return "";
    return value_text(*it);
}

SsherClient::SsherClient(const HandlerContext& context, const Value& node)
    : SafeStdio(context.stdio), node_(node), inner_config_manager(context.inner_config) {
    ssh_type_ = node_text(node, "ssh_type");
    if (ssh_type_.empty()) ssh_type_ = "remote";
}

ExecResult SsherClient::exec(const std::string&) {
    throw VXDIAGException("the client type is not support exec_cmd");
}

std::string SsherClient::exec_cmd(const std::string& cmd) { return stderr_or_stdout(exec(cmd)); }

void SsherClient::download(const std::string&, const std::string&) {
    throw VXDIAGException("the client type is not support download");
}

void SsherClient::upload(const std::string&, const std::string&) {
    throw VXDIAGException("the client type is not support upload");
}

std::string SsherClient::ssh_invoke_shell_switch_user(const std::string&, const std::string&, int) {
    throw VXDIAGException("the client type is not support ssh invoke shell switch user");
}

}  // namespace vxdiag
