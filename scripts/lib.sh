# Shell helpers shared by scripts/test, scripts/demo and the tests: build dependencies, the
# build, and a private throw-away MariaDB server. Source this file; it defines functions only.
#
#   tandem_install_deps [--no-node] [PACKAGE...]
#                                  apt packages (when missing; PACKAGEs besides the project's own)
#                                  and, without --no-node, the Node packages of tests/e2e
#   tandem_build [--jobs N] DIR [CMAKE-OPTION...] [-- TARGET...]
#                                  configures DIR with the options (and Ninja, where installed)
#                                  when it has no cache yet (an existing build folder keeps its
#                                  own settings), then builds the TARGETs (default: all) with N
#                                  jobs (default: every core)
#   tandem_mariadb_start DIR [PORT] private server under DIR; writes DIR/env (sourceable)
#   tandem_mariadb_stop DIR        stops that server (the data stays for a later start)
#   tandem_mysql DIR SQL...        runs SQL in the test database as the test user
#   tandem_free_port               prints a TCP port that is free on 127.0.0.1
#   tandem_port_free PORT          succeeds when no socket holds TCP PORT on any address
#
# The server never reads an option file (--no-defaults), keeps its data, socket, pid and logs
# under DIR, and listens on 127.0.0.1 only, so the machine's own MariaDB is never touched.

TANDEM_ROOT=${TANDEM_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}

tandem_apt_packages=(cmake g++ pkg-config libboost1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libmariadb-dev mariadb-server libcurl4-openssl-dev ca-certificates libre2-dev libicu-dev
  zlib1g-dev libssl-dev libfmt-dev libgtest-dev clang-16 libclang-rt-16-dev python3 ninja-build)

