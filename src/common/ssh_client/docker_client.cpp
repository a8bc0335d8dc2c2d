/*
 * Talks to the Docker Engine HTTP API through libcurl to give DockerClient command execution and
 * file transfer inside one named container. DockerEngine reads DOCKER_HOST and related variables,
 * pings the daemon in its constructor, and routes every call through request, which streams
 * successful bodies to a sink and keeps error bodies as text. exec creates an exec instance,
 * starts it while splitting its framed output, then polls until the daemon records an exit status.
 * download and upload move one file as a tar archive spooled in an anonymous temporary file. Each
 * DockerClient method logs, wraps any std::exception in a VXDIAGException with its own prefix, and
 * rethrows.
 */
#include "common/ssh_client/docker_client.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/container_archive.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "common/tool/echoed_value.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// An unset variable and a set-but-empty one both give "", and callers treat both as absent.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Owns one easy handle and its header list for a single request. The constructor throws when
// curl_easy_init fails, so a built handle is never null.
struct CurlHandle {
    CURL* h;
    curl_slist* headers = nullptr;
    CurlHandle() : h(curl_easy_init()) {
        if (!h) throw VXDIAGException("cannot start an HTTP request to the Docker daemon");
    }
    ~CurlHandle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
    }
};

// Message of an Engine API error body ({"message": "..."}), else the body itself.
std::string api_message(const std::string& body) {
    // A body that is not JSON, or JSON without a string "message", is returned unchanged. For
    // example, {"message":"No such container: x"} gives "No such container: x".
    try {
        Value v = Value::parse(body);
        if (v.is_object() && v.contains("message") && v["message"].is_string()) return v["message"].get<std::string>();
    } catch (const std::exception&) {
    }
    return body;
}

}  // namespace

// Holds the connection settings for one daemon. Every request builds a fresh curl handle, so
// nothing is kept between requests.
class DockerEngine {
public:
    struct Response {
        long status = 0;
        std::string body;
    };
    using Sink = std::function<void(const char*, size_t)>;

    DockerEngine() {
        static std::once_flag once;
        // curl_global_init must run before any easy handle exists. call_once makes it run a single
        // time per process, even with several engines.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        std::string host = env_text("DOCKER_HOST");
        if (host.empty()) host = "unix:///var/run/docker.sock";
        host_ = host;
        bool tls = !env_text("DOCKER_TLS_VERIFY").empty();
        if (host.rfind("unix://", 0) == 0) {
            socket_path_ = host.substr(7);
            base_url_ = "http://localhost";
        } else if (host.rfind("tcp://", 0) == 0) {
            std::string rest = host.substr(6);
            while (!rest.empty() && rest.back() == '/') rest.pop_back();
            base_url_ = (tls ? "https://" : "http://") + rest;
            if (tls) {
                std::string dir = env_text("DOCKER_CERT_PATH");
                // Without DOCKER_CERT_PATH the certificates are read from $HOME/.docker. An unset
                // HOME leaves "/.docker".
                if (dir.empty()) dir = env_text("HOME") + "/.docker";
                ca_ = dir + "/ca.pem";
                cert_ = dir + "/cert.pem";
                key_ = dir + "/key.pem";
            }
        } else {
            throw VXDIAGException(
                fmt::format("DOCKER_HOST={0} is not supported: use unix://<socket> or tcp://<host>:<port>", host));
        }
        std::string ver = env_text("DOCKER_API_VERSION");
        // Prefixes every path with the API version. For example, "1.41" makes "/_ping" go to
        // base_url_ + "/v1.41/_ping".
        if (!ver.empty()) base_url_ += "/v" + ver;
        // A wrong host or a daemon that does not answer fails here, at construction, within
        // kPingLimit seconds.
        Response r = request("GET", "/_ping", nullptr, nullptr, nullptr, 0, nullptr, kPingLimit);
        if (r.status != 200)
            throw VXDIAGException(
                fmt::format("the Docker daemon at {0} answered {1}: {2}", host_, r.status, api_message(r.body)));
    }

    // Short questions to the daemon get a time limit (seconds), so that a socket
    // that takes the connection but never answers cannot hold the caller
    // forever; command streams and archives run as long as they take.
    static constexpr long kPingLimit = 10;
    // Used for inspect, exec creation and exec status polls. Exec start and the archive transfers
    // pass no limit.
    static constexpr long kQueryLimit = 60;

