// `gather all` through the built binary on a local node: the five steps in
// order, a failing step named in the result while the others go on, and a
// cluster without proxy nodes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "../unit/cli_process.hpp"
#include "common/tool/time_utils.hpp"
#include "app/vxdiag_home.hpp"

namespace gather_all_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::TimeUtils;
namespace fs = std::filesystem;

namespace {

const char* kSteps[][2] = {{"gather_sysstat", "gather_sysstat"},
                           {"gather_vxstack", "gather_vxstack"},
                           {"gather_perf", "gather_perf"},
                           {"gather_log", "gather_vxserver_log"},
                           {"gather_vxproxy_log", "gather_vxproxy"}};

// Steps of this build that have no handler yet: they can only fail.
std::set<std::string> unavailable_steps() {
    std::set<std::string> out;
    for (auto& s : kSteps)
        if (!vxdiag::find_home_operation(s[0])->handler) out.insert(s[1]);
    return out;
}

// One local server node (and optionally one local proxy node) with a fresh log line each.
std::string write_cluster(const CliSandbox& box, bool with_proxy) {
    fs::path root = fs::path(box.home) / "cluster";
    std::string now = TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp());
    fs::create_directories(root / "server" / "log");
    fs::create_directories(root / "server" / "bin");
    cli_test::write_file((root / "server" / "log" / "vxserver.log").string(), "[" + now + ".000000] INFO ok\n");
    cli_test::write_file((root / "server" / "bin" / "vxserver").string(), "#!/bin/sh\necho 'vxserver (Vexora_CE 3.2.4.0)'\n");
    fs::permissions(root / "server" / "bin" / "vxserver", fs::perms(0755));
    std::string yaml = "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: 'root@sys'\n"
                       "    password: ''\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n        home_path: '" +
                       (root / "server").string() + "'\n        data_dir: '" + (root / "server" / "store").string() +
                       "'\n";
    if (with_proxy) {
        fs::create_directories(root / "proxy" / "log");
        cli_test::write_file((root / "proxy" / "log" / "vxproxy.log").string(), "[" + now + ".000000] INFO ok\n");
        yaml += "vxproxy:\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n        home_path: '" +
                (root / "proxy").string() + "'\n";
    }
    std::string path = box.home + "/config.yml";
    cli_test::write_file(path, yaml);
    return path;
}

nlohmann::ordered_json last_json_line(const std::string& out) {
    std::string t = out.substr(0, out.find_last_not_of('\n') + 1);
    return nlohmann::ordered_json::parse(t.substr(t.rfind('\n') + 1), nullptr, false);
}

std::set<std::string> as_set(const nlohmann::ordered_json& list) {
    std::set<std::string> out;
    if (list.is_array())
        for (auto& s : list) out.insert(s.get<std::string>());
    return out;
}

}  // namespace

// No proxy nodes: the proxy step is skipped, the server log step packs its
// node, and the result names exactly the steps that failed.
TEST(GatherAllE2E, ClusterWithoutProxies) {
    CliSandbox box;
    std::string cfg = write_cluster(box, false);
    std::string store = box.home + "/out";
    CliRun r = box.run({"gather", "all", "-c", cfg, "--store_dir", store, "--since", "1h", "--inner_config",
                        "vxdiag.logger.silent=true"});
    auto doc = last_json_line(r.out);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    std::set<std::string> failed = as_set(doc["data"]["failed_steps"]);
    for (const auto& s : unavailable_steps()) EXPECT_TRUE(failed.count(s)) << s << " " << r.out;
    EXPECT_FALSE(failed.count("gather_vxserver_log")) << r.out;
    EXPECT_FALSE(failed.count("gather_vxproxy")) << r.out;
    EXPECT_EQ(doc["code"], failed.empty() ? 200 : 500) << r.out;
    // Every pack directory the steps made is named, and the server log pack is in its own.
    auto dirs = doc["data"]["store_dirs"];
    ASSERT_TRUE(dirs.contains("gather_vxserver_log")) << r.out;
    bool packed = false;
    for (auto& e : fs::directory_iterator(dirs["gather_vxserver_log"].get<std::string>()))
        packed = packed || e.path().string().find(".tar.gz") != std::string::npos;
    EXPECT_TRUE(packed);
    EXPECT_FALSE(dirs.contains("gather_vxproxy"));
    // With the proxy step skipped, the result is the server log step's.
    EXPECT_EQ(doc["data"]["store_dir"], dirs["gather_vxserver_log"]) << r.out;
    std::string trace = box.trace_log();
    EXPECT_NE(trace.find("gather_vxproxy skipped: no vxproxy nodes in the configuration"), std::string::npos);
    // The steps ran in their order.
    size_t pos = 0;
    for (auto& s : kSteps) {
        if (std::string(s[1]) == "gather_vxproxy") break;
        size_t at = trace.find(std::string(s[1]) + " failed: ", pos);
        if (failed.count(s[1])) {
            ASSERT_NE(at, std::string::npos) << s[1];
            pos = at;
        }
    }
}

// The log steps fail on a bad --since (the node gatherers do not read it);
// every other step still runs and every failed step is named.
TEST(GatherAllE2E, FailingStepsDoNotStopTheOthers) {
    CliSandbox box;
    std::string cfg = write_cluster(box, true);
    std::string store = box.home + "/out";
    CliRun r = box.run({"gather", "all", "-c", cfg, "--store_dir", store, "--since", "5x"});
    EXPECT_EQ(r.status, 0) << r.out;  // outside silent mode the code does not matter
    std::string server_fail = "gather_vxserver_log failed: ", proxy_fail = "gather_vxproxy failed: ";
    size_t s = r.out.find(server_fail), p = r.out.find(proxy_fail);
    ASSERT_NE(s, std::string::npos) << r.out;
    ASSERT_NE(p, std::string::npos) << r.out;
    EXPECT_LT(s, p);
    for (const auto& step : unavailable_steps()) {
        size_t at = r.out.find(step + " failed: `");
        EXPECT_NE(at, std::string::npos) << step;
        EXPECT_LT(at, s);
    }
    // The node-gatherer steps before the failing ones did their work.
    if (!unavailable_steps().count("gather_sysstat")) {
        bool sysstat_pack = false;
        for (auto& e : fs::recursive_directory_iterator(store))
            sysstat_pack = sysstat_pack || e.path().filename().string().rfind("sysstat_127.0.0.1_", 0) == 0;
        EXPECT_TRUE(sysstat_pack) << r.out;
    }
}

}  // namespace gather_all_test
