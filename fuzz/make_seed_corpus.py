#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/, one file per seed, in the input
formats that the targets read (see the comment above each LLVMFuzzerTestOneInput).

    fuzz/make_seed_corpus.py        (rewrites the seeds it knows, leaves other files alone)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- command line: the arguments after the program path, separated by NUL ---------------
ARGUMENT_SEEDS = {
    "empty": [],
    "unknown-only": ["--verbose", "x"],
    "list": ["--list"],
    "list-then-device": ["--list", "--capture-device"],
    "device-then-list": ["--capture-device", "--list"],
    "app-full": ["--capture-app", "--pid", "1234", "--rate", "44100", "--channels", "1"],
    "app-exe-mute": ["--capture-app", "--exe", "Music", "--mute", "--bundle", "com.apple.Music"],
    "loopback-ignores": ["--capture-loopback", "--mute", "--pid", "5", "--bundle", "x"],
    "bundle-takes-option": ["--bundle", "--mute"],
    "value-last": ["--capture-app", "--pid"],
    "device-default": ["--capture-device", "--device-id", "default", "--rate", "0"],
    "rate-edges": ["--rate", "7999", "--rate", "192001", "--rate", "+22050", "--rate", "22050Hz"],
    "rate-64bit": ["--rate", "9223372036854775807", "--rate", "-9223372036854775808", "--rate", "9223372036854775808"],
    "channels-edges": ["--channels", "33", "--channels", "0", "--channels", ""],
    "pid-edges": ["--pid", "2147483647", "--pid", "2147483648", "--pid", "-2147483648", "--pid", "-2147483649"],
    "pid-forms": ["--pid", "007", "--pid", "-0", "--pid", "+12", "--pid", "abc", "--pid", " 1", "--pid", "0x10"],
    "pid-signs": ["--pid", "+", "--pid", "-", "--pid", "--1", "--pid", "1.0"],
    "non-ascii-digits": ["--pid", "\u0661\u0662", "--rate", "\uff14\uff18\uff10\uff10\uff10"],
}
for name, args in ARGUMENT_SEEDS.items():
    write("command_line_fuzzer", name, b"\0".join(a.encode() for a in args))


# --- status line: pid (i32), status (u8 length, or 255 then u16), message (the rest) -----
def status_seed(pid, status, message):
    s = status.encode() if isinstance(status, str) else status
    m = message.encode() if isinstance(message, str) else message
    assert len(s) < 255
    return struct.pack("<iB", pid, len(s)) + s + m


STATUS_SEEDS = {
    "gate-error": (0, "error", "System audio loopback capture requires macOS 14.2 (Sonoma) or newer."),
    "capturing": (4321, "capturing", "Live macOS audio tap started"),
    "waiting": (0, "waiting", "Waiting for application audio session: org.example.player"),
    "escapes": (-1, "say \"hi\"", "back\\slash\na\rb\tc\bd\fe/f"),
    "controls": (2147483647, "\x00\x01\x1b\x1f", " \x7f\x00end"),
    "non-ascii": (-2147483648, "caf\u00e9", "\U0001F3B5 note \u00e9\u4e2d\ufffd"),
    "ill-formed": (7, b"a\xffb\xc3", b"\xed\xa0\x80 \xf4\x90\x80\x80 \xe0\x80 \xc0\xaf \xf0\x9f\x8e"),
    "truncated": (1, b"\xe2\x82", b"\xf0\x9f"),
}
for name, args in STATUS_SEEDS.items():
    write("status_line_fuzzer", name, status_seed(*args))


# --- buffer lists --------------------------------------------------------------------------
# Format: kind u8 (< 255: rate from the small table, then channels u8 as value % 10 - 1;
# 255: rate u32 as 8000 + value % 184001, then channels u8 as value % 36 - 3).
SMALL_RATES = [8000, 11025, 16000, 22050, 44100, 48000]
COMMON_RATES = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000]
ODD_RATES = ["nan", "inf", "-inf", "0", "-0", "-48000", "denorm", "max", "1e-9"]


def small_format(rate, channels):
    return struct.pack("<BB", SMALL_RATES.index(rate), channels + 1)


def any_format(rate, channels):
    return struct.pack("<BIB", 255, rate - 8000, channels + 3)


def rate_same():
    return struct.pack("<B", 0)


def rate_common(hz):
    return struct.pack("<BB", 4, COMMON_RATES.index(hz))


def rate_odd(name):
    return struct.pack("<BB", 6, ODD_RATES.index(name))


def rate_off_by_one(up):
    return struct.pack("<BB", 3, 1 if up else 0)


def floats(values):
    return struct.pack("<%df" % len(values), *values)


def buffer(channels, data, null=False, zero_size=False, declared=0):
    """One buffer: flags, channels (kind 1: u8), byte count u16, bytes, [declared size u32]."""
    flags = (1 if null else 0) | (2 if zero_size else 0) | (1 << 2)
    out = struct.pack("<BBH", flags, channels, len(data)) + data
    if null:
        out += struct.pack("<I", declared)
    return out


