/*
 * Runs commands and moves files inside one container of a Kubernetes pod through the API server's
 * exec endpoint. KubeConfig gathers the server address, trust anchors and credentials from a
 * kubeconfig file or from the service account of the pod this process runs in. KubernetesCoreApi
 * turns that configuration into one authenticated WebSocket request per exec. WSFileManager splits
 * a stream's messages into output, error and the status document. KubernetesClient opens a new
 * stream for every command and transfer: downloads run tar in the pod and spool the archive
 * locally before extracting one entry, and uploads stream a locally built tar archive into `head
 * -c N | tar x`.
 */
#include "common/ssh_client/kubernetes_client.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/container_archive.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/websocket_client.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// The only subprotocol offered; connect_pod_exec refuses a server that picks another, because
// read_bytes and write_stdin depend on its one-byte channel prefix.
constexpr const char* kChannelProtocol = "v4.channel.k8s.io";

// Strips spaces, tabs, CR and LF at both ends; empty or all-whitespace input gives "". Example: "
// ab\n" has b=1 and e=2, so the result is "ab".
std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Percent-encodes every byte except ASCII letters, digits and -_.~, in uppercase hex. For example,
// a space (0x20) becomes "%20" and "/" becomes "%2F", so names and command words cannot break the
// URL's path or query. Bytes are taken as unsigned, so c >> 4 and c & 15 both stay within 0..15.
std::string url_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// One named entry ({"name": ..., key: {...}}) of a kubeconfig list.
Value named_entry(const Value& doc, const std::string& list, const std::string& key, const std::string& name,
                  const std::string& path) {
    // The first entry with a matching name wins. If the list is missing or is not an array, the
    // function ends in the "no entry named" error. A matching entry without an object under `key`
    // throws at once; later entries with the same name are never tried.
    if (doc.contains(list) && doc[list].is_array())
        for (const auto& e : doc[list])
            if (e.is_object() && e.contains("name") && value_text(e["name"]) == name) {
                if (!e.contains(key) || !e[key].is_object())
                    throw VXDIAGException(fmt::format("{0}: entry \"{1}\" of {2} has no {3} map", path, name, list, key));
                return e[key];
            }
    throw VXDIAGException(fmt::format("{0}: no entry named \"{1}\" in {2}", path, name, list));
}

// Gives "" for a missing key, a null value, or a non-map `m`, so callers need only one emptiness
// test; anything else goes through value_text.
std::string text_of(const Value& m, const std::string& key) {
    if (!m.is_object() || !m.contains(key) || m[key].is_null()) return "";
    return value_text(m[key]);
}

// A PEM text given inline (Base64 "-data") or by file name (relative to base_dir).
std::string pem_item(const Value& m, const std::string& key, const std::string& base_dir, const std::string& path) {
    // Inline data takes precedence over a file name; a Base64 failure is reported together with
    // the offending key.
    std::string data = text_of(m, key + "-data");
    if (!data.empty()) {
        try {
            return base64_decode(data);
        } catch (const std::exception& e) {
            throw VXDIAGException(fmt::format("{0}: {1}-data is {2}", path, key, e.what()));
        }
    }
    std::string file = text_of(m, key);
    // Neither form present gives "", which callers treat as "not configured".
    if (file.empty()) return "";
    // The name is expanded first; a name still relative after that is resolved against the
    // kubeconfig's directory, when that directory is known.
    file = FileUtil::expand_user(file);
    if (fs::path(file).is_relative() && !base_dir.empty()) file = (fs::path(base_dir) / file).string();
    return FileUtil::read_file(file);
}

// Surrounding whitespace, such as a trailing newline, is dropped; a file of only whitespace is an
// error rather than an empty token.
std::string read_token_file(const std::string& file) {
    std::string t = trim(FileUtil::read_file(file));
    if (t.empty()) throw VXDIAGException(fmt::format("the token file {0} is empty", file));
    return t;
}

}  // namespace

// ---- configuration ---------------------------------------------------------

