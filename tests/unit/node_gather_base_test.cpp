// The node gatherers' shared run shape without hosts: node list and filter,
// size limit, pack directory naming, container skipping, outcome sizes and
// the summary rows.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.hpp"
#include "handler/gather/gather_os_info_handler.hpp"
#include "handler/gather/node_gather_base.hpp"
#include "temp_dir.hpp"

namespace node_gather_base_test {

using namespace vxdiag;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

namespace {

// Makes the protected steps of NodeGatherBase callable from tests; handle succeeds at once, so
// only the shared steps run.
class ShapeProbe : public NodeGatherBase {
public:
    using NodeGatherBase::NodeGatherBase;
    VxdiagResult handle() override { return VxdiagResult::success(); }
    using NodeGatherBase::finish;
    using NodeGatherBase::gather_nodes;
    using NodeGatherBase::init_config;
    using NodeGatherBase::init_store_dir;
};

// Builds a context with fake stdio, the given list as cluster_config.servers, the given options
// and a fixed gather_timestamp variable.
HandlerContext context_with(const Value& servers, const Value& options = Value::object()) {
    HandlerContext ctx("probe", "gather");
    ctx.stdio = IO::fake();
    ctx.cluster_config = Value{{"servers", servers}};
    ctx.options = options;
    ctx.set_variable("gather_timestamp", 1700000000000000LL);
    return ctx;
}

}  // namespace

TEST(NodeGatherShape, NodeListFilterAndSizeLimit) {
    Value a{{"ip", "10.0.0.1"}}, b{{"ip", "10.0.0.2"}};
    HandlerContext ctx = context_with(Value::array({a, b}));
    ShapeProbe all(ctx);
    all.init_config();
    EXPECT_EQ(all.nodes().size(), 2u);
    // With no file_size_limit setting the limit is 2147483648 bytes, that is 2 * 1024^3.
    EXPECT_EQ(all.file_size_limit(), 2147483648LL);

    // filter_nodes_list keeps only the configured node whose ip it names, here 10.0.0.2.
    ctx.set_variable("filter_nodes_list", Value::array({b}));
    // '3M' uses 1024-based units: 3 * 1048576 = 3145728 bytes.
    ctx.inner_config = Value{{"vxdiag", Value{{"basic", Value{{"file_size_limit", "3M"}}}}}};
    ShapeProbe one(ctx);
    one.init_config();
    ASSERT_EQ(one.nodes().size(), 1u);
    EXPECT_EQ(one.nodes()[0]["ip"], "10.0.0.2");
    EXPECT_EQ(one.file_size_limit(), 3 * 1048576LL);

    // A filter naming a node the configuration lacks selects every node.
    ctx.set_variable("filter_nodes_list", Value::array({Value{{"ip", "10.9.9.9"}}}));
    ShapeProbe unknown(ctx);
    unknown.init_config();
    EXPECT_EQ(unknown.nodes().size(), 2u);
}

TEST(NodeGatherShape, PackDirectoryStoreDirAndSceneMode) {
    TempDir dir;
    ShapeProbe plain(context_with(Value::array(), Value{{"store_dir", dir.file("new/out")}}));
    // init_store_dir creates store_dir with its missing parents and names a pack directory
    // directly inside it.
    plain.init_store_dir();
    EXPECT_TRUE(fs::is_directory(dir.file("new/out")));
    EXPECT_EQ(fs::path(plain.pack_dir()).parent_path(), fs::path(dir.file("new/out")));
    EXPECT_EQ(fs::path(plain.pack_dir()).filename().string().substr(0, 19), "vxdiag_gather_pack_");
    // The name is the 19-character prefix vxdiag_gather_pack_ plus 14 more characters, 33 in all.
    EXPECT_EQ(fs::path(plain.pack_dir()).filename().string().size(), 19u + 14u);

    // In scene mode the given directory is the pack directory, and store_dir is neither used nor
    // created.
    ShapeProbe scene(context_with(Value::array(), Value{{"store_dir", dir.file("ignored")}}), dir.path(), true);
    scene.init_store_dir();
    EXPECT_EQ(scene.pack_dir(), dir.path());
    EXPECT_FALSE(fs::exists(dir.file("ignored")));
}

TEST(NodeGatherShape, NodePassRowsAndSummary) {
    TempDir dir;
    std::string archive = dir.write("pack.tar.gz", std::string(2048, 'x'));
    Value nodes = Value::array({Value{{"ip", "fe80::1"}}, Value{{"ip", "10.0.0.3"}, {"ssh_type", "kubernetes"}},
                                Value{{"ip", "10.0.0.4"}}, Value{{"ip", "10.0.0.5"}, {"ssh_type", "docker"}}});
    ShapeProbe probe(context_with(nodes, Value{{"store_dir", dir.file("out")}}));
    probe.init_store_dir();
    // Each ':' becomes '_' for use in names, so fe80::1 becomes fe80__1.
    EXPECT_EQ(NodeGatherBase::ip_for_name(nodes[0]), "fe80__1");
    std::vector<std::string> visited;
    probe.gather_nodes(nodes, [&](const Value& node, NodeOutcome& out) {
        visited.push_back(node["ip"]);
        if (node["ip"] == "fe80::1") out.pack_path = archive;
        else out.error = "Please check the node conf.";
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"fe80::1", "10.0.0.4"}));
    ASSERT_EQ(probe.outcomes().size(), 2u);
    // An outcome with a pack_path gets that file's size, 2048 bytes; an outcome with an error has
    // no size.
    EXPECT_EQ(probe.outcomes()[0].size, 2048);
    EXPECT_FALSE(probe.outcomes()[1].size);

