"""End-to-end tests of the desktop shell: the real program under Xvfb, driven by WebKitWebDriver.

Run: xvfb-run -a python3 -m unittest -v test_shell   (QV_PROGRAM names the program to test)
"""
import os
import signal
import subprocess
import time
import unittest

from qvdriver import Program

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Program()
        cls.app.start()
        cls.app.wait_for_page()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_the_shell_answers_its_own_version(self):
        self.assertEqual(self.app.invoke("plugin:app|version"), {"ok": True, "value": "1.0.4"})

    def test_a_command_of_the_table_answers_with_its_json(self):
        answer = self.app.invoke("get_disk_overview")
        self.assertTrue(answer["ok"], answer)
        self.assertIsInstance(answer["value"], list)
        # The driver's own JSON loses key order, so the page reads it.
        orders = self.app.execute_async("""
            const done = arguments[arguments.length - 1];
            window.__QUORVANEL_IPC__.invoke("get_disk_overview", {}).then(
                v => done(v.map(o => Object.keys(o).join())), e => done(String(e)));
        """)
        for order in orders:
            self.assertEqual(order, "name,mountPoint,totalBytes,usedBytes,freeBytes,fsType")

    def test_an_unknown_name_is_rejected_with_a_plain_text(self):
        for name in ["no_such_command", "Get_disk_overview", "get_disk_overview ", ""]:
            with self.subTest(name=name):
                self.assertEqual(self.app.invoke(name),
                                 {"ok": False, "error": f"Command {name} not found", "type": "string"})

    def test_a_shell_operation_outside_the_windows_grant_is_refused(self):
        answer = self.app.invoke("plugin:window|set_title", {"value": "changed"})
        self.assertFalse(answer["ok"])
        self.assertIn("plugin:window|set_title not allowed", answer["error"])
        self.assertEqual(self.app.execute("return document.title"), "Quorvanel PC Care")

    def test_the_window_stays_on_the_apps_own_pages(self):
        for target in ["https://example.com/", "file:///etc/hostname", "about:blank"]:
            with self.subTest(target=target):
                self.app.execute("window.open(arguments[0]); location.href = arguments[0];", target)
                time.sleep(0.5)
                self.assertEqual(self.app.execute("return location.href"), "quorvanel://localhost/index.html")
                self.assertEqual(len(self.app._session("GET", "/window/handles")), 1)
        self.assertEqual(self.app.invoke("plugin:app|version")["value"], "1.0.4")

    def test_a_call_without_the_runs_key_is_refused(self):
        answers = self.app.execute_async("""
            const done = arguments[arguments.length - 1];
            const post = m => window.webkit.messageHandlers.quorvanel.postMessage(m).then(
                v => ({ok: true, value: v}), e => ({ok: false, error: String(e && e.message || e)}));
            Promise.all([
                post({cmd: "plugin:app|version", key: "0".repeat(64), args: {}}),
                post({cmd: "plugin:app|version", args: {}}),
                post("plugin:app|version"),
            ]).then(done);
        """)
        for answer in answers:
            self.assertFalse(answer["ok"], answer)
            self.assertIn("invocation key", answer["error"])

    def test_the_bridge_cannot_be_replaced_by_the_page(self):
        self.assertEqual(self.app.execute("""
            const before = window.__QUORVANEL_IPC__;
            try { window.__QUORVANEL_IPC__ = null; } catch (e) {}
            try { delete window.__QUORVANEL_IPC__; } catch (e) {}
            return before === window.__QUORVANEL_IPC__ && Object.isFrozen(before);
        """), True)

    def test_a_thousand_calls_at_once_each_settle_exactly_once(self):
        result = self.app.execute_async("""
            const done = arguments[arguments.length - 1];
            const ipc = window.__QUORVANEL_IPC__;
            const settled = new Array(1000).fill(0);
            const wrong = [];
            // A third goes through the dispatcher to worker threads, a third is the shell's own,
            // a third is refused by name.
            const names = ["plugin:app|version", "get_disk_overview", "missing"];
            const calls = settled.map((_, i) => {
                const name = names[i % 3] + (i % 3 === 2 ? "_" + i : "");
                const fine = v => name === "plugin:app|version" ? v === "1.0.4"
                                : name === "get_disk_overview" && Array.isArray(v);
                const refused = e => i % 3 === 2 && e === "Command " + name + " not found";
                return ipc.invoke(name, {i}).then(
                    v => { settled[i]++; if (!fine(v)) wrong.push(i); },
                    e => { settled[i]++; if (!refused(e)) wrong.push(i); });
            });
            Promise.all(calls).then(() => setTimeout(() => done({
                once: settled.every(n => n === 1), wrong: wrong.slice(0, 5)}), 500));
        """, timeout=120)
        self.assertEqual(result, {"once": True, "wrong": []})

    def test_assets_are_served_with_their_media_types_and_no_policy(self):
        answer = self.app.execute_async("""
            const done = arguments[arguments.length - 1];
            const paths = ["/index.html",
                ...[...document.querySelectorAll("script[src], link[rel=stylesheet]")]
                    .map(e => new URL(e.src || e.href).pathname),
                "/no-such-file.js"];
            Promise.all(paths.map(p => fetch(p).then(r => [p, r.status, r.headers.get("content-type"),
                r.headers.get("content-security-policy")]))).then(done, e => done(String(e)));
        """)
        self.assertIsInstance(answer, list, answer)
        by_path = {p: (status, kind, policy) for p, status, kind, policy in answer}
        self.assertEqual(by_path["/index.html"], (200, "text/html", None))
        self.assertEqual(by_path["/no-such-file.js"][0], 404)
        kinds = {kind for p, (status, kind, _) in by_path.items() if p.startswith("/assets/")}
        self.assertTrue(kinds <= {"text/javascript", "text/css"} and kinds, by_path)
        for p, (status, _, policy) in by_path.items():
            if p.startswith("/assets/"):
                self.assertEqual((status, policy), (200, None), p)

    def test_the_window_carries_the_default_icon(self):
        shown = subprocess.run(["xprop", "-name", "Quorvanel PC Care", "-notype", "32c", "_NET_WM_ICON"],
                               capture_output=True, text=True, timeout=10).stdout
        values = [int(v) for v in shown.split("=", 1)[1].split(",")]
        self.assertEqual(values[:2], [32, 32])
        self.assertEqual(len(values), 2 + 32 * 32)
        self.assertTrue(any(values[2:]))

    def test_the_window_opens_at_its_configured_size_and_keeps_its_minimum(self):
        self.assertEqual(self.app.execute("return [window.innerWidth, window.innerHeight, document.title]"),
                         [1200, 820, "Quorvanel PC Care"])
        self.app.screenshot(os.path.join(OUT, "main-window.png"))
        for asked, got in [((500, 400), (900, 600)), ((1000, 700), (1000, 700)), ((1200, 820), (1200, 820))]:
            rect = self.app._session("POST", "/window/rect", {"width": asked[0], "height": asked[1]})
            self.assertEqual((rect["width"], rect["height"]), got, asked)


