#pragma once
// REST paths of the cluster management console, relative to its base
// address. "%s" stands for an identifier; fill them with zmc_path so that an
// identifier can never change the path it lands in.
#include <initializer_list>
#include <string>
#include <string_view>

namespace vxdiag::zmc_api {

inline constexpr std::string_view login = "/api/v2/iam/login";
inline constexpr std::string_view host = "/api/v2/compute/hosts";
inline constexpr std::string_view region = "/api/v2/compute/regions";
inline constexpr std::string_view idc = "/api/v2/compute/idcs";
inline constexpr std::string_view host_type = "/api/v2/compute/hostTypes";
inline constexpr std::string_view host_agent = "/api/v2/compute/hosts/%s/agent";
inline constexpr std::string_view host_remote_info = "/api/v2/compute/hosts/%s/remoteHostInfo";
inline constexpr std::string_view host_by_idc = "/api/v2/compute/stats/hostByIdc";
inline constexpr std::string_view cluster = "/api/v2/vx/clusters";
inline constexpr std::string_view cluster_resource_status = "/api/v2/vx/clusters/stats";
inline constexpr std::string_view cluster_parameters = "/api/v2/vx/clusters/parameterInfo";
inline constexpr std::string_view task = "/api/v2/tasks/instances";
inline constexpr std::string_view workload_snapshots = "/api/v2/vx/clusters/%s/performance/workload/snapshots";
inline constexpr std::string_view workload_reports = "/api/v2/vx/clusters/%s/performance/workload/reports";

// Percent-encodes every byte of `id` outside the unreserved set, so "/", "?",
// "#" and ".." inside an identifier stay one path segment.
std::string encode_segment(std::string_view id);

// `path` with each "%s" replaced, in order, by the next encoded identifier.
// Missing identifiers leave "%s"; extra ones are ignored.
std::string zmc_path(std::string_view path, std::initializer_list<std::string_view> ids = {});

}  // namespace vxdiag::zmc_api