    // One request. The body of the answer goes to `sink` when given (then only
    // the status is returned), else into the returned body. `upload` is sent as
    // the request body when given. `time_limit` (seconds, 0: none) bounds the whole request.
    // With `watch` (archive transfers), every byte moved either way counts as
    // its progress, and its stall limit ends the request like Ctrl-C.
    Response request(const std::string& method, const std::string& path, const std::string* json_body = nullptr,
                     const Sink& sink = nullptr, FILE* upload = nullptr, curl_off_t upload_size = 0,
                     std::string* content_type = nullptr, long time_limit = 0, TransferWatch* watch = nullptr) {
        CurlHandle c;
        Response r;
        std::string url = base_url_ + path;
        curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
        // Stops curl from using signals for its timeouts, which would not be safe with several
        // threads.
        curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
        // The connection phase is capped at 10 s even when time_limit is 0.
        curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 10L);
        if (time_limit > 0) curl_easy_setopt(c.h, CURLOPT_TIMEOUT, time_limit);
        // With a socket path, curl connects through the socket whatever host the URL names.
        if (!socket_path_.empty()) curl_easy_setopt(c.h, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
        if (!ca_.empty()) {
            curl_easy_setopt(c.h, CURLOPT_CAINFO, ca_.c_str());
            curl_easy_setopt(c.h, CURLOPT_SSLCERT, cert_.c_str());
            curl_easy_setopt(c.h, CURLOPT_SSLKEY, key_.c_str());
        }
        // Large archives would otherwise wait for a "100 Continue" first.
        c.headers = curl_slist_append(c.headers, "Expect:");
        // A JSON body takes precedence over `upload`, and a plain non-GET method only applies when
        // neither is given. GET needs no option, since it is curl's default.
        if (json_body) {
            c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
            // CUSTOMREQUEST replaces the verb that POSTFIELDS would imply, so the same path also
            // serves other methods.
            curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, method.c_str());
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, json_body->c_str());
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        } else if (upload) {
            c.headers = curl_slist_append(c.headers, "Content-Type: application/x-tar");
            // Over HTTP, CURLOPT_UPLOAD sends a PUT whose body curl reads from the FILE at its
            // current position, so callers rewind it first.
            curl_easy_setopt(c.h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c.h, CURLOPT_READDATA, upload);
            // A known size lets curl send a Content-Length instead of a chunked body.
            curl_easy_setopt(c.h, CURLOPT_INFILESIZE_LARGE, upload_size);
        } else if (method != "GET") {
            curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
        // Ctrl-C ends any request at once, a command's stream included.
        struct Progress {
            TransferWatch* watch;
            curl_off_t moved = 0;
        } progress{watch};
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(
            c.h, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) -> int {
                auto* p = static_cast<Progress*>(ud);
                // Only a rise in the combined byte count counts as progress. Curl also calls this
                // repeatedly during a stall with unchanged totals, and those calls leave the watch
                // untouched.
                if (p->watch && dlnow + ulnow > p->moved) {
                    p->moved = dlnow + ulnow;
                    p->watch->progress();
                }
                // A nonzero return makes curl_easy_perform stop with CURLE_ABORTED_BY_CALLBACK,
                // which is checked just after it.
                return interrupted() ? 1 : 0;
            });
        // The answer goes to the sink only when the status is a success; error
        // bodies are kept as text.
        struct Ctx {
            CURL* h;
            const Sink* sink;
            std::string* body;
            std::exception_ptr sink_error;
        } ctx{c.h, &sink, &r.body, nullptr};
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &ctx);
        curl_easy_setopt(
            c.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
                auto* x = static_cast<Ctx*>(ud);
                long status = 0;
                // The status is fetched per chunk; the headers precede any body bytes, so it is
                // already known.
                curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &status);
                try {
                    // With no sink, and for any non-2xx status, the bytes go into r.body, so error
                    // messages stay readable.
                    if (*x->sink && status >= 200 && status < 300)
                        (*x->sink)(p, sz * n);
                    else
                        x->body->append(p, sz * n);
                } catch (...) {
                    // Exceptions must not cross curl's C callback, so the exception is stored here
                    // and rethrown after curl_easy_perform returns.
                    x->sink_error = std::current_exception();
                    return 0;  // ends the transfer; the sink's own failure is raised below
                }
                return sz * n;
            });
        CURLcode rc = curl_easy_perform(c.h);
        // An abort seen while interrupted() holds becomes InterruptedError rather than a transport
        // error.
        if (rc == CURLE_ABORTED_BY_CALLBACK && interrupted()) throw InterruptedError();
        // A local write failure (a full disk) is not a daemon fault: say what it is.
        if (ctx.sink_error) std::rethrow_exception(ctx.sink_error);
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &r.status);
        if (content_type) {
            char* ct = nullptr;
            curl_easy_getinfo(c.h, CURLINFO_CONTENT_TYPE, &ct);
            *content_type = ct ? ct : "";
        }
        // Only transport failures throw here. HTTP error statuses are returned, and each caller
        // checks r.status.
        if (rc != CURLE_OK)
            throw VXDIAGException(
                fmt::format("cannot reach the Docker daemon at {0}: {1}", host_, curl_easy_strerror(rc)));
        return r;
    }

    // Percent-encodes a value for a path segment or a query, slashes included. For example,
    // "/var/log" gives "%2Fvar%2Flog". A failed escape gives "".
    std::string escape(const std::string& s) {
        CurlHandle c;
        char* e = curl_easy_escape(c.h, s.c_str(), static_cast<int>(s.size()));
        std::string out = e ? e : "";
        curl_free(e);
        return out;
    }

    // The container's inspection record; an unknown container fails.
    Value inspect(const std::string& name) {
        // An unknown container gets a non-200 status, whose message is thrown.
        Response r = request("GET", "/containers/" + escape(name) + "/json", nullptr, nullptr, nullptr, 0, nullptr,
                             kQueryLimit);
        if (r.status != 200) throw VXDIAGException(api_message(r.body));
        return Value::parse(r.body);
    }

    // Runs argv in the container; both streams are collected in order into
    // `out`. The exit status is waited for at most `limit_seconds`.
    ExecResult exec(const std::string& name, const std::vector<std::string>& argv, int limit_seconds) {
        // Falls back to the given name when the record has no "Id".
        std::string id = inspect(name).value("Id", name);
        // Without a TTY and with both output streams attached, the daemon frames stdout and stderr
        // on one stream.
        Value create = {{"AttachStdin", false}, {"AttachStdout", true}, {"AttachStderr", true},
                        {"Tty", false},         {"Cmd", argv}};
        std::string body = json_dumps(create);
        Response r = request("POST", "/containers/" + escape(id) + "/exec", &body, nullptr, nullptr, 0, nullptr,
                             kQueryLimit);
        // 201 is the documented answer for a created exec instance; 200 is also accepted.
        if (r.status != 201 && r.status != 200) throw VXDIAGException(api_message(r.body));
        std::string exec_id = Value::parse(r.body).value("Id", "");
        if (exec_id.empty()) throw VXDIAGException("the Docker daemon returned no exec id");

        ExecResult res;
        // The multiplexed stream: frames of an 8-byte header (stream kind, three
        // zero bytes, big-endian length) followed by that many bytes. A raw
        // stream (terminal sessions) carries no headers.
        std::string pending;
        bool raw = false;
        Sink sink = [&](const char* p, size_t n) {
            if (raw) {
                res.out.append(p, n);
                return;
            }
            pending.append(p, n);
            size_t pos = 0;
            // Each complete frame is consumed. For example, the header 01 00 00 00 00 00 00 05
            // followed by "hello" adds "hello" to out. A frame still incomplete waits in `pending`
            // for the next chunk.
            while (pending.size() - pos >= 8) {
                auto* h = reinterpret_cast<const unsigned char*>(pending.data() + pos);
                size_t len = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | size_t(h[7]);
                if (pending.size() - pos - 8 < len) break;
                // Kinds 1 (stdout) and 2 (stderr) are appended in arrival order; any other kind is
                // skipped.
                if (h[0] == 1 || h[0] == 2) res.out.append(pending, pos + 8, len);
                pos += 8 + len;
            }
            pending.erase(0, pos);
        };
        std::string start = R"({"Detach":false,"Tty":false})";
        std::string ctype;
        // No time limit is set, so the stream lasts as long as the command runs. Ctrl-C still ends
        // it through the progress callback.
        r = request("POST", "/exec/" + escape(exec_id) + "/start", &start, sink, nullptr, 0, &ctype);
        if (r.status != 200) throw VXDIAGException(api_message(r.body));
        // Checked once the stream has ended. When the daemon labels it raw and the unconsumed
        // bytes do not begin with a stdout or stderr kind byte, those bytes are appended as plain
        // output.
        if (ctype.find("raw-stream") != std::string::npos && !pending.empty() && pending[0] != 1 && pending[0] != 2) {
            raw = true;
            res.out += pending;
        }
        // The status is known once the process has ended; the stream ends with it
        // but the daemon may record the status later, on a busy host much
        // later: it is waited for within the command's time limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            r = request("GET", "/exec/" + escape(exec_id) + "/json", nullptr, nullptr, nullptr, 0, nullptr,
                        kQueryLimit);
            if (r.status != 200) throw VXDIAGException(api_message(r.body));
            Value st = Value::parse(r.body);
            // When ExitCode is absent or not an integer, exit_status keeps the value ExecResult
            // starts with.
            if (!st.value("Running", false)) {
                if (st.contains("ExitCode") && st["ExitCode"].is_number_integer())
                    res.exit_status = st["ExitCode"].get<int>();
                break;
            }
            // The deadline is checked only while the exec still reports Running. With a limit of
            // 30, polls repeat every 50 ms plus request time for about 30 s.
            if (std::chrono::steady_clock::now() >= deadline)
                throw VXDIAGException(fmt::format("the Docker daemon reported no exit status within {0} seconds",
                                                  limit_seconds));
            if (interrupted()) throw InterruptedError();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return res;
    }

    const std::string& host() const { return host_; }

