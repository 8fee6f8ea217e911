#!/usr/bin/env python3
"""Dictation end to end on a real X server.

A private Xvfb with a tray host and a compositor, a private PulseAudio whose null source paces an
ALSA `file` plugin that plays spoken English into the default capture device, a loopback back end,
a Qt text field with the keyboard focus and the program itself. The right Alt key is held with
XTest for the length of the speech; the text must arrive in the field, the clipboard must be put
back, and the back end must have received the recording.

Rounds: plain dictation; auto-Enter on (Return reaches the field); back end down ("Aufnahme
verloren", nothing pasted) followed by a dictation that works again; with --server, a dictation
through a real talvona-server with its offline engine, speech from flite, the recognised words in the
field; then the same streamed live over that server's own realtime WebSocket; and a Wayland session:
a headless sway whose key bindings call `talvona ptt press|release`, a native GTK 3 field, the text
pasted through the virtual keyboard and the clipboard put back.

    run_e2e.py --talvona PATH --textfield PATH [--server PATH]   the whole test
    run_e2e.py --textfield PATH --environment-only    only the stage (diagnoses the machine)
"""
import argparse
import ctypes
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backend as backend_mod  # noqa: E402

SPOKEN = "The quick brown fox jumps over the lazy dog near the river bank."
# Spoken by flite for the round through the real server's offline recogniser.
FLITE_SPOKEN = "please call me back when you have read the new report"
CLIPBOARD_BEFORE = "vorher auf der Zwischenablage: Äpfel 🍎 und Birnen"
KEYCODE_ALT_R = 108
T0 = time.monotonic()


def say(msg):
    print(f"[e2e {time.monotonic() - T0:6.1f}s] {msg}", flush=True)


class Failure(Exception):
    pass


def wait_until(cond, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def check(ok, what):
    if not ok:
        raise Failure(what)
    say(f"ok: {what}")


# ---------------------------------------------------------------------------------------------
# Processes, each stopped by its own id


class Procs:
    def __init__(self):
        self.items = []

    def start(self, name, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, **kw)
        self.items.append((name, p))
        return p

    def stop(self, p, grace=3.0):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for _, p in reversed(self.items):
            self.stop(p)


class Reader:
    """Collects a child's output on a thread; lines split at \\n and \\r."""

    def __init__(self, stream, path):
        self.text = ""
        self.lock = threading.Lock()
        self.file = open(path, "wb")
        self.t = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.t.start()

    def _run(self, stream):
        for chunk in iter(lambda: stream.read1(4096) if hasattr(stream, "read1") else stream.read(4096), b""):
            self.file.write(chunk)
            self.file.flush()
            with self.lock:
                self.text += chunk.decode("utf-8", "replace")

    def get(self):
        with self.lock:
            return self.text


# ---------------------------------------------------------------------------------------------
# X11


def start_xvfb(procs, env):
    r, w = os.pipe()
    p = procs.start("Xvfb", ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
                              "1280x800x24"], env, pass_fds=(w,), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    deadline = time.monotonic() + 15
    while not num.endswith(b"\n") and time.monotonic() < deadline:
        c = os.read(r, 1)
        if not c:
            break
        num += c
    os.close(r)
    if not num.strip():
        raise Failure("Xvfb did not start")
    return p, ":" + num.decode().strip()


class XTest:
    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure("cannot open the X display for XTest")

    def key(self, keycode, down):
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def run_quiet(argv, env, timeout=5, input=None):
    return subprocess.run(argv, env=env, input=input, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=timeout)


def clipboard(env):
    try:
        r = run_quiet(["xclip", "-selection", "clipboard", "-target", "UTF8_STRING", "-out"], env)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


# ---------------------------------------------------------------------------------------------
# Audio


def make_speech(tmp):
    wav = os.path.join(tmp, "speech_espeak.wav")
    raw = os.path.join(tmp, "speech.raw")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", wav, SPOKEN], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw],
                   check=True)
    with open(raw, "rb") as f:
        pcm = f.read()
    return raw, pcm