KubeConfig KubeConfig::from_file(const std::string& given_path) {
    // Resolution runs current-context → that context → its cluster → its user; each missing link
    // throws with the file path in the message.
    std::string path = FileUtil::expand_user(given_path);
    if (!fs::is_regular_file(path)) throw VXDIAGException(fmt::format("kubeconfig file {0} does not exist", path));
    Value doc = YamlUtils::load_file(path);
    if (!doc.is_object()) throw VXDIAGException(fmt::format("{0} is not a kubeconfig (no mapping at the top)", path));
    std::string current = text_of(doc, "current-context");
    if (current.empty()) throw VXDIAGException(fmt::format("{0}: current-context is not set", path));
    Value context = named_entry(doc, "contexts", "context", current, path);
    std::string cluster_name = text_of(context, "cluster");
    if (cluster_name.empty())
        throw VXDIAGException(fmt::format("{0}: context \"{1}\" names no cluster", path, current));
    Value cluster = named_entry(doc, "clusters", "cluster", cluster_name, path);
    std::string base_dir = fs::path(path).parent_path().string();

    KubeConfig c;
    c.server = text_of(cluster, "server");
    if (c.server.empty()) throw VXDIAGException(fmt::format("{0}: cluster \"{1}\" has no server", path, cluster_name));
    // Only https servers are accepted; the error masks any credentials embedded in the address
    // before showing it.
    if (c.server.rfind("https://", 0) != 0)
        throw VXDIAGException(fmt::format("{0}: the server {1} of cluster \"{2}\" is not an https:// address", path,
                                          StringUtils::mask_url_credentials(c.server), cluster_name));
    if (StringUtils::mask_url_credentials(c.server) != c.server)
        throw VXDIAGException(fmt::format("{0}: the server of cluster \"{1}\" holds a user name or password; "
                                          "give credentials in the user entry instead", path, cluster_name));
    while (c.server.size() > 8 && c.server.back() == '/') c.server.pop_back();
    // Any non-empty proxy-url is refused, because requests would bypass it.
    if (!text_of(cluster, "proxy-url").empty())
        throw VXDIAGException(fmt::format("{0}: proxy-url of cluster \"{1}\" is not supported", path, cluster_name));
    c.ca_pem = pem_item(cluster, "certificate-authority", base_dir, path);
    c.tls_server_name = text_of(cluster, "tls-server-name");
    // Recorded only so the constructor can warn; nothing reads it to relax verification.
    c.skip_verify_refused = cluster.contains("insecure-skip-tls-verify") && value_truthy(cluster["insecure-skip-tls-verify"]);
    c.namespace_ = text_of(context, "namespace");

    // A context without a user leaves every credential empty, so connect_pod_exec sends neither a
    // bearer token nor a client certificate.
    std::string user_name = text_of(context, "user");
    if (!user_name.empty()) {
        Value user = named_entry(doc, "users", "user", user_name, path);
        if (user.contains("exec") || user.contains("auth-provider"))
            throw VXDIAGException(
                fmt::format("{0}: user \"{1}\" gets its credentials from a plug-in (exec/auth-provider), which is not "
                            "supported; use a token or a client certificate",
                            path, user_name));
        c.client_cert_pem = pem_item(user, "client-certificate", base_dir, path);
        c.client_key_pem = pem_item(user, "client-key", base_dir, path);
        // A certificate without its key, or a key without its certificate, is rejected; both empty
        // is allowed.
        if (c.client_cert_pem.empty() != c.client_key_pem.empty())
            throw VXDIAGException(fmt::format("{0}: user \"{1}\" needs both client-certificate and client-key", path,
                                              user_name));
        // An inline token wins: tokenFile is only recorded when no inline token is given.
        c.token = text_of(user, "token");
        std::string tf = text_of(user, "tokenFile");
        if (c.token.empty() && !tf.empty()) {
            tf = FileUtil::expand_user(tf);
            if (fs::path(tf).is_relative()) tf = (fs::path(base_dir) / tf).string();
            c.token_file = tf;
            read_token_file(tf);  // an unreadable file is a configuration error now, not at the first command
        }
    }
    return c;
}

