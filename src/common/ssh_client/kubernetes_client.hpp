#pragma once
// The host-client kind that works inside one container of a Kubernetes pod
// through the API server's exec streams (WebSocket, channel protocol
// v4.channel.k8s.io). File transfers run tar through exec.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh_client/ssher_client.hpp"

namespace vxdiag {

class WebSocketClient;

// Where the API server is and how to prove who we are. TLS is always verified
// against `ca_pem` (the system store when empty).
struct KubeConfig {
    std::string server;  // https://host[:port][/prefix]
    std::string ca_pem;
    std::string client_cert_pem;
    std::string client_key_pem;
    std::string token;       // bearer token given inline
    std::string token_file;  // bearer token read anew for every request
    std::string tls_server_name;
    std::string namespace_;  // the context's namespace, when it names one
    // The cluster asked for insecure-skip-tls-verify, which is not honoured.
    bool skip_verify_refused = false;

    // A kubeconfig file: its current context, cluster and user. Relative file
    // names inside are relative to the file's directory.
    static KubeConfig from_file(const std::string& path);
    // The service account of the pod this process runs in.
    static KubeConfig in_cluster(const std::string& account_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

    // The bearer token to send, or empty.
    std::string bearer_token() const;
};

// A client of the core API (version 1): only pod exec is needed.
class KubernetesCoreApi {
public:
    explicit KubernetesCoreApi(KubeConfig config) : config_(std::move(config)) {}
    // Opens the exec stream of argv in one container of a pod.
    std::unique_ptr<WebSocketClient> connect_pod_exec(const std::string& name, const std::string& namespace_,
                                                      const std::string& container,
                                                      const std::vector<std::string>& command, bool stdin_open,
                                                      bool stdout_open, bool stderr_open) const;
    const KubeConfig& config() const { return config_; }

private:
    KubeConfig config_;
};

// Reads the frames of one exec stream.
class WSFileManager {
public:
    struct Frame {
        std::optional<std::string> out;
        std::optional<std::string> err;
        bool closed = false;
    };
    explicit WSFileManager(std::unique_ptr<WebSocketClient> ws);
    ~WSFileManager();

    // Waits at most `timeout` seconds (0: not at all, negative: as long as it
    // takes) for one frame and returns its output or error bytes.
    Frame read_bytes(double timeout = 0);
    // Sends bytes on the input channel.
    void write_stdin(const char* data, size_t size);
    void close();
    bool is_open() const { return !closed_; }
    // The status document of the status channel, once it came.
    const std::optional<std::string>& status() const { return status_; }
    // The exit status the status document reports, -1 when none.
    int exit_status() const;

    std::unique_ptr<WebSocketClient> ws_client;

private:
    bool closed_ = false;
    std::optional<std::string> status_;
};

class KubernetesClient : public SsherClient {
public:
    // Loads the configuration (kubernetes_config_file, else in-cluster); fails
    // with "KubernetesClient load_kube_config error. Please check the config. ...".
    KubernetesClient(const HandlerContext& context, const Value& node);
    ~KubernetesClient() override;

    // Both streams together in `out`, in the order received; the exit status
    // from the status channel.
    ExecResult exec(const std::string& cmd) override;
    std::string exec_cmd(const std::string& cmd) override;
    void download(const std::string& remote_path, const std::string& local_path,
                  std::optional<uint64_t> size_on_node = std::nullopt) override;
    void upload(const std::string& remote_path, const std::string& local_path) override;
    std::string ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                             int time_out) override;
    std::string get_name() const override { return "kubernetes_" + namespace_ + "_" + pod_name; }
    // The node's ip.
    std::string get_ip() const override;

    const std::string& container() const { return container_name; }

private:
    ExecResult run(const std::vector<std::string>& command);
    void download_from_pod(const std::string& remote_path, const std::string& local_path,
                           std::optional<uint64_t> size_on_node = std::nullopt);
    void upload_to_pod(const std::string& remote_path, const std::string& local_path);

    std::string namespace_;
    std::string pod_name;
    std::string container_name;
    std::shared_ptr<const KubernetesCoreApi> client;
};

}  // namespace vxdiag