def start_pulse(procs, env, tmp):
    sock = os.path.join(env["XDG_RUNTIME_DIR"], "talvona-e2e-pulse.sock")
    log = open(os.path.join(tmp, "pulseaudio.log"), "wb")
    p = procs.start("pulseaudio", [
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
        "--log-target=stderr", "-L", f"module-native-protocol-unix socket={sock} auth-anonymous=1",
        "-L", "module-null-source source_name=talvona_mic rate=16000 channels=1",
        "-L", "module-null-sink sink_name=talvona_out"], env, stdout=log, stderr=log)
    penv = dict(env, PULSE_SERVER="unix:" + sock)
    wait_until(lambda: os.path.exists(sock) and run_quiet(["pactl", "info"], penv).returncode == 0, 15,
               "PulseAudio")
    return p, sock


def write_alsa_config(home, sock, raw):
    # The pulse plugin names its server itself: with no server at the usual place, the system's
    # hook that would make "pulse" the default device stays out, and our default stands.
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write(f"""pcm.!default {{
  type file
  slave.pcm {{
    type pulse
    server "unix:{sock}"
    device "talvona_mic"
  }}
  file "/dev/null"
  infile "{raw}"
  format "raw"
}}
""")
    os.makedirs(os.path.join(home, ".config", "pulse"), exist_ok=True)
    with open(os.path.join(home, ".config", "pulse", "client.conf"), "w") as f:
        f.write("autospawn = no\n")


def samples(pcm):
    n = len(pcm) // 2
    return struct.unpack(f"<{n}h", pcm[:2 * n])


def envelope(s, frame=160):
    return [math.sqrt(sum(x * x for x in s[i:i + frame]) / frame) for i in range(0, len(s) - frame + 1, frame)]


def ncc(a, b):
    n = min(len(a), len(b))
    if n < 10:
        return 0.0
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    da = math.sqrt(sum((x - ma) ** 2 for x in a))
    db = math.sqrt(sum((y - mb) ** 2 for y in b))
    return num / (da * db) if da and db else 0.0


def correlation(spoken, recorded, max_lag_frames=100):
    """Best normalised correlation of the 10 ms loudness envelopes over lags of up to 1 s."""
    es, er = envelope(samples(spoken)), envelope(samples(recorded))
    best = (0.0, 0)
    for lag in range(-max_lag_frames, max_lag_frames + 1):
        a, b = (es, er[lag:]) if lag >= 0 else (es[-lag:], er)
        c = ncc(a, b)
        if c > best[0]:
            best = (c, lag)
    return best


def decode_upload(req, tmp, idx):
    """The PCM audio and its length in seconds from an upload (WAV, or AAC in MPEG-4)."""
    ctype = req.headers.get("content-type", "")
    if ctype == "audio/wav":
        body = req.body
        check(body[:4] == b"RIFF" and body[8:16] == b"WAVEfmt " and body[36:40] == b"data",
              "the upload is a WAV file with a 44-byte header")
        check(struct.unpack("<I", body[40:44])[0] == len(body) - 44, "the WAV data size matches the body")
        return body[44:]
    if ctype == "audio/mp4":
        src = os.path.join(tmp, f"upload{idx}.m4a")
        with open(src, "wb") as f:
            f.write(req.body)
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", src, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"],
                           stdout=subprocess.PIPE, timeout=30)
        check(r.returncode == 0 and r.stdout, "the MPEG-4 upload decodes with ffmpeg")
        return r.stdout
    raise Failure(f"unexpected Content-Type of the upload: {ctype!r}")


# ---------------------------------------------------------------------------------------------
# The stage


