"""What a browser needs to reach a WebTransport session of the sidecar."""

from __future__ import annotations

import base64
import secrets
import string

SESSION_PATH = "/lunvo"
_TAG_ALPHABET = string.ascii_letters + string.digits


def hash_bytes(certificate_hash: str) -> bytes:
    """The 32 bytes of a WT_STATE hash (unpadded URL-safe base64 of the
    certificate's SHA-256), as serverCertificateHashes wants them."""
    return base64.urlsafe_b64decode(certificate_hash + "=" * (-len(certificate_hash) % 4))


def new_tag(length: int = 24) -> str:
    """A session tag: 16 to 64 ASCII letters and digits."""
    if not 16 <= length <= 64:
        raise ValueError("a session tag has 16 to 64 characters")
    return "".join(secrets.choice(_TAG_ALPHABET) for _ in range(length))


def session_url(host: str, port: int, tag: str) -> str:
    """https://HOST:PORT/lunvo?c=TAG; the session's identifier is "wt:" + TAG."""
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    return f"https://{host}:{port}{SESSION_PATH}?c={tag}"