@unittest.skipUnless(os.environ.get("QV_WORKER_REPLIES_PROGRAM"), "needs quorvanel_worker_replies")
class WorkerReplyTest(unittest.TestCase):
    """A build whose "echo_later" command answers from a thread of its own after args.ms."""

    def test_replies_from_other_threads_reach_their_own_calls_once(self):
        with Program(exe=os.environ["QV_WORKER_REPLIES_PROGRAM"]) as app:
            app.wait_for_page()
            result = app.execute_async("""
                const done = arguments[arguments.length - 1];
                const settled = new Array(1000).fill(0);
                const wrong = [];
                Promise.all(settled.map((_, i) =>
                    window.__QUORVANEL_IPC__.invoke("echo_later", {i, ms: (i * 7) % 20}).then(
                        v => { settled[i]++; if (v.i !== i) wrong.push(i); },
                        e => { settled[i]++; wrong.push(String(e)); })))
                    .then(() => setTimeout(() => done({once: settled.every(n => n === 1),
                                                       wrong: wrong.slice(0, 5)}), 500));
            """, timeout=120)
            self.assertEqual(result, {"once": True, "wrong": []})
            self.assertEqual(app.close_window(), 0)

    def test_a_failure_whose_text_is_not_valid_utf8_still_reaches_the_call_as_text(self):
        with Program(exe=os.environ["QV_WORKER_REPLIES_PROGRAM"]) as app:
            app.wait_for_page()
            self.assertEqual(app.invoke("fail_unreadable"),
                             {"ok": False, "error": "broken \ufffd\ufffd text", "type": "string"})
            self.assertEqual(app.close_window(), 0)

    def test_late_replies_for_a_reloaded_page_are_dropped(self):
        with Program(exe=os.environ["QV_WORKER_REPLIES_PROGRAM"]) as app:
            app.wait_for_page()
            app.execute(app.LEAVING + """
                for (let i = 0; i < 200; i++) window.__QUORVANEL_IPC__.invoke("echo_later", {i, ms: 400});
                location.reload();
            """)
            app.wait_for_page()
            # The new page's own call is answered while the old page's replies arrive and are dropped.
            self.assertEqual(app.invoke("echo_later", {"i": -1, "ms": 600}),
                             {"ok": True, "value": {"i": -1, "ms": 600}})
            # Closing with replies still on their way ends the program normally.
            app.execute('for (let i = 0; i < 200; i++) window.__QUORVANEL_IPC__.invoke("echo_later", {i, ms: 300});')
            self.assertEqual(app.close_window(), 0)

    def test_closing_while_blocking_work_never_ends_ends_the_program(self):
        # Work that cannot finish (a walk of a huge tree, a hung tool) must not hold the exit, nor
        # the single-instance guard: a new start then comes up as the first instance again.
        with Program(exe=os.environ["QV_WORKER_REPLIES_PROGRAM"]) as app:
            app.wait_for_page()
            app.execute('for (let i = 0; i < 4; i++) window.__QUORVANEL_IPC__.invoke("never_ends");')
            self.assertEqual(app.invoke("echo_later", {"i": 1, "ms": 0})["ok"], True)
            self.assertEqual(app.close_window(), 0)
            with Program(env={"XDG_RUNTIME_DIR": app.env["XDG_RUNTIME_DIR"]}) as again:
                again.wait_for_page()
                self.assertEqual(again.invoke("plugin:app|version")["value"], "1.0.4")
                self.assertEqual(again.close_window(), 0)


