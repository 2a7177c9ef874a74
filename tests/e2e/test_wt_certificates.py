"""The WebTransport certificate hashes a page may keep: one key file gives
the same hashes in every listener and every process; a key made in memory
gives new ones each time."""

from host import WT_START, WT_STATE


def start(client, key: str) -> list[str]:
    client.send_record(WT_START, {"port": 0, "keyPath": key, "host": "127.0.0.1"})
    state = client.expect(WT_STATE).record()
    assert state["listening"], state
    assert len(state["hashes"]) == 2
    return state["hashes"]


def test_one_key_file_gives_the_same_hashes_everywhere(start_sidecar, tmp_path):
    key = str(tmp_path / "keys" / "wt.pem")
    first, second = start_sidecar(name="a.sock"), start_sidecar(name="b.sock")
    with first.client() as a:
        hashes = start(a, key)
        # A listener in memory replaces it; then a new one on the key file.
        in_memory = start(a, "")
        assert in_memory != hashes
        assert start(a, key) == hashes
        # Another process, reading the key file the first one wrote.
        with second.client() as b:
            assert start(b, key) == hashes
            assert start(b, "") not in (hashes, in_memory)
    # The next client session of the first process.
    with first.client() as a:
        assert start(a, key) == hashes
