import os
import pathlib

import pytest

from host import Sidecar

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def sidecar_bin() -> str:
    path = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"sidecar binary not built: {path}")
    return path


@pytest.fixture
def start_sidecar(sidecar_bin, tmp_path):
    """Starts sidecars on sockets in the test's temporary directory; every
    one still running at the end of the test is killed."""
    started: list[Sidecar] = []

    def start(token: str | None = None, wait: bool = True, name: str = "sidecar.sock",
              **kwargs) -> Sidecar:
        sc = Sidecar(sidecar_bin, str(tmp_path / name), token=token, **kwargs)
        started.append(sc)
        if wait:
            sc.wait_listening()
        return sc

    yield start
    for sc in started:
        sc.stop()
