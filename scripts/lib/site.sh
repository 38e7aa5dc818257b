# shellcheck shell=bash
# The local HTTPS download site of scripts/demo and scripts/bench (and of
# their test): a CA and a certificate for 127.0.0.1, an nginx configuration,
# and nginx started and stopped. Source common.sh first.
prog=${prog:?source common.sh before site.sh}

# How long nginx has to answer once started, in seconds.
site_wait=${site_wait:-10}
site_nginx_pid=

# site_pki DIR NAME: a CA called NAME (DIR/ca.pem, ca.key) and a certificate
# for 127.0.0.1 signed by it (DIR/site.pem, site.key). Made once and kept:
# builds trust that CA, so a new one would mean building them again.
site_pki() {
  local dir=$1 name=$2
  if [ -s "$dir/ca.pem" ] && [ -s "$dir/site.pem" ] && [ -s "$dir/site.key" ]; then
    return 0
  fi
  mkdir -p "$dir"
  local tmp
  tmp=$(mktemp -d "$dir/.pki.XXXXXX")
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tmp/site.ext"
  # site.pem goes in last: it is what says the set is complete.
  local rc=0
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj "/CN=$name" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" &&
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$tmp/site.key" -out "$tmp/site.csr" &&
    quiet openssl x509 -req -in "$tmp/site.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
      -CAcreateserial -days 825 -sha256 -extfile "$tmp/site.ext" -out "$tmp/site.pem" &&
    mv "$tmp/ca.key" "$tmp/ca.pem" "$tmp/site.key" "$dir/" &&
    mv "$tmp/site.pem" "$dir/" || rc=$?
  rm -rf "$tmp"
  return "$rc"
}

# site_config DIR ROOT HOST:PORT PKI: DIR/nginx.conf for serving the folder
# ROOT over HTTPS on HOST:PORT with PKI's site certificate. Logs go to DIR:
# error.log, and access.log with one line a request:
#   REQUEST_URI STATUS BODY_BYTES TLS_VERSION CIPHER "USER_AGENT"
site_config() {
  local dir=$1 root=$2 host=$3 pki=$4
  mkdir -p "$dir"
  # nginx drops to another user for its workers only when started as root;
  # those must still read the site and the key, wherever they are.
  local user=
  [ "$(id -u)" = 0 ] && user='user root root;'
  cat >"$dir/nginx.conf" <<CONF
$user
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  log_format site '\$request_uri \$status \$body_bytes_sent \$ssl_protocol \$ssl_cipher "\$http_user_agent"';
  access_log $dir/access.log site;
  types { application/json json; image/png png; application/octet-stream exe; }
  default_type application/octet-stream;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
  server {
    listen $host ssl;
    ssl_certificate $pki/site.pem;
    ssl_certificate_key $pki/site.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
  }
}
CONF
}

# site_start DIR HOST:PORT CA PATH: starts nginx with DIR/nginx.conf in the
# background and waits until https://HOST:PORT/PATH answers, trusting only CA.
# When nginx stops or does not answer within $site_wait seconds, shows what
# nginx said and fails, leaving no nginx behind.
site_start() {
  local dir=$1 host=$2 ca=$3 path=$4
  # Before it has read its configuration nginx logs to standard error.
  nginx -c "$dir/nginx.conf" -p "$dir" </dev/null >"$dir/nginx.out" 2>&1 &
  site_nginx_pid=$!
  local deadline=$((SECONDS + site_wait)) why
  while :; do
    # Also alive after the answer: something else on the port may answer.
    if curl -sf --max-time 2 --cacert "$ca" -o /dev/null "https://$host$path" &&
       kill -0 "$site_nginx_pid" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$site_nginx_pid" 2>/dev/null; then
      local rc=0
      wait "$site_nginx_pid" || rc=$?
      site_nginx_pid=
      why="nginx did not start (exit status $rc)"
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      site_stop
      why="nginx did not answer https://$host$path within ${site_wait}s"
      break
    fi
    sleep 0.1
  done
  # What nginx says on its standard error while starting it also writes to
  # its error log; once running, only to the log.
  if [ -s "$dir/nginx.out" ]; then cat "$dir/nginx.out" >&2; else cat "$dir/error.log" >&2 2>/dev/null || true; fi
  echo "$prog: failed: $why" >&2
  return 1
}

# Stops the nginx of site_start, if it runs, and waits until it has gone.
site_stop() {
  [ -n "$site_nginx_pid" ] || return 0
  kill "$site_nginx_pid" 2>/dev/null || true
  wait "$site_nginx_pid" 2>/dev/null || true
  site_nginx_pid=
}
