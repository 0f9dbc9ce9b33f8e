#!/usr/bin/env python3
"""Drives the Windows build of the host under wine as a classroom would.

Run by scripts/windows-check inside a private network namespace (unshare -n),
with DISPLAY, WINEPREFIX and the wine settings already in the environment:

    windows_host_check.py PROGRAM.exe EDIT_PROBE.exe STOP_PROBE.exe WORK_DIR

The board is this namespace; a tablet is a second namespace joined to it by a
veth pair, and the board's default route goes through that link, so the host
finds 10.201.1.1 as its LAN address. Checks, in order: the hub "/" with its
two QR images, the address the host asked wine's browser to open, the live
view's first frame (a JPEG of the white test display, captured through GDI),
the teacher's approval of the tablet on the devices page, the pages the
tablet asks "/connect" to open (and its refusals), pointer datagrams
from the tablet moving the X pointer, typing (non-ASCII, a key, a
combination) into a wine edit control, uploads stored in the profile's Desktop
folder (replaced whole, opened by wine's shell unless runnable, and not run
when "/connect" names one as a page), the
session's end removing an unfinished upload's temporary file and ending the
host, and the Quit of its notification-area icon ending a second run. Prints
one line a check and exits non-zero on the first failure.
"""
import ctypes
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse

PROGRAM, PROBE, STOP_PROBE, WORK = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
BOARD, TABLET = "10.201.1.1", "10.201.1.2"
NETNS = "qmwin-%d" % os.getpid()
OPENED = os.path.join(WORK, "opened.txt")


def run(*args):
    subprocess.run(args, check=True)


def fail(what):
    print("windows-check: FAILED: " + what, flush=True)
    sys.exit(1)


def passed(what):
    print("windows-check: ok: " + what, flush=True)


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.2)
    return None


def make_lan():
    run("ip", "link", "set", "lo", "up")
    run("ip", "netns", "add", NETNS)
    run("ip", "link", "add", "qmwboard", "type", "veth", "peer", "name", "qmwtablet")
    run("ip", "link", "set", "qmwtablet", "netns", NETNS)
    run("ip", "addr", "add", BOARD + "/24", "dev", "qmwboard")
    run("ip", "link", "set", "qmwboard", "up")
    run("ip", "route", "add", "default", "via", "10.201.1.254", "dev", "qmwboard", "onlink")
    run("ip", "netns", "exec", NETNS, "ip", "link", "set", "lo", "up")
    run("ip", "netns", "exec", NETNS, "ip", "addr", "add", TABLET + "/24", "dev", "qmwtablet")
    run("ip", "netns", "exec", NETNS, "ip", "link", "set", "qmwtablet", "up")


def fake_browser():
    """winebrowser hands a URL to xdg-open: this one records it."""
    tools = os.path.join(WORK, "tools")
    os.makedirs(tools, exist_ok=True)
    opener = os.path.join(tools, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % OPENED)
    os.chmod(opener, 0o755)
    os.environ["PATH"] = tools + ":" + os.environ["PATH"]
    if os.path.exists(OPENED):
        os.remove(OPENED)


def opened():
    try:
        with open(OPENED) as f:
            # winebrowser adds a "/" to a URL without a path.
            return [url.rstrip("/") for url in f.read().split()]
    except FileNotFoundError:
        return []


