#pragma once
// The host-client kind that works inside a named container through the Docker
// Engine API of the daemon the environment designates (DOCKER_HOST, else the
// local daemon socket).
#include <memory>

#include "common/ssh_client/ssher_client.hpp"

namespace vxdiag {

// The small Engine API layer over libcurl; defined in docker_client.cpp so that
// libcurl stays out of this header. Each request uses its own handle, so one
// engine may serve several threads.
class DockerEngine;

class DockerClient : public SsherClient {
public:
    // Fails when the daemon cannot be reached.
    DockerClient(const HandlerContext& context, const Value& node);
    ~DockerClient() override;

    // Both streams together in `out`; a non-zero status is only reported.
    ExecResult exec(const std::string& cmd) override;
    // Fails on a non-zero exit status.
    std::string exec_cmd(const std::string& cmd) override;
    void download(const std::string& remote_path, const std::string& local_path,
                  std::optional<uint64_t> size_on_node = std::nullopt) override;
    void upload(const std::string& remote_path, const std::string& local_path) override;
    std::string ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                             int time_out) override;
    std::string get_name() const override { return "docker_" + container_name; }
    // The container's address on the network named "bridge".
    std::string get_ip() const override;

private:
    std::string container_name;
    std::shared_ptr<DockerEngine> client;
};

}  // namespace vxdiag