    // finish writes result_summary.txt into the pack directory and returns 200; the file holds
    // summary_text plus one newline.
    VxdiagResult r = probe.finish("\nGather Probe Summary:\n");
    ASSERT_EQ(r.code, 200);
    std::string text = TempDir::read(probe.pack_dir() + "/result_summary.txt");
    EXPECT_EQ(text, probe.summary_text("\nGather Probe Summary:\n") + "\n");  // the next table starts on a line of its own
    // 2048 bytes shows as 2.000K, the failed node's size as 0.000B, and its error message prefixed
    // by Error:.
    for (const char* cell : {"Node", "Status", "Size", "Time", "PackPath", "fe80::1", "Completed", "2.000K", "0 s",
                             "Error:Please check the node conf.", "0.000B"})
        EXPECT_NE(text.find(cell), std::string::npos) << cell;
    // The Password column appears only when summary_text is asked for it with its second argument;
    // the written file leaves it out.
    EXPECT_EQ(text.find("Password"), std::string::npos);
    EXPECT_NE(probe.summary_text("", true).find("Password"), std::string::npos);

    // A pass that visits nobody: success without a summary or a pack directory.
    ShapeProbe none(context_with(Value::array(), Value{{"store_dir", dir.file("out2")}}));
    none.init_store_dir();
    // Only the kubernetes node is passed and it is skipped, so no outcome exists and finish
    // succeeds without creating the pack directory.
    none.gather_nodes(Value::array({nodes[1]}), [](const Value&, NodeOutcome&) {});
    EXPECT_EQ(none.finish("x").code, 200);
    EXPECT_FALSE(fs::exists(none.pack_dir()));
}

// A file_size_limit that is no size, or one too large for a byte count,
// ends the run as bad input naming the setting, before any node is visited;
// the largest size that fits is taken as it is.
TEST(NodeGatherShape, UnusableSizeLimitIsAnInputError) {
    // Trailing junk is no size; 8388608T is 2^23 * 2^40 = 2^63 bytes, one past the largest signed
    // 64-bit count, and the last value has too many digits for any integer.
    for (const char* bad : {"12abc", "8388608T", "83886080T", "9999999999999999999999G"}) {
        HandlerContext ctx = context_with(Value::array({Value{{"ip", "10.0.0.1"}}}));
        ctx.inner_config = Value{{"vxdiag", Value{{"basic", Value{{"file_size_limit", bad}}}}}};
        ShapeProbe probe(ctx);
        try {
            probe.init_config();
            ADD_FAILURE() << bad << " accepted";
        } catch (const VXDIAGException& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("vxdiag.basic.file_size_limit ") + bad), std::string::npos)
                << e.what();
        }
        // GatherOsInfoHandler reaches the same config step inside handle, which turns the
        // exception into a 400 result naming the setting before any node outcome is recorded.
        GatherOsInfoHandler sysstat(ctx);
        VxdiagResult r = sysstat.handle();
        EXPECT_EQ(r.code, 400) << bad;
        ASSERT_TRUE(r.error_data.is_string()) << bad;
        EXPECT_NE(r.error_data.get<std::string>().find(std::string("vxdiag.basic.file_size_limit ") + bad),
                  std::string::npos)
            << r.error_data.get<std::string>();
        EXPECT_TRUE(sysstat.outcomes().empty());
    }
    HandlerContext ctx = context_with(Value::array({Value{{"ip", "10.0.0.1"}}}));
    // 8388607T is (2^23 - 1) * 2^40 = 2^63 - 2^40 bytes, the largest T count that fits, and it is
    // kept exactly.
    ctx.inner_config = Value{{"vxdiag", Value{{"basic", Value{{"file_size_limit", "8388607T"}}}}}};
    ShapeProbe probe(ctx);
    probe.init_config();
    EXPECT_EQ(probe.file_size_limit(), 8388607LL << 40);
}

}  // namespace node_gather_base_test
