#include "handler/agent/graph/local_context.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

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

// Sections that need no shared state run at once, each into its own pipe,
// and are printed in a fixed order. The script starts few processes: every
// one costs milliseconds on a busy machine, and a runtime's version is read
// from a version manager's files rather than by starting its shim.
const std::string DETECT_CONTEXT_SCRIPT = R"SCRIPT(CWD="$PWD"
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
  # One call: the top level is printed only inside a work tree.
  if GIT_ROOT="$(git rev-parse --show-toplevel 2>/dev/null)"; then
    IN_GIT=true
  else
    GIT_ROOT=""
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

# Sets FOUND to the nearest file named $2 in directory $1 or above it.
find_up() {
  local d="$1"
  FOUND=""
  while [ -n "$d" ] && [ "$d" != "/" ]; do
    if [ -f "$d/$2" ]; then FOUND="$d/$2"; return 0; fi
    d="${d%/*}"
  done
  if [ -f "/$2" ]; then FOUND="/$2"; return 0; fi
  return 1
}

# Sets FOUND to the first version named in the version file $1 (blank and
# comment lines skipped).
first_version_in() {
  local v rest
  FOUND=""
  [ -f "$1" ] || return 1
  while read -r v rest || [ -n "$v" ]; do
    case "$v" in ""|\#*) continue ;; esac
    FOUND="$v"
    return 0
  done < "$1"
  return 1
}

# Sets VERSION to the version `$1 --version` would report, read from disk
# without starting the program where that is possible: a version manager's
# shim (pyenv, nodenv or asdf; starting one can cost half a second) is
# followed through the manager's version choice to an installed version, and
# an install directory named after its version (.../versions/node/v20.11.0/
# bin/node) names it. Leaves VERSION empty when the answer is not on disk.
# $2 and $5: the asdf plugin and its variable; $3 and $4: the pyenv-style
# variable and file that choose the version.
version_on_disk() {
  local cmd="$1" plugin="$2" var="$3" file="$4" path="" dir root shim="" v="" f
  VERSION=""
  local IFS=:
  for dir in $PATH; do
    if [ -n "$dir" ] && [ -f "$dir/$cmd" ] && [ -x "$dir/$cmd" ]; then path="$dir/$cmd"; break; fi
  done
  IFS=$' \t\n'
  [ -n "$path" ] || return 0
  case "$path" in
    */shims/"$cmd")
      root="${path%/shims/*}"
      IFS= read -r -d '' shim < "$path" 2>/dev/null
      case "$shim" in
        *"/libexec/pyenv\" exec "*|*"/libexec/nodenv\" exec "*)
          v="${!var}"
          if [ -z "$v" ]; then
            find_up "${PYENV_DIR:-$CWD_REAL}" "$file" || FOUND="$root/version"
            first_version_in "$FOUND"
            v="$FOUND"
          fi
          v="${v%%:*}"
          [ -n "$v" ] && [ -x "$root/versions/$v/bin/$cmd" ] || v="" ;;
        *"asdf exec "*)
          v="${!5}"
          if [ -z "$v" ]; then
            find_up "$CWD_REAL" .tool-versions || FOUND="$HOME/.tool-versions"
            if [ -f "$FOUND" ]; then
              while read -r f v shim || [ -n "$f" ]; do
                [ "$f" = "$plugin" ] && break
                v=""
              done < "$FOUND"
            fi
          fi
          [ -n "$v" ] && [ -x "$root/installs/$plugin/$v/bin/$cmd" ] || v="" ;;
      esac ;;
    */v[0-9]*/bin/"$cmd"|*/[0-9]*/bin/"$cmd")
      # The directory above bin/ is named after the version (no link followed).
      dir="${path%/bin/*}"
      v="${dir##*/}" ;;
  esac
  v="${v#v}"
  if [[ "$v" =~ ^[0-9]+\.[0-9]+\.[0-9]+([a-z]+[0-9]+)?$ ]]; then VERSION="$v"; fi
}

runtime_python() {
  command -v python3 >/dev/null 2>&1 || return 0
  local v
  version_on_disk python3 python PYENV_VERSION .python-version ASDF_PYTHON_VERSION
  v="$VERSION"
  if [ -z "$v" ]; then v="$(python3 --version 2>&1 | awk '{print $2}')"; fi
  if [ -n "$v" ]; then echo "Python $v"; fi
}

runtime_node() {
  command -v node >/dev/null 2>&1 || return 0
  local v
  version_on_disk node nodejs NODENV_VERSION .node-version ASDF_NODEJS_VERSION
  v="$VERSION"
  if [ -z "$v" ]; then v="$(node --version 2>/dev/null)"; v="${v#v}"; fi
  if [ -n "$v" ]; then echo "Node $v"; fi
}

section_runtimes() {
  local out="" py node
  # The two probes run side by side.
  exec 9< <(runtime_node 2>/dev/null)
  py="$(runtime_python 2>/dev/null)"
  node="$(cat <&9)"
  exec 9<&-
  if [ -n "$py" ]; then out="$py"; fi
  if [ -n "$node" ]; then out="${out:+$out, }$node"; fi
  if [ -n "$out" ]; then
    echo "**Runtimes**: $out"
    echo ""
  fi
}

