# A small web server for the updater's tests, on 127.0.0.1 and a free port (printed first). It
# serves the files of a folder, and a few paths that misbehave the way real servers can:
#   /nolength/<file>    the file without a Content-Length (the body ends when the connection closes)
#   /truncated/<file>   announces the file's length, sends half, closes
#   /stall/<file>       announces the file's length, sends half, then goes silent
#   /silent             accepts the request and never answers
#   /redirect?<url>     302 to the URL
import http.server
import os
import sys
import time
import urllib.parse

root = sys.argv[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def body(self, name):
        with open(os.path.join(root, name), "rb") as f:
            return f.read()

    def do_GET(self):
        path = self.path
        if path.startswith("/silent"):
            time.sleep(60)
            return
        if path.startswith("/redirect?"):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(path.split("?", 1)[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        for prefix in ("/nolength/", "/truncated/", "/stall/"):
            if path.startswith(prefix):
                data = self.body(path[len(prefix):])
                self.send_response(200)
                if prefix != "/nolength/":
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if prefix == "/nolength/":
                    self.wfile.write(data)
                else:
                    self.wfile.write(data[: len(data) // 2])
                    self.wfile.flush()
                    if prefix == "/stall/":
                        time.sleep(60)
                self.close_connection = True
                return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
