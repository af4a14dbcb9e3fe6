# Shared by scripts/demo and scripts/test (sourced, not run): Debian prerequisites, the virtual
# environment and the installation of kirv into it. An installation is reused while the checkout's
# sources and build settings are unchanged, and a changed checkout rebuilds only what changed: the
# build requirements live in the environment (no isolated build environment whose paths change each
# time) and the build folder build/scripts/<wheel tag> is kept. That folder is the scripts' own: a
# `pip install .` from the same clone builds in build/<wheel tag> with its own settings (an isolated
# build environment), and sharing one folder would make each route compile everything again.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KIRV_VENV:-$here/.venv}
venv_python="$venv/bin/python"

say() { printf 'kirv: %s\n' "$*"; }
fail() { printf 'kirv: %s\n' "$*" >&2; exit 1; }

# Installs the Debian packages that are missing (as root, or through sudo).
debian_packages() {
  local need=() pkg
  command -v dpkg >/dev/null 2>&1 || return 0  # not Debian: the packages are the user's to provide
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  [ ${#need[@]} -gt 0 ] || return 0
  say "installing Debian packages: ${need[*]}"
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
}

# What the demonstration needs to build and run kirv.
demo_prerequisites() {
  debian_packages python3 python3-venv python3-dev g++ cmake ninja-build ccache
  python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))' \
    || fail "kirv needs Python 3.11 or later; python3 is $(python3 -V 2>&1)"
}

# Every build of a checkout (the installation, the kernel tests, the developer build) uses the C++
# compiler the build backend takes for the installation: $CXX, or else the interpreter's own (from
# sysconfig, without its flags). One compiler lets the compiler cache serve each build's objects to
# the others. $1: the interpreter.
use_install_compiler() {
  [ -z "${CXX:-}" ] || return 0
  CXX=$("$1" -c '
import itertools, sysconfig
cxx = (sysconfig.get_config_var("CXX") or "c++").split()
print(" ".join(itertools.takewhile(lambda word: not word.startswith("-"), cxx)))')
  export CXX
}

# A digest of everything an installation is made from: the sources, the data folder and the build
# settings. Files only, in a fixed order; their names are part of the digest.
checkout_digest() {
  (cd "$here" && find pyproject.toml CMakeLists.txt src kirv -type f ! -name '*.pyc' -print0 \
     | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}

# Shows pip's progress in a few lines, as it happens: what it fetches and installs, the build's steps
# and each compiled file. The whole output goes to the log named by $1.
install_progress() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    if [[ $line =~ ^(Collecting|Installing\ collected\ packages|Successfully\ installed|ERROR) ]]; then
      printf '  %s\n' "$line"
    elif [[ $line =~ ^\ *\*\*\*\ (.*) ]]; then
      printf '  %s\n' "${BASH_REMATCH[1]}"
    elif [[ $line =~ ^\ *(\[[0-9]+/[0-9]+\])\ Building\ CXX\ object\ .*\.dir/(.*)\.o$ ]]; then
      printf '  %s compiling %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ $line =~ ^\ *(\[[0-9]+/[0-9]+\])\ Linking\ .*\ ([^ ]+)$ ]]; then
      printf '  %s linking %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done
}

# Installs kirv with the given extras ("" or e.g. "test,expectations") into the environment, unless
# the installation there already matches the checkout and has those extras. The stamp file holds the
# digest of the installed checkout, then the extras installed with it, one a line.
install_kirv() {
  local stamp="$venv/.kirv-installation" digest extras=() have=() extra log build_requires same_sources=""
  for extra in ${1//,/ }; do extras+=("$extra"); done
  if [ ! -x "$venv_python" ]; then
    say "creating the Python environment $venv"
    python3 -m venv "$venv"
  fi
  use_install_compiler "$venv_python"
  digest=$(checkout_digest)
  if [ -f "$stamp" ] && "$venv_python" -c 'import importlib.util as u, sys; sys.exit(u.find_spec("kirv") is None)'; then
    mapfile -t have <"$stamp"
    local missing=""
    for extra in "${extras[@]}"; do
      printf '%s\n' "${have[@]:1}" | grep -qxF "$extra" || missing=1
    done
    [ "${have[0]:-}" != "$digest" ] || same_sources=1
    if [ -n "$same_sources" ] && [ -z "$missing" ]; then
      say "kirv in $venv matches this checkout: nothing to build"
      return 0
    fi
    # Keep the extras an earlier installation brought in.
    mapfile -t extras < <(printf '%s\n' "${extras[@]}" "${have[@]:1}" | sort -u | sed '/^$/d')
  fi
  rm -f "$stamp"

  local pip=("$venv_python" -m pip --disable-pip-version-check)
  # The build requirements, exactly as pinned in pyproject.toml.
  mapfile -t build_requires < <("$venv_python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))' "$here/pyproject.toml")
  # (pip warns about every package missing from the machine's local mirrors: noise, filtered out)
  "${pip[@]}" install -q "${build_requires[@]}" 2>&1 | { grep -v "^WARNING: Location .* is ignored" || true; } \
    || fail "could not install the build requirements: ${build_requires[*]}"

  local build="$here/build/scripts"
  mkdir -p "$build"
  if [ -n "$same_sources" ]; then
    say "adding the extras ${1} to kirv in $venv"
  elif [ -f "$build/.kirv-built" ]; then
    say "updating kirv in $venv: compiling again what changed"
  else
    say "installing kirv and its dependencies into $venv"
    say "the first build compiles the C++ extension and takes a few minutes; later runs reuse it"
  fi
  log="$build/install.log"
  : >"$log"
  local target="$here"
  [ ${#extras[@]} -eq 0 ] || target="$here[$(IFS=,; echo "${extras[*]}")]"
  # (unbuffered, so that the progress shows as it happens)
  if ! PYTHONUNBUFFERED=1 "${pip[@]}" install -v --no-build-isolation \
       --config-settings=build-dir="build/scripts/{wheel_tag}" "$target" 2>&1 | install_progress "$log"; then
    say "the installation failed; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  touch "$build/.kirv-built"
  printf '%s\n' "$digest" "${extras[@]}" >"$stamp"
}
