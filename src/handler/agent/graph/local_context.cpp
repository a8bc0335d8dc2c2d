#include "handler/agent/graph/local_context.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "common/tool/string_utils.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/runtime/prompt_sections.hpp"

namespace vxdiag::agent {
namespace {

AgentLogger& logger() { return agent_logger("agent.local_context"); }

constexpr const char* kContext = "local_context";
constexpr const char* kRefreshedAt = "_local_context_refreshed_at_cutoff";
constexpr const char* kSummarizationEvent = "_summarization_event";
constexpr const char* kHereDocEnd = "ZORVANE_LOCAL_CONTEXT_SCRIPT_END";

std::string trim(std::string_view s) { return std::string(StringUtils::trim(s)); }

std::string type_name(const Backend& b) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(b).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(b).name();
    std::free(name);
    return out;
}

}  // namespace

// Sections that need no shared state run as background jobs, each into its
// own file, and are printed in a fixed order once all are done.
const std::string DETECT_CONTEXT_SCRIPT = R"SCRIPT(CWD="$(pwd)"
CWD_REAL="$(pwd -P)"
echo "## Local Context"
echo ""
echo "**Current Directory**: \`$CWD\`"
echo ""

HAS_GIT=false
IN_GIT=false
GIT_ROOT=""
if command -v git >/dev/null 2>&1; then
  HAS_GIT=true
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    IN_GIT=true
    GIT_ROOT="$(git rev-parse --show-toplevel 2>/dev/null)"
  fi
fi
SHOW_ROOT=false
if [ -n "$GIT_ROOT" ] && [ "$GIT_ROOT" != "$CWD_REAL" ] && [ "$GIT_ROOT" != "$CWD" ]; then
  SHOW_ROOT=true
fi

PROJECT_LANG=""
if [ -f pyproject.toml ] || [ -f setup.py ]; then PROJECT_LANG="python"
elif [ -f package.json ]; then PROJECT_LANG="javascript/typescript"
elif [ -f Cargo.toml ]; then PROJECT_LANG="rust"
elif [ -f go.mod ]; then PROJECT_LANG="go"
elif [ -f pom.xml ] || [ -f build.gradle ]; then PROJECT_LANG="java"
fi
MONOREPO=false
if [ -f lerna.json ] || [ -f pnpm-workspace.yaml ] || [ -d packages ] || { [ -d libs ] && [ -d apps ]; } || [ -d workspaces ]; then
  MONOREPO=true
fi
ENVIRONMENTS=""
if [ -d .venv ] || [ -d venv ]; then ENVIRONMENTS=".venv"; fi
if [ -d node_modules ]; then ENVIRONMENTS="${ENVIRONMENTS:+$ENVIRONMENTS, }node_modules"; fi
if [ -n "$PROJECT_LANG" ] || $SHOW_ROOT || $MONOREPO || [ -n "$ENVIRONMENTS" ]; then
  echo "**Project**:"
  if [ -n "$PROJECT_LANG" ]; then echo "- Language: $PROJECT_LANG"; fi
  if $SHOW_ROOT; then echo "- Project root: \`$GIT_ROOT\`"; fi
  if $MONOREPO; then echo "- Monorepo: yes"; fi
  if [ -n "$ENVIRONMENTS" ]; then echo "- Environments: $ENVIRONMENTS"; fi
  echo ""
fi

section_package_managers() {
  local py="" node="" out=""
  if [ -f uv.lock ]; then py="uv"
  elif [ -f poetry.lock ]; then py="poetry"
  elif [ -f Pipfile.lock ] || [ -f Pipfile ]; then py="pipenv"
  elif [ -f pyproject.toml ]; then
    if grep -Eq '^\[tool\.uv(\.|\])' pyproject.toml; then py="uv"
    elif grep -Eq '^\[tool\.poetry(\.|\])' pyproject.toml; then py="poetry"
    else py="pip"
    fi
  elif [ -f requirements.txt ]; then py="pip"
  fi
  if [ -f bun.lockb ] || [ -f bun.lock ]; then node="bun"
  elif [ -f pnpm-lock.yaml ]; then node="pnpm"
  elif [ -f yarn.lock ]; then node="yarn"
  elif [ -f package-lock.json ] || [ -f package.json ]; then node="npm"
  fi
  if [ -n "$py" ]; then out="Python: $py"; fi
  if [ -n "$node" ]; then out="${out:+$out, }Node: $node"; fi
  if [ -n "$out" ]; then
    echo "**Package Manager**: $out"
    echo ""
  fi
}

