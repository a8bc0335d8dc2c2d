// Several host commands sent as one, on the control host (local kind).
#include <gtest/gtest.h>

#include "common/host_script.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/ssh_client/ssh_client.hpp"

namespace host_script_test {

using namespace vxdiag;
using command::HostScript;

namespace {

HandlerContext local_ctx() {
    HandlerContext ctx("test", "test");
    ctx.stdio = IO::fake();
    return ctx;
}

}  // namespace

TEST(HostScript, StepsKeepTheirOwnStatusOutputAndErrors) {
    SshClient client(local_ctx(), Value{{"ip", "127.0.0.1"}});
    HostScript s;
    size_t a = s.add("echo one; echo err-a >&2", true);
    // Output that looks like records: NULs, a marker of another script, a comment at the end.
    size_t b = s.add("printf 'x\\0@vx0000000000000000:1:0\\0y'; exit 3 # a trailing comment", true);
    size_t quiet = s.add("echo dropped; echo err-c >&2");
    size_t stop = s.add_required("false");
    size_t after = s.add("echo never", true);
    s.run(client);
    EXPECT_EQ(s.status(a), 0);
    EXPECT_EQ(s.out(a), "one\n");
    EXPECT_EQ(s.err(a), "err-a\n");
    EXPECT_EQ(s.status(b), 3);
    EXPECT_EQ(s.out(b), std::string("x\0@vx0000000000000000:1:0\0y", 27));
    EXPECT_TRUE(s.ok(quiet));
    EXPECT_EQ(s.out(quiet), "");
    EXPECT_EQ(s.err(quiet), "err-c\n");
    EXPECT_EQ(s.text_of(quiet), "err-c\n");
    EXPECT_EQ(s.status(stop), 1);
    EXPECT_FALSE(s.ran(after));  // a required step that fails ends the script
    EXPECT_EQ(s.out(after), "");
}

// A kind that merges the error stream into the output (Kubernetes) still
// yields each step's output, without the error records.
TEST(HostScript, MergedStreams) {
    HostScript s;
    size_t a = s.add("echo 1; echo e1 >&2", true);
    size_t b = s.add("echo 2", true);
    ProcessResult p = run_process({"/bin/sh", "-c", "{ " + s.text() + "\n} 2>&1"});
    s.read(ExecResult{p.out, "", p.exit_status});
    EXPECT_EQ(s.out(a), "1\ne1\n");
    EXPECT_EQ(s.out(b), "2\n");
    EXPECT_TRUE(s.ok(b));
}

}  // namespace host_script_test
