"""Where the test certificate authority and the loopback server certificate live.

The build makes them per build directory (test-tls/ under it) and passes the directory in
VAKRI_E2E_TLS_DIR; run on their own, the harness tests make a throw-away set with openssl.
"""

from __future__ import annotations

import os
import subprocess
import tempfile

_made: str | None = None


def tls_dir() -> str:
    global _made
    given = os.environ.get("VAKRI_E2E_TLS_DIR")
    if given:
        return given
    if _made is None:
        _made = tempfile.mkdtemp(prefix="vakri-e2e-tls-")
        _make(_made)
    return _made


def _make(directory: str) -> None:
    def run(*argv: str) -> None:
        subprocess.run(argv, cwd=directory, check=True, capture_output=True)

    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Harness CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", "ca-key.pem", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server-key.pem", "-out", "server.csr")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
        "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")


def paths() -> tuple[str, str, str]:
    """(ca.pem, server.pem, server-key.pem)"""
    directory = tls_dir()
    return (os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"),
            os.path.join(directory, "server-key.pem"))
