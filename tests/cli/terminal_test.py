#!/usr/bin/env python3
"""The glyphmill command on a terminal: the save dialog typed at through a
pseudo terminal, the progress bar, and Ctrl-C, SIGTERM, a hangup and a
crashed worker during an export.

Usage: terminal_test.py PATH/TO/glyphmill
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib

PROGRAM = None


def write_png(path, width, height, value, pixel=None):
    """A grayscale PNG of one value, written with zlib alone; with `pixel`
    (x, y) -> (r, g, b), an RGB one of those colours."""
    if pixel:
        raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    else:
        raw = (b"\0" + bytes([value]) * width) * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2 if pixel else 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1)) +
                chunk(b"IEND", b""))


class Session:
    """glyphmill running on a pseudo terminal."""

    def __init__(self, args, cwd, columns=None, away=(), lines=24, env=None):
        """`columns`, `lines`: the terminal's size; `away`: the descriptors
        (1, 2) sent to /dev/null instead, the terminal staying the
        controlling one; `env`: the environment, when not this one's."""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            if columns:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
            for fd in away:
                os.dup2(os.open(os.devnull, os.O_WRONLY), fd)
            if env is None:
                os.execv(PROGRAM, [PROGRAM] + args)
            os.execve(PROGRAM, [PROGRAM] + args, env)
        self.output = b""
        self.seen = 0  # where the next expect looks from

    def expect(self, text, timeout=10):
        """Waits for `text` after what the last expect found, so that a
        prompt drawn again is told from the one before."""
        wanted = text.encode()
        deadline = time.time() + timeout
        while self.output.find(wanted, self.seen) < 0:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("waited for %r; the terminal shows %r" % (text, self.output.decode(errors="replace")))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the program ended before %r; it showed %r" % (text, self.output.decode(errors="replace")))
                self.output += data
        self.seen = self.output.find(wanted, self.seen) + len(wanted)

    def send(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def hang_up(self):
        """Closes the terminal, as closing its window or losing ssh does."""
        os.close(self.fd)
        self.fd = None

    def wait(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.drain()
                if self.fd is not None:
                    os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            if time.time() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("the program did not end; it showed %r" % self.output.decode(errors="replace"))
            if self.fd is None:
                time.sleep(0.05)
            self.drain(0.05)

    def drain(self, timeout=0):
        while self.fd is not None:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                return
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            self.output += data


def workers_of(parent):
    """The processes whose parent is `parent`."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == parent:
            pids.append(int(entry))
    return pids


def wait_for_stop_handlers(pid, timeout=10):
    """Waits until `pid` catches SIGHUP, SIGINT and SIGTERM: from then on a
    stop signal is the program's to answer."""
    wanted = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    deadline = time.time() + timeout
    while True:
        with open("/proc/%d/status" % pid) as f:
            caught = [line for line in f if line.startswith("SigCgt:")]
        if caught and int(caught[0].split()[1], 16) & wanted == wanted:
            return
        if time.time() > deadline:
            raise AssertionError("the program never caught the stop signals")
        time.sleep(0.005)


def ctrl_c_twice_at_once(pid):
    """Two Ctrl-C that the program takes one right after the other, before it
    runs on: one sent to the process, one to its main thread, while it is
    stopped (two sent alike would be one pending signal)."""
    import ctypes
    import platform
    tgkill = {"x86_64": 234, "aarch64": 131, "i686": 270}.get(platform.machine())
    if tgkill is None:
        raise unittest.SkipTest("tgkill's number on %s is not known here" % platform.machine())
    libc = ctypes.CDLL(None, use_errno=True)
    os.kill(pid, signal.SIGSTOP)
    os.kill(pid, signal.SIGINT)
    if libc.syscall(tgkill, pid, pid, signal.SIGINT) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")
    os.kill(pid, signal.SIGCONT)


def open_files(pid):
    files = []
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            files.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
    except OSError:
        pass
    return files


class SaveDialog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphmill-pty-")
        os.mkdir(os.path.join(self.dir, "pics"))
        write_png(os.path.join(self.dir, "pics", "photo.png"), 3, 2, 255)
        self.expected = b"   \n   \n"

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self):
        s = Session(["pics/photo.png", "-i"], self.dir)
        s.expect("Folder:    " + self.path("pics"))
        s.expect("Glyphmill (*.txt)")
        s.expect("File name: photo")
        return s

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def test_enter_accepts_the_proposed_name(self):
        s = self.start()
        s.send("\r")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.read("pics", "photo.txt"), self.expected)

    def test_typed_name_gets_the_default_extension(self):
        s = self.start()
        s.send("\x15art\r")  # Ctrl-U clears the box
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.read("pics", "art.txt"), self.expected)

    def test_typed_name_with_extension_is_kept(self):
        s = self.start()
        s.send("\x7f\x7f\x7f\x7f\x7fnotes.txt\r")  # backspace over "photo"
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.read("pics", "notes.txt"), self.expected)

    def test_a_missing_folder_asks_again(self):
        s = self.start()
        s.send("\x15nowhere/art\r")
        s.expect("The folder " + self.path("pics", "nowhere") + " does not exist.")
        s.expect("File name: nowhere/art")
        s.send("\x15../art\r")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.read("art.txt"), self.expected)
        self.assertFalse(os.path.exists(self.path("pics", "nowhere")))

    def test_an_existing_file_is_replaced_only_after_yes(self):
        with open(self.path("pics", "photo.txt"), "wb") as f:
            f.write(b"old")
        s = self.start()
        s.send("\r")
        s.expect("photo.txt already exists. Replace it? [y/N] ")
        s.send("n\r")
        s.expect("File name: photo")
        self.assertEqual(self.read("pics", "photo.txt"), b"old")
        s.send("\r")
        s.expect("Replace it? [y/N] ")
        s.send("y\r")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.read("pics", "photo.txt"), self.expected)

    def test_the_input_image_is_refused_and_asked_again(self):
        original = self.read("pics", "photo.png")
        s = self.start()
        s.send("\x15photo.png\r")
        s.expect(self.path("pics", "photo.png") + " is an input image; type another name.")
        s.expect("File name: photo.png")
        s.send("\x15art\r")
        self.assertEqual(s.wait(), 0)
        self.assertNotIn(b"Replace it?", s.output)
        self.assertEqual(self.read("pics", "photo.png"), original)
        self.assertEqual(self.read("pics", "art.txt"), self.expected)

    def test_escape_or_an_empty_name_cancels(self):
        for keys in ["\x1b", "\x15\r"]:
            s = self.start()
            s.send(keys)
            s.expect("Cancelled.")
            self.assertEqual(s.wait(), 1, keys)
            self.assertIn(b"nothing was written", s.output)
            self.assertEqual(sorted(os.listdir(self.path("pics"))), ["photo.png"])

    def test_ctrl_c_in_the_dialog_stops_the_run(self):
        # In the file name of the first image of a batch, and in the question
        # whether to replace: no further dialog opens, status 130.
        write_png(self.path("pics", "other.png"), 2, 2, 0)
        with open(self.path("pics", "photo.txt"), "wb") as f:
            f.write(b"old")
        for args, steps in [(["pics/photo.png", "pics/other.png", "-i"], [("File name: photo", "\x03")]),
                            (["pics/photo.png", "-i"], [("File name: photo", "\r"), ("Replace it? [y/N] ", "y\x03")])]:
            s = Session(args, self.dir)
            for prompt, keys in steps:
                s.expect(prompt)
                s.send(keys)
            s.expect("Stopped.")
            self.assertEqual(s.wait(), 130, args)
            self.assertIn(b"pics/photo.png: stopped in the save dialog; nothing was written", s.output)
            self.assertNotIn(b"File name: other", s.output)
            self.assertEqual(sorted(os.listdir(self.path("pics"))), ["other.png", "photo.png", "photo.txt"])
            self.assertEqual(self.read("pics", "photo.txt"), b"old")


    def test_sigterm_and_sighup_in_the_dialog_stop_the_run(self):
        # At the file name and at the question whether to replace, on a
        # terminal and from a pipe: the wait ends at once, nothing is
        # written, and the status is 128 + the signal.
        with open(self.path("pics", "photo.txt"), "wb") as f:
            f.write(b"old")
        for sig, at_replace, piped in [(signal.SIGTERM, False, False), (signal.SIGHUP, False, False),
                                       (signal.SIGTERM, True, False), (signal.SIGTERM, False, True),
                                       (signal.SIGINT, False, True)]:
            case = (sig, at_replace, piped)
            if piped:
                p = subprocess.Popen([PROGRAM, "pics/photo.png", "-i"], cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                shown = b""
                while b"File name:" not in shown:
                    chunk = os.read(p.stderr.fileno(), 4096)
                    self.assertTrue(chunk, shown)
                    shown += chunk
                p.send_signal(sig)
                # Standard input stays open: its end would cancel the dialog.
                status = p.wait(timeout=10)
                shown += p.stderr.read()
                for stream in (p.stdin, p.stdout, p.stderr):
                    stream.close()
            else:
                s = self.start()
                if at_replace:
                    s.send("\r")
                    s.expect("Replace it? [y/N] ")
                os.kill(s.pid, sig)
                status, shown = s.wait(timeout=10), s.output
            self.assertEqual(status, 128 + sig, case)
            self.assertIn(b"Stopped.", shown, case)
            self.assertIn(b"pics/photo.png: stopped in the save dialog; nothing was written", shown, case)
            self.assertEqual(sorted(os.listdir(self.path("pics"))), ["photo.png", "photo.txt"], case)
            self.assertEqual(self.read("pics", "photo.txt"), b"old", case)


class Interrupt(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphmill-pty-")
        write_png(os.path.join(self.dir, "big.png"), 8000, 8000, 128)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_ctrl_c_stops_the_export_and_removes_the_partial_text(self):
        s = Session(["big.png"], self.dir)
        s.expect("rows/s")  # the progress bar: the export is under way
        os.kill(s.pid, signal.SIGSTOP)
        os.kill(s.pid, signal.SIGINT)
        os.kill(s.pid, signal.SIGCONT)
        self.assertEqual(s.wait(), 130)
        self.assertIn(b"big.png: stopped", s.output)
        self.assertEqual(os.listdir(self.dir), ["big.png"])

    def old_text(self):
        path = os.path.join(self.dir, "big.txt")
        with open(path, "wb") as f:
            f.write(b"the text of an earlier export\n" * 1000)
        with open(path, "rb") as f:
            return f.read()

    def test_a_stopped_re_export_keeps_the_old_text_whole(self):
        # Ctrl-C, Ctrl-C twice (the program ends at once and removes the
        # unfinished text itself), and SIGTERM after Ctrl-C: the earlier text
        # stays as it was, and nothing is left beside it.
        def ctrl_c(pid):
            os.kill(pid, signal.SIGSTOP)
            os.kill(pid, signal.SIGINT)
            os.kill(pid, signal.SIGCONT)

        def ctrl_c_twice(pid):
            ctrl_c(pid)
            os.kill(pid, signal.SIGINT)

        def ctrl_c_then_sigterm(pid):
            ctrl_c(pid)
            os.kill(pid, signal.SIGTERM)

        # Only the host's thread takes stop signals, so the first sent is the
        # first taken: SIGTERM after Ctrl-C still ends with Ctrl-C's status.
        for stop, statuses in [(ctrl_c, [130]), (ctrl_c_twice, [130, -signal.SIGINT]),
                               (ctrl_c_then_sigterm, [130])]:
            old = self.old_text()
            s = Session(["big.png", "--force"], self.dir)
            s.expect("rows/s")
            stop(s.pid)
            self.assertIn(s.wait(), statuses, stop.__name__)
            self.assertEqual(sorted(os.listdir(self.dir)), ["big.png", "big.txt"], stop.__name__)
            with open(os.path.join(self.dir, "big.txt"), "rb") as f:
                self.assertEqual(f.read(), old, stop.__name__)

    def wait_for_file(self, folder, timeout=10):
        # The module writes its text to a temporary file beside the target.
        deadline = time.time() + timeout
        while True:
            for root, _, files in os.walk(folder):
                if any(f.endswith(".tmp") for f in files):
                    return
            self.assertLess(time.time(), deadline, "no export started")
            time.sleep(0.001)

    def copies(self, count):
        names = ["big.png"] + ["big%d.png" % i for i in range(1, count)]
        for name in names[1:]:
            shutil.copy(os.path.join(self.dir, "big.png"), os.path.join(self.dir, name))
        return names

    def test_sigterm_and_sighup_stop_the_export_and_remove_the_partial_text(self):
        # Without terminal: the signal stops the export as Ctrl-C does, and
        # the status is 128 + the signal. With -o - the private folder goes.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        for sig, args in [(signal.SIGTERM, ["-o", "big.txt"]), (signal.SIGHUP, ["-o", "-"]),
                          (signal.SIGTERM, ["-o", "-"]), (signal.SIGTERM, ["--force"])]:
            old = self.old_text() if args == ["--force"] else None
            p = subprocess.Popen([PROGRAM, "big.png"] + args, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.wait_for_file(self.dir)
            p.send_signal(signal.SIGSTOP)
            p.send_signal(sig)
            p.send_signal(signal.SIGCONT)
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 128 + sig, (args, err))
            self.assertIn(b"big.png: stopped", err)
            # With -o -, the lines sent before the stop stay on standard
            # output, whole; else nothing is there.
            self.assertEqual(out, out[:8001] * (len(out) // 8001), args)
            self.assertTrue(out == b"" or (args == ["-o", "-"] and len(out[:8001]) == 8001 and
                                           out[:8001].endswith(b"\n") and b"\n" not in out[:8000]), args)
            self.assertEqual(sorted(os.listdir(self.dir)), ["big.png"] + (["big.txt"] if old else []) + ["tmp"], args)
            self.assertEqual(os.listdir(tmp), [], args)
            if old:
                with open(os.path.join(self.dir, "big.txt"), "rb") as f:
                    self.assertEqual(f.read(), old)
                os.remove(os.path.join(self.dir, "big.txt"))

    def test_a_stop_after_the_text_is_in_place_stops_nothing(self):
        # The text appears at its name only when it is whole; a SIGTERM from
        # then on finds the export finished, and the status is 0.
        p = subprocess.Popen([PROGRAM, "big.png"], cwd=self.dir, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        target = os.path.join(self.dir, "big.txt")
        deadline = time.time() + 30
        while not os.path.exists(target):
            self.assertLess(time.time(), deadline, "big.txt never appeared")
            time.sleep(0.0005)
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(os.path.getsize(target), 8001 * 8000)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.png", "big.txt"])

    def test_a_hangup_ignored_from_the_start_stays_ignored(self):
        # As nohup starts a program: the export goes on to its end.
        p = subprocess.Popen([PROGRAM, "big.png"], cwd=self.dir, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.wait_for_file(self.dir)
        p.send_signal(signal.SIGHUP)
        _, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "big.txt")), 8001 * 8000)

    def test_an_interrupt_ignored_from_the_start_stays_ignored(self):
        # As a script's background job starts a program (trap '' INT, or &
        # in a shell without job control): Ctrl-C reaches the whole process
        # group, and the export goes on to its end, in the workers of a
        # parallel batch as well.
        names = self.copies(2)

        def started_as_a_background_job():
            os.setpgrp()
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        for args in (["big.png"], ["-j", "2"] + names):
            p = subprocess.Popen([PROGRAM] + args, cwd=self.dir, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 preexec_fn=started_as_a_background_job)
            self.wait_for_file(self.dir)
            os.killpg(p.pid, signal.SIGINT)
            os.killpg(p.pid, signal.SIGINT)
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, (args, err))
            for name in names if "-j" in args else ["big.png"]:
                text = os.path.join(self.dir, name[:-4] + ".txt")
                self.assertEqual(os.path.getsize(text), 8001 * 8000, (args, name))
                os.remove(text)

    def test_closing_the_terminal_stops_the_export_and_removes_the_partial_text(self):
        s = Session(["big.png"], self.dir)
        s.expect("rows/s")
        os.kill(s.pid, signal.SIGSTOP)
        s.hang_up()
        os.kill(s.pid, signal.SIGCONT)
        self.assertEqual(s.wait(), 128 + signal.SIGHUP)
        self.assertEqual(os.listdir(self.dir), ["big.png"])

    def test_a_stop_ends_a_parallel_batch(self):
        # Ctrl-C reaches the whole process group, SIGTERM the parent alone;
        # either way the busy workers stop their exports and remove the
        # partial texts, the images not yet handed out are not started, and
        # the parent waits for its workers.
        names = self.copies(4)
        for stop, status in [(lambda s: s.send("\x03"), 130), (lambda s: os.kill(s.pid, signal.SIGTERM), 143)]:
            s = Session(["-j", "2"] + names, self.dir)
            self.wait_for_file(self.dir)
            stop(s)
            self.assertEqual(s.wait(), status)
            self.assertIn(b": stopped", s.output)
            self.assertIn(b"0 of 4 images exported; not exported: " + " ".join(names).encode(), s.output)
            self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))
            time.sleep(0.5)  # a worker left running would write on
            self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def test_a_killed_worker_costs_its_image_and_its_unfinished_text(self):
        # A re-export onto an earlier text: the parent removes the dead
        # worker's temporary file, and the earlier text stays whole.
        names = self.copies(3)
        old = self.old_text()
        p = subprocess.Popen([PROGRAM, "-j", "2", "--force"] + names, cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        unfinished = os.path.realpath(os.path.join(self.dir, "big.txt")) + ".glyphmill-"
        worker = None
        deadline = time.time() + 10
        while worker is None:
            self.assertLess(time.time(), deadline, "no worker wrote big.txt's temporary file")
            for pid in workers_of(p.pid):
                if any(f.startswith(unfinished) for f in open_files(pid)):
                    worker = pid
        os.kill(worker, signal.SIGSTOP)
        os.kill(worker, signal.SIGKILL)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1, err)
        self.assertIn(("glyphmill: big.png: the export process ended with signal 9 (Killed); "
                       "its unfinished text big.txt.glyphmill-%d.tmp was removed; the other images go on" % worker)
                      .encode(), err)
        self.assertIn(b"2 of 3 images exported; not exported: big.png", err)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names + ["big.txt", "big1.txt", "big2.txt"]))
        with open(os.path.join(self.dir, "big.txt"), "rb") as f:
            self.assertEqual(f.read(), old)

    def test_a_second_ctrl_c_ends_the_program(self):
        # Ctrl-C twice while the text goes to standard output: the second
        # ends the program at once, or the first has stopped the export
        # already; either way the private folder is gone.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        p = subprocess.Popen([PROGRAM, "big.png", "-o", "-"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.read(p.stdout.fileno(), 1)  # under way
        os.kill(p.pid, signal.SIGSTOP)
        os.kill(p.pid, signal.SIGINT)
        os.kill(p.pid, signal.SIGCONT)
        os.kill(p.pid, signal.SIGINT)
        p.stdout.read()
        self.assertIn(p.wait(timeout=10), [130, -signal.SIGINT])
        self.assertEqual(os.listdir(tmp), [])