def buffers(*items):
    assert len(items) < 250
    return struct.pack("<B", len(items)) + b"".join(items)


def many_buffers(items):
    return struct.pack("<BH", 255, len(items)) + b"".join(items)


ramp = [float(i) for i in range(64)]
BUFFER_SEEDS = {
    "stereo-pass-through": small_format(48000, 2) + rate_same() + buffers(buffer(2, floats(ramp[:16]))),
    "planar-stereo": small_format(48000, 2)
    + rate_same()
    + buffers(buffer(1, floats(ramp[:16])), buffer(1, floats(ramp[16:32]))),
    "planar-unequal": small_format(44100, 2)
    + rate_same()
    + buffers(buffer(1, floats(ramp[:16])), buffer(1, floats(ramp[16:31]))),
    "null-and-mono": small_format(48000, 2)
    + rate_same()
    + buffers(buffer(1, b"", null=True, declared=4096), buffer(1, floats(ramp[:8]))),
    "zero-channels": small_format(16000, 1) + rate_same() + buffers(buffer(0, floats(ramp[:9]) + b"\x01\x02")),
    "zero-size": small_format(16000, 2) + rate_same() + buffers(buffer(2, floats(ramp[:8]), zero_size=True)),
    "no-buffers": small_format(8000, 1) + rate_same() + buffers(),
    "upsample-mono": small_format(48000, 2) + rate_common(24000) + buffers(buffer(1, floats([1, 2, 3, 4]))),
    "downsample-phase": small_format(48000, 1)
    + rate_common(96000)
    + buffers(buffer(1, floats([1, 2, 3, 4, 5])))
    + rate_common(96000)
    + buffers(buffer(1, floats([6, 7, 8, 9]))),
    "off-by-one-rate": small_format(48000, 2)
    + rate_off_by_one(False)
    + buffers(buffer(2, floats(ramp[:32])))
    + rate_off_by_one(True)
    + buffers(buffer(2, floats(ramp[:32]))),
    # 9600 samples of ring; 8000 Hz upsampled six times
    "overflow-small-ring": small_format(48000, 1) + (rate_common(8000) + buffers(buffer(1, floats([0.5] * 300)))) * 6,
    "push-beyond-capacity": small_format(48000, 1) + rate_common(8000) + buffers(buffer(1, floats([0.25] * 1700))),
    "odd-rates": small_format(22050, 2)
    + b"".join(rate_odd(r) + buffers(buffer(2, floats(ramp[:8]))) for r in ODD_RATES)
    + rate_same()
    + buffers(buffer(2, floats(ramp[:8]))),
    "three-channels": any_format(48000, 3) + rate_common(44100) + buffers(buffer(6, floats(ramp[:48]))),
    "largest-format": any_format(192000, 32) + rate_same() + buffers(buffer(32, floats(ramp[:64]))),
    "thousands-of-buffers": small_format(48000, 2)
    + rate_same()
    + many_buffers([buffer(1, floats([float(i)])) for i in range(1000)]),
    "unusual-samples": small_format(48000, 1)
    + rate_common(44100)
    + buffers(buffer(1, floats([float("nan"), float("inf"), float("-inf"), -0.0, 3.4e38, -3.4e38, 1e-45]))),
}
for name, data in BUFFER_SEEDS.items():
    assert len(data) <= 8192, name  # the target's -max_len
    write("buffer_list_fuzzer", name, data)


# --- listing ---------------------------------------------------------------------------------
# Palette choices are one byte each; the indexes below follow the palettes in listing_fuzzer.cpp.
PID = {"own": 0, "parent": 1, 1: 2, 2: 3, 3: 4, 100: 5, 101: 6, "max": 7, "min": 8, -1: 9, 0: 10}
BUNDLE = {"": 0, "host": 1, "finder": 2, "dock": 3, "Finder": 4, "org.example.player": 5,
          "Org.Example.Player": 6, "player": 7, "Istanbul-dotted": 8, "istanbul-combining": 9,
          "cafe-nfc": 10, "cafe-nfd": 11, None: 13}
NAME = {"": 0, "alpha": 1, "Beta": 2, "gamma": 3, "Player": 4, "App": 5, "Ecole-nfc": 6, "Ecole-nfd": 7,
        "SigmaSigma": 8, "escapes": 9, None: 11}
PATH = {"": 0, "/": 1, "/usr/bin/player": 2, "/opt/Player": 3, "/usr/bin/": 4, "player": 5, "alpha-app": 6, None: 8}
DEVICE_NAME = {"Desk Mic": 0, "tap": 1, "tap-prefix-only": 2, "tap-lowercase": 3, "tap-no-dash": 4,
               "Audio Input": 5, "": 6, "with-nul": 7, None: 9}
UID = {"mic-uid": 0, "": 1, "default": 2, "0": 3, None: 5}
RATE = {48000.0: 0, 44100.9: 1, 0.0: 2, 0.99: 3, 1.0: 4, -1.0: 5, -44100.0: 6, "nan": 7, "inf": 8, "-inf": 9,
        "2^63": 10, "below-2^63": 11, 1e300: 12, "denorm": 13}