class Stage:
    def __init__(self, args):
        self.args = args
        self.procs = Procs()
        self.tmp = tempfile.mkdtemp(prefix="talvona-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        run = os.path.join(self.tmp, "run")
        os.makedirs(run, mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "PULSE_SERVER",
                                 "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS") and not k.startswith("TALVONA_")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=run, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.backend = None
        self.field = None
        self.xtest = None
        self.talvona = None

    def setup(self):
        say(f"working folder {self.tmp}")
        _, display = start_xvfb(self.procs, self.env)
        self.env["DISPLAY"] = display
        say(f"Xvfb on {display}")
        self.procs.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                    "--height", "24", "--SetDockType", "true", "--transparent", "false"], self.env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.start("xcompmgr", ["xcompmgr"], self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.raw, self.spoken = make_speech(self.tmp)
        self.speech_secs = len(self.spoken) / 32000
        say(f"speech: {self.speech_secs:.2f} s")
        _, sock = start_pulse(self.procs, self.env, self.tmp)
        write_alsa_config(self.home, sock, self.raw)
        self.backend = backend_mod.Backend().start()
        say(f"back end at {self.backend.origin()}")
        self.xtest = XTest(display)
        self.start_field()

    def start_field(self):
        p = self.procs.start("textfield", [self.args.textfield], self.env, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(self.tmp, "textfield.err"), "wb"))
        self.field = Reader(p.stdout, os.path.join(self.tmp, "textfield.out"))
        m = wait_until(lambda: re.search(r"^ready (\d+)$", self.field.get(), re.M), 20, "the text field's focus")
        self.field_window = int(m.group(1))
        say("text field has the focus")

    def field_text(self):
        lines = [l for l in self.field.get().split("\n") if l.startswith("text: ")]
        return lines[-1][len("text: "):] if lines else ""

    def field_returns(self):
        return [l[len("return: "):] for l in self.field.get().split("\n") if l.startswith("return: ")]

    def focus_field(self):
        r = run_quiet(["xdotool", "getwindowfocus"], self.env)
        if r.returncode == 0 and r.stdout.strip() and int(r.stdout.strip()) == self.field_window:
            return
        run_quiet(["xdotool", "windowfocus", "--sync", str(self.field_window)], self.env)

    def set_clipboard(self, text):
        # xclip in the foreground, stopped at the end if nobody has taken over the selection.
        p = self.procs.start("xclip", ["xclip", "-quiet", "-selection", "clipboard", "-target", "UTF8_STRING",
                                       "-in"], self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        p.stdin.write(text.encode())
        p.stdin.close()
        wait_until(lambda: clipboard(self.env) == text, 5, "the clipboard's first text")

    def write_config(self, auto_enter):
        d = os.path.join(self.home, ".talvona")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "config"), "w") as f:
            f.write(f"LANGUAGE_CODE=en\nAUTO_ENTER={1 if auto_enter else 0}\n")

    def log_text(self):
        path = os.path.join(self.home, ".local", "state", "talvona", "Talvona.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def program_env(self, origin=None, realtime=False):
        env = dict(self.env)
        origin = origin or self.backend.origin()
        token_url = origin + "/api_talvona_token.php" if realtime else ""
        env.update(TALVONA_SERVICE_ORIGIN=origin, TALVONA_TOKEN_URL=token_url, TALVONA_OPENAI_ORIGIN=origin,
                   TALVONA_GEMINI_ORIGIN=origin, TALVONA_ELEVENLABS_ORIGIN=origin,
                   TALVONA_ELEVENLABS_WS_ORIGIN=origin.replace("http://", "ws://"))
        return env

    def start_program(self, tag, origin=None, status_count=None, realtime=False):
        """Starts the program against the loopback back end, or against `origin`, whose status
        requests `status_count` counts; with `realtime` its token call goes there too."""
        if status_count is None:
            status_count = lambda: len(self.backend.received("/api_talvona_status.php"))  # noqa: E731
        n_status = status_count()
        p = self.procs.start("talvona", [self.args.talvona], self.program_env(origin, realtime), stdout=subprocess.PIPE,
                             stderr=open(os.path.join(self.tmp, f"talvona-{tag}.err"), "wb"))
        self.talvona = p
        self.out = Reader(p.stdout, os.path.join(self.tmp, f"talvona-{tag}.out"))
        # The status request goes out just before the key listener starts.
        wait_until(lambda: status_count() > n_status or p.poll() is not None,
                   20, "the program's first status request")
        if p.poll() is not None:
            raise Failure(f"talvona ended at start with status {p.returncode}")
        time.sleep(0.5)
        check(p.poll() is None, f"talvona runs ({tag})")

    def stop_program(self):
        if self.talvona:
            self.procs.stop(self.talvona)
            self.talvona = None

    def dictate(self, speech_secs=None):
        """Holds the right Alt key for the length of the speech, from the moment the recording began."""
        speech_secs = self.speech_secs if speech_secs is None else speech_secs
        self.focus_field()
        started = self.out.get().count("🔴 Aufnahme")
        for _ in range(5):
            pressed = time.monotonic()
            self.xtest.key(KEYCODE_ALT_R, True)
            try:
                wait_until(lambda: self.out.get().count("🔴 Aufnahme") > started, 5, "the recording to start")
                break
            except Failure:
                # The program was not listening yet: let go and press again.
                self.xtest.key(KEYCODE_ALT_R, False)
                time.sleep(0.5)
        else:
            raise Failure("the hot key does not start a recording")
        time.sleep(max(0.0, pressed + speech_secs + 0.4 - time.monotonic()))
        self.xtest.key(KEYCODE_ALT_R, False)

    def teardown(self):
        if self.xtest:
            self.xtest.close()
        if self.backend:
            self.backend.stop()
        self.procs.stop_all()


# ---------------------------------------------------------------------------------------------
# The rounds


def round_plain(stage):
    say("round 1: dictation")
    sentence = stage.backend.sentence
    stage.set_clipboard(CLIPBOARD_BEFORE)
    stage.write_config(auto_enter=False)
    stage.start_program("plain")
    before = len(stage.backend.received("/api_talvona_stt.php"))
    stage.dictate()
    wait_until(lambda: stage.field_text() == sentence, 30, "the sentence in the text field")
    say("ok: the text field holds the sentence")
    wait_until(lambda: clipboard(stage.env) == CLIPBOARD_BEFORE, 5, "the clipboard's text to be put back")
    say("ok: the clipboard holds what it held before")
    time.sleep(0.5)
    check(stage.field_returns() == [], "no Return without auto-Enter")

    uploads = stage.backend.received("/api_talvona_stt.php")[before:]
    check(len(uploads) == 1, f"one transcription request (got {len(uploads)})")
    up = uploads[0]
    check(up.method == "POST", "the transcription is a POST")
    dev = up.headers.get("x-talvona-device", "")
    check(re.fullmatch(r"[0-9a-f]{32}", dev) is not None, f"device header of 32 hex digits ({dev!r})")
    check(up.query.get("lang") == "en", "lang=en in the query")
    secs = int(up.query.get("secs", "-1"))
    pcm = decode_upload(up, stage.tmp, 1)
    length = len(pcm) / 32000
    say(f"upload: {up.headers.get('content-type')}, {len(up.body)} bytes, secs={secs}, audio {length:.2f} s")
    if up.headers.get("content-type") == "audio/wav":
        check(secs == len(pcm) // 32000, "secs is the WAV's whole seconds")
    else:
        check(secs <= length + 0.1 and length < secs + 1.2, "secs agrees with the decoded length")
    check(abs(length - (stage.speech_secs + 0.4 + 0.35)) < 1.5, "the recording lasts as long as the key was held")
    c, lag = correlation(stage.spoken, pcm)
    check(c > 0.8, f"the recording correlates with the speech (r={c:.3f} at {lag * 10} ms)")

    log = stage.log_text()
    check("session start (lang=en, mode=direkter Key)" in log, "log: session start (lang=en, mode=direkter Key)")
    check(re.search(r"ok len=\d+ src=batch", log) is not None, "log: ok len=… src=batch")
    check("session end" in log, "log: session end")
    out = stage.out.get()
    check("🔴 Aufnahme … (sprich)" in out, "stdout: 🔴 Aufnahme … (sprich)")
    check("✅ " + sentence in out, "stdout: ✅ and the sentence")
    stage.stop_program()


def round_auto_enter(stage):
    say("round 2: auto-Enter")
    sentence = stage.backend.sentence
    stage.write_config(auto_enter=True)
    stage.start_program("auto-enter")
    had = stage.field_text()
    stage.dictate()
    wait_until(lambda: stage.field_returns(), 30, "Return in the text field")
    check(stage.field_returns()[-1] == had + sentence, "Return arrives after the pasted sentence")
    log = stage.log_text()
    check("auto-enter" in log, "log: auto-enter")
    stage.stop_program()


def round_backend_down(stage):
    say("round 3: back end down, then up again")
    sentence = stage.backend.sentence
    stage.write_config(auto_enter=False)
    stage.start_program("down")
    had = stage.field_text()
    port = stage.backend.port
    stage.backend.stop()
    stage.dictate()
    wait_until(lambda: "Aufnahme verloren" in stage.out.get(), 40, "Aufnahme verloren")
    say("ok: stdout: Aufnahme verloren")
    time.sleep(1.0)
    check(stage.field_text() == had, "nothing was pasted")
    check(re.search(r"verloren \(dur=", stage.log_text()) is not None, "log: verloren (dur=…)")
    stage.backend.start(port)
    wait_until(lambda: "session end" in stage.log_text().split("verloren (dur=")[-1], 10, "the lost session's end")
    stage.dictate()
    wait_until(lambda: stage.field_text() == had + sentence, 30, "the next dictation's sentence")
    say("ok: the next dictation works")
    stage.stop_program()


def words(text):
    return re.findall(r"[a-z']+", text.lower())


class Server:
    """A real talvona-server with its offline engine, on a free loopback port."""

    def __init__(self, stage, name):
        data = os.path.join(stage.tmp, f"{name}-data")
        port_file = os.path.join(stage.tmp, f"{name}.port")
        self.proc = stage.procs.start("talvona-server", [
            stage.args.server, "--listen", "127.0.0.1:0", "--port-file", port_file, "--data", data,
            "--decoders", "1", "--threads", "1"], stage.env, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(stage.tmp, f"{name}.err"), "wb"))
        wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, 20, "talvona-server to listen")
        check(self.proc.poll() is None, "talvona-server runs")
        with open(port_file) as f:
            self.origin = f"http://127.0.0.1:{int(f.read().strip())}"
        say(f"talvona-server at {self.origin}")
        self.log_path = os.path.join(data, "talvona-server.log")

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def flite_speech(stage):
    """FLITE_SPOKEN as the default capture device's input; its length in seconds."""
    wav = os.path.join(stage.tmp, "speech_flite.wav")
    raw = os.path.join(stage.tmp, "speech_flite.raw")
    if not os.path.exists(raw):
        subprocess.run(["flite", "-t", FLITE_SPOKEN, "-o", wav], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw],
                       check=True)
    secs = os.path.getsize(raw) / 32000
    say(f"flite speech: {secs:.2f} s")
    sock = os.path.join(stage.env["XDG_RUNTIME_DIR"], "talvona-e2e-pulse.sock")
    write_alsa_config(stage.home, sock, raw)
    return secs


