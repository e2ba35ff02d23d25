#!/usr/bin/env python3
"""qvk-panel.exe under Wine, reached from Linux over loopback.

panel_test.py <qvk-panel.exe> <wine-prefix.sh> <source dir>
Each panel runs in a data folder named in Chinese, on a port the system picked.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PANEL, WINE_PREFIX, SOURCE_DIR = sys.argv[1:4]
START_SECONDS = 60  # a cold Wine can take several seconds before the program runs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(port, path, *args):
    """Status line and headers, then the body, as bytes."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args, f"http://127.0.0.1:{port}{path}"],
                         check=True, capture_output=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


def raw_exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


class Panel:
    """qvk-panel.exe started under Wine in data_dir, its output kept in a file."""

    def __init__(self, data_dir, port):
        self.port = port
        self.log_path = pathlib.Path(data_dir).parent / f"panel-{port}.log"
        self.log_file = open(self.log_path, "wb")
        env = dict(os.environ, QVK_PORT=str(port))
        self.process = subprocess.Popen([WINE_PREFIX, "run", PANEL], cwd=data_dir, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        return self.log_path.read_bytes().decode("utf-8", "replace")

    def wait_for_log(self, text):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.process.poll() is not None:
                return text in self.log()
            time.sleep(0.1)
        return False

    def wait_for_exit(self):
        return self.process.wait(timeout=START_SECONDS)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
        self.log_file.close()


class WindowsPanel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvk-wine-panel.")
        cls.data_dir = pathlib.Path(cls.root) / "面板数据"
        cls.data_dir.mkdir()
        cls.panel = Panel(cls.data_dir, free_port())
        cls.listening = cls.panel.wait_for_log(f"[http] listening on 127.0.0.1:{cls.panel.port}\n")

    @classmethod
    def tearDownClass(cls):
        cls.panel.stop()
        shutil.rmtree(cls.root)

    def setUp(self):
        self.assertTrue(self.listening, self.panel.log())

    def test_unknown_path_is_an_empty_object_with_five_headers(self):
        head, body = curl(self.panel.port, "/no/such/page")
        self.assertEqual(head, ["HTTP/1.1 404 Not Found",
                                "Content-Type: application/json; charset=utf-8",
                                "Content-Length: 2",
                                "Connection: close",
                                "Access-Control-Allow-Origin: *"])
        self.assertEqual(body, b"{}")

    def test_a_bare_method_is_a_bad_request(self):
        reply = raw_exchange(self.panel.port, b"GET")
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply)
        self.assertIn(b"\r\nContent-Length: 11\r\n", head + b"\r\n")
        self.assertEqual(body, b"bad request")

    def test_page_files_byte_for_byte(self):
        files = {
            "/": "web/index.html",
            "/app.js": "web/app.js",
            "/chart.js": "node_modules/chart.js/dist/chart.umd.min.js",
        }
        for path, source in files.items():
            with self.subTest(path=path):
                head, body = curl(self.panel.port, path)
                self.assertEqual(head[0], "HTTP/1.1 200 OK")
                self.assertEqual(body, (pathlib.Path(SOURCE_DIR) / source).read_bytes())

    def test_first_run_files_and_login_with_the_note(self):
        users = self.data_dir / "users.json"
        note = self.data_dir / "初始口令.txt"
        self.assertEqual(len(users.read_bytes()), 97)
        password = next(line.removeprefix("口令：") for line in note.read_text("utf-8").splitlines()
                        if line.startswith("口令："))
        for given, status in [(password, "200"), (password + "x", "401")]:
            with self.subTest(password=given):
                head, body = curl(self.panel.port, "/api/login", "-H", "Content-Type: application/json",
                                  "--data-binary", json.dumps({"username": "admin", "password": given}))
                self.assertEqual(head[0].split(" ")[1], status, body)
        self.assertEqual(sorted(p.name for p in self.data_dir.iterdir()), ["users.json", "初始口令.txt"])

    def test_a_taken_port_gives_the_windows_advice(self):
        second_dir = pathlib.Path(self.root) / "第二个"
        second_dir.mkdir()
        second = Panel(second_dir, self.panel.port)
        try:
            self.assertEqual(second.wait_for_exit(), 1)
            log = second.log()
            self.assertIn(f"  ✗ 无法监听 127.0.0.1:{self.panel.port}：", log)
            self.assertIn("换个端口再启动：\n    set QVK_PORT=8095\n    qvk-panel.exe\n\n", log)
        finally:
            second.stop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