def request(address, method, target, body=None, headers=None, timeout=10):
    connection = http.client.HTTPConnection(address, 5555, timeout=timeout)
    connection.request(method, target, body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def tablet_request(target):
    """An HTTP GET from the tablet's namespace: the status code."""
    out = subprocess.run(["ip", "netns", "exec", NETNS, "curl", "-s", "-m", "10", "-o", "/dev/null", "-w",
                          "%{http_code}", "http://%s:5555%s" % (BOARD, target)], capture_output=True, text=True)
    return int(out.stdout or "0")


def tablet_datagram(payload):
    code = "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); " \
           "s.sendto(sys.argv[1].encode(), ('%s', 5556))" % BOARD
    run("ip", "netns", "exec", NETNS, sys.executable, "-c", code, payload)


def first_frame(seconds=20):
    """The first JPEG of the live view's multipart stream."""
    connection = socket.create_connection(("127.0.0.1", 5555), timeout=seconds)
    connection.sendall(b"GET /board-stream HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n")
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
        start = data.find(b"\xff\xd8")
        end = data.find(b"\xff\xd9", start + 2) if start >= 0 else -1
        if end >= 0:
            connection.close()
            return data[start:end + 2]
    connection.close()
    return None


def decode_jpeg(jpeg):
    """Width, height and RGB bytes of a JPEG, through the system's libturbojpeg."""
    tj = ctypes.CDLL("libturbojpeg.so.0")
    tj.tjInitDecompress.restype = ctypes.c_void_p
    handle = ctypes.c_void_p(tj.tjInitDecompress())
    width, height, subsampling, colourspace = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    if tj.tjDecompressHeader3(handle, jpeg, ctypes.c_ulong(len(jpeg)), ctypes.byref(width), ctypes.byref(height),
                              ctypes.byref(subsampling), ctypes.byref(colourspace)) != 0:
        fail("the live view's frame is not a JPEG")
    pixels = ctypes.create_string_buffer(width.value * height.value * 3)
    TJPF_RGB = 0
    if tj.tjDecompress2(handle, jpeg, ctypes.c_ulong(len(jpeg)), pixels, width, 0, height, TJPF_RGB, 0) != 0:
        fail("the live view's frame does not decode")
    tj.tjDestroy(handle)
    return width.value, height.value, pixels.raw


def pixel_colour(jpeg, x, y):
    width, height, pixels = decode_jpeg(jpeg)
    at = (y * width + x) * 3
    return pixels[at], pixels[at + 1], pixels[at + 2], width, height


class x_pointer:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            fail("cannot open the test display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def position(self):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        self.x11.XQueryPointer(ctypes.c_void_p(self.display), ctypes.c_ulong(self.root), ctypes.byref(root),
                               ctypes.byref(child), ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx),
                               ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value


def main():
    make_lan()
    fake_browser()
    log = open(os.path.join(WORK, "host.log"), "wb")
    host = subprocess.Popen(["wine", PROGRAM], stdout=log, stderr=subprocess.STDOUT)
    try:
        check(host)
    finally:
        host.kill()
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)