def restore_speech(stage):
    sock = os.path.join(stage.env["XDG_RUNTIME_DIR"], "talvona-e2e-pulse.sock")
    write_alsa_config(stage.home, sock, stage.raw)


def dictate_to_server(stage, server, secs, tag, realtime):
    """One dictation through the server; the new text in the field and its share of spoken words."""
    stage.write_config(auto_enter=False)
    stage.start_program(tag, origin=server.origin, realtime=realtime,
                        status_count=lambda: server.log_text().count("POST /api_talvona_status.php 200"))
    had = stage.field_text()
    stage.dictate(secs)
    wait_until(lambda: len(stage.field_text()) > len(had), 60, "the recognised sentence in the text field")
    time.sleep(0.5)
    got = stage.field_text()[len(had):]
    said = words(FLITE_SPOKEN)
    heard = words(got)
    hits = sum(1 for w in said if w in heard)
    say(f"recognised: {got!r} ({hits} of {len(said)} words)")
    # Most, not all: on a loaded machine the paced capture now and then drops a few milliseconds in the
    # middle of the sentence, and the offline engine then mishears a word or two ("have read the new"
    # as "haven't a"), which says nothing about the path the text took.
    check(hits >= 0.6 * len(said), "most of the spoken words reach the field")
    return got


def round_server(stage):
    say("round 4: dictation through talvona-server with its offline engine")
    secs = flite_speech(stage)
    server = Server(stage, "server")
    dictate_to_server(stage, server, secs, "server", realtime=False)
    check(re.search(r"ok len=\d+ src=batch", stage.log_text().split("session start")[-1]) is not None,
          "log: ok len=… src=batch")
    check("POST /api_talvona_stt.php 200" in server.log_text(), "server log: the transcription request")
    stage.stop_program()
    stage.procs.stop(server.proc)
    restore_speech(stage)


