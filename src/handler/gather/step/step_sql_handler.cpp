/*
 * Runs one SQL step of a scene and, when gathering, appends its result to a size-capped series of
 * report files. The constructor picks the connection: display mode borrows the run's, while gather
 * mode opens its own from the cluster's db_host, db_port and tenant_sys user and password. execute
 * checks that every parameter the template names has a non-empty env value and binds the
 * placeholders. It then streams the rows either into a DisplayTable or into a StepResultText, and
 * finally calls report or returns the printed table. StepResultText keeps all cells in one arena
 * string with an end offset per cell, read back through at and cells_of.
 */
#include "handler/gather/step/step_sql_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/io/terminal_text.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/tool/placeholder_substitution.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/vx_connector.hpp"
#include "handler/display/display_table.hpp"
#include "handler/gather/scenes/scene_task.hpp"
#include "handler/gather/step/step_base.hpp"

namespace vxdiag {

using scene::text_at;

namespace fs = std::filesystem;

namespace {

// The lambda captures r by reference, so these Cells must not outlive the result they were made
// from.
TextTable::Cells cells_of(const StepResultText& r) {
    return {r.rows(), r.columns.size(), [&r](size_t row, size_t col) { return r.at(row, col); }};
}

}  // namespace

// Cell index is row times the column count plus the column; a cell spans from the previous cell's
// end (0 for the first) to its own. Example: with 2 columns and ends {3,5,9,9}, at(1,0) is index
// 2, bytes 5 to 9, and at(1,1) is empty.
std::string_view StepResultText::at(size_t row, size_t column) const {
    size_t i = row * columns.size() + column;
    uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(arena).substr(begin, ends[i] - begin);
}

StepSQLHandler::StepSQLHandler(SceneRun& run, const Value& step) : SafeStdio(run.stdio), run_(run), step_(step) {
    if (run_.mode == SceneMode::Display) {
        db_ = run_.db;
        return;
    }
    const Value& c = run_.cluster;
    try {
        // A missing tenant_sys leaves the user empty. A null or absent password passes no value,
        // while any other password value is turned to text.
        const Value* sys = c.is_object() && c.contains("tenant_sys") ? &c["tenant_sys"] : nullptr;
        std::optional<std::string> password;
        if (sys && sys->contains("password") && !(*sys)["password"].is_null()) password = text_at(*sys, "password");
        own_db_ = std::make_unique<VXConnector>(run_.context, text_at(c, "db_host"),
                                                c.is_object() && c.contains("db_port") ? c["db_port"] : Value(),
                                                sys ? text_at(*sys, "user") : "", password);
        // db_ points into own_db_, so the connection lives exactly as long as this handler.
        db_ = own_db_.get();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format(
            "StepSQLHandler init fail. Please check the VXCLUSTER conf. VXCLUSTER: {0} Exception : {1} .",
            json_dumps(StringUtils::mask_passwords(c)), e.what()));
        run_.fail_step(fmt::format("StepSQLHandler init fail: {0}", e.what()));
    }
}

StepSQLHandler::~StepSQLHandler() = default;