private:
    // The DOCKER_HOST text as given, used only in messages.
    std::string host_;
    // Scheme, host and optional version prefix; every request path is appended to it.
    std::string base_url_;
    std::string socket_path_;
    std::string ca_, cert_, key_;
};

DockerClient::DockerClient(const HandlerContext& context, const Value& node)
    : SsherClient(context, node), container_name(node_text(node, "container_name")) {
    // Each DockerClient gets its own engine, so constructing a client pings the daemon and fails
    // when it is unreachable.
    client = std::make_shared<DockerEngine>();
}

DockerClient::~DockerClient() = default;

ExecResult DockerClient::exec(const std::string& cmd) {
    stdio->verbose(fmt::format("ssh_exec_cmd docker {0} cmd: {1}", container_name, shown_command(cmd)));
    try {
        // The whole command is a single argument, so bash inside the container parses it. The
        // configured limit bounds only the wait for the exit status.
        return client->exec(container_name, {"bash", "-c", cmd},
                            SshClient::cmd_exec_timeout_setting(inner_config_manager));
    } catch (const std::exception& e) {
        std::string msg = fmt::format("sshHelper ssh_exec_cmd docker Exception: {0}", e.what());
        stdio->error(msg);
        // Any std::exception, interruption included when it derives from it, leaves as a
        // VXDIAGException with this prefix.
        throw VXDIAGException(msg);
    }
}

