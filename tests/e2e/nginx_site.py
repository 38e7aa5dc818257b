"""One nginx over HTTPS for the tests that meet a real web server: a server
block a port, each serving a folder with its own certificate. JSON is
gzipped, as on a typical site; nothing else is."""
import os
import subprocess
import time


class Nginx:
    def __init__(self, folder, servers, locations=""):
        """servers: (HOST:PORT, (certificate, key), root folder) each;
        locations: nginx text added to every server block."""
        self.work = os.path.join(folder, "nginx")
        os.makedirs(self.work)
        blocks = "".join(f"""
  server {{
    listen {host} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {root};{locations}
  }}""" for host, (cert, key), root in servers)
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root root;
worker_processes 1;
daemon off;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {self.work}/access.log;
  types {{ application/json json; image/png png; application/octet-stream exe msi minisig; }}
  default_type application/octet-stream;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
{blocks}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.work],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        waiting = [host for host, _, _ in servers]
        while waiting:
            if subprocess.run(["curl", "-sk", "-o", "/dev/null", "--max-time", "2",
                               f"https://{waiting[0]}/"]).returncode == 0:
                waiting.pop(0)
                continue
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"nginx did not answer on {waiting[0]}")
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)