section_runtimes() {
  local out="" v
  if command -v python3 >/dev/null 2>&1; then
    v="$(python3 --version 2>&1 | awk '{print $2}')"
    if [ -n "$v" ]; then out="Python $v"; fi
  fi
  if command -v node >/dev/null 2>&1; then
    v="$(node --version 2>/dev/null)"
    v="${v#v}"
    if [ -n "$v" ]; then out="${out:+$out, }Node $v"; fi
  fi
  if [ -n "$out" ]; then
    echo "**Runtimes**: $out"
    echo ""
  fi
}

section_git() {
  $IN_GIT || return 0
  local branch mains="" n line
  branch="$(git branch --show-current 2>/dev/null)"
  if [ -z "$branch" ]; then branch="$(git rev-parse --abbrev-ref HEAD 2>/dev/null)"; fi
  line="**Git**: Current branch \`$branch\`"
  for b in main master; do
    if git show-ref --verify --quiet "refs/heads/$b"; then mains="${mains:+$mains, }\`$b\`"; fi
  done
  if [ -n "$mains" ]; then line="$line, main branch available: $mains"; fi
  # A repository's own configuration must not run a program here (fsmonitor).
  n="$(git -c core.fsmonitor=false status --short 2>/dev/null | wc -l | tr -d ' ')"
  if [ "$n" = "1" ]; then line="$line, 1 uncommitted change"
  elif [ -n "$n" ] && [ "$n" -gt 1 ]; then line="$line, $n uncommitted changes"
  fi
  echo "$line"
  echo ""
}

section_test_command() {
  local cmd=""
  if [ -f Makefile ] && grep -Eq '^tests?:' Makefile; then cmd="make test"
  elif [ -f pyproject.toml ]; then
    if grep -Eq '^\[tool\.pytest' pyproject.toml || [ -f pytest.ini ] || [ -d tests ] || [ -d test ]; then cmd="pytest"; fi
  elif [ -f package.json ] && grep -q '"test"' package.json; then cmd="npm test"
  fi
  if [ -n "$cmd" ]; then
    echo "**Run Tests**: \`$cmd\`"
    echo ""
  fi
}

section_files() {
  local list total shown f
  list="$( { ls -1 2>/dev/null; if [ -e .zorvane ]; then echo ".zorvane"; fi; } \
    | grep -Ev '^(node_modules|__pycache__|\.pytest_cache|\.mypy_cache|\.ruff_cache|\.tox|\.coverage|\.eggs|dist|build)$' \
    | LC_ALL=C sort -u)"
  if [ -z "$list" ]; then return 0; fi
  total="$(printf '%s\n' "$list" | wc -l | tr -d ' ')"
  shown="$total"
  if [ "$total" -gt 20 ]; then shown=20; fi
  echo "**Files** ($shown shown):"
  printf '%s\n' "$list" | head -n 20 | while IFS= read -r f; do
    if [ -d "$f" ]; then echo "- $f/"; else echo "- $f"; fi
  done
  if [ "$total" -gt 20 ]; then echo "... ($((total - 20)) more files)"; fi
  echo ""
}

section_tree() {
  command -v tree >/dev/null 2>&1 || return 0
  local t
  t="$(tree -L 3 --dirsfirst --noreport \
    -I 'node_modules|.venv|__pycache__|.pytest_cache|.git|.mypy_cache|.ruff_cache|.tox|.coverage|.eggs|dist|build' \
    2>/dev/null | head -n 22)"
  if [ -z "$t" ]; then return 0; fi
  echo "**Tree** (3 levels):"
  echo '```text'
  printf '%s\n' "$t"
  echo '```'
  echo ""
}

section_makefile() {
  local mf=""
  if [ -f Makefile ]; then mf="Makefile"
  elif $SHOW_ROOT && [ -f "$GIT_ROOT/Makefile" ]; then mf="$GIT_ROOT/Makefile"
  fi
  if [ -z "$mf" ]; then return 0; fi
  echo "**Makefile** (\`$mf\`, first 20 lines):"
  echo '```makefile'
  head -n 20 "$mf"
  if [ "$(wc -l < "$mf")" -gt 20 ]; then echo "... (truncated)"; fi
  echo '```'
}