section_git() {
  $IN_GIT || return 0
  local branch mains="" n line ref
  # The status, the slowest probe, runs beside the branch look-ups.
  # A repository's own configuration must not run a program here (fsmonitor).
  exec 9< <(git -c core.fsmonitor=false status --short 2>/dev/null | wc -l | tr -d ' ')
  branch="$(git branch --show-current 2>/dev/null)"
  if [ -z "$branch" ]; then branch="$(git rev-parse --abbrev-ref HEAD 2>/dev/null)"; fi
  line="**Git**: Current branch \`$branch\`"
  for ref in $(git for-each-ref --format='%(refname)' refs/heads/main refs/heads/master 2>/dev/null); do
    case "$ref" in refs/heads/main|refs/heads/master) mains="${mains:+$mains, }\`${ref#refs/heads/}\`" ;; esac
  done
  if [ -n "$mains" ]; then line="$line, main branch available: $mains"; fi
  n="$(cat <&9)"
  exec 9<&-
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
  local list total shown f i
  list=()
  while IFS= read -r f; do list+=("$f"); done < <( { ls -1 2>/dev/null; if [ -e .zorvane ]; then echo ".zorvane"; fi; } \
    | grep -Ev '^(node_modules|__pycache__|\.pytest_cache|\.mypy_cache|\.ruff_cache|\.tox|\.coverage|\.eggs|dist|build)$' \
    | LC_ALL=C sort -u)
  total=${#list[@]}
  if [ "$total" -eq 0 ]; then return 0; fi
  shown="$total"
  if [ "$total" -gt 20 ]; then shown=20; fi
  echo "**Files** ($shown shown):"
  for ((i = 0; i < shown; i++)); do
    f="${list[i]}"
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

# Every section runs at once, each into its own pipe (descriptors 3 to 9),
# and the pipes are read in a fixed order once the header is out.
exec 3< <(section_package_managers 2>/dev/null)
exec 4< <(section_runtimes 2>/dev/null)
exec 5< <(section_git 2>/dev/null)
exec 6< <(section_test_command 2>/dev/null)
exec 7< <(section_files 2>/dev/null)
exec 8< <(section_tree 2>/dev/null)
exec 9< <(section_makefile 2>/dev/null)
for fd in 3 4 5 6 7 8 9; do
  while IFS= read -r line <&"$fd" || [ -n "$line" ]; do printf '%s\n' "$line"; done
  eval "exec $fd<&-"
done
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

std::optional<std::string> detect_local_context(const BackendPtr& backend, std::stop_token stop) {
    if (!backend || !backend->can_execute()) {
        logger().debug("Local context detection skipped: the backend does not run commands");
        return std::nullopt;
    }
    ExecuteResponse r;
    try {
        r = backend->execute(detect_context_command(), LOCAL_CONTEXT_TIMEOUT, stop);
    } catch (const std::exception& e) {
        logger().warning(fmt::format(
            "Local context detection failed (backend: {}); context will be omitted from system prompt: {}",
            type_name(*backend), e.what()));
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

LocalContextPrefetch::LocalContextPrefetch(BackendPtr backend) : backend_(std::move(backend)) {
    thread_ = std::jthread([this](std::stop_token stop) {
        std::optional<std::string> out;
        try {
            out = detect_local_context(backend_, stop);
        } catch (...) {
            // An interrupt while the script runs: the run itself reports it.
        }
        std::lock_guard lock(mutex_);
        result_ = std::move(out);
        done_ = true;
        done_cv_.notify_all();
    });
}

LocalContextPrefetch::~LocalContextPrefetch() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::optional<std::string> LocalContextPrefetch::take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!done_cv_.wait(lock, stop, [this] { return done_; })) return std::nullopt;
    if (taken_) return std::nullopt;
    taken_ = true;
    return std::move(result_);
}

LocalContextMiddleware::LocalContextMiddleware(BackendPtr backend, std::vector<MCPServerInfo> mcp_server_info,
                                               std::shared_ptr<LocalContextPrefetch> prefetch)
    : backend_(std::move(backend)),
      mcp_context_(build_mcp_context(mcp_server_info)),
      prefetch_(std::move(prefetch)) {}

std::vector<ChannelSpec> LocalContextMiddleware::channels() const {
    return {ChannelSpec{kContext, false}, ChannelSpec{kRefreshedAt, true}};
}

std::optional<std::string> LocalContextMiddleware::detect(std::stop_token stop) const {
    return detect_local_context(backend_, stop);
}

std::shared_ptr<LocalContextPrefetch> LocalContextMiddleware::claim_prefetch() {
    std::lock_guard lock(prefetch_mutex_);
    return std::exchange(prefetch_, nullptr);
}

std::optional<StateUpdate> LocalContextMiddleware::before_agent(const AgentState& state, const Runtime& runtime) {
    // Only the first run may use the early detection; later ones would get
    // an outdated picture.
    std::shared_ptr<LocalContextPrefetch> prefetch = claim_prefetch();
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
    auto out = prefetch ? prefetch->take(runtime.stop_token()) : detect(runtime.stop_token());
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
