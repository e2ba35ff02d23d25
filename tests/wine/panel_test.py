#!/usr/bin/env python3
"""qvk-panel.exe under Wine, reached from Linux over loopback.

panel_test.py <qvk-panel.exe> <wine-prefix.sh> <source dir> <stub folder> [test names...]
Each panel runs in a data folder named in Chinese, on a port the system picked. The stub folder
holds nvidia-smi\, aria2c\ and curl\, each with the stand-in of that name (stub_tool.cpp),
curl-ansi\ with a curl.exe whose entry point is main, and planted\ with a bcrypt.dll that
marks when it is loaded (mark_dll.cpp).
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

PANEL, WINE_PREFIX, SOURCE_DIR, STUBS = sys.argv[1:5]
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


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def post_json(port, path, body):
    head, reply = curl(port, path, "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))
    return json.loads(reply)


def get_json(port, path):
    return json.loads(curl(port, path)[1])


def stub_processes(stub):
    """The live processes of a stand-in: Wine shows each Windows command line in /proc."""
    program = windows_path(pathlib.Path(STUBS) / stub / f"{stub}.exe")
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            running = entry.name.isdigit() and (entry / "stat").read_text().rpartition(")")[2].split()[0] != "Z"
            if running and program in (entry / "cmdline").read_bytes().decode("utf-8", "replace"):
                found.append(int(entry.name))
        except (OSError, IndexError):
            continue
    return found


def short_name(path):
    """The short (8.3) name that Windows gives the file at path, as `dir /x` shows it."""
    out = subprocess.run([WINE_PREFIX, "run", "cmd", "/c", "dir /x /a " + windows_path(path.parent)],
                         check=True, capture_output=True).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[-1] == path.name:
            return fields[-2]
    raise AssertionError(f"no short name for {path.name} in:\n{out}")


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

    def __init__(self, data_dir, port, env=None, program=PANEL, command=(WINE_PREFIX, "run")):
        self.port = port
        self.log_path = pathlib.Path(data_dir).parent / f"panel-{port}.log"
        self.log_file = open(self.log_path, "wb")
        env = dict(os.environ, QVK_PORT=str(port), **(env or {}))
        self.process = subprocess.Popen([*command, str(program)], cwd=data_dir, env=env,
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

    def test_every_api_route_gives_its_own_answer(self):
        refused = {"message": "未登录或会话已过期", "ok": False}
        cases = [
            ("GET", "/api/health", None, "200", lambda j: set(j) == {"model", "ok"}),
            ("GET", "/api/state", None, "200", lambda j: {"host", "cores", "gpus", "mem", "disk", "ts"} <= set(j)),
            ("GET", "/api/history", None, "200", lambda j: isinstance(j, list)),
            ("GET", "/api/logs", None, "200", lambda j: j == []),
            ("GET", "/api/me", None, "200", lambda j: j == {"noauth": False, "ok": True}),
            ("GET", "/api/download/engines", None, "200", lambda j: set(j) == {"aria2c", "curl", "note", "recommended"}),
            ("GET", "/api/download/status", None, "200", lambda j: isinstance(j, dict)),
            ("POST", "/api/logout", {}, "200", lambda j: j == {"ok": True}),
            ("POST", "/api/action", {"action": "start", "name": "x"}, "403", lambda j: j == {"error": "未登录或会话已过期"}),
            ("POST", "/api/download/start", {"url": "https://example.invalid/a.gguf"}, "403", lambda j: j == refused),
            ("POST", "/api/download/cancel", {}, "403", lambda j: j == refused),
            ("POST", "/api/download/repo/start", {"repo": "a/b", "files": []}, "403", lambda j: j == refused),
            ("POST", "/api/download/repo/list", {"repo": "no repository"}, "400", lambda j: "error" in j),
        ]
        for method, path, body, status, check in cases:
            with self.subTest(path=path):
                args = [] if body is None else ["-H", "Content-Type: application/json",
                                                "--data-binary", json.dumps(body)]
                head, reply = curl(self.panel.port, path, *args)
                self.assertEqual(head[0].split(" ")[1], status, reply)
                self.assertTrue(check(json.loads(reply)), reply)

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


class WindowsFirstRun(unittest.TestCase):
    """First starts in fresh data folders, each test with panels of its own."""

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="qvk-wine-first."))
        self.data_dir = self.root / "数据"
        self.data_dir.mkdir()
        self.panels = []

    def tearDown(self):
        for panel in self.panels:
            panel.stop()
        shutil.rmtree(self.root)

    def start(self):
        panel = Panel(self.data_dir, free_port())
        self.panels.append(panel)
        return panel

    def login_status(self, panel, password):
        head, body = curl(panel.port, "/api/login", "-H", "Content-Type: application/json",
                          "--data-binary", json.dumps({"username": "admin", "password": password}))
        return head[0].split(" ")[1]

    def note_password(self):
        note = (self.data_dir / "初始口令.txt").read_text("utf-8")
        return next(line.removeprefix("口令：") for line in note.splitlines() if line.startswith("口令："))

    def test_two_panels_starting_together_share_the_notes_administrator(self):
        panels = [self.start(), self.start()]
        for panel in panels:
            self.assertTrue(panel.wait_for_log("[http] listening on "), panel.log())
        password = self.note_password()
        for panel in panels:
            self.assertEqual(self.login_status(panel, password), "200", panel.log())
        self.assertEqual(sum("[auth] 已创建管理员账号" in panel.log() for panel in panels), 1)

    def test_a_folder_at_the_notes_place_leaves_no_users_json(self):
        (self.data_dir / "初始口令.txt").mkdir()
        panel = self.start()
        self.assertTrue(panel.wait_for_log("[http] listening on "), panel.log())
        self.assertIn("[auth] 无法写入初始口令文件 " + windows_path(self.data_dir / "初始口令.txt") + "：", panel.log())
        self.assertFalse((self.data_dir / "users.json").exists())
        panel.stop()
        (self.data_dir / "初始口令.txt").rmdir()
        again = self.start()
        self.assertTrue(again.wait_for_log("[http] listening on "), again.log())
        self.assertEqual(self.login_status(again, self.note_password()), "200", again.log())


    def test_a_fifo_at_users_json_is_no_file_to_read(self):
        os.mkfifo(self.data_dir / "users.json")
        panel = self.start()
        self.assertTrue(panel.wait_for_log("[http] listening on "), panel.log())
        self.assertIn("[auth] users.json 解析失败\n", panel.log())


class WindowsPanelWithStubs(unittest.TestCase):
    """Panels without login whose PATH names the stand-ins; each test starts its own."""

    SIZE = 400_000
    RATE = 400_000

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="qvk-wine-stubs."))
        self.downloads = self.root / "下载"
        self.panel = None

    def tearDown(self):
        if self.panel:
            self.panel.stop()
        shutil.rmtree(self.root)

    def start(self, stubs, exit_code=0, size=SIZE, rate=RATE, leave_writer=False, data_dir=None, program=PANEL,
              extra_env=None):
        data_dir = data_dir or self.root / "数据"
        data_dir.mkdir(exist_ok=True)
        env = {
            "QVK_STUB_LEAVE_WRITER": "1" if leave_writer else "0",
            "QVK_NO_AUTH": "1",
            "WINEPATH": ";".join(windows_path(pathlib.Path(STUBS) / stub) for stub in stubs),
            "QVK_STUB_NVIDIA_SMI_FILE": windows_path(pathlib.Path(SOURCE_DIR) / "tests/fixtures/two-gpus.csv"),
            "QVK_STUB_SIZE": str(size),
            "QVK_STUB_RATE": str(rate),
            "QVK_STUB_EXIT": str(exit_code),
            **(extra_env or {}),
        }
        self.panel = Panel(data_dir, free_port(), env, program)
        self.assertTrue(self.panel.wait_for_log("[http] listening on "), self.panel.log())

    def start_repo(self, files, directory=None):
        directory = windows_path(self.downloads) if directory is None else directory
        return post_json(self.panel.port, "/api/download/repo/start",
                         {"repo": "qvk/test-model", "dir": directory, "files": files})

    def start_file(self, url, directory=None):
        directory = windows_path(self.downloads) if directory is None else directory
        return post_json(self.panel.port, "/api/download/start", {"url": url, "dir": directory})

    def status(self):
        return get_json(self.panel.port, "/api/download/status")

    def wait_while_running(self):
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status = self.status()
            seen.append(status)
            if status["state"] != "running":
                return status, seen
            time.sleep(0.2)
        self.fail(f"still running: {seen[-1]}")

    def test_state_reads_the_gpus_from_nvidia_smi(self):
        self.start(["nvidia-smi"])
        state = get_json(self.panel.port, "/api/state")
        self.assertEqual([(g["index"], g["used"], g["pct"]) for g in state["gpus"]], [("0", 1024, 4), ("1", 20000, 81)])
        self.assertEqual(state["gpus"][0]["name"], "NVIDIA GeForce RTX 4090")

    def test_repository_by_curl_runs_to_done_with_progress(self):
        self.start(["curl"])
        files = [{"name": "a.bin", "size": self.SIZE}, {"name": "子目录/b.bin", "size": self.SIZE}]
        self.assertEqual(self.start_repo(files), {"message": "开始下载：2（引擎 curl）", "ok": True})
        last, seen = self.wait_while_running()
        self.assertEqual(last["state"], "done", last)
        self.assertEqual(last["engine"], "curl")
        self.assertTrue(any(0 < s["pct"] < 100 for s in seen), seen)
        for name in ["a.bin", "子目录/b.bin"]:
            self.assertEqual((self.downloads / name).stat().st_size, self.SIZE)
        self.assertEqual((self.downloads / ".qvk-download-list.txt").read_text("utf-8"),
                         "https://hf-mirror.com/qvk/test-model/resolve/main/a.bin\n  out=a.bin\n"
                         "https://hf-mirror.com/qvk/test-model/resolve/main/子目录/b.bin\n  out=子目录/b.bin\n")

    def test_repository_of_another_size_than_declared_ends_in_error(self):
        self.start(["curl"])
        self.start_repo([{"name": "a.bin", "size": self.SIZE + 1}])
        last, _ = self.wait_while_running()
        self.assertEqual(last["state"], "error")
        self.assertTrue(last["error"].startswith("文件大小不符：a.bin"), last)

    def test_engine_exit_code_is_the_error(self):
        self.start(["curl"], exit_code=7)
        self.start_repo([{"name": "a.bin", "size": self.SIZE}])
        last, _ = self.wait_while_running()
        self.assertEqual((last["state"], last["error"]), ("error", "下载引擎退出码 7"))

    def test_names_windows_reads_specially_never_reach_aria2c(self):
        self.start(["aria2c"])
        special = ["CON", "nul.gguf", "COM1.bin", "x/PRN", "CONOUT$", "a.gguf:evil", "a.gguf.", "x/...", "a*b.gguf",
                   "a|b.gguf", "lpt9.txt", "aux .txt", "com\u00b9.bin", "a?b", "a<b>",
                   # what code page 1252's best fit turns into "..\\" and '"'
                   "\uff0e\uff0e\uff3cusers.json", "x\u2216y.gguf", "a\uff02b.gguf", "a\u02bab.gguf"]
        files = [{"name": name, "size": self.SIZE} for name in special + ["a.bin", "子目录/b.bin"]]
        self.assertEqual(self.start_repo(files), {"message": "开始下载：2（引擎 aria2c）", "ok": True})
        self.assertEqual((self.downloads / ".qvk-download-list.txt").read_text("utf-8"),
                         "https://hf-mirror.com/qvk/test-model/resolve/main/a.bin\n  out=a.bin\n"
                         "https://hf-mirror.com/qvk/test-model/resolve/main/子目录/b.bin\n  out=子目录/b.bin\n")
        last, _ = self.wait_while_running()
        self.assertEqual(last["state"], "done", last)

    def test_single_file_named_like_a_device_is_saved_as_model_gguf(self):
        self.start(["aria2c", "curl"])
        for last_part in ["nul.gguf", "CON", "com1.bin", "a.gguf."]:
            with self.subTest(last_part=last_part):
                started = self.start_file("https://example.invalid/models/" + last_part)
                self.assertEqual(started, {"message": "已启动（引擎 aria2c），保存到 " + windows_path(self.downloads) +
                                           "\\model.gguf", "ok": True})
                last, _ = self.wait_while_running()
                self.assertEqual((last["state"], last["filename"]), ("done", "model.gguf"), last)
                self.assertEqual((self.downloads / "model.gguf").stat().st_size, self.SIZE)

    def test_the_panels_own_files_are_never_download_targets(self):
        self.start(["aria2c", "curl"])
        data_dir = self.root / "数据"
        own = {name: (data_dir / name).read_bytes() for name in ["users.json", "初始口令.txt"]}
        # Windows compares names without regard to case and drops trailing dots and blanks. No
        # token.txt is there: one that a download made would open the control actions.
        names = ["Users.JSON", "TOKEN.txt", "初始口令.TXT", "users.json.", "token.txt ", "TOKEN.TXT/b.gguf",
                 "初始口令.txt/c.gguf", "users.json/", "a.bin"]
        for directory in ["", windows_path(data_dir)]:
            with self.subTest(directory=directory):
                files = [{"name": name, "size": self.SIZE} for name in names]
                self.assertEqual(self.start_repo(files, directory), {"message": "开始下载：1（引擎 aria2c）", "ok": True})
                self.assertEqual((data_dir / ".qvk-download-list.txt").read_text("utf-8"),
                                 "https://hf-mirror.com/qvk/test-model/resolve/main/a.bin\n  out=a.bin\n")
                last, _ = self.wait_while_running()
                self.assertEqual(last["state"], "done", last)
                target = directory + "\\USERS.json" if directory else "USERS.json"
                self.assertEqual(self.start_file("https://example.invalid/USERS.json", directory),
                                 {"message": "不能覆盖面板自己的文件：" + target, "ok": False})
                for name, bytes_before in own.items():
                    self.assertEqual((data_dir / name).read_bytes(), bytes_before, name)
                self.assertFalse((data_dir / "token.txt").exists())
                self.assertEqual([p.name for p in data_dir.iterdir() if p.is_dir()], [])

    def test_names_that_are_one_file_on_windows_get_one_list_line(self):
        self.start(["aria2c"])
        names = ["Model.gguf", "model.gguf", "MODEL.GGUF", "sub/a.bin", "SUB/a.bin"]
        files = [{"name": name, "size": self.SIZE} for name in names]
        self.assertEqual(self.start_repo(files), {"message": "开始下载：2（引擎 aria2c）", "ok": True})
        self.assertEqual((self.downloads / ".qvk-download-list.txt").read_text("utf-8"),
                         "https://hf-mirror.com/qvk/test-model/resolve/main/Model.gguf\n  out=Model.gguf\n"
                         "https://hf-mirror.com/qvk/test-model/resolve/main/sub/a.bin\n  out=sub/a.bin\n")
        last, _ = self.wait_while_running()
        self.assertEqual(last["state"], "done", last)

    def test_the_short_name_of_the_download_list_is_never_a_target(self):
        self.start(["aria2c"])
        # Windows makes the short name from the long one, so a list in another folder tells it.
        probe = self.root / "probe" / ".qvk-download-list.txt"
        probe.parent.mkdir()
        probe.write_text("")
        short = short_name(probe)
        self.assertNotEqual(short, probe.name)
        # First into a folder that has no list yet: the name comes to mean the list only once
        # this start has written it.
        for case in ["no list before", "the list of the round before"]:
            with self.subTest(case=case):
                files = [{"name": short, "size": self.SIZE}, {"name": "a.bin", "size": self.SIZE}]
                self.assertEqual(self.start_repo(files), {"message": "开始下载：1（引擎 aria2c）", "ok": True})
                last, _ = self.wait_while_running()
                self.assertEqual(last["state"], "done", last)
                self.assertEqual((self.downloads / ".qvk-download-list.txt").read_text("utf-8"),
                                 "https://hf-mirror.com/qvk/test-model/resolve/main/a.bin\n  out=a.bin\n")

    def test_an_engine_that_exits_takes_what_it_started_with_it(self):
        self.start(["aria2c", "curl"], exit_code=9, size=100_000_000, rate=200_000, leave_writer=True)
        self.assertTrue(self.start_file("https://example.invalid/big.bin")["ok"])
        last, _ = self.wait_while_running()
        self.assertEqual((last["state"], last["error"]), ("error", "下载引擎退出码 9"))
        deadline = time.monotonic() + 30
        while stub_processes("aria2c") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(stub_processes("aria2c"), [], "the writer outlived its engine")
        file = self.downloads / "big.bin"
        self.assertLess(file.stat().st_size if file.exists() else 0, 100_000_000)

    def test_cancel_ends_aria2c_and_its_child(self):
        self.start(["aria2c", "curl"], size=100_000_000, rate=200_000)
        started = post_json(self.panel.port, "/api/download/start",
                            {"url": "https://example.invalid/big.bin", "dir": windows_path(self.downloads)})
        self.assertTrue(started["ok"], started)
        file = self.downloads / "big.bin"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (file.exists() and file.stat().st_size > 0):
            time.sleep(0.1)
        self.assertEqual(self.status()["engine"], "aria2c")
        self.assertEqual(post_json(self.panel.port, "/api/download/cancel", {})["message"], "已取消")
        self.assertEqual(self.status()["state"], "canceled")
        # The cancel ends the tree at once: once no stand-in is left, nothing writes any more.
        deadline = time.monotonic() + 30
        while stub_processes("aria2c") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(stub_processes("aria2c"), [], "the writer outlived the cancel")
        self.assertLess(file.stat().st_size, 100_000_000)

    def test_look_alikes_never_reach_an_ansi_curl_as_a_way_out_of_models(self):
        # curl-ansi gets its command line in code page 1252, converted with best fit.
        arguments = self.root / "arguments.txt"
        self.start(["curl-ansi"], extra_env={"QVK_STUB_ARGUMENTS": windows_path(arguments), "LC_ALL": "C.UTF-8"})
        data_dir = self.root / "数据"
        own = (data_dir / "users.json").read_bytes()
        cases = [
            ("https://example.invalid/qvk/m/resolve/main/\uff0e\uff0e\uff3cusers.json",
             "https://example.invalid/qvk/m/resolve/main/%EF%BC%8E%EF%BC%8E%EF%BC%BCusers.json"),
            ("https://example.invalid/qvk/m/resolve/main/a\uff02 -K x\u02ba/model-Q4.gguf",
             "https://example.invalid/qvk/m/resolve/main/a%EF%BC%82%20-K%20x%CA%BA/model-Q4.gguf"),
        ]
        for url, sent in cases:
            with self.subTest(url=url):
                arguments.unlink(missing_ok=True)
                started = self.start_file(url, "models")
                last, _ = self.wait_while_running()
                self.assertEqual((data_dir / "users.json").read_bytes(), own)
                self.assertEqual(sorted(p.name for p in data_dir.iterdir()), ["models", "users.json", "初始口令.txt"])
                name = "model.gguf" if "users" in url else "model-Q4.gguf"
                self.assertEqual(started, {"message": "已启动（引擎 curl），保存到 models\\" + name, "ok": True})
                self.assertEqual(last["state"], "done", last)
                self.assertEqual((data_dir / "models" / name).stat().st_size, self.SIZE)
                # The probe, then the download.
                output = "models\\" + name
                self.assertEqual(arguments.read_bytes().decode("ascii").split("\n\n")[:2],
                                 ["\n".join(["-g", "-sIL", "--max-time", "20", sent]),
                                  "\n".join(["-g", "-L", "--fail", "--retry", "3", "-C", "-", "-o", output, sent])])

    def test_a_bcrypt_dll_beside_the_program_is_not_loaded(self):
        program_dir = self.root / "程序"
        program_dir.mkdir()
        program = program_dir / "qvk-panel.exe"
        shutil.copy(PANEL, program)
        shutil.copy(pathlib.Path(STUBS) / "planted" / "bcrypt.dll", program_dir / "bcrypt.dll")
        # Native first: under Wine a bcrypt.dll that the program's folder holds would win.
        self.start(["aria2c"], data_dir=program_dir, program=program, extra_env={"WINEDLLOVERRIDES": "bcrypt=n,b"})
        note = (program_dir / "初始口令.txt").read_text("utf-8")
        password = next(line.removeprefix("口令：") for line in note.splitlines() if line.startswith("口令："))
        head, body = curl(self.panel.port, "/api/login", "-H", "Content-Type: application/json",
                          "--data-binary", json.dumps({"username": "admin", "password": password}))
        self.assertEqual(head[0], "HTTP/1.1 200 OK", body)
        self.assertFalse((program_dir / "bcrypt.dll.loaded").exists(), "the planted bcrypt.dll was loaded")

    def test_no_dll_or_exe_is_saved_in_the_programs_own_folder(self):
        program_dir = self.root / "程序"
        program_dir.mkdir()
        program = program_dir / "qvk-panel.exe"
        shutil.copy(PANEL, program)
        # Started with a double click, the working directory is the program's folder.
        self.start(["aria2c", "curl"], data_dir=program_dir, program=program)
        names = ["bcrypt.dll", "VERSION.DLL", "qvk-panel.exe", "Helper.Exe", "ok.bin", "sub/a.dll", "a.dll.txt"]
        folders = {"": "", windows_path(program_dir): windows_path(program_dir) + "\\",
                   windows_path(program_dir).lower() + "\\.": windows_path(program_dir).lower() + "\\.\\"}
        for directory, prefix in folders.items():
            with self.subTest(directory=directory):
                files = [{"name": name, "size": self.SIZE} for name in names]
                self.assertEqual(self.start_repo(files, directory), {"message": "开始下载：3（引擎 aria2c）", "ok": True})
                self.assertEqual((program_dir / ".qvk-download-list.txt").read_text("utf-8"),
                                 "".join(f"https://hf-mirror.com/qvk/test-model/resolve/main/{n}\n  out={n}\n"
                                         for n in ["ok.bin", "sub/a.dll", "a.dll.txt"]))
                last, _ = self.wait_while_running()
                self.assertEqual(last["state"], "done", last)
                for last_part in ["BCRYPT.dll", "tool.exe"]:
                    self.assertEqual(self.start_file("https://example.invalid/m/resolve/main/" + last_part, directory),
                                     {"message": "不能在程序所在的文件夹里保存 .dll 或 .exe 文件：" + prefix + last_part,
                                      "ok": False})
        self.assertEqual(sorted(p.name.lower() for p in program_dir.glob("*.[de][lx][le]")), ["qvk-panel.exe"])
        self.assertTrue(self.start_file("https://example.invalid/m/resolve/main/bcrypt.dll", "models")["ok"])
        last, _ = self.wait_while_running()
        self.assertEqual(last["state"], "done", last)
        self.assertEqual((program_dir / "models" / "bcrypt.dll").stat().st_size, self.SIZE)


class WindowsDataDirectory(unittest.TestCase):
    """/opt/qvk, which Wine reads as the Unix path, in a mount namespace of this run's own
    (tests/own_mounts.sh) over a folder of the test's, with a Wine prefix and server made inside
    it, since the server opens the files. Wine keeps no security descriptor of a folder: it shows
    the Unix owner and mode as one, so a folder others may write has an entry for Everyone that
    lets them."""

    @classmethod
    def setUpClass(cls):
        if os.environ.get("QVK_OWN_MOUNTS") != "1":
            raise unittest.SkipTest("needs a mount namespace of its own (the windows_data_dir_tests test)")
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="qvk-wine-data."))
        (cls.root / "opt").mkdir()
        (cls.root / "prefix").mkdir()
        subprocess.run(["mount", "--bind", str(cls.root / "opt"), "/opt"], check=True)
        cls.env = dict(WINEPREFIX=str(cls.root / "prefix"), WINEDEBUG="-all", WINEARCH="win64",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run([os.environ["QVK_WINESERVER"], "-p"], env=dict(os.environ, **cls.env), check=True)
        subprocess.run([os.environ["QVK_WINE64"], "wineboot", "--init"], env=dict(os.environ, **cls.env),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.environ["QVK_WINESERVER"], "-k"], env=dict(os.environ, **cls.env))
        subprocess.run([os.environ["QVK_WINESERVER"], "-w"], env=dict(os.environ, **cls.env))
        subprocess.run(["umount", "/opt"])
        shutil.rmtree(cls.root)

    def setUp(self):
        self.opt_qvk = pathlib.Path("/opt/qvk")
        self.opt_qvk.mkdir()
        (self.opt_qvk / "token.txt").write_text("planted-token\n")
        self.work = self.root / "工作"
        self.work.mkdir()
        self.panel = None

    def tearDown(self):
        self.stop()
        shutil.rmtree(self.opt_qvk)
        shutil.rmtree(self.work)
        os.chmod("/opt", 0o755)

    def start(self):
        self.panel = Panel(self.work, free_port(), self.env, command=[os.environ["QVK_WINE64"]])
        self.assertTrue(self.panel.wait_for_log("[http] listening on "), self.panel.log())
        return self.panel.log()

    def stop(self):
        if self.panel:
            self.panel.stop()
            self.panel = None

    def test_an_opt_qvk_only_this_user_can_change_is_the_data_directory(self):
        os.chmod(self.opt_qvk, 0o755)
        log = self.start()
        self.assertNotIn("[panel] 不使用", log)
        self.assertTrue((self.opt_qvk / "users.json").exists(), log)
        self.assertEqual(list(self.work.iterdir()), [])

    def test_an_opt_qvk_that_others_can_write_is_passed_over(self):
        for writable in [self.opt_qvk, pathlib.Path("/opt")]:
            with self.subTest(writable=str(writable)):
                os.chmod(self.opt_qvk, 0o755)
                os.chmod("/opt", 0o755)
                os.chmod(writable, 0o777)
                try:
                    log = self.start()
                    self.assertIn("[panel] 不使用 /opt/qvk：其他用户也能写入\n", log)
                    self.assertEqual(sorted(p.name for p in self.opt_qvk.iterdir()), ["token.txt"])
                    self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["users.json", "初始口令.txt"])
                    # The planted token opens no control action.
                    head, _ = curl(self.panel.port, "/api/download/cancel", "-H", "Content-Type: application/json",
                                   "--data-binary", json.dumps({"token": "planted-token"}))
                    self.assertEqual(head[0].split(" ")[1], "403")
                finally:
                    self.stop()
                    for leftover in self.work.iterdir():
                        leftover.unlink()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
