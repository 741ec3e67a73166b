"""zuv.Share against a real zuv-feed --serve on a socket in a temporary folder, and against a
socket served by a user it was not told to trust."""

import os
import shutil
import ssl
import subprocess
import sys
import tempfile

import numpy
import pytest

import zuv

from conftest import zuv_cli


def test_share_serves_the_device_stream(tmp_path, share_feed):
    path = share_feed(31)
    reference = tmp_path / "reference"
    assert zuv_cli("-d", "emu:seed=31", "--start", "-r", str(8 << 20), "--stop", "-o", str(reference)).returncode == 0
    stream = reference.read_bytes()
    with zuv.Share(path, server_user=os.getuid()) as share:
        assert share.entropy_per_byte() == 8.0
        first = share.read(1000)
        # More than one turn of 64 KiB, straight into a numpy array.
        array = numpy.zeros(100000, dtype=numpy.uint64)
        assert share.readinto(array) == 800000
        # Every byte served is one of the device's, read while it was healthy.
        assert stream.find(first) >= 0
        assert stream.find(array.tobytes()[:4096]) >= 0 and stream.find(array.tobytes()[-4096:]) >= 0
        assert share.read(0) == b""


def test_share_drives_numpy_and_random(share_feed):
    path = share_feed(32)
    with zuv.Share(path, server_user=os.getuid()) as share:
        generator = numpy.random.Generator(zuv.BitGenerator(share, buffer_size=1 << 16))
        values = generator.integers(0, 6, size=200000)
        counts = numpy.bincount(values, minlength=6)
        # 5 degrees of freedom: 20.515 at p = 0.001; the share's bytes are the seeded device's.
        assert float(((counts - 200000 / 6) ** 2 / (200000 / 6)).sum()) < 20.515
        draw = zuv.Random(share).sample(range(1, 50), 6)
        assert len(set(draw)) == 6


def test_share_addresses():
    for where in ("tls://127.0.0.1:7000", "tls://127.0.0.1", "tls://::1:7000", "tls://127.0.0.1:0"):
        with pytest.raises(ValueError):
            zuv.Share(where)
    with pytest.raises(ValueError, match="for a tls:// share"):
        zuv.Share("/run/zuv-feed/qrng0.sock", ca="ca.pem")
    with pytest.raises(ValueError):
        zuv.Share("http://127.0.0.1/")
    with pytest.raises(FileNotFoundError):
        zuv.Share("/nonexistent/zuv-feed.sock")


def test_share_lost_mid_answer_raises_and_closes(share_feed):
    path = share_feed(33)
    share = zuv.Share(path, timeout=60, server_user=os.getuid())
    share.read(16)
    share._socket.shutdown(2)  # the connection breaks under the client
    with pytest.raises(OSError):
        share.read(16)
    assert share.closed
    with pytest.raises(ValueError):
        share.read(16)


def test_share_takes_bytes_only_from_root_or_the_user_it_names():
    # A listener of another user than root: nobody's when the tests run as root, else the tests' own.
    command = [sys.executable, "-c",
               "import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(); "
               "print('listening', flush=True); s.accept()[0].recv(1)"]
    uid = os.getuid()
    if uid == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv (util-linux) is needed to serve a socket as another user")
        uid = 65534
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
    folder = tempfile.mkdtemp(dir="/tmp")
    os.chmod(folder, 0o777)
    path = os.path.join(folder, "fake.sock")
    listener = subprocess.Popen([*command, path], stdout=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline().strip() == "listening"
        with pytest.raises(PermissionError, match=f"served by uid {uid}, not by root"):
            zuv.Share(path)
        with zuv.Share(path, server_user=uid) as share:
            assert not share.closed
    finally:
        listener.kill()
        listener.wait()
        shutil.rmtree(folder)


def make_certificates(folder):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl."""
    def run(*words, extensions=None):
        command = ["openssl", *words]
        if extensions is not None:
            (folder / "ext.cnf").write_text(extensions)
            command += ["-extfile", str(folder / "ext.cnf")]
        subprocess.run(command, cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
        "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=zuv test CA")
    for who, extensions in (("server", "subjectAltName = IP:127.0.0.1\n"), ("client", "")):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{who}.key",
            "-out", f"{who}.csr", "-subj", f"/CN=python {who}")
        run("x509", "-req", "-in", f"{who}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-out", f"{who}.pem", extensions=extensions)


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl program to make certificates")
def test_share_over_tls_serves_the_device_stream(tmp_path):
    from conftest import Feed

    make_certificates(tmp_path)
    feed = Feed(["-d", "emu:seed=34", "--serve", "tls:0", "--tls-cert", str(tmp_path / "server.pem"),
                 "--tls-key", str(tmp_path / "server.key"), "--tls-ca", str(tmp_path / "ca.pem")])
    try:
        port = feed.wait_for("serving on tls:").rstrip().rsplit(":", 1)[1]
        reference = tmp_path / "reference"
        assert zuv_cli("-d", "emu:seed=34", "--start", "-r", str(8 << 20), "--stop", "-o", str(reference)).returncode == 0
        files = {"ca": tmp_path / "ca.pem", "cert": tmp_path / "client.pem", "key": tmp_path / "client.key"}
        with zuv.Share(f"tls://127.0.0.1:{port}", timeout=120, **files) as share:
            assert share.entropy_per_byte() == 8.0
            got = share.read(200000)
            assert reference.read_bytes().find(got[:4096]) >= 0 and reference.read_bytes().find(got[-4096:]) >= 0
        # A server the CA does not vouch for: here, one asked for under a name its certificate lacks.
        with pytest.raises(ssl.SSLError):
            zuv.Share(f"tls://localhost:{port}", timeout=120, **files)
    finally:
        assert feed.stop() == 0, "".join(feed.log)
