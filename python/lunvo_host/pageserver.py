"""A page server for trying WebTransport from a browser on this machine.

It serves one HTML file at /, the files given by name beside it (by
default the browser module, lunvo-webtransport.js: found beside the page,
in the js/browser folder of the page's source tree, or of this library's)
and, at /config, the JSON the page needs to reach the sidecar's listener:
{"host": ADDRESS, "port": PORT, "hashes": [...]} and whatever else the host
adds. It listens on 127.0.0.1, whose pages browsers treat as a secure
context, as WebTransport requires.
"""

from __future__ import annotations

import http.server
import json
import pathlib
import threading
from typing import Any

# The browser module of this source tree, if there is one.
BROWSER_MODULE = (pathlib.Path(__file__).resolve().parents[2] / "js" / "browser"
                  / "lunvo-webtransport.js")

_TYPES = {".js": "text/javascript; charset=utf-8", ".html": "text/html; charset=utf-8",
          ".css": "text/css; charset=utf-8"}


def default_files(page: pathlib.Path) -> dict[str, pathlib.Path]:
    """The browser module at /lunvo-webtransport.js, if it can be found."""
    page = page.resolve()
    for module in (page.parent / BROWSER_MODULE.name,
                   page.parent.parent / "js" / "browser" / BROWSER_MODULE.name, BROWSER_MODULE):
        if module.exists():
            return {"/" + BROWSER_MODULE.name: module}
    return {}


class PageServer:
    def __init__(self, page: str | pathlib.Path, port: int = 0,
                 config: dict[str, Any] | None = None,
                 files: dict[str, pathlib.Path] | None = None) -> None:
        self.page = pathlib.Path(page).read_bytes()
        if files is None:
            files = default_files(pathlib.Path(page))
        self.files = {name: pathlib.Path(path).read_bytes() for name, path in files.items()}
        self._config: dict[str, Any] = dict(config or {})
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (the library's name)
                path = self.path.split("?", 1)[0]
                if path == "/":
                    server._reply(self, "text/html; charset=utf-8", server.page)
                elif path == "/config":
                    server._reply(self, "application/json", json.dumps(server.config).encode())
                elif path in server.files:
                    kind = _TYPES.get(pathlib.PurePosixPath(path).suffix, "application/octet-stream")
                    server._reply(self, kind, server.files[path])
                else:
                    self.send_error(404)

            def log_message(self, *args: Any) -> None:
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def _reply(handler: http.server.BaseHTTPRequestHandler, kind: str, body: bytes) -> None:
        handler.send_response(200)
        handler.send_header("Content-Type", kind)
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.wfile.write(body)

    @property
    def config(self) -> dict[str, Any]:
        with self._lock:
            return dict(self._config)

    def update(self, **config: Any) -> None:
        """Changes what /config says (after a certificate rollover)."""
        with self._lock:
            self._config.update(config)

    @property
    def port(self) -> int:
        return self.httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