def check(host):
    started = time.monotonic()

    def hub():
        try:
            return request("127.0.0.1", "GET", "/", timeout=2)
        except OSError:
            return None

    answer = wait_until(hub, 60)
    if answer is None:
        fail("the hub did not answer within 60 s (host output in %s/host.log)" % WORK)
    status, page = answer
    if status != 200 or page.count(b"data:image/png;base64,") != 2 or b"http://%s:5555" % BOARD.encode() not in page:
        fail("the hub page: status %d, %d QR images, %d bytes" % (status, page.count(b"data:image/png"), len(page)))
    passed("the hub answers on 127.0.0.1:5555 %.1f s after start, naming http://%s:5555 with two QR images"
           % (time.monotonic() - started, BOARD))

    if not wait_until(lambda: "http://%s:5555" % BOARD in opened(), 15):
        fail("the browser was not asked to open the hub (asked: %s)" % opened())
    passed("wine's browser was asked to open http://%s:5555" % BOARD)

    frame = first_frame()
    if frame is None:
        fail("the live view gave no JPEG frame")
    red, green, blue, width, height = pixel_colour(frame, 640, 360)
    if (width, height) != (1280, 720) or min(red, green, blue) < 250:
        fail("the live view's frame is %dx%d with (%d, %d, %d) at its centre, not the white display"
             % (width, height, red, green, blue))
    passed("the live view's first frame is a 1280x720 JPEG of the white display (%d, %d, %d)" % (red, green, blue))

    second = subprocess.run(["wine", PROGRAM], capture_output=True, timeout=60)
    expected = b"quillmere_host: cannot listen on 0.0.0.0:5555: address in use"
    if second.returncode == 0 or expected not in second.stderr:
        fail("a second copy ended with %d and said %r" % (second.returncode, second.stderr[-300:]))
    if host.poll() is not None or hub() is None:
        fail("the first copy stopped serving when a second one started")
    passed("a second copy names the port in use on stderr and exits with %d; the first keeps serving"
           % second.returncode)

    # Started by the shell as from the Start menu: no console and no stderr.
    subprocess.run(["wine", "start", "/unix", PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    box = subprocess.run(["wine", STOP_PROBE, "message-box"], capture_output=True, timeout=60)
    lines = box.stdout.decode("utf-8", "replace").splitlines()
    if box.returncode != 0 or lines != ["Quillmere Board Host", expected.decode()]:
        fail("a second copy started by the shell showed no message box with its line (%r)" % lines)
    passed("a second copy started by the shell shows its line in a message box")

    if tablet_request("/connect") != 403:
        fail("an unknown tablet's /connect was not refused with 403")
    devices_url = "http://%s:5555/devices" % BOARD
    if not wait_until(lambda: devices_url in opened(), 15):
        fail("the devices page was not brought up (asked: %s)" % opened())
    board_headers = {"Host": BOARD + ":5555"}
    status, page = request(BOARD, "GET", "/devices", headers=board_headers)
    secret = re.search(rb'name="secret" value="([0-9a-f]{64})"', page)
    if status != 200 or secret is None or TABLET.encode() not in page:
        fail("the devices page (status %d) does not list the tablet with a secret" % status)
    form = urllib.parse.urlencode({"secret": secret.group(1).decode(), "address": TABLET, "action": "allow"})
    status, _ = request(BOARD, "POST", "/devices", body=form,
                        headers=dict(board_headers, **{"Origin": "http://%s:5555" % BOARD,
                                                       "Content-Type": "application/x-www-form-urlencoded"}))
    if status != 303:
        fail("tapping Allow got %d" % status)
    passed("the tablet was refused, the devices page came up and the teacher allowed the tablet")

    # Opening the tablet's page: wine's shell hands a web address to
    # winebrowser, which hands it on to the recording xdg-open.
    pages = [("192.168.0.23:8000", "http://192.168.0.23:8000"),
             ("https%3A%2F%2Fexample.org%2Flesson%3Funit%3D4", "https://example.org/lesson?unit=4")]
    for query, url in pages:
        before = opened()
        status = tablet_request("/connect?tablet_ip=" + query)
        if status != 200:
            fail("/connect?tablet_ip=%s got %d" % (query, status))
        if not wait_until(lambda: opened()[len(before):] == [url], 10):
            fail("/connect?tablet_ip=%s had wine's shell open %s, not %s" % (query, opened()[len(before):], url))
    openings = len(opened())
    for target in ["/connect", "/connect?tablet_ip="]:
        status = tablet_request(target)
        if status != 400:
            fail("%s from the tablet got %d, not 400" % (target, status))
    time.sleep(1)
    if len(opened()) != openings:
        fail("a /connect without a page opened %s" % opened()[openings:])
    passed("/connect from the tablet had wine's shell open %s; without a page it got 400 and opened nothing"
           % ", ".join(url for _, url in pages))

    pointer = x_pointer()
    target = (320, 400)  # a quarter across and half down the 1280x800 display
    tablet_datagram("abs_move:0.25:0.5")
    moved = wait_until(lambda: pointer.position() == target, 10)
    if not moved:
        fail("the X pointer is at %s after abs_move:0.25:0.5, not %s" % (pointer.position(), target))
    tablet_datagram("move:7:-3")
    if not wait_until(lambda: pointer.position() == (327, 397), 10):
        fail("the X pointer is at %s after move:7:-3, not (327, 397)" % (pointer.position(),))
    passed("pointer datagrams from the tablet moved the X pointer to %s, then by (7, -3)" % (target,))

    # Typing from the tablet into a wine edit control, which writes its text
    # to a file whenever it changes.
    typed = os.path.join(WORK, "typed.txt")
    if os.path.exists(typed):
        os.remove(typed)
    probe = subprocess.Popen(["wine", PROBE, "Z:" + typed.replace("/", "\\")])
    try:
        if not wait_until(lambda: os.path.exists(typed), 30):
            fail("the edit control did not come up")
        time.sleep(1)  # until it has the keyboard focus
        text = "Hello, \u00dcbung \u2713 \u6570\u5b66 \U0001f600 x"
        for body in [{"text": text}, {"key": "backspace"}, {"hotkeys": ["shift", "a"]}]:
            status = tablet_post_json("/keyboard-action", body)
            if status != 200:
                fail("the keyboard request %s got %d" % (body, status))
        expected = text[:-1] + "A"
        if not wait_until(lambda: read_text(typed) == expected, 15):
            fail("the edit control holds %r, not %r" % (read_text(typed), expected))
    finally:
        probe.kill()
    passed("typing from the tablet reached a wine edit control: %r, a backspace and shift+a" % text)

    # Wine's shell opens a PDF with winebrowser, which hands it to the fake
    # xdg-open as a file URL (wine has no default action for a .txt).
    incoming = incoming_folder()
    name = "lesson \u2713.pdf"
    for round_, content in enumerate([b"%PDF-1.4 first\n", b"%PDF-1.4 second, longer than the first\n"]):
        status, reply = tablet_upload(name, content)
        if status != 200 or b"success" not in reply:
            fail("upload %d of %s got %d %s" % (round_ + 1, name, status, reply))
    stored = os.path.join(incoming, name)
    with open(stored, "rb") as f:
        if f.read() != content:
            fail("%s does not hold the second upload" % stored)
    quoted = urllib.parse.quote(name)
    if not wait_until(lambda: sum(1 for url in opened() if url.endswith(quoted) or url.endswith(name)) == 2, 10):
        fail("the uploads were not both opened (asked: %s)" % opened())
    passed("two uploads of %s from the tablet: stored in the Windows Desktop folder, the second replacing the "
           "first, each opened by wine's shell" % name)
    openings = len(opened())
    status, reply = tablet_upload("tool.exe", b"MZ\x90\x00 not really a program")
    if status != 200 or not os.path.exists(os.path.join(incoming, "tool.exe")):
        fail("the upload of tool.exe got %d %s" % (status, reply))
    status, reply = tablet_upload("notes.txt", b"MZ\x90\x00 a program under another name")
    if status != 200 or not os.path.exists(os.path.join(incoming, "notes.txt")):
        fail("the upload of notes.txt got %d %s" % (status, reply))
    time.sleep(1)
    if len(opened()) != openings:
        fail("a runnable upload was handed on to be opened: %s" % opened()[openings:])
    leftovers = [entry for entry in os.listdir(incoming) if entry.endswith(".part")]
    if leftovers:
        fail("temporary files were left in %s: %s" % (incoming, leftovers))
    hidden = [entry for entry in os.listdir(incoming) if is_hidden(os.path.join(incoming, entry))]
    if hidden:
        fail("stored files are hidden: %s" % hidden)
    passed("tool.exe and a PE file named notes.txt were stored and not opened; no temporary file is left and no "
           "stored file is hidden")
    # A runnable upload is not started by naming its path as a page: the
    # shell would run what "http\..\<path>" names, so only web addresses
    # reach it.
    mark = os.path.join(WORK, "script-ran.txt")
    if os.path.exists(mark):
        os.remove(mark)
    script = ('@echo ran> "Z:%s"\r\n' % mark.replace("/", "\\")).encode()
    status, reply = tablet_upload("lesson.bat", script)
    if status != 200 or not os.path.exists(os.path.join(incoming, "lesson.bat")):
        fail("the upload of lesson.bat got %d %s" % (status, reply))
    path = os.path.relpath(os.path.join(incoming, "lesson.bat"), os.getcwd()).replace("/", "\\")
    for page in ["http\\..\\" + path, "https/../" + path.replace("\\", "/"),
                 "http://../" + path.replace("\\", "/")]:
        status = tablet_request("/connect?tablet_ip=" + urllib.parse.quote(page, safe=""))
        if status != 200:
            fail("/connect naming the stored lesson.bat got %d" % status)
    time.sleep(3)
    if os.path.exists(mark):
        fail("/connect ran the uploaded lesson.bat")
    if len(opened()) != openings:
        fail("/connect naming the stored lesson.bat opened %s" % opened()[openings:])
    passed("/connect naming the stored lesson.bat as http\\..\\%s got 200 and neither ran nor opened it" % path)
    if host.poll() is not None:
        fail("the host ended with %d" % host.returncode)

    # The stop: the session's end removes the temporary file of an upload in
    # flight and ends the host with exit code 1. (Wine keeps a button that
    # SendInput pressed to itself, so the X server cannot show its release.)
    sender = subprocess.Popen(["ip", "netns", "exec", NETNS, sys.executable, "-c", SLOW_UPLOAD, BOARD])
    try:
        if not wait_until(lambda: [e for e in os.listdir(incoming) if e.endswith(".part")], 15):
            fail("the upload in flight made no temporary file")
        subprocess.run(["wine", STOP_PROBE, "end-session"], timeout=60)
        try:
            code = host.wait(15)
        except subprocess.TimeoutExpired:
            fail("the host did not end within 15 s of the session's end")
    finally:
        sender.kill()
    leftovers = [entry for entry in os.listdir(incoming) if entry.endswith(".part")]
    if leftovers:
        fail("the stop left temporary files: %s" % leftovers)
    if code != 1:
        fail("the host ended with %d at the session's end, not 1" % code)
    passed("the session's end removed the temporary file of an upload in flight and ended the host with exit "
           "code 1")

    again = subprocess.Popen(["wine", PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if wait_until(hub, 60) is None:
            fail("the host did not serve again")
        if subprocess.run(["wine", STOP_PROBE, "quit"], timeout=60).returncode != 0:
            fail("the host's notification-area icon has no window")
        try:
            code = again.wait(15)
        except subprocess.TimeoutExpired:
            fail("the host did not end within 15 s of Quit")
    finally:
        again.kill()
    if code != 0:
        fail("the host ended with %d after Quit, not 0" % code)
    passed("Quit in the notification-area icon's menu ended the host with exit code 0")


# Sends the start of a large upload and then waits, so it stays in flight.
# (The form reader takes no one-letter boundary.)
SLOW_UPLOAD = """
import socket, sys, time
body_start = (b"--quillmere-check-boundary\\r\\nContent-Disposition: form-data; name=\\"file\\"; filename=\\"big.bin\\"\\r\\n"
              b"Content-Type: application/octet-stream\\r\\n\\r\\n") + b"x" * 300000
s = socket.create_connection((sys.argv[1], 5555))
s.sendall(b"POST /upload-file HTTP/1.1\\r\\nHost: %s:5555\\r\\nContent-Type: multipart/form-data; boundary=quillmere-check-boundary\\r\\n"
          b"Content-Length: 10000000\\r\\n\\r\\n" % sys.argv[1].encode() + body_start)
time.sleep(60)
"""


def is_hidden(path):
    """Whether wine keeps the Windows hidden attribute for `path` (in an extended attribute)."""
    try:
        return int(os.getxattr(path, "user.DOSATTRIB").split(b"\0")[0], 16) & 0x2 != 0
    except OSError:
        return False


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return None


def tablet_post_json(target, body):
    """POSTs `body` as JSON from the tablet: the status code."""
    out = subprocess.run(["ip", "netns", "exec", NETNS, "curl", "-s", "-m", "20", "-o", "/dev/null", "-w",
                          "%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                          json.dumps(body), "http://%s:5555%s" % (BOARD, target)], capture_output=True, text=True)
    return int(out.stdout or "0")


def incoming_folder():
    """Desktop\\Quillmere_Incoming under the user's profile in the wine prefix."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    profiles = [name for name in os.listdir(users) if name != "Public"]
    if len(profiles) != 1:
        fail("cannot tell the user's profile in %s: %s" % (users, profiles))
    return os.path.join(users, profiles[0], "Desktop", "Quillmere_Incoming")


def tablet_upload(name, content):
    """POSTs `content` as the form's "file" under `name` from the tablet: status and body."""
    path = os.path.join(WORK, "upload.bin")
    with open(path, "wb") as f:
        f.write(content)
    out = subprocess.run(["ip", "netns", "exec", NETNS, "curl", "-s", "-m", "20", "-w", "\n%{http_code}",
                          "-F", "file=@%s;filename=%s" % (path, name), "http://%s:5555/upload-file" % BOARD],
                         capture_output=True)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or b"0"), body


main()