std::string StepSQLHandler::execute() {
    bool display = run_.mode == SceneMode::Display;
    try {
        // Only a missing or null sql field counts as unset; an empty string goes on to binding.
        if (!step_.contains("sql") || step_["sql"].is_null()) {
            stdio->error("StepSQLHandler execute sql is not set");
            run_.fail_step("StepSQLHandler execute sql is not set");
            return "";
        }
        std::string tmpl = value_text(step_["sql"]);
        // A parameter whose env value is missing, null or "" fails the step before binding.
        // Display runs print that message as plain output, gather runs as an error.
        for (const auto& name : StringUtils::extract_parameters(tmpl)) {
            const Value& env = run_.env;
            if (!env.contains(name) || env[name].is_null() || value_text(env[name]).empty()) {
                std::string msg = fmt::format("the values of param {0} is None", name);
                if (display)
                    stdio->print(msg);
                else
                    stdio->error(msg);
                run_.fail_step(msg);
                return "";
            }
        }
        StringUtils::BoundSql bound;
        try {
            bound = StringUtils::bind_sql_placeholders(tmpl, run_.env, run_.task_variables);
        } catch (const placeholders::Refused& r) {
            stdio->error(refused_step_message(run_, step_, r));
            run_.fail_step(fmt::format("refused: {0} {1}", r.placeholder(), r.why()));
            return "";
        }
        // db_ is null only when the constructor failed to connect in gather mode.
        if (!db_) throw VXDIAGDBConnException("the database connection could not be made");
        // The statement with the bound parameters in place, used both for the query and for the
        // verbose and report text.
        std::string statement = db_->bound_statement(bound.sql, bound.params);
        stdio->verbose(fmt::format("StepSQLHandler execute: {0}", shown_command(statement)));
        StepResultText result;
        // Display: each row goes to the table as it arrives (spooled, never
        // held whole); the table is printed once the result is complete.
        DisplayTable table(stdio, stdio->silent());
        // The first callback receives the column list once, the second each row. When gathering,
        // each cell's bytes are appended to the arena and its end is pushed, so ends grows by one
        // per column per row. A null cell adds no bytes but still gets an end.
        size_t rows = db_->execute_sql_stream(
            statement, {},
            [&](const std::vector<VXColumn>& columns) {
                // The report file is read by a person: names and cells pass the
                // output filter before the grid measures them.
                for (const auto& col : columns) result.columns.push_back(terminal_text(col.name));
                if (display) table.set_columns(result.columns);
            },
            [&](const VXTextRow& row) {
                if (display) {
                    table.add_row(row);
                    return;
                }
                for (const auto& cell : row) {
                    if (cell) {
                        // Text that needs no filtering is appended as it is; only other text goes
                        // through terminal_text.
                        if (is_plain_terminal_text(*cell)) result.arena.append(cell->data(), cell->size());
                        else result.arena += terminal_text(*cell);
                    }
                    result.ends.push_back(result.arena.size());
                }
            },
            true);
        // Zero rows are only logged; the statement and an empty grid are still reported.
        if (rows == 0) stdio->verbose(fmt::format("excute sql: {0},  result is None", shown_command(statement)));
        if (!display) {
            // In gather mode step_worked depends only on the report being written, even for an
            // empty result.
            if (report(statement, result)) run_.step_worked = true;
            return "";
        }
        run_.step_worked = true;
        std::string text;
        // The title field is read under the name tittle as it stands, and it is filled from env
        // values only.
        if (step_.contains("tittle") && !step_["tittle"].is_null()) {
            std::string title = StringUtils::fill_placeholders(value_text(step_["tittle"]), run_.env,
                                                               StringUtils::FillContext::Text);
            std::string line = "\n[vxdiag display]: " + title + " ";
            stdio->print(line);
            text += "\n" + line;
        }
        // The table goes to the console as it is drawn; its text is kept
        // only for a silent run, whose result carries it.
        text += '\n';
        text += table.print();
        return text;
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(std::string(StringUtils::trim(fmt::format("StepSQLHandler execute Exception: {0}", e.what()))));
        run_.fail_step(e.what());
        return "";
    }
}

// Example: "sql_result.txt" becomes "sql_result_1.txt", "sql_result_9.txt" becomes
// "sql_result_10.txt", and "a_099.txt" becomes "a_100.txt". A stem whose part after the last
// underscore is not all digits gets "_1" added, and an all-digit stem such as "42" becomes "43".
std::string StepSQLHandler::next_report_file(const std::string& path) {
    fs::path p(path);
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    size_t us = stem.rfind('_');
    std::string last = us == std::string::npos ? stem : stem.substr(us + 1);
    bool digits = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        // The number may be longer than any integer: add one to its digits.
        std::string n = last;
        // Counts down from the last digit, turning each 9 into 0 as a carry. A carry past the
        // first digit prepends 1, so "99" becomes "100".
        int i = static_cast<int>(n.size()) - 1;
        while (i >= 0 && n[static_cast<size_t>(i)] == '9') n[static_cast<size_t>(i--)] = '0';
        if (i < 0)
            n.insert(n.begin(), '1');
        else
            ++n[static_cast<size_t>(i)];
        stem = (us == std::string::npos ? std::string() : stem.substr(0, us + 1)) + n;
    } else {
        stem += "_1";
    }
    return (p.parent_path() / (stem + ext)).string();
}

// Walks the series while the file exists and holds at least limit bytes. Example: with a full
// sql_result.txt and a small sql_result_1.txt, the result is sql_result_1.txt. An error from
// exists or file_size stops the walk at the current path.
std::string StepSQLHandler::report_file_for(const std::string& first, long long limit) {
    std::string path = first;
    std::error_code ec;
    while (fs::exists(path, ec) && static_cast<long long>(fs::file_size(path, ec)) >= limit && !ec)
        path = next_report_file(path);
    return path;
}

bool StepSQLHandler::report(const std::string& statement, const StepResultText& result) {
    // The first file of the series lives directly under the run's report directory.
    std::string path = (fs::path(run_.report_path) / REPORT_FILE).string();
    try {
        path = report_file_for(path);
        // Opened in append mode, so earlier entries stay; binary mode writes the bytes unchanged.
        FILE* f = std::fopen(path.c_str(), "ab");
        if (!f) throw VXDIAGException(std::strerror(errno));
        bool ok = true;
        // ok records the first short write, and every later piece is skipped.
        auto put = [&](std::string_view s) {
            if (ok && std::fwrite(s.data(), 1, s.size(), f) != s.size()) ok = false;
        };
        put("\n\nvxclient > ");
        put(terminal_text(statement));
        put("\n");
        // The grid reads the arena cells through cells_of, writing the column names as its header.
        TextTable::write_grid(result.columns, true, cells_of(result), put);
        int err = ok ? 0 : errno;
        // fclose can fail while flushing buffered data, so its result counts too; a write error
        // already seen keeps its own errno.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) throw VXDIAGException(std::strerror(err));
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("report sql result to file: {0} failed, error: {1}", path, e.what());
        stdio->error(msg);
        run_.fail_step(msg);
        return false;
    }
}

}  // namespace vxdiag