SECTIONS="section_package_managers section_runtimes section_git section_test_command section_files section_tree section_makefile"
WORK_DIR="$(mktemp -d 2>/dev/null)"
if [ -n "$WORK_DIR" ] && [ -d "$WORK_DIR" ]; then
  trap 'rm -rf "$WORK_DIR"' EXIT
  i=0
  for s in $SECTIONS; do
    "$s" > "$WORK_DIR/$i" 2>/dev/null &
    i=$((i + 1))
  done
  wait
  i=0
  for s in $SECTIONS; do
    cat "$WORK_DIR/$i" 2>/dev/null
    i=$((i + 1))
  done
else
  for s in $SECTIONS; do "$s" 2>/dev/null; done
fi
exit 0)SCRIPT";

std::string detect_context_command() {
    return std::string("bash <<'") + kHereDocEnd + "'\n" + DETECT_CONTEXT_SCRIPT + "\n" + kHereDocEnd + "\n";
}

std::string build_mcp_context(const std::vector<MCPServerInfo>& servers) {
    if (servers.empty()) return {};
    size_t total = 0;
    for (const auto& s : servers) total += s.tools.size();
    std::string out = fmt::format("**MCP Servers** ({} servers, {} tools):", servers.size(), total);
    for (const auto& s : servers) {
        out += "\n- **" + s.name + "** (" + s.transport + "): ";
        if (s.tools.empty()) {
            out += "(no tools)";
            continue;
        }
        size_t shown = std::min(s.tools.size(), MCP_TOOLS_SHOWN);
        for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + s.tools[i].name;
        if (s.tools.size() > MCP_TOOLS_SHOWN) out += fmt::format(", and {} more", s.tools.size() - MCP_TOOLS_SHOWN);
    }
    return out;
}

LocalContextMiddleware::LocalContextMiddleware(BackendPtr backend, std::vector<MCPServerInfo> mcp_server_info)
    : backend_(std::move(backend)), mcp_context_(build_mcp_context(mcp_server_info)) {}

std::vector<ChannelSpec> LocalContextMiddleware::channels() const {
    return {ChannelSpec{kContext, false}, ChannelSpec{kRefreshedAt, true}};
}

std::optional<std::string> LocalContextMiddleware::detect(std::stop_token stop) const {
    if (!backend_ || !backend_->can_execute()) {
        logger().debug("Local context detection skipped: the backend does not run commands");
        return std::nullopt;
    }
    ExecuteResponse r;
    try {
        r = backend_->execute(detect_context_command(), LOCAL_CONTEXT_TIMEOUT, stop);
    } catch (const std::exception& e) {
        logger().warning(fmt::format(
            "Local context detection failed (backend: {}); context will be omitted from system prompt: {}",
            type_name(*backend_), e.what()));
        return std::nullopt;
    }
    std::string out = trim(r.output);
    if (r.exit_code != 0) {
        logger().warning(fmt::format("Local context detection exited with status {}{}: {}", r.exit_code,
                                     r.timed_out ? " (timed out)" : "", out.substr(0, 200)));
        return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<StateUpdate> LocalContextMiddleware::before_agent(const AgentState& state, const Runtime& runtime) {
    const Value* event = state.get(kSummarizationEvent);
    const Value* refreshed = state.get(kRefreshedAt);
    const Value* current = state.get(kContext);
    if (event && event->is_object() && event->contains("cutoff_index") && !(*event)["cutoff_index"].is_null()) {
        const Value& cutoff = (*event)["cutoff_index"];
        if (!refreshed || *refreshed != cutoff) {
            StateUpdate u;
            if (auto out = detect(runtime.stop_token())) u.channels[kContext] = *out;
            u.channels[kRefreshedAt] = cutoff;
            return u;
        }
    }
    if (current && current->is_string() && !current->get_ref<const std::string&>().empty()) return std::nullopt;
    auto out = detect(runtime.stop_token());
    if (!out) return std::nullopt;
    StateUpdate u;
    u.channels[kContext] = *out;
    return u;
}

ModelResponse LocalContextMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    std::string context;
    if (auto it = request.state.find(kContext); it != request.state.end() && it->is_string())
        context = it->get<std::string>();
    std::string section;
    for (const std::string* part : {&context, &mcp_context_})
        if (!part->empty()) section += (section.empty() ? "" : "\n\n") + *part;
    if (section.empty()) return next(request);
    return next(with_prompt_section(request, section));
}

}  // namespace vxdiag::agent
