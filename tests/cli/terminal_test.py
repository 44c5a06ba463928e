#!/usr/bin/env python3
"""The glyphmill command on a terminal: the save dialog typed at through a
pseudo terminal, the progress bar, and Ctrl-C during an export.

Usage: terminal_test.py PATH/TO/glyphmill
"""
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

PROGRAM = None


def write_png(path, width, height, value):
    """A grayscale PNG of one value, written with zlib alone."""
    raw = (b"\0" + bytes([value]) * width) * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1)) +
                chunk(b"IEND", b""))


class Session:
    """glyphmill running on a pseudo terminal."""

    def __init__(self, args, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execv(PROGRAM, [PROGRAM] + args)
        self.output = b""

    def expect(self, text, timeout=10):
        wanted = text.encode()
        deadline = time.time() + timeout
        while wanted not in self.output:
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

    def send(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def wait(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.drain()
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            if time.time() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("the program did not end; it showed %r" % self.output.decode(errors="replace"))
            self.drain(0.05)

    def drain(self, timeout=0):
        while True:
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
        for keys in ["\x1b", "\x15\r", "\x03"]:
            s = self.start()
            s.send(keys)
            s.expect("Cancelled.")
            self.assertEqual(s.wait(), 1, keys)
            self.assertIn(b"nothing was written", s.output)
            self.assertEqual(sorted(os.listdir(self.path("pics"))), ["photo.png"])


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

    def test_ctrl_c_stops_a_parallel_batch(self):
        # The busy workers stop their exports and remove the partial texts;
        # the images not yet handed out are not started.
        names = ["big.png"] + ["big%d.png" % i for i in range(1, 4)]
        for name in names[1:]:
            shutil.copy(os.path.join(self.dir, "big.png"), os.path.join(self.dir, name))
        s = Session(["-j", "2"] + names, self.dir)
        deadline = time.time() + 10
        while not any(f.endswith(".txt") for f in os.listdir(self.dir)):
            self.assertLess(time.time(), deadline, "no export started")
            time.sleep(0.01)
        s.send("\x03")
        self.assertEqual(s.wait(), 130)
        self.assertIn(b": stopped", s.output)
        self.assertIn(b"0 of 4 images exported; not exported: " + " ".join(names).encode(), s.output)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def test_a_second_ctrl_c_ends_the_program(self):
        # Waiting in the dialog, read from a pipe: the first Ctrl-C only asks
        # the export to stop; the second ends the program at once.
        p = subprocess.Popen([PROGRAM, "big.png", "-i"], cwd=self.dir, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        buffer = b""
        while b"File name:" not in buffer:
            chunk = os.read(p.stderr.fileno(), 4096)
            self.assertTrue(chunk, buffer)
            buffer += chunk
        p.send_signal(signal.SIGINT)
        time.sleep(0.2)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=10), -signal.SIGINT)
        p.stdin.close()
        p.stdout.close()
        p.stderr.close()


class ProgressBar(unittest.TestCase):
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
    unittest.main(verbosity=2)
