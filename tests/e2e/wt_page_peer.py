"""Headless Chromium with the WebTransport test page (wt_browser.PAGE),
driven over standard input and output with JSON lines: {"run": BODY,
"args": [...]} runs an async function body in the page and answers
{"result": VALUE}, an error thrown in the page coming back as
{"result": {"error": TEXT}}. Run inside a namespace (wt_browser's
NamespaceBrowser does): chromedriver, the browser and the page's own
server on http://127.0.0.1 then live in it, and the page reaches the
network of that namespace only.
"""

import json
import sys

from wt_browser import Browser


def main() -> None:
    browser = Browser()
    print(json.dumps({"ready": True}), flush=True)
    try:
        for line in sys.stdin:
            cmd = json.loads(line)
            try:
                result = browser.run(cmd["run"], *cmd.get("args", []))
            except Exception as e:  # noqa: BLE001 - the driver's failure is the answer
                result = {"error": f"driver: {e}"}
            print(json.dumps({"result": result}), flush=True)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