KubeConfig KubeConfig::in_cluster(const std::string& account_dir) {
    const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
    const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
    if (!host || !*host || !port || !*port)
        throw VXDIAGException(
            "not running inside a Kubernetes pod: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not set");
    KubeConfig c;
    std::string h = host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    c.server = "https://" + h + ":" + port;
    c.token_file = account_dir + "/token";
    // Read once only to fail early; bearer_token reads the file again for each request.
    read_token_file(c.token_file);
    c.ca_pem = FileUtil::read_file(account_dir + "/ca.crt");
    std::error_code ec;
    // The namespace file is optional; the error_code keeps a stat failure from throwing and leaves
    // namespace_ empty.
    if (fs::is_regular_file(account_dir + "/namespace", ec))
        c.namespace_ = trim(FileUtil::read_file(account_dir + "/namespace"));
    return c;
}

// The inline token comes first. Otherwise the token file is read again on every call, so a rotated
// token is picked up, and a file that has since vanished fails that request. Neither source gives
// "".
std::string KubeConfig::bearer_token() const {
    if (!token.empty()) return token;
    if (!token_file.empty()) return read_token_file(token_file);  // service-account tokens are rotated
    return "";
}

std::unique_ptr<WebSocketClient> KubernetesCoreApi::connect_pod_exec(const std::string& name,
                                                                    const std::string& namespace_,
                                                                    const std::string& container,
                                                                    const std::vector<std::string>& command,
                                                                    bool stdin_open, bool stdout_open,
                                                                    bool stderr_open) const {
    WebSocketRequest req;
    // Each command word becomes its own escaped command= parameter. For example,
    // {"/bin/sh","-c","ls"} adds "command=%2Fbin%2Fsh&command=-c&command=ls&". The trailing "&" is
    // completed by the stdin=... part appended below.
    req.url = config_.server + "/api/v1/namespaces/" + url_escape(namespace_) + "/pods/" + url_escape(name) + "/exec?";
    for (const auto& word : command) req.url += "command=" + url_escape(word) + "&";
    if (!container.empty()) req.url += "container=" + url_escape(container) + "&";
    auto flag = [](bool b) { return b ? "true" : "false"; };
    // tty is always false, keeping output and errors on separate channels.
    req.url += fmt::format("stdin={0}&stdout={1}&stderr={2}&tty=false", flag(stdin_open), flag(stdout_open),
                           flag(stderr_open));
    req.protocols = {kChannelProtocol};
    std::string token = config_.bearer_token();
    // The token is fetched when the stream is opened, so each exec carries the current file
    // contents.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.tls.ca_pem = config_.ca_pem;
    req.tls.client_cert_pem = config_.client_cert_pem;
    req.tls.client_key_pem = config_.client_key_pem;
    req.tls.server_name = config_.tls_server_name;
    auto ws = WebSocketClient::connect(req);
    // The protocol actually chosen is checked after the connection succeeds; a mismatch throws and
    // the new connection is dropped with `ws`.
    if (ws->protocol() != kChannelProtocol)
        throw WebSocketError(fmt::format("the API server does not speak {0} (it chose \"{1}\")", kChannelProtocol,
                                         ws->protocol()));
    return ws;
}

// ---- one exec stream -------------------------------------------------------

WSFileManager::WSFileManager(std::unique_ptr<WebSocketClient> ws) : ws_client(std::move(ws)) {}

// close may throw, and a destructor must not, so every exception is swallowed here.
WSFileManager::~WSFileManager() {
    try {
        close();
    } catch (...) {
    }
}

// Once closed_ is set, by a close message, a dropped connection or close(), every call reports
// closed without touching the socket. A timeout returns an empty frame. Seconds become
// milliseconds: 0.1 → 100 ms, and a negative value → -1.
WSFileManager::Frame WSFileManager::read_bytes(double timeout) {
    Frame f;
    if (!closed_ && !ws_client->connected()) closed_ = true;
    if (closed_) {
        f.closed = true;
        return f;
    }
    int ms = timeout < 0 ? -1 : static_cast<int>(timeout * 1000);
    if (!ws_client->wait_readable(ms)) return f;
    WebSocketMessage m = ws_client->receive();
    if (m.kind == WebSocketMessage::Kind::close) {
        closed_ = true;
        f.closed = true;
        return f;
    }
    // The first byte names the channel: 1 output, 2 errors, 3 the status document.
    if (m.data.size() > 1) {
        switch (m.data[0]) {
            case 1:
                f.out = m.data.substr(1);
                break;
            case 2:
                f.err = m.data.substr(1);
                break;
            case 3:
                status_ = m.data.substr(1);
                break;
            default:
                break;
        }
    }
    return f;
}

