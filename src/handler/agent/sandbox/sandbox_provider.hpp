#pragma once
// Remote machines in which the agent's shell and file tools run instead of
// the local computer: the backend a sandbox offers, the provider interface
// every sandbox service implements, and the errors they share.
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"

namespace vxdiag::agent {

// A backend living in a sandbox: the agent graph uses it as its main
// backend (files and `execute`). `id` names the sandbox at its service.
class SandboxBackend : public Backend {
public:
    virtual std::string id() const = 0;
};
using SandboxBackendPtr = std::shared_ptr<SandboxBackend>;

class SandboxError : public VXDIAGException {
public:
    explicit SandboxError(const std::string& message, std::exception_ptr original = nullptr)
        : VXDIAGException(message), original_(std::move(original)) {}
    const char* kind() const override { return "SandboxError"; }
    // The error that caused this one, or null.
    std::exception_ptr original_exc() const { return original_; }

private:
    std::exception_ptr original_;
};

// The requested sandbox does not exist at its service.
class SandboxNotFoundError : public SandboxError {
public:
    explicit SandboxNotFoundError(std::string sandbox_id, std::exception_ptr original = nullptr)
        : SandboxError("Sandbox not found: " + sandbox_id, std::move(original)), sandbox_id_(std::move(sandbox_id)) {}
    const char* kind() const override { return "SandboxNotFoundError"; }
    const std::string& sandbox_id() const { return sandbox_id_; }

private:
    std::string sandbox_id_;
};

// A provider whose service client is not part of this program.
class SandboxDependencyError : public SandboxError {
public:
    using SandboxError::SandboxError;
    const char* kind() const override { return "ImportError"; }
};

class SandboxProvider {
public:
    virtual ~SandboxProvider() = default;

    // Reattaches the sandbox `sandbox_id`, or creates a new one when it is
    // absent. `options` holds further provider options by name.
    virtual SandboxBackendPtr get_or_create(const std::optional<std::string>& sandbox_id,
                                            const Value& options = Value::object()) = 0;
    // Deletes (stops, terminates) the sandbox.
    virtual void delete_(const std::string& sandbox_id) = 0;

    // The same on a worker thread, for callers that must not block. The
    // provider must outlive the returned future.
    std::future<SandboxBackendPtr> aget_or_create(std::optional<std::string> sandbox_id,
                                                  Value options = Value::object());
    std::future<void> adelete(std::string sandbox_id);
};

}  // namespace vxdiag::agent
