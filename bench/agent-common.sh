# Shared by the agent benchmarks: a session bus and an nginx of their own on loopback, inside $work,
# each added to $pids so that the caller's cleanup ends it by process id. Source it after setting
# work and pids.

# Starts a session bus at $work/bus and exports its address.
start_session_bus() {
  dbus-daemon --session --nofork --print-address=1 --address="unix:path=$work/bus" > "$work/bus.address" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus.address")"
}

# Serves $work/www from nginx on a free loopback port, which it leaves in $port, once it answers.
start_nginx() {
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$work/www" "$work/nginx"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
}
