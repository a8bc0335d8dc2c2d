#pragma once
// Network work of the control host: its own address, a reachability probe and
// file downloads, over HttpClient. HTTPS certificates are always verified;
// `ca_file` names an extra CA bundle to trust (empty: the system store only).
#include <string>

#include "common/errors.hpp"

namespace vxdiag {

class NetUtils {
public:
    // The address the control host's own name resolves to; "127.0.0.1" on any failure.
    static std::string get_inner_ip();
    // True when an HTTP(S) GET of the address gets any answer, whatever its
    // status, within 3 seconds. Sets the process-wide network time-out to
    // 3 seconds for the rest of the run.
    static bool network_connectivity(const std::string& url, const std::string& ca_file = "");
    // Streams the body of a GET into `local_file` (replaced only once the
    // transfer is complete) and returns the path. An error status or a
    // transfer failure throws HttpError ("404 Client Error: Not Found for
    // url: ...", or the reason there was no answer). Connecting and stalled
    // transfers are bounded by the process-wide time-out (30 s to connect and
    // 60 s without data when no probe has set it).
    static std::string download_file(const std::string& url, const std::string& local_file,
                                     const std::string& ca_file = "");

    // The process-wide time-out in seconds (0: not set).
    static int default_timeout();
    static void set_default_timeout(int seconds);
};

}  // namespace vxdiag