class WaitForInput(unittest.TestCase):
    """An image awaited on a pipe or a FIFO, and its copy in TMPDIR."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphmill-pty-")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        write_png(os.path.join(self.dir, "small.png"), 40, 30, 77)
        with open(os.path.join(self.dir, "small.png"), "rb") as f:
            self.small = f.read()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def start(self, args, stdin=subprocess.DEVNULL):
        return subprocess.Popen([PROGRAM] + args, cwd=self.dir, env=self.env, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def end(self, p, timeout=5):
        """The status and standard error of `p`, which must end within
        `timeout` with its standard input still open."""
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise AssertionError("still waiting %d s after the stop" % timeout)
        finally:
            err = p.stderr.read()
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        return p.returncode, err

    def wait_for_the_wait(self, p, timeout=10):
        """Waits until `p` waits for its image: its copy has been begun, or
        it is held in opening a FIFO that no one writes."""
        wait_for_stop_handlers(p.pid)
        deadline = time.time() + timeout
        while not os.listdir(self.tmp):
            with open("/proc/%d/wchan" % p.pid) as f:
                if f.read() == "wait_for_partner":
                    return
            self.assertLess(time.time(), deadline, "the program never waited for its image")
            time.sleep(0.005)

    def test_a_stop_ends_a_wait_for_an_image_on_a_pipe_or_a_fifo(self):
        # A FIFO no one has opened for writing yet, and a pipe whose writer
        # sent half an image and keeps it open: each stop signal ends the
        # wait at once, with its status; nothing is written or left.
        os.mkfifo(os.path.join(self.dir, "fifo"))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for source in ("fifo", "pipe"):
                case = (sig, source)
                if source == "fifo":
                    p = self.start(["fifo", "-o", "out.txt"])
                else:
                    p = self.start(["-", "-o", "out.txt"], stdin=subprocess.PIPE)
                    p.stdin.write(self.small[:len(self.small) // 2])
                    p.stdin.flush()
                self.wait_for_the_wait(p)
                p.send_signal(sig)
                status, err = self.end(p)
                self.assertEqual(status, 128 + sig, (case, err))
                self.assertIn(b"%s: stopped; nothing was written" % (b"fifo" if source == "fifo" else b"-"), err, case)
                self.assertEqual(sorted(os.listdir(self.dir)), ["fifo", "small.png", "tmp"], case)
                self.assertEqual(os.listdir(self.tmp), [], case)

    def test_a_second_ctrl_c_during_an_export_from_standard_input_removes_the_copy(self):
        write_png(os.path.join(self.dir, "big.png"), 8000, 8000, 128)
        with open(os.path.join(self.dir, "big.png"), "rb") as f:
            big = f.read()
        p = self.start(["-", "-o", "out.txt"], stdin=subprocess.PIPE)
        p.stdin.write(big)
        p.stdin.close()
        # Under way: the module has written rows into its temporary file.
        def written():
            for name in os.listdir(self.dir):
                try:
                    if name.endswith(".tmp") and os.path.getsize(os.path.join(self.dir, name)) > 0:
                        return True
                except OSError:
                    pass
            return False

        deadline = time.time() + 10
        while not written():
            self.assertLess(time.time(), deadline, "no export started")
            time.sleep(0.001)
        ctrl_c_twice_at_once(p.pid)
        status, _ = self.end(p, timeout=10)
        self.assertEqual(status, -signal.SIGINT)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.png", "small.png", "tmp"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_copy_a_killed_run_left_goes_with_the_next_run_that_reads_standard_input(self):
        # The copy carries its run's process id; runs that do not read
        # standard input leave it, the next one that does removes it.
        p = self.start(["-", "-o", "out.txt"], stdin=subprocess.PIPE)
        p.stdin.write(self.small[:len(self.small) // 2])
        p.stdin.flush()
        self.wait_for_the_wait(p)
        p.kill()
        self.end(p)
        left = os.listdir(self.tmp)
        self.assertEqual(len(left), 1)
        self.assertRegex(left[0], r"^glyphmill-input-%d-[A-Za-z0-9]{6}$" % p.pid)
        for args in (["small.png", "-o", "a.txt"], ["small.png", "-o", "-"]):
            r = subprocess.run([PROGRAM] + args, cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(self.tmp), left, args)
        r = subprocess.run([PROGRAM, "-", "-o", "b.txt"], cwd=self.dir, env=self.env, input=self.small,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(self.tmp), [])


class StandardOutput(unittest.TestCase):
    """-o -: the text streamed through the private folder in TMPDIR."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphmill-pty-")
        write_png(os.path.join(self.dir, "big.png"), 8000, 8000, 128)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def tearDown(self):
        subprocess.run(["umount", self.tmp], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir)

    def assertWholeLines(self, out, width=8000):
        line = out[:width + 1]
        self.assertTrue(out, "nothing was sent")
        self.assertTrue(line.endswith(b"\n") and len(line) == width + 1, line[:80])
        self.assertEqual(out, line * (len(out) // len(line)))

    def test_a_closed_pipe_ends_quietly_with_141(self):
        # As a shell reports it, for one image and for the first of a batch;
        # no message, and the private folder is gone.
        shutil.copy(os.path.join(self.dir, "big.png"), os.path.join(self.dir, "big2.png"))
        for images in ["big.png", "big.png big2.png"]:
            r = subprocess.run(["bash", "-c", 'set -o pipefail; "$0" %s -o - | head -c 100 > /dev/null' % images,
                                PROGRAM], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True)
            self.assertEqual(r.returncode, 141, (images, r.stderr))
            self.assertEqual(r.stderr, b"", images)
            self.assertEqual(os.listdir(self.tmp), [], images)

    def test_every_kind_of_standard_output_gets_the_text_of_o_file(self):
        # A pipe, a file, a file opened to append, a socket and a device each
        # take the text their own way (spliced, copied in the kernel, copied
        # through the program): every byte arrives, in order, as -o FILE
        # writes it.
        width, height = 3000, 1500
        raw = b"".join(b"\0" + bytes((x * 7 + y * 13) % 256 for x in range(width)) for y in range(height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(os.path.join(self.dir, "varied.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
        run = [PROGRAM, "varied.png", "-q", "-f", "-o"]
        subprocess.run(run + ["reference.txt"], cwd=self.dir, env=self.env, check=True)
        with open(os.path.join(self.dir, "reference.txt"), "rb") as f:
            reference = f.read()
        self.assertEqual(len(reference), height * (width + 1))

        def into_file(mode, before):
            path = os.path.join(self.dir, "stdout.txt")
            with open(path, "wb") as f:
                f.write(before)
            with open(path, mode) as f:
                status = subprocess.run(run + ["-"], cwd=self.dir, env=self.env, stdout=f).returncode
            with open(path, "rb") as f:
                return status, f.read()[len(before):]

        def into_socket():
            import socket
            import threading
            ours, theirs = socket.socketpair()
            received = []
            reader = threading.Thread(target=lambda: received.extend(iter(lambda: ours.recv(1 << 16), b"")))
            reader.start()
            status = subprocess.run(run + ["-"], cwd=self.dir, env=self.env, stdout=theirs).returncode
            theirs.close()
            reader.join()
            ours.close()
            return status, b"".join(received)

        def into_pipe():
            r = subprocess.run(run + ["-"], cwd=self.dir, env=self.env, stdout=subprocess.PIPE)
            return r.returncode, r.stdout

        for kind, send in [("pipe", into_pipe), ("file", lambda: into_file("wb", b"")),
                           ("file opened to append", lambda: into_file("ab", b"kept\n")), ("socket", into_socket)]:
            status, text = send()
            self.assertEqual(status, 0, kind)
            self.assertTrue(text == reference, "%s: %d bytes, not the %d of -o FILE" % (kind, len(text), len(reference)))
            self.assertEqual(os.listdir(self.tmp), [], kind)
        with open(os.devnull, "wb") as null:
            self.assertEqual(subprocess.run(run + ["-"], cwd=self.dir, env=self.env, stdout=null).returncode, 0)

    def pipe_is_full(self, fd):
        import fcntl
        import termios
        size = fcntl.fcntl(fd, 1032)  # F_GETPIPE_SZ
        waiting = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        return waiting >= size

    def test_a_stop_ends_a_wait_for_a_reader_that_takes_nothing(self):
        # Standard output full and not read: SIGTERM and SIGHUP end the run
        # all the same; the lines sent stay, cut where the stop found them.
        for sig in [signal.SIGTERM, signal.SIGHUP]:
            p = subprocess.Popen([PROGRAM, "big.png", "-o", "-"], cwd=self.dir, env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.time() + 10
            while not self.pipe_is_full(p.stdout.fileno()):
                self.assertLess(time.time(), deadline, "standard output never filled")
                time.sleep(0.01)
            time.sleep(0.1)
            p.send_signal(sig)
            out, err = p.communicate(timeout=10)
            self.assertEqual(p.returncode, 128 + sig, err)
            self.assertIn(b"big.png: stopped; the first ", err)
            self.assertIn(b" lines are on standard output", err)
            self.assertGreater(len(out), 8000)
            self.assertEqual(os.listdir(self.tmp), [])

    def test_a_failed_export_leaves_the_lines_sent(self):
        # An image damaged past its first rows: the rows read went out, the
        # status is 1, and the message says how many lines there are.
        with open(os.path.join(self.dir, "big.png"), "rb") as f:
            data = f.read()
        cut = os.path.join(self.dir, "cut.png")
        with open(cut, "wb") as f:
            f.write(data[:len(data) * 2 // 3])
        r = subprocess.run([PROGRAM, "cut.png", "-o", "-"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertWholeLines(r.stdout)
        lines = len(r.stdout) // 8001
        self.assertIn(("the first %d lines are on standard output" % lines).encode(), r.stderr)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_small_tmpdir_takes_a_large_text_and_a_full_one_is_named(self):
        # 64 MB of text through a 4 MB folder; a folder with no room left is
        # named as the one that filled up.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.tmp],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mounting a small tmpfs needs root")
        r = subprocess.run([PROGRAM, "big.png", "-o", "-"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 8001 * 8000)
        self.assertEqual(os.listdir(self.tmp), [])
        with open(os.path.join(self.tmp, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        r = subprocess.run([PROGRAM, "big.png", "-o", "-"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(("big.png: %s is full (the text passes through a private folder in %s" %
                       (self.tmp, self.tmp)).encode(), r.stderr)
        self.assertEqual(os.listdir(self.tmp), ["filler"])


class FitToTheTerminal(unittest.TestCase):
    """--fit takes the terminal's width from standard output, else standard
    error, else /dev/tty."""

    def test_fit_takes_the_width_of_the_terminal_it_finds(self):
        d = tempfile.mkdtemp(prefix="glyphmill-pty-")
        try:
            write_png(os.path.join(d, "wide.png"), 400, 300, 100)
            # 50 columns: 50 pixels, rows = 50 x 300 / (400 x 2), rounded.
            want = 19
            for away, out in (((), "-"), ((1,), "out.txt"), ((1, 2), "out.txt")):
                s = Session(["-q", "-f", "wide.png", "--fit", "-o", out], d, columns=50, away=away)
                self.assertEqual(s.wait(), 0, s.output)
                if out == "-":
                    lines = s.output.split(b"\r\n")[:-1]
                else:
                    with open(os.path.join(d, out), "rb") as f:
                        lines = f.read().split(b"\n")[:-1]
                self.assertEqual(len(lines), want, (away, out))
                self.assertEqual({len(line) for line in lines}, {50}, (away, out))
        finally:
            shutil.rmtree(d)


def plain_environment(**names):
    """This environment without what would choose a size or a colour depth,
    with `names` added."""
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES", "COLORTERM", "NO_COLOR")}
    env.update(names)
    return env


def shown_lines(output):
    """The lines a program wrote on the terminal (which ends them in CR LF)."""
    return output.split(b"\r\n")[:-1]


class ViewerOnATerminal(unittest.TestCase):
    """--fit without -o shows the picture as large as the terminal takes it,
    and --color colours it there."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="glyphmill-pty-")
        write_png(self.path("land.png"), 400, 300, 0, lambda x, y: (x * 255 // 399, y * 255 // 299, 128))
        write_png(self.path("port.png"), 300, 400, 0, lambda x, y: (200, x * 255 // 299, y * 255 // 399))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def show(self, args, columns, lines, **env):
        s = Session(args, self.dir, columns=columns, lines=lines, env=plain_environment(**env))
        self.assertEqual(s.wait(), 0, s.output)
        return s.output

    def test_a_landscape_and_a_portrait_photo_fill_the_terminal(self):
        # The box is the columns and the lines less one. Landscape 400 x 300:
        # as wide as the box, rows 300 C / (400 x 2), would pass the lines, so
        # the lines less one, and the width 400 x 2 rows / 300. Portrait
        # 300 x 400 likewise: rows first.
        cases = {(120, 40): {"land.png": (104, 39), "port.png": (59, 39)},
                 (80, 24): {"land.png": (61, 23), "port.png": (35, 23)}}
        for (columns, lines), images in cases.items():
            for image, (width, rows) in images.items():
                shown = shown_lines(self.show(["-q", image, "--fit"], columns, lines))
                self.assertEqual(len(shown), rows, (columns, lines, image))
                self.assertEqual({len(line) for line in shown}, {width}, (columns, lines, image))
                self.assertLessEqual(len(shown), lines - 1)
        self.assertEqual(sorted(os.listdir(self.dir)), ["land.png", "port.png"])

    def test_several_images_one_after_another_with_the_flag_before_them(self):
        # No progress bar drawn into the pictures; the batch's summary after them.
        shown = shown_lines(self.show(["--fit", "land.png", "port.png"], 80, 24))
        self.assertEqual(shown[-1], b"glyphmill: 2 of 2 images exported")
        shown = shown[:-1]
        self.assertEqual(len(shown), 23 + 23)
        self.assertEqual({len(line) for line in shown[:23]}, {61})
        self.assertEqual({len(line) for line in shown[23:]}, {35})

    def test_colour_follows_the_terminal_and_no_color(self):
        plain = self.show(["-q", "port.png", "--fit"], 80, 24)
        self.assertNotIn(b"\x1b[", plain)
        for env, escape in (({"COLORTERM": "truecolor"}, b"\x1b[38;2;"), ({}, b"\x1b[38;5;"),
                            ({"NO_COLOR": ""}, b"\x1b[38;5;"), ({"NO_COLOR": "1"}, None),
                            ({"NO_COLOR": "1", "COLORTERM": "truecolor"}, None)):
            coloured = self.show(["-q", "port.png", "--fit", "--color"], 80, 24, **env)
            if escape is None:
                self.assertEqual(coloured, plain, env)
                continue
            self.assertIn(escape, coloured, env)
            self.assertIn(b"\x1b[0m\r\n", coloured, env)
            stripped = re.sub(rb"\x1b\[[0-9;]*m", b"", coloured)
            self.assertEqual(stripped, plain, env)

    def test_a_folder_that_takes_no_files_points_to_standard_output(self):
        os.mkdir(self.path("ro"))
        shutil.copy(self.path("land.png"), self.path("ro", "land.png"))
        if os.geteuid() != 0:
            os.chmod(self.path("ro"), 0o555)
            command = [PROGRAM, "ro/land.png"]
        elif shutil.which("unshare") and subprocess.run(
                ["unshare", "-m", "mount", "--bind", "-o", "ro", self.path("ro"), self.path("ro")],
                stderr=subprocess.DEVNULL).returncode == 0:
            command = ["unshare", "-m", "sh", "-c", 'mount --bind -o ro ro ro && exec "$0" ro/land.png', PROGRAM]
        else:
            self.skipTest("a folder root cannot write in needs a read-only mount")
        try:
            r = subprocess.run(command, cwd=self.dir, capture_output=True, stdin=subprocess.DEVNULL)
        finally:
            os.chmod(self.path("ro"), 0o755)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"ro/land.png: ro/land.txt could not be replaced or created: ", r.stderr)
        self.assertIn(b"; -o - shows the picture on standard output instead", r.stderr)
        self.assertEqual(os.listdir(self.path("ro")), ["land.png"])


class ProgressBar(unittest.TestCase):
    def test_a_batch_shows_which_image_and_a_parallel_one_an_overall_bar(self):
        d = tempfile.mkdtemp(prefix="glyphmill-pty-")
        try:
            names = ["a.png", "b.png", "c.png"]
            for name in names:
                write_png(os.path.join(d, name), 400, 300, 100)
            s = Session(names, d)
            s.expect("(image 3 of 3)")
            self.assertEqual(s.wait(), 0)
            self.assertIn(b"a.png (image 1 of 3)", s.output)
            for name in names:
                os.remove(os.path.join(d, name[0] + ".txt"))
            # With -j the workers' lines come above one bar for the batch.
            s = Session(["-j", "2"] + names, d)
            s.expect("/3 images")
            self.assertEqual(s.wait(), 0)
            for name in names:
                self.assertIn(("%s -> %s.txt (300 lines)\r\n" % (name, name[0])).encode(), s.output)
            self.assertIn(b"images [", s.output)
        finally:
            shutil.rmtree(d)

    def test_the_bar_shows_rows_rate_and_time_left_and_is_erased(self):
        d = tempfile.mkdtemp(prefix="glyphmill-pty-")
        try:
            write_png(os.path.join(d, "big.png"), 4000, 3000, 200)
            s = Session(["big.png"], d)
            s.expect("/3000 rows")
            s.expect(" left")
            self.assertEqual(s.wait(), 0)
            self.assertIn(b"\r\x1b[K", s.output)
            self.assertTrue(s.output.rstrip().endswith(b"big.png -> big.txt (3000 lines)"), s.output[-200:])
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    signal.signal(signal.SIGHUP, signal.SIG_DFL)  # for the programs started, even under nohup
    unittest.main(verbosity=2)
