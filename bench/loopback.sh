# What the benchmarks run by hand share (sourced, not run): a network namespace of their own
# with only loopback, a temp folder with the PIDs to stop, and a local nginx serving 1 KiB.

# in_loopback_namespace SCRIPT ARG...: runs the script again inside a namespace with only
# loopback, unless it runs in one already; returns only there.
in_loopback_namespace() {
    if [ -z "${VP_IN_NETNS:-}" ]; then
        local ns=(unshare --net)
        [ "$(id -u)" = 0 ] || ns=(unshare --map-root-user --net)
        exec "${ns[@]}" env VP_IN_NETNS=1 bash "$@"
    fi
    ip link set lo up
}

# Sets `work` to a new temp folder; at exit the PIDs in `pids` are stopped and it is removed.
make_work_folder() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/vp-$1.XXXXXX")
    chmod 755 "$work"
    pids=()
    trap stop_and_clean EXIT
}
stop_and_clean() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}

wait_port() { # PORT: until it accepts, 10 s at most
    local k
    for k in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start_nginx PORT: one worker serving $work/www/1k.bin on 127.0.0.1:PORT, kept-alive.
start_nginx() {
    mkdir -p "$work/www"
    head -c 1024 /dev/urandom >"$work/www/1k.bin"
    chmod 644 "$work/www/1k.bin"
    cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    server { listen 127.0.0.1:$1; root $work/www; }
}
NGINX
    nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
    pids+=($!)
    wait_port "$1"
}