def round_realtime(stage):
    say("round 5: live dictation over talvona-server's own WebSocket")
    secs = flite_speech(stage)
    server = Server(stage, "live")
    dictate_to_server(stage, server, secs, "live", realtime=True)
    out = stage.out.get()
    partials = [p.strip() for p in re.findall(r"🟢 ([^\r\n]*)", out) if p.strip()]
    check(partials != [], f"stdout: a partial line while speaking ({partials[-1] if partials else ''!r})")
    check(out.find("🟢") < out.find("✅ "), "stdout: the partial line comes before the pasted text")
    session = stage.log_text().split("session start")[-1]
    check(re.search(r"ok len=\d+ src=realtime", session) is not None, "log: ok len=… src=realtime")
    log = server.log_text()
    check("POST /api_talvona_token.php 200" in log, "server log: the token call")
    check("GET /v1/speech-to-text/realtime 101" in log, "server log: the WebSocket upgrade")
    check("/api_talvona_stt.php" not in log, "server log: no upload of the whole recording")
    stage.stop_program()
    stage.procs.stop(server.proc)
    restore_speech(stage)


# ---------------------------------------------------------------------------------------------
# Wayland

GTK_FIELD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linux", "gtk_field.py")
NOBODY = 65534


def as_user():
    """sway refuses to run as root: under root it, and the program its key bindings talk to, run as
    the user nobody (setpriv keeps the process id)."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def give_to_user(*paths):
    if os.geteuid() != 0:
        return
    for top in paths:
        os.chown(top, NOBODY, NOBODY)
        for root, dirs, files in os.walk(top):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), NOBODY, NOBODY)


def wl_clipboard(env):
    try:
        r = run_quiet(["wl-paste", "--no-newline", "--type", "text"], env)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def wl_copy_owners():
    """The process ids of wl-copy processes of the program's user."""
    uid = NOBODY if os.geteuid() == 0 else os.geteuid()
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            st = os.stat(f"/proc/{pid}")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if comm == "wl-copy" and st.st_uid == uid and state != "Z":
            out.append(int(pid))
    return out


