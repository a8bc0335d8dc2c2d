#include "handler/gather/step/step_ssh_handler.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/tool/echoed_value.hpp"
#include "common/io/terminal_text.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/secret_mask.hpp"
#include "common/tool/placeholder_substitution.hpp"
#include "handler/gather/step/step_base.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace {

// One entry of the shell result file, written while the command's output
// arrives: the entry's head goes out with the first text, and the entry is
// taken back whole (the file cut to where it began) when the output restarts
// or the command fails, so the file only ever gains whole entries.
class ResultEntry : public OutputSink {
public:
    ResultEntry(std::string path, std::string head) : path_(std::move(path)), head_(std::move(head)) {}
    ~ResultEntry() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void write(std::string_view piece) override {
        if (!error_.empty() || piece.empty()) return;
        if (!started_) {
            if (!open()) return;
            buffer_ = head_;
            started_ = true;
        }
        // Each piece goes out as it comes (pieces are what one read of the
        // command's output gave), so the file shows the output as it arrives;
        // the file is read by a person, so the output passes the filter.
        buffer_.append(filter_.feed(piece));
        flush();
    }
    void restart() override {
        buffer_.clear();
        filter_.reset();
        started_ = false;
        if (fd_ >= 0 && error_.empty() && ::ftruncate(fd_, start_) != 0) fail();
    }
    // Ends the entry; false (with `error`) when it could not be written.
    bool finish() {
        if (started_ && error_.empty()) {
            buffer_.append(filter_.finish());
            buffer_.push_back('\n');
            flush();
        }
        close();
        return error_.empty();
    }
    // Takes back whatever was written of the entry.
    void abandon() {
        restart();
        close();
    }
    bool started() const { return started_; }
    const std::string& error() const { return error_; }

private:
    bool open() {
        if (fd_ >= 0) return true;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) return fail(), false;
        start_ = ::lseek(fd_, 0, SEEK_END);
        if (start_ < 0) return fail(), false;
        return true;
    }
    void flush() {
        size_t done = 0;
        while (done < buffer_.size() && error_.empty()) {
            ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fail();
                // What did reach the file of this entry goes again.
                [[maybe_unused]] int rc = ::ftruncate(fd_, start_);
                break;
            }
            done += static_cast<size_t>(n);
        }
        buffer_.clear();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void fail() {
        if (error_.empty()) error_ = std::strerror(errno ? errno : EIO);
    }

    std::string path_;
    std::string head_;
    int fd_ = -1;
    off_t start_ = 0;
    bool started_ = false;
    std::string buffer_;
    std::string error_;
    TerminalTextStream filter_;
};

}  // namespace

SshHandler::SshHandler(SceneRun& run, const Value& step, const Value& node)
    : SafeStdio(run.stdio), run_(run), step_(step), node_(node),
      report_file_((std::filesystem::path(run.report_path) / RESULT_FILE).string()) {
    try {
        ssh_client_ = std::make_unique<SshClient>(*run_.context, node_);
        // A step ends when its shell exits; what it started may serve a
        // later step, and goes when the run ends.
        if (run_.leftovers) ssh_client_->keep_leftovers(run_.leftovers);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("SshHandler init fail. Please check the NODES conf. node: {0}. Exception : {1} .",
                                 json_dumps(echoed_texts(StringUtils::node_cut_passwd_for_log(node_))), e.what()));
        run_.fail_step(fmt::format("SshHandler init fail: {0}", e.what()));
    }
}

SshHandler::~SshHandler() = default;

void SshHandler::execute() {
    if (!ssh_client_) return;
    try {
        if (!step_.contains("ssh") || step_["ssh"].is_null()) {
            stdio->error("SshHandler execute ssh is not set");
            run_.fail_step("SshHandler execute ssh is not set");
        } else {
            std::string tmpl = value_text(step_["ssh"]);
            std::string command;
            try {
                command = StringUtils::build_str_on_expr_by_dict(tmpl, run_.task_variables, stdio);
            } catch (const placeholders::Refused& r) {
                stdio->error(refused_step_message(run_, step_, r));
                run_.fail_step(fmt::format("refused: {0} {1}", r.placeholder(), r.why()));
                ssh_client_->ssh_close();
                return;
            }
            stdio->verbose(fmt::format("step SshHandler execute :{0} ", shown_command(command)));
            // The entry shows the step's command with its values in place (the
            // command that runs passes them as shell variables), its secrets
            // masked: the pack is made to be handed on. The output goes to the
            // result file as it arrives (trimmed by the client); an empty
            // output writes nothing, a failed command takes back what it wrote.
            std::string shown = mask_secret_text(
                StringUtils::fill_placeholders(tmpl, run_.task_variables, StringUtils::FillContext::Text));
            ResultEntry entry(report_file_, "\n\n[" + node_ip() + "] shell > " + terminal_text(shown) + "\n");
            try {
                ssh_client_->exec_cmd_streamed(command, entry);
            } catch (...) {
                entry.abandon();
                throw;
            }
            if (!entry.finish()) {
                std::string msg = fmt::format("report sql result to file: {0} failed, error: {1}", report_file_,
                                              entry.error());
                stdio->error(msg);
                run_.fail_step(msg);
            } else {
                run_.step_worked = true;
            }
        }
    } catch (const InterruptedError&) {
        ssh_client_->ssh_close();
        throw;
    } catch (const std::exception& e) {
        stdio->error(std::string(StringUtils::trim(fmt::format("ssh execute Exception:{0}", e.what()))));
        run_.fail_step(e.what());
    }
    ssh_client_->ssh_close();
}

std::string SshHandler::node_ip() const {
    return node_.is_object() && node_.contains("ip") ? value_text(node_["ip"]) : ssh_client_->get_ip();
}

void SshHandler::report(const std::string& command, const std::string& output) {
    std::string ip = node_ip();
    try {
        FileUtil::append_text_report(report_file_,
                                     "\n\n[" + ip + "] shell > " + mask_secret_text(command) + "\n" + output + "\n");
    } catch (const std::exception& e) {
        stdio->error(fmt::format("report sql result to file: {0} failed, error: {1}", report_file_, e.what()));
    }
}

}  // namespace vxdiag