tandem_install_deps() {
  local node=1 wanted=("${tandem_apt_packages[@]}") missing=() pkg
  if [ "${1:-}" = --no-node ]; then
    node=0
    shift
  fi
  wanted+=("$@")
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${wanted[@]}"
  fi
  [ "$node" -eq 1 ] || return 0
  # Node.js 20 with npm comes with the machine (never from apt: it conflicts with that Node).
  local e2e="$TANDEM_ROOT/tests/e2e"
  if [ -f "$e2e/package.json" ]; then
    if [ ! -d "$e2e/node_modules" ] || [ "$e2e/package.json" -nt "$e2e/node_modules" ] ||
       { [ -f "$e2e/package-lock.json" ] && [ "$e2e/package-lock.json" -nt "$e2e/node_modules" ]; }; then
      if [ -f "$e2e/package-lock.json" ]; then
        (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
      else
        (cd "$e2e" && npm install --no-audit --no-fund --loglevel=error)
      fi
      touch "$e2e/node_modules"
    fi
  fi
}

tandem_build() {
  local jobs dir options=() targets=()
  jobs=$(nproc)
  if [ "${1:-}" = --jobs ]; then
    jobs=$2
    shift 2
  fi
  dir=${1:?tandem_build: no build folder given}
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  if [ $# -gt 0 ]; then
    shift
    [ $# -eq 0 ] || targets=(--target "$@")
  fi
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    # Ninja compiles the tests' and the binary's files while the library's last ones still
    # build, where make waits for each library to be linked.
    local make_tool=()
    command -v ninja >/dev/null && make_tool=(-G Ninja)
    cmake -S "$TANDEM_ROOT" -B "$dir" "${make_tool[@]}" "${options[@]}" >/dev/null || return 1
  fi
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

tandem_free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  else
    node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
  fi
}

# Binds PORT on every IPv4 address and, where the machine has IPv6, on every IPv6 one too, as the
# service's listeners do; a port that some socket holds (listening or bound) fails either bind.
tandem_port_free() {
  python3 - "$1" <<'PY'
import errno, socket, sys
port = int(sys.argv[1])
def taken(family, address):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        return False
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind((address, port))
        return False
    except OSError as e:
        return e.errno == errno.EADDRINUSE
    finally:
        s.close()
sys.exit(1 if taken(socket.AF_INET, "0.0.0.0") or taken(socket.AF_INET6, "::") else 0)
PY
}

# A value in single quotes, safe to source.
_tandem_quote() {
  local v=${1//\'/\'\\\'\'}
  printf "'%s'" "$v"
}

# A text as an SQL string literal.
_tandem_sql_string() {
  local v=${1//\\/\\\\}
  v=${v//\'/\'\'}
  printf "'%s'" "$v"
}

# The absolute form of DIR, made when missing; refuses the system's data folder.
_tandem_mariadb_dir() {
  local dir=$1
  if [ -z "$dir" ]; then
    echo "tandem_mariadb: no folder given" >&2
    return 1
  fi
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd -P) || return 1
  case "$dir" in
    /var/lib/mysql | /var/lib/mysql/* | /run/mysqld | /run/mysqld/* | /)
      echo "tandem_mariadb: refusing to use $dir" >&2
      return 1
      ;;
  esac
  printf '%s' "$dir"
}

# The pid of the server of DIR when it is running, else nothing (a reused pid never counts).
_tandem_mariadb_pid() {
  local dir=$1 pid
  [ -f "$dir/mysqld.pid" ] || return 1
  pid=$(cat "$dir/mysqld.pid" 2>/dev/null) || return 1
  _tandem_pid_serves "$pid" "$dir" || return 1
  printf '%s' "$pid"
}

# Whether process PID runs (a zombie does not).
_tandem_pid_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Whether process PID is a live server of DIR (a zombie or a reused pid is not).
_tandem_pid_serves() {
  local pid=$1 dir=$2
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--datadir=$dir/data"
}

_tandem_mariadb_client() {
  local dir=$1 password=$2
  shift 2
  MYSQL_PWD=$password mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" \
    --user=root "$@"
}

# A freshly installed data folder, made once per user and server version and copied for each
# server, since an install takes seconds on a busy machine.
_tandem_mariadb_template() {
  local log=$1 version tmp template
  version=$(mariadbd --version 2>/dev/null | md5sum | cut -c1-12)
  template="${TMPDIR:-/tmp}/tandem-mariadb-template-$(id -u)-$version"
  if [ ! -d "$template/mysql" ]; then
    tmp=$(mktemp -d "$template.XXXXXX") || return 1
    local as_user=()
    [ "$(id -u)" -eq 0 ] && as_user=(--user=root)
    if ! mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
        --datadir="$tmp/data" "${as_user[@]}" --skip-test-db --skip-name-resolve \
        >"$log" 2>&1; then
      echo "tandem_mariadb_start: mariadb-install-db failed:" >&2
      tail -n 20 "$log" >&2
      rm -rf "$tmp"
      return 1
    fi
    # Whoever renames first wins; a concurrent install is simply thrown away.
    mv -T "$tmp/data" "$template" 2>/dev/null || true
    rm -rf "$tmp"
  fi
  [ -d "$template/mysql" ] || return 1
  printf '%s' "$template"
}

tandem_mariadb_start() {
  local dir port=${2:-} password=${TANDEM_MYSQL_PASSWORD:-tandem-test}
  local database=tandem user=root
  dir=$(_tandem_mariadb_dir "${1:-}") || return 1
  # A socket path longer than the kernel allows would make the server fail obscurely.
  if [ ${#dir} -gt 90 ]; then
    echo "tandem_mariadb_start: folder path too long for a socket: $dir" >&2
    return 1
  fi
  if _tandem_mariadb_pid "$dir" >/dev/null; then
    echo "tandem_mariadb_start: a server of $dir is already running" >&2
    return 1
  fi
  if [ -z "$port" ] && [ -f "$dir/port" ]; then port=$(cat "$dir/port"); fi
  [ -n "$port" ] || port=$(tandem_free_port) || return 1

  local as_user=()
  [ "$(id -u)" -eq 0 ] && as_user=(--user=root)
  local fresh=0 template
  if [ ! -d "$dir/data/mysql" ]; then
    fresh=1
    rm -rf "$dir/data"
    template=$(_tandem_mariadb_template "$dir/install.log") || return 1
    cp -a "$template" "$dir/data" || return 1
  fi

  # A restart keeps the password the data was set up with.
  if [ "$fresh" -eq 0 ] && [ -f "$dir/env" ]; then
    password=$(
      # shellcheck disable=SC1091
      source "$dir/env" && printf '%s' "$TANDEM_MYSQL_PASSWORD"
    ) || return 1
  fi

  rm -f "$dir/mysqld.sock" "$dir/mysqld.pid"
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --tmpdir="$dir" --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --skip-log-bin --skip-name-resolve --innodb-buffer-pool-size=32M "${as_user[@]}" \
    </dev/null >>"$dir/mariadbd.out" 2>&1 &
  local launched=$!
  disown "$launched" 2>/dev/null || true
  printf '%s\n' "$port" >"$dir/port"

  local i
  for ((i = 0; i < 600; i++)); do
    if [ -S "$dir/mysqld.sock" ] &&
       mariadb-admin --no-defaults --protocol=socket --socket="$dir/mysqld.sock" --user=root \
         --connect-timeout=2 ping >/dev/null 2>&1; then
      break
    fi
    if ! _tandem_pid_alive "$launched"; then
      echo "tandem_mariadb_start: mariadbd exited:" >&2
      tail -n 20 "$dir/error.log" >&2
      return 1
    fi
    sleep 0.1
  done
  if [ "$i" -ge 600 ]; then
    echo "tandem_mariadb_start: mariadbd did not answer:" >&2
    tail -n 20 "$dir/error.log" >&2
    kill "$launched" 2>/dev/null
    return 1
  fi

  if [ "$fresh" -eq 1 ]; then
    local pw
    pw=$(_tandem_sql_string "$password")
    if ! _tandem_mariadb_client "$dir" "" <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY $pw;
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY $pw;
ALTER USER 'root'@'::1' IDENTIFIED BY $pw;
CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE TABLE IF NOT EXISTS \`$database\`.\`auth\` (
  \`login_hash\` VARCHAR(255),
  \`domain\` VARCHAR(255),
  \`base_domain\` VARCHAR(255)
) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
SQL
    then
      echo "tandem_mariadb_start: setting up the test database failed" >&2
      return 1
    fi
  fi

  {
    printf 'TANDEM_MYSQL_SOCKET=%s\n' "$(_tandem_quote "$dir/mysqld.sock")"
    printf 'TANDEM_MYSQL_PORT=%s\n' "$(_tandem_quote "$port")"
    printf 'TANDEM_MYSQL_HOST=%s\n' "$(_tandem_quote 127.0.0.1)"
    printf 'TANDEM_MYSQL_USER=%s\n' "$(_tandem_quote "$user")"
    printf 'TANDEM_MYSQL_PASSWORD=%s\n' "$(_tandem_quote "$password")"
    printf 'TANDEM_MYSQL_DATABASE=%s\n' "$(_tandem_quote "$database")"
  } >"$dir/env.tmp" && chmod 600 "$dir/env.tmp" && mv "$dir/env.tmp" "$dir/env"
}

tandem_mariadb_stop() {
  local dir pid i
  dir=$(_tandem_mariadb_dir "${1:-}") || return 1
  pid=$(_tandem_mariadb_pid "$dir") || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    _tandem_pid_serves "$pid" "$dir" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    _tandem_pid_serves "$pid" "$dir" || return 0
    sleep 0.1
  done
  echo "tandem_mariadb_stop: mariadbd $pid did not stop" >&2
  return 1
}

tandem_mysql() {
  local dir
  dir=$(_tandem_mariadb_dir "${1:-}") || return 1
  shift
  (
    # shellcheck disable=SC1091
    source "$dir/env" || exit 1
    MYSQL_PWD=$TANDEM_MYSQL_PASSWORD mariadb --no-defaults --protocol=socket \
      --socket="$TANDEM_MYSQL_SOCKET" --user="$TANDEM_MYSQL_USER" \
      --default-character-set=utf8mb4 "$TANDEM_MYSQL_DATABASE" -e "$*"
  )
}