def round_wayland(stage):
    say("round 6: Wayland session (headless sway, key bindings calling talvona ptt, a native GTK field)")
    sentence = stage.backend.sentence
    # The program runs as sway's user: it must reach the speech, the PulseAudio socket and itself.
    os.chmod(stage.tmp, 0o711)
    os.chmod(stage.env["XDG_RUNTIME_DIR"], 0o711)
    exe = os.path.abspath(stage.args.talvona)
    if as_user() and subprocess.run(as_user() + ["test", "-x", exe]).returncode != 0:
        copy = os.path.join(stage.tmp, "talvona-bin")
        shutil.copy2(exe, copy)
        os.chmod(copy, 0o755)
        exe = copy
    wl = os.path.join(stage.tmp, "wayland")
    run = os.path.join(wl, "run")
    home = os.path.join(wl, "home")
    os.makedirs(run, mode=0o700)
    os.makedirs(os.path.join(home, ".talvona"))
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    display_file = os.path.join(wl, "display")
    config = os.path.join(wl, "sway.conf")
    with open(config, "w") as f:
        f.write(f"""xwayland enable
exec sh -c 'printf %s "$DISPLAY" > {display_file}'
bindsym --no-repeat Alt_R exec {exe} ptt press
bindsym --release Alt_R exec {exe} ptt release
""")
    with open(os.path.join(home, ".talvona", "config"), "w") as f:
        f.write("LANGUAGE_CODE=en\nAUTO_ENTER=0\n")
    sock = os.path.join(stage.env["XDG_RUNTIME_DIR"], "talvona-e2e-pulse.sock")
    write_alsa_config(home, sock, stage.raw)
    give_to_user(wl)

    sway_env = {"PATH": stage.env.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_RUNTIME_DIR": run,
                "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1",
                "LANG": "C.UTF-8"}
    sway = stage.procs.start("sway", as_user() + ["sway", "-c", config], sway_env, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(stage.tmp, "sway.log"), "wb"))
    wait_until(lambda: os.path.exists(os.path.join(run, "wayland-1")) or sway.poll() is not None, 20,
               "sway's socket")
    check(sway.poll() is None, "sway runs")
    wait_until(lambda: os.path.exists(display_file) and open(display_file).read().strip(), 10,
               "sway's XWayland display")
    with open(display_file) as f:
        xdisplay = f.read().strip()
    say(f"sway on wayland-1, XWayland on {xdisplay}")
    wl_env = dict(stage.env, XDG_RUNTIME_DIR=run, WAYLAND_DISPLAY="wayland-1")
    wl_env.pop("DISPLAY", None)

    # The program, as sway's user, in the session: it makes its virtual keyboard at start, the seat's
    # only keyboard, without which no window gets the focus.
    env = stage.program_env()
    env.update(HOME=home, XDG_RUNTIME_DIR=run, WAYLAND_DISPLAY="wayland-1", DISPLAY=xdisplay)
    log_path = os.path.join(home, ".local", "state", "talvona", "Talvona.log")

    def log_text():
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    n_status = len(stage.backend.received("/api_talvona_status.php"))
    p = stage.procs.start("talvona", as_user() + [exe], env, stdout=subprocess.PIPE,
                          stderr=open(os.path.join(stage.tmp, "talvona-wayland.err"), "wb"))
    stage.talvona = p
    out = Reader(p.stdout, os.path.join(stage.tmp, "talvona-wayland.out"))
    wait_until(lambda: "hot key: Wayland session" in log_text() or p.poll() is not None, 30,
               "the program's hot-key route in its log")
    check(p.poll() is None, "talvona runs in the Wayland session")
    wait_until(lambda: len(stage.backend.received("/api_talvona_status.php")) > n_status, 10,
               "the program's status request")
    say("ok: the program asked for its status")
    route = [l for l in log_text().splitlines() if "hot key:" in l]
    check(len(route) == 1 and f"at {run}/talvona/control" in route[0] and "XWayland" in route[0],
          f"log: the Wayland route, once ({route})")

    fp = stage.procs.start("gtk-field", [GTK_FIELD], dict(wl_env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1"),
                           stdout=subprocess.PIPE, stderr=open(os.path.join(stage.tmp, "gtk-field.err"), "wb"))
    field = Reader(fp.stdout, os.path.join(stage.tmp, "gtk-field.out"))
    wait_until(lambda: "ready\n" in field.get(), 20, "the GTK field's focus")
    say("GTK field has the focus")

    def field_text():
        lines = [l for l in field.get().split("\n") if l.startswith("text: ")]
        return lines[-1][len("text: "):] if lines else ""

    owner = stage.procs.start("wl-copy", ["wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"], wl_env,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    owner.stdin.write(CLIPBOARD_BEFORE.encode())
    owner.stdin.close()
    wait_until(lambda: wl_clipboard(wl_env) == CLIPBOARD_BEFORE, 5, "the clipboard's first text")

    before = len(stage.backend.received("/api_talvona_stt.php"))
    hold_ms = int((stage.speech_secs + 0.8) * 1000)
    started = out.get().count("🔴 Aufnahme")
    wtype = subprocess.Popen(["wtype", "-P", "Alt_R", "-s", str(hold_ms), "-p", "Alt_R"], env=wl_env)
    wait_until(lambda: out.get().count("🔴 Aufnahme") > started, 5, "the recording to start from sway's binding")
    say("ok: sway's press binding started the recording")
    wtype.wait(timeout=hold_ms / 1000 + 10)
    wait_until(lambda: field_text() == sentence, 30, "the sentence in the GTK field")
    say("ok: the GTK field holds the sentence")
    wait_until(lambda: wl_clipboard(wl_env) == CLIPBOARD_BEFORE, 5, "the clipboard's text to be put back")
    say("ok: the clipboard holds what it held before")
    uploads = stage.backend.received("/api_talvona_stt.php")[before:]
    check(len(uploads) == 1, f"one transcription request (got {len(uploads)})")
    length = len(decode_upload(uploads[0], stage.tmp, 5)) / 32000
    check(abs(length - (stage.speech_secs + 0.8 + 0.35)) < 1.5,
          f"the recording lasts as long as the key was held ({length:.2f} s)")
    log = log_text()
    check(re.search(r"ok len=\d+ src=batch", log) is not None, "log: ok len=… src=batch")
    check("cg key failed" not in log, "log: no failed key press")
    check("✅ " + sentence in out.get(), "stdout: ✅ and the sentence")
    owners = wl_copy_owners()
    check(len(owners) == 1, f"one wl-copy of the program serves the clipboard ({owners})")

    # A tap from a GNOME/KDE-style shortcut: toggle starts, toggle stops.
    had = field_text()
    r = subprocess.run(as_user() + [exe, "ptt", "toggle"], env=dict(env), capture_output=True, timeout=10)
    check(r.returncode == 0, f"talvona ptt toggle starts ({r.stderr.decode().strip()})")
    wait_until(lambda: out.get().count("🔴 Aufnahme") > started + 1, 5, "the toggled recording")
    time.sleep(stage.speech_secs + 0.5)
    r = subprocess.run(as_user() + [exe, "ptt", "toggle"], env=dict(env), capture_output=True, timeout=10)
    check(r.returncode == 0, "talvona ptt toggle stops")
    wait_until(lambda: field_text() == had + sentence, 30, "the toggled dictation's sentence")
    say("ok: toggle dictates too")

    # Ended by a signal, the program leaves its socket file behind, which nobody answers any more.
    stage.stop_program()
    r = subprocess.run(as_user() + [exe, "ptt", "press"], env=dict(env), capture_output=True, timeout=10)
    check(r.returncode == 1 and b"not running" in r.stderr, "talvona ptt press without the program: status 1")
    check(len(wl_copy_owners()) <= 1, "no wl-copy left behind but the clipboard's last owner")
    stage.procs.stop(fp)
    stage.procs.stop(sway)
    for pid in wl_copy_owners():  # the last owner, ended with its compositor
        wait_until(lambda: pid not in wl_copy_owners(), 5, "the last wl-copy to end with sway")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--talvona")
    ap.add_argument("--textfield", required=True)
    ap.add_argument("--server", help="talvona-server, for the round through the real back end")
    ap.add_argument("--environment-only", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    ap.add_argument("--no-wayland", action="store_true", help="leave out the Wayland round")
    ap.add_argument("--only-wayland", action="store_true", help="only the Wayland round")
    args = ap.parse_args()
    for tool in ("Xvfb", "trayer", "xcompmgr", "xclip", "xdotool", "pulseaudio", "pactl", "espeak-ng", "sox",
                 "ffmpeg", "flite", "sway", "Xwayland", "wtype", "wl-copy", "wl-paste", "setpriv"):
        if not shutil.which(tool):
            print(f"e2e: {tool} is missing (scripts/deps installs it)", file=sys.stderr)
            return 1
    stage = Stage(args)
    ok = False
    try:
        stage.setup()
        if args.environment_only:
            environment_only(stage)
        elif args.only_wayland:
            round_wayland(stage)
        else:
            round_plain(stage)
            round_auto_enter(stage)
            round_backend_down(stage)
            if args.server:
                round_server(stage)
                round_realtime(stage)
            if not args.no_wayland:
                round_wayland(stage)
        ok = True
    except (Failure, subprocess.SubprocessError, OSError) as e:
        say(f"FAILED: {e}")
        for name in sorted(os.listdir(stage.tmp)):
            if name.endswith((".out", ".err", ".log")):
                with open(os.path.join(stage.tmp, name), errors="replace") as f:
                    tail = f.read()[-3000:]
                print(f"----- {name} -----\n{tail}", flush=True)
        print(f"----- Talvona.log -----\n{stage.log_text()[-4000:]}", flush=True)
        wl_log = os.path.join(stage.tmp, "wayland", "home", ".local", "state", "talvona", "Talvona.log")
        if os.path.exists(wl_log):
            with open(wl_log, errors="replace") as f:
                print(f"----- Talvona.log of the Wayland round -----\n{f.read()[-4000:]}", flush=True)
        if stage.backend:
            print(f"----- requests -----\n{stage.backend.received()}", flush=True)
    finally:
        stage.teardown()
        if ok and not args.keep:
            shutil.rmtree(stage.tmp, ignore_errors=True)
    say("passed" if ok else "failed")
    return 0 if ok else 1


def environment_only(stage):
    """The stage without the program: recording through the default device, paste into the field."""
    out = os.path.join(stage.tmp, "arecord.raw")
    subprocess.run(["arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "16000", "-c", "1", "-d",
                    str(math.ceil(stage.speech_secs + 1)), "-t", "raw", out], env=stage.env, check=True, timeout=30)
    with open(out, "rb") as f:
        rec = f.read()
    c, lag = correlation(stage.spoken, rec)
    check(c > 0.8, f"the default capture device plays the speech (r={c:.3f} at {lag * 10} ms)")
    stage.set_clipboard(CLIPBOARD_BEFORE)
    stage.focus_field()
    ctrl = 37
    stage.xtest.key(ctrl, True)
    stage.xtest.key(55, True)
    stage.xtest.key(55, False)
    stage.xtest.key(ctrl, False)
    wait_until(lambda: stage.field_text() == CLIPBOARD_BEFORE, 10, "the pasted text in the field")
    say("ok: Ctrl+V from XTest pastes into the text field")


if __name__ == "__main__":
    sys.exit(main())