class LifecycleTest(unittest.TestCase):
    def test_closing_the_window_ends_the_program_with_0(self):
        with Program() as app:
            app.wait_for_page()
            self.assertEqual(app.close_window(), 0)

    def test_the_exit_is_recorded_when_the_driver_kills_the_process_it_started(self):
        # The driver does so when its session ends with the last window, which can come before
        # the program has ended; the program then ends on its own.
        with Program() as app:
            app.wait_for_page()
            started = int(subprocess.check_output(
                ["pgrep", "-P", str(app._driver.pid), "-f", "exit_recorder.py"]).split()[0])
            os.kill(started, signal.SIGKILL)
            os.kill(app.program_pid(), signal.SIGTERM)
            self.assertEqual(app.wait_for_exit(), 0)

    def test_a_request_to_end_closes_the_window_and_ends_with_0(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number), Program() as app:
                app.wait_for_page()
                os.kill(app.program_pid(), signal_number)
                self.assertEqual(app.wait_for_exit(), 0)

    def test_replies_for_a_page_that_is_gone_are_dropped(self):
        with Program() as app:
            app.wait_for_page()
            # Calls in flight when the page reloads; their late replies must not reach the new page.
            app.execute(app.LEAVING + """
                for (let i = 0; i < 500; i++)
                    window.__QUORVANEL_IPC__.invoke(i % 2 ? "get_disk_overview" : "plugin:app|version");
                location.reload();
            """)
            app.wait_for_page()
            self.assertEqual(app.invoke("plugin:app|version"), {"ok": True, "value": "1.0.4"})
            self.assertEqual(app.close_window(), 0)

    def test_local_storage_survives_a_restart(self):
        # Written just before the window closes, which is when a write is easiest to lose. A key
        # of its own: the page's update flow writes the update status as soon as it starts.
        home = None
        try:
            for run in range(4):
                app = Program(home=home, keep_home=True)
                with app:
                    home = app.home
                    app.wait_for_page()
                    stored = app.execute("return localStorage.getItem('quorvanel.storage-probe')")
                    self.assertEqual(stored, None if run == 0 else f'{{"run":{run - 1}}}', run)
                    app.execute(f"localStorage.setItem('quorvanel.storage-probe', '{{\"run\":{run}}}')")
                    self.assertEqual(app.close_window(), 0)
        finally:
            if home:
                subprocess.run(["rm", "-rf", home])

    def test_a_second_start_hands_over_and_ends_with_0(self):
        with Program() as app:
            app.wait_for_page()
            started = time.monotonic()
            second = subprocess.run([app.exe], env=app.env, capture_output=True, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertLess(time.monotonic() - started, 30)
            # The running instance is still there and answers.
            self.assertEqual(app.invoke("plugin:app|version")["value"], "1.0.4")
            self.assertEqual(app.close_window(), 0)


if __name__ == "__main__":
    unittest.main()