// Input is channel 0: each chunk gets a leading zero byte, so a 4096-byte piece is sent as one
// 4097-byte binary message.
void WSFileManager::write_stdin(const char* data, size_t size) {
    std::string frame;
    frame.reserve(size + 1);
    frame.push_back('\0');
    frame.append(data, size);
    ws_client->send_binary(frame.data(), frame.size());
}

// Safe to call repeatedly from this class's side: it closes the socket if one is held and marks
// the stream closed.
void WSFileManager::close() {
    if (ws_client) ws_client->close();
    closed_ = true;
}

// Status "Success" gives 0. Reason NonZeroExitCode with an ExitCode cause gives that cause's
// message parsed as an integer, for example "2" → 2. A missing document, any other document, or a
// parse or stoi failure gives -1.
int WSFileManager::exit_status() const {
    if (!status_) return -1;
    try {
        Value v = Value::parse(*status_);
        std::string st = text_of(v, "status");
        if (st == "Success") return 0;
        if (text_of(v, "reason") == "NonZeroExitCode" && v.contains("details") && v["details"].is_object() &&
            v["details"].contains("causes") && v["details"]["causes"].is_array())
            for (const auto& c : v["details"]["causes"])
                if (text_of(c, "reason") == "ExitCode") return std::stoi(text_of(c, "message"));
    } catch (const std::exception&) {
    }
    return -1;
}