std::string DockerClient::exec_cmd(const std::string& cmd) {
    ExecResult r = exec(cmd);
    // A nonzero exit throws with the combined stdout and stderr as the exception text.
    if (r.exit_status != 0) {
        std::string msg = fmt::format(
            "sshHelper ssh_exec_cmd docker Exception: {0}",
            fmt::format("Execute Shell command on server {0} failed, command=[{1}], exception:{2}", container_name,
                        shown_command(cmd),
                        utf8_drop_invalid(r.out)));
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
    return utf8_drop_invalid(r.out);
}

void DockerClient::download(const std::string& remote_path, const std::string& local_path,
                            std::optional<uint64_t> size_on_node) {
    stdio->verbose(fmt::format("remote_path: {0}:{1} to local_path:{2}", container_name, remote_path, local_path));
    try {
        std::string id = client->inspect(container_name).value("Id", container_name);
        // The archive is spooled to an anonymous file so memory stays flat.
        FilePtr spool(std::tmpfile());
        if (!spool) throw VXDIAGException("cannot create a temporary file for the archive");
        DockerEngine::Response r;
        // An empty cap means no size limit is applied.
        const auto cap = archive_cap(size_on_node);
        uint64_t spooled = 0;
        {
            // The watch is scoped to the request alone, so parsing the spooled archive afterwards
            // is outside it.
            TransferWatch watch(fmt::format("download of {0} from node {1}", remote_path, get_name()),
                                transfer_stall_setting(inner_config_manager));
            try {
                r = client->request("GET",
                                    "/containers/" + client->escape(id) + "/archive?path=" + client->escape(remote_path),
                                    nullptr,
                                    [&](const char* p, size_t n) {
                                        spooled += n;
                                        // The running total is checked before each chunk is
                                        // written. Exceeding the cap throws inside the sink, and
                                        // request rethrows that after curl stops.
                                        if (cap && spooled > *cap) throw VXDIAGException(archive_too_large(*cap));
                                        if (std::fwrite(p, 1, n, spool.get()) != n)
                                            spool_write_failed();
                                    },
                                    nullptr, 0, nullptr, 0, &watch);
            } catch (const InterruptedError&) {
                watch.rethrow_stop();
            }
        }
        // Checked after the transfer: a non-200 answer was kept as text in r.body rather than
        // spooled.
        if (r.status != 200) throw VXDIAGException(api_message(r.body));
        // Flushing lets the reader see every spooled byte, and rewinding lets it start at the
        // first header.
        if (std::fflush(spool.get()) != 0) spool_write_failed();
        std::rewind(spool.get());

        std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), archive_read_free);
        archive_read_support_format_tar(ar.get());
        if (archive_read_open_FILE(ar.get(), spool.get()) != ARCHIVE_OK)
            throw VXDIAGException(fmt::format("damaged archive: {0}", archive_error_string(ar.get())));
        archive_entry* entry = nullptr;
        // Only the first entry is read, and ARCHIVE_WARN is tolerated.
        int rc = archive_read_next_header(ar.get(), &entry);
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            throw VXDIAGException(fmt::format("damaged archive of {0}: {1}", remote_path,
                                              archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "empty"));
        // Directories, symlinks and other non-regular entries are refused before anything is
        // written locally.
        if (archive_entry_filetype(entry) != AE_IFREG)
            throw VXDIAGException(fmt::format("{0} is not a regular file", remote_path));
        extract_entry_to(ar.get(), local_path, remote_path);
    } catch (const std::exception& e) {
        std::string msg = fmt::format("sshHelper download docker Exception: {0}", e.what());
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
}

