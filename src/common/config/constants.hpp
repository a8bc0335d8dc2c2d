#pragma once
// The write-once table of shared paths, limits and version bounds, and the
// functions that place files in the work directory.
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace vxdiag {

// Setting a name that is already set.
class ConstError : public VXDIAGTypeError {
public:
    using VXDIAGTypeError::VXDIAGTypeError;
    const char* kind() const override { return "ConstError"; }
};

// Setting a name that is not all upper case.
class ConstCaseError : public ConstError {
public:
    using ConstError::ConstError;
    const char* kind() const override { return "ConstCaseError"; }
};

class ConstTable {
public:
    // Throws ConstError "can't change const <name>" or ConstCaseError.
    void set(const std::string& name, Value value);
    // Throws VXDIAGException for a name that is not set.
    const Value& get(const std::string& name) const;
    std::string text(const std::string& name) const { return get(name).get<std::string>(); }
    bool contains(const std::string& name) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Value> values_;
};

// The process-wide table, filled with the program's constants on first use.
// The addresses of the maker's services (TELEMETRY_URL, UPDATE_REMOTE_SERVER
// and the two names built on it) are empty: with no address configured those
// features do nothing.
ConstTable& CONST();

inline constexpr const char* VXDIAG_HOME_ENV = "VXDIAG_HOME";
inline constexpr const char* VXDIAG_WORKSPACE_DEFAULT = "~/.vxdiag";

// $VXDIAG_HOME, or ~/.vxdiag when unset; home-expanded and absolute (an empty
// value gives the current directory).
std::string get_vxdiag_workspace();
// The parts joined under the work directory.
std::string vxdiag_path(std::initializer_list<std::string> parts);
// "~/.vxdiag" and "~/.vxdiag/<rest>" move under the work directory; any other
// non-empty path is home-expanded and made absolute; "" stays "".
std::string expand_vxdiag_path(const std::string& path);

}  // namespace vxdiag