// The message of a failure the status channel reports for something other than
// the command's own exit status (the command could not be started, ...).
static std::optional<std::string> status_failure(const WSFileManager& ws) {
    // Returns nullopt when no status arrived, when the status is not "Failure", when the failure
    // is only a non-zero exit, or when the document does not parse. Otherwise it returns the
    // message, or the whole document when the message is empty.
    if (!ws.status()) return std::nullopt;
    try {
        Value v = Value::parse(*ws.status());
        if (text_of(v, "status") != "Failure" || text_of(v, "reason") == "NonZeroExitCode") return std::nullopt;
        std::string m = text_of(v, "message");
        return m.empty() ? *ws.status() : m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- the client kind -------------------------------------------------------

KubernetesClient::KubernetesClient(const HandlerContext& context, const Value& node) : SsherClient(context, node) {
    // The container defaults to "vxserver"; the namespace is settled only after the configuration
    // has loaded.
    namespace_ = node_text(node, "namespace");
    pod_name = node_text(node, "pod_name");
    container_name = node_text(node, "container_name");
    if (container_name.empty()) container_name = "vxserver";
    // Every failure in this block, including a missing pod_name, is rewrapped into one message
    // that carries the original text.
    try {
        std::string file = node_text(node, "kubernetes_config_file");
        KubeConfig config;
        if (file.empty()) {
            stdio->verbose("KubernetesClient load_kube_config from default config file in cluster.");
            config = KubeConfig::in_cluster();
        } else {
            stdio->verbose(fmt::format("KubernetesClient load_kube_config from {0}", file));
            config = KubeConfig::from_file(file);
        }
        if (config.skip_verify_refused)
            stdio->warn(fmt::format("{0}: insecure-skip-tls-verify is not honoured, the API server's certificate is "
                                    "verified",
                                    file));
        if (pod_name.empty()) throw VXDIAGException("the node sets no pod_name");
        // A node without a namespace works in the configuration's one, as kubectl does.
        if (namespace_.empty()) namespace_ = config.namespace_.empty() ? "default" : config.namespace_;
        // The configuration moves into a shared, immutable core API; every exec later opens its
        // own stream from it.
        client = std::make_shared<const KubernetesCoreApi>(std::move(config));
    } catch (const std::exception& e) {
        throw VXDIAGException(fmt::format("KubernetesClient load_kube_config error. Please check the config. {0}", e.what()));
    }
}

KubernetesClient::~KubernetesClient() = default;

// Opens a stream without input and appends output and error frames to r.out in arrival order until
// the stream closes. An exec that cannot be opened throws from connect_pod_exec.
ExecResult KubernetesClient::run(const std::vector<std::string>& command) {
    WSFileManager ws(client->connect_pod_exec(pod_name, namespace_, container_name, command, false, true, true));
    ExecResult r;
    for (;;) {
        // Short waits: Ctrl-C closes the stream (the API server then ends the exec).
        if (interrupted()) {
            ws.close();
            throw InterruptedError();
        }
        // A 0.1 s wait bounds how long an interrupt goes unnoticed to about 100 ms.
        auto f = ws.read_bytes(0.1);
        if (f.out) r.out += *f.out;
        if (f.err) r.out += *f.err;
        if (f.closed) break;
    }
    // A failure other than the command's own exit status throws. Otherwise the exit status is
    // taken from the status document, or -1 when none came.
    if (auto failure = status_failure(ws)) throw VXDIAGException(*failure);
    r.exit_status = ws.exit_status();
    ws.close();
    return r;
}

ExecResult KubernetesClient::exec(const std::string& cmd) {
    stdio->verbose(fmt::format("KubernetesClient exec_cmd: {0}", shown_command(cmd)));
    ExecResult r;
    try {
        // The whole command string is one argument to /bin/sh -c, so the pod's shell parses it.
        r = run({"/bin/sh", "-c", cmd});
    } catch (const std::exception& e) {
        // Logged with the command; the failure itself travels on as it is.
        stdio->error(fmt::format("KubernetesClient can't get the resp by {0}: {1}", shown_command(cmd), e.what()));
        throw;
    }
    stdio->verbose(fmt::format("KubernetesClient exec_cmd.resp: {0}", utf8_drop_invalid(r.out)));
    // Output containing this phrase is replaced by a fixed message naming the command; the exit
    // status is kept.
    if (r.out.find("init system (PID 1). Can't operate.") != std::string::npos)
        r.out = fmt::format("KubernetesClient can't get the resp by {0}", shown_command(cmd));
    return r;
}

// A non-zero exit status does not throw here; both streams are returned with invalid UTF-8
// dropped.
std::string KubernetesClient::exec_cmd(const std::string& cmd) { return utf8_drop_invalid(exec(cmd).out); }

void KubernetesClient::download(const std::string& remote_path, const std::string& local_path,
                                std::optional<uint64_t> size_on_node) {
    download_from_pod(remote_path, local_path, size_on_node);
}

void KubernetesClient::download_from_pod(const std::string& remote_path, const std::string& local_path,
                                         std::optional<uint64_t> size_on_node) {
    // For example, "/var/log/a.log" gives dir "/var/log" and base "a.log", so the pod runs cd into
    // /var/log and then tar cf - a.log, with each word shell-quoted.
    std::string dir = path_dir_name(remote_path);
    std::string base = path_base_name(remote_path);
    // "&&": when the directory is missing, tar must not pack a same-named file elsewhere.
    std::string line = "cd " + shell_quote(dir) + " && tar cf - " + shell_quote(base);
    WSFileManager ws(
        client->connect_pod_exec(pod_name, namespace_, container_name, {"/bin/sh", "-c", line}, true, true, true));
    // The archive is spooled to an anonymous file, so memory stays flat.
    FilePtr spool(std::tmpfile());
    if (!spool) throw VXDIAGException("cannot create a temporary file for the archive");
    std::string errors;
    // When archive_cap gives a limit, the running total of output bytes is checked before each
    // write. An archive growing past the limit ends the download with archive_too_large.
    const auto cap = archive_cap(size_on_node);
    uint64_t spooled = 0;
    {
        // Every frame counts as progress; a stream silent for the stall limit ends like Ctrl-C.
        TransferWatch watch(fmt::format("download of {0} from node {1}", remote_path, get_name()),
                            transfer_stall_setting(inner_config_manager));
        try {
            for (;;) {
                if (interrupted()) throw InterruptedError();
                auto f = ws.read_bytes(0.1);
                if (f.out || f.err) watch.progress();
                if (f.out && cap && (spooled += f.out->size()) > *cap) throw VXDIAGException(archive_too_large(*cap));
                // A short write, such as a full disk, is a spool failure rather than a silently
                // truncated archive.
                if (f.out && std::fwrite(f.out->data(), 1, f.out->size(), spool.get()) != f.out->size())
                    spool_write_failed();
                // Error text is logged and kept; it becomes the reason reported if the archive
                // holds no matching file.
                if (f.err) {
                    std::string text = utf8_drop_invalid(*f.err);
                    stdio->error(fmt::format("Error copying file {0}", text));
                    errors += text;
                }
                if (f.closed) break;
            }
        } catch (const InterruptedError&) {
            ws.close();
            watch.rethrow_stop();
        }
    }
    ws.close();
    // The flush must happen before the rewind so that libarchive reads every spooled byte.
    if (std::fflush(spool.get()) != 0) spool_write_failed();
    std::rewind(spool.get());

    // With no error text from the pod, the fallback reason is a missing file.
    std::string why = trim(errors).empty() ? "the pod sent no such file" : trim(errors);
    std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(ar.get());
    // An empty spool, where tar produced only errors, fails here and reports `why`.
    if (archive_read_open_FILE(ar.get(), spool.get()) != ARCHIVE_OK)
        throw VXDIAGException(fmt::format("cannot download {0} from pod {1}: {2}", remote_path, pod_name, why));
    archive_entry* entry = nullptr;
    int rc;
    // Entries are scanned until one matches base, either bare or with "./", after trailing slashes
    // are trimmed (for example, "logs/" → "logs"). A header read with ARCHIVE_WARN still counts.
    while ((rc = archive_read_next_header(ar.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (name == base || name == "./" + base) break;
    }
    // Reaching the end means no entry matched, so the pod's error text (or the fallback) is
    // reported.
    if (rc == ARCHIVE_EOF)
        throw VXDIAGException(fmt::format("cannot download {0} from pod {1}: {2}", remote_path, pod_name, why));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        throw VXDIAGException(fmt::format("damaged archive of {0} from pod {1}: {2}", remote_path, pod_name,
                                          archive_error_string(ar.get()) ? archive_error_string(ar.get()) : why));
    // Directories, links and other non-regular entries are refused, even under the right name.
    if (archive_entry_filetype(entry) != AE_IFREG)
        throw VXDIAGException(fmt::format("{0} in pod {1} is not a regular file", remote_path, pod_name));

    // The reader now stands at the matching entry's data, which extract_entry_to writes to
    // local_path.
    extract_entry_to(ar.get(), local_path, remote_path + " from pod " + pod_name);
}

void KubernetesClient::upload(const std::string& remote_path, const std::string& local_path) {
    upload_to_pod(remote_path, local_path);
}

void KubernetesClient::upload_to_pod(const std::string& remote_path, const std::string& local_path) {
    stdio->verbose("upload file to pod");
    stdio->verbose(fmt::format("local_path: {0}", local_path));
    std::string remote_base = path_base_name(remote_path);
    // For example, "/tmp/x.txt" gives "/tmp/". When path_dir_name yields "/", appending makes
    // "//", which is collapsed.
    std::string remote_dir = path_dir_name(remote_path) + "/";
    if (remote_dir == "//") remote_dir = "/";
    stdio->verbose(fmt::format("remote_path: {0}", remote_dir));
    // The archive holds the file under its local name; a different remote name is handled by the
    // mv at the end.
    std::string local_base = fs::path(local_path).filename().string();

    // The archive, holding the file under its own name, in a named temporary file.
    std::string tmpl = (fs::temp_directory_path() / "vxdiag_pod_upload_XXXXXX.tar").string();
    // The suffix length 4 keeps ".tar" fixed while the XXXXXX part is replaced. cleanup is bound
    // to the path immediately, before any step that can throw.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) throw VXDIAGException(fmt::format("cannot create a temporary archive: {0}", std::strerror(errno)));
    FileRemover cleanup{tmpl};
    {
        // On success the FilePtr owns fd; only on failure must fd be closed by hand. The inner
        // scope closes the writer before the file is reopened, so the archive is complete on disk.
        FilePtr out(::fdopen(fd, "wb"));
        if (!out) {
            ::close(fd);
            throw VXDIAGException(fmt::format("cannot write {0}", tmpl));
        }
        write_file_tar(out.get(), local_base, local_path);
    }
    stdio->verbose(tmpl);

    FilePtr archive_file(std::fopen(tmpl.c_str(), "rb"));
    if (!archive_file) throw VXDIAGException(fmt::format("cannot read {0}", tmpl));
    // The archive size is measured for head -c. For a 10240-byte archive the pod runs "head -c
    // 10240 | tar xvf - -C /tmp/".
    std::fseek(archive_file.get(), 0, SEEK_END);
    long archive_size = std::ftell(archive_file.get());
    std::rewind(archive_file.get());
    // The exec channels cannot signal the end of the input, and GNU tar reads
    // its input to the end: head hands tar exactly the archive and then ends it.
    std::string line = fmt::format("head -c {0} | tar xvf - -C {1}", archive_size, shell_quote(remote_dir));
    WSFileManager ws(client->connect_pod_exec(pod_name, namespace_, container_name, {"/bin/sh", "-c", line}, true,
                                              true, true));
    std::string errors;
    {
        // Every piece sent or frame received counts as progress; a stream
        // stuck for the stall limit ends like Ctrl-C.
        TransferWatch watch(fmt::format("upload of {0} to node {1}", local_path, get_name()),
                            transfer_stall_setting(inner_config_manager));
        try {
            // Streamed from the file in pieces: a big file is never held in memory.
            char piece[4096];
            size_t n;
            // The file is sent in pieces of up to 4096 bytes, with the interrupt checked and
            // progress reported for each piece.
            while ((n = std::fread(piece, 1, sizeof piece, archive_file.get())) > 0) {
                if (interrupted()) throw InterruptedError();
                ws.write_stdin(piece, n);
                watch.progress();
            }
            // fread returns 0 at end of file and on error; ferror tells the two apart.
            if (std::ferror(archive_file.get())) throw VXDIAGException(fmt::format("cannot read {0}", tmpl));
            // After the last piece, frames are read until the stream closes. tar's verbose listing
            // on output only counts as progress, while error text is collected.
            for (;;) {
                if (interrupted()) throw InterruptedError();
                auto f = ws.read_bytes(0.1);
                if (f.out || f.err) watch.progress();
                if (f.err) errors += *f.err;
                if (f.closed) break;
            }
        } catch (const InterruptedError&) {
            ws.close();
            watch.rethrow_stop();
        }
    }
    // Any error-channel text fails the upload, even if tar then exits with 0.
    if (!errors.empty()) throw VXDIAGException("Pod执行错误: " + utf8_drop_invalid(errors));
    // tar that failed without a word (or could not be started) is a failure too.
    if (auto failure = status_failure(ws)) throw VXDIAGException("Pod执行错误: " + *failure);
    // Only a positive status fails here; -1, meaning no status document, does not.
    if (ws.exit_status() > 0)
        throw VXDIAGException(fmt::format("Pod执行错误: tar exited with status {0}", ws.exit_status()));
    ws.close();

    // For example, local "a.txt" sent to "/tmp/b.txt" is extracted as a.txt in /tmp/ and then
    // renamed to b.txt through exec, whose non-zero status fails the upload.
    if (remote_base != local_base) {
        stdio->verbose("move");
        std::string mv = fmt::format("mv {0} {1}", shell_quote(remote_dir + "/" + local_base),
                                     shell_quote(remote_dir + "/" + remote_base));
        ExecResult r = exec(mv);
        if (r.exit_status != 0)
            throw VXDIAGException(fmt::format("Pod执行错误: {0}: {1}", mv, trim(utf8_drop_invalid(r.out))));
    }
}

// time_out is ignored. The first output line is dropped, and output without any newline gives "":
// "banner\nresult\n" returns "result\n".
std::string KubernetesClient::ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd, int) {
    stdio->verbose(fmt::format("KubernetesClient ssh_invoke_shell_switch_user: user {0} cmd {1}", new_user, shown_command(cmd)));
    std::string out;
    try {
        // su receives the user and the command as separate words: no shell parses them on the way in.
        out = utf8_drop_invalid(run({"su", "-", new_user, "-c", cmd}).out);
    } catch (const std::exception& e) {
        stdio->error(fmt::format("KubernetesClient can't get the resp by {0}: {1}", shown_command(cmd), e.what()));
        throw;
    }
    size_t nl = out.find('\n');
    return nl == std::string::npos ? "" : out.substr(nl + 1);
}

// The address comes only from the node's "ip" field; nothing is asked of the API server.
std::string KubernetesClient::get_ip() const {
    std::string ip = node_text(node_, "ip");
    if (ip.empty()) throw VXDIAGException("kubernetes need set the ip of vxserver");
    return ip;
}

}  // namespace vxdiag