void DockerClient::upload(const std::string& remote_path, const std::string& local_path) {
    stdio->verbose(fmt::format(" local_path:{0} to remote_path:{1}:{2}", local_path, container_name, remote_path));
    try {
        std::string id = client->inspect(container_name).value("Id", container_name);
        // The archive is built in an anonymous file and streamed from there.
        FilePtr spool(std::tmpfile());
        if (!spool) throw VXDIAGException("cannot create a temporary file for the archive");
        // The member is named after the remote base name and unpacked into the remote directory.
        // For example, "/etc/app/conf.yml" becomes member "conf.yml" under "/etc/app".
        write_file_tar(spool.get(), path_base_name(remote_path), local_path);
        if (std::fflush(spool.get()) != 0) spool_write_failed();
        // After the flush, ftell gives the archive's full size for Content-Length. The rewind
        // follows because curl reads from the current position.
        long size = std::ftell(spool.get());
        std::rewind(spool.get());
        DockerEngine::Response r;
        {
            TransferWatch watch(fmt::format("upload of {0} to node {1}", local_path, get_name()),
                                transfer_stall_setting(inner_config_manager));
            try {
                r = client->request("PUT",
                                    "/containers/" + client->escape(id) + "/archive?path=" +
                                        client->escape(path_dir_name(remote_path)),
                                    nullptr, nullptr, spool.get(), static_cast<curl_off_t>(size), nullptr, 0, &watch);
            } catch (const InterruptedError&) {
                watch.rethrow_stop();
            }
        }
        if (r.status != 200) throw VXDIAGException(api_message(r.body));
    } catch (const std::exception& e) {
        std::string msg = fmt::format("sshHelper upload docker Exception: {0}", e.what());
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
}

std::string DockerClient::ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                                       int time_out) {
    stdio->verbose(fmt::format("ssh_invoke_shell_switch_user docker {0} user: {1} cmd: {2}", container_name,
                               new_user, shown_command(cmd)));
    try {
        // su receives the user and the command as separate arguments: no shell
        // parses them on the way in.
        return utf8_drop_invalid(
            client->exec(container_name, {"su", "-", new_user, "-c", cmd}, std::max(1, time_out)).out);
    } catch (const std::exception& e) {
        std::string msg = fmt::format("sshHelper ssh_invoke_shell_switch_user docker Exception: {0}", e.what());
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
}

std::string DockerClient::get_ip() const {
    try {
        Value v = client->inspect(container_name);
        const Value* n = nullptr;
        // Each level is checked before it is indexed. Only the network named "bridge" is
        // consulted, so a container attached only to other networks fails below.
        if (v.contains("NetworkSettings") && v["NetworkSettings"].is_object() &&
            v["NetworkSettings"].contains("Networks") && v["NetworkSettings"]["Networks"].is_object() &&
            v["NetworkSettings"]["Networks"].contains("bridge"))
            n = &v["NetworkSettings"]["Networks"]["bridge"];
        // An empty or missing IPAddress counts as no address.
        std::string ip = n && n->is_object() ? n->value("IPAddress", "") : "";
        if (ip.empty())
            throw VXDIAGException(fmt::format("container {0} has no address on the network \"bridge\"", container_name));
        return ip;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("sshHelper get_ip docker Exception: {0}", e.what());
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
}

}  // namespace vxdiag
