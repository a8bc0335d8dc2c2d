/*
 * Decides which step set of a scene applies to a cluster by matching the cluster's version text
 * against each step set's bracketed range, and fetches that version text from the server or the
 * proxy. filter_by_version walks the step sets in order and asks admits about each range. admits
 * strips blanks, splits the range at its single comma, gives "*" ends fixed bounds, and compares
 * through StringUtils. Every failure is logged through the IO and rethrown as VXDIAGException.
 * get_version_by_type picks the command helper by the type name.
 */
#include "common/version_filter.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace {

// Whether one range admits `version`. Throws std::exception on a malformed range.
bool admits(const std::string& version, const std::string& range_text, const IOPtr& io) {
    // Blanks are dropped first, so "[4.0 , 4.2)" parses exactly like "[4.0,4.2)".
    std::string range;
    std::copy_if(range_text.begin(), range_text.end(), std::back_inserter(range),
                 [](unsigned char c) { return !std::isspace(c); });
    // The size check keeps front(), back() and substr(1, size - 2) valid. "[]" gets past this
    // check but fails the comma check below.
    if (range.size() < 2 || (range.front() != '[' && range.front() != '(') ||
        (range.back() != ']' && range.back() != ')'))
        throw std::invalid_argument(
            fmt::format("version range \"{}\" must begin with [ or ( and end with ] or )", range_text));
    std::string inner = range.substr(1, range.size() - 2);
    size_t comma = inner.find(',');
    // Exactly one comma is allowed: "[4.0]" and "[1,2,3]" are both rejected.
    if (comma == std::string::npos || inner.find(',', comma + 1) != std::string::npos)
        throw std::invalid_argument(
            fmt::format("version range \"{}\" needs a lower and an upper version separated by \",\"", range_text));
    std::string lower = inner.substr(0, comma), upper = inner.substr(comma + 1);
    // An open end becomes a fixed bound text, so "(*,4.2]" is tested as "(-1,4.2]" and "[4.0,*)"
    // as "[4.0,999)".
    if (lower == "*") lower = "-1";
    if (upper == "*") upper = "999";
    io->verbose(fmt::format("minVersion is {}, maxVersion is {}", lower, upper));
    // Equality at an included end is equality of the texts (4.2.1 is not 4.2.1.0).
    return (range.front() == '[' && version == lower) || (range.back() == ']' && version == upper) ||
           (StringUtils::compare_versions_greater(version, lower) &&
            StringUtils::compare_versions_greater(upper, version));
}

}  // namespace

int filter_by_version(const Value& steps, const Value& cluster, const IOPtr& io_in) {
    IOPtr io = get_stdio(io_in);
    // A cluster that is not a map, or has no "version" key, gives nullptr and so takes the early
    // return.
    const Value* version = cluster.is_object() && cluster.contains("version") ? &cluster["version"] : nullptr;
    // A missing, null or empty version selects the first step set (0) without looking at the steps
    // at all.
    if (!version || version->is_null() || (version->is_string() && version->get_ref<const std::string&>().empty()))
        return 0;
    // The type errors here and the std::invalid_argument from admits all reach the catch below.
    // There they are logged and rewrapped with the "filter_by_version Exception : " prefix.
    try {
        if (!version->is_string()) throw std::invalid_argument("the cluster version is not text");
        const std::string& v = version->get_ref<const std::string&>();
        if (!steps.is_array()) throw std::invalid_argument("the step list is not a list");
        for (size_t i = 0; i < steps.size(); ++i) {
            const Value& step = steps[i];
            // A step set with no range admits every version, so its index is returned and the
            // later step sets are never examined.
            if (!step.is_object() || !step.contains("version")) {
                io->verbose("not version in now_steps");
                return static_cast<int>(i);
            }
            const Value& range = step["version"];
            if (!range.is_string()) {
                std::string text = "filter_by_version steps_version Exception : the type of version is not string";
                io->exception(text);
                throw std::invalid_argument(text);
            }
            io->verbose(fmt::format("version_int is {} steps_versions is {}", v, range.get<std::string>()));
            // The first admitting range wins, so order matters. With version "4.1" and steps
            // [{version:"[4.0,4.2)"}, {}], the result is 0.
            if (admits(v, range.get<std::string>(), io)) return static_cast<int>(i);
        }
        io->verbose("not version in this scene");
        // -1 is reached only when every step set has a range and none of them admits the version.
        return -1;
    } catch (const std::exception& e) {
        std::string text = fmt::format("filter_by_version Exception : {}", e.what());
        io->exception(text);
        throw VXDIAGException(text);
    }
}

// The unnamed IOPtr parameter is ignored; all logging goes through context.stdio.
std::optional<std::string> get_version_by_type(const HandlerContext& context, const std::string& type,
                                               const IOPtr&) {
    IOPtr io = get_stdio(context.stdio);
    try {
        // "other" is served exactly like "vxserver".
        if (type == "vxserver" || type == "other") {
            try {
                return command::get_vxserver_version(context);
            } catch (const std::exception& e) {
                // A server failure is warned about here, then rethrown and caught again by the
                // outer catch, which logs it as an exception and wraps it.
                io->warn(fmt::format("get vxserver version fail . Exception:{0}", e.what()));
                throw std::runtime_error(fmt::format("can't get vxserver version, Exception: {0}", e.what()));
            }
        }
        // A proxy failure skips the warning and goes straight to the outer catch.
        if (type == "vxproxy") return command::get_vxproxy_version(context);
        // Any other type name fails, and it is wrapped like the other failures.
        throw std::invalid_argument(fmt::format("type is {0} . No support to get the version", type));
    } catch (const std::exception& e) {
        std::string text = fmt::format("can't get {0} version, Exception: {1}", type, e.what());
        io->exception(text);
        throw VXDIAGException(text);
    }
}

}  // namespace vxdiag