PRESENT, ABSENT, HIDDEN, FAILING = 0, 201, 202, 200  # 200 % 3 == 2: failing; 201: absent; 202: hidden


def text_choice(table, value, palette_size):
    if isinstance(value, bytes):  # a text from the input
        return struct.pack("<BB", palette_size, len(value)) + value
    return struct.pack("<B", table[value])


def pid_choice(value):
    if isinstance(value, int) and value not in PID:
        return struct.pack("<Bi", 11, value)
    return struct.pack("<B", PID[value])


def process_object(pid, bundle, running):
    return pid_choice(pid) + text_choice(BUNDLE, bundle, 12) + struct.pack("<B", running)


def running_app(pid, bundle, name, path, policy):
    return (pid_choice(pid) + text_choice(BUNDLE, bundle, 12) + text_choice(NAME, name, 10)
            + text_choice(PATH, path, 7) + struct.pack("<B", policy))


def device(channels, name="Desk Mic", uid="mic-uid", rate=48000.0, name_offer=PRESENT, uid_offer=PRESENT,
           rate_offer=PRESENT, config=0, config_value=0):
    """config 4: the size query reports config_value bytes; 5: the list claims config_value buffers."""
    out = struct.pack("<BB", config, len(channels)) + bytes(c % 4 for c in channels)
    if config == 4:
        out += struct.pack("<H", config_value)
    if config == 5:
        out += struct.pack("<I", config_value)
    out += text_choice(DEVICE_NAME, name, 8) + struct.pack("<B", name_offer)
    out += text_choice(UID, uid, 4) + struct.pack("<B", uid_offer)
    if isinstance(rate, float) and rate not in RATE:
        out += struct.pack("<BBd", 14, rate_offer, rate)
    else:
        out += struct.pack("<BB", RATE[rate], rate_offer)
    return out


def scene(taps, objects, apps, devices, default=b"\x00"):
    assert len(objects) < 16 and len(apps) < 16 and len(devices) < 10
    out = struct.pack("<BB", 1 if taps else 0, len(objects)) + b"".join(objects)
    out += struct.pack("<B", len(apps)) + b"".join(apps)
    out += struct.pack("<B", len(devices)) + b"".join(devices)
    return out + default


TYPICAL_OBJECTS = [
    process_object(100, "org.example.player", 1),
    process_object(101, None, 0),
    process_object("own", "", 1),
    process_object(3, "host", 1),
]
TYPICAL_APPS = [
    running_app(100, "org.example.player", "Player", "/usr/bin/player", 0),
    running_app(101, None, "alpha", "/opt/Player", 1),
    running_app(2, "finder", b"Finder", None, 0),
    running_app(3, "host", "App", None, 0),
    running_app("own", None, "gamma", None, 0),
    running_app("parent", "", "Beta", "player", 0),
    running_app(1, "Org.Example.Player", "Beta", None, 0),
    running_app(-1, None, None, None, 0),
    running_app("max", None, "Ecole-nfd", "/usr/bin/", 0),
    running_app("min", None, "Ecole-nfc", None, 2),
]
TYPICAL_DEVICES = [
    device([1, 1]),
    device([2], name="tap", uid="default"),
    device([0, 0], name="Audio Input"),
    device([2], name=None, uid=None, rate=44100.9),
]
LISTING_SEEDS = {
    "empty": b"",
    "typical-with-taps": scene(True, TYPICAL_OBJECTS, TYPICAL_APPS, TYPICAL_DEVICES, b"\x01\x00"),
    "typical-without-taps": scene(False, TYPICAL_OBJECTS, TYPICAL_APPS, TYPICAL_DEVICES, b"\x01\x03"),
    "case-and-normalisation": scene(True, [process_object(100, "cafe-nfc", 1), process_object(101, "Istanbul-dotted", 0)], [
        running_app(100, "cafe-nfd", "Ecole-nfc", None, 0),
        running_app(101, "istanbul-combining", "SigmaSigma", None, 1),
        running_app(102, "player", "escapes", None, 0),
        running_app(103, None, "", "/opt/Player", 0),
        running_app(104, None, None, b"/opt/pl\xffayer", 0),
    ], []),
    "odd-devices": scene(False, [], [], [
        device([1], rate="nan"), device([1], rate="inf"), device([1], rate=-1.0), device([1], rate="2^63"),
        device([1], rate="below-2^63"), device([3], name="with-nul", name_offer=HIDDEN),
        device([1], name=b"Mic \xc3\x28 \x01\x1f", uid=b"uid\"\\", uid_offer=FAILING, rate_offer=ABSENT),
        device([1, 2, 3], config=5, config_value=7), device([2, 1], config=4, config_value=30),
    ], b"\x02\x37\x00\x00\x00"),
    "device-list-unreadable": struct.pack("<B", 3) + scene(True, [], [], [device([2])])[1:],
}
for name, data in LISTING_SEEDS.items():
    write("listing_fuzzer", name, data)
